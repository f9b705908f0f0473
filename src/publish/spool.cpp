// SPDX-License-Identifier: GPL-3.0-or-later
#include "spool.h"

#include "core/file_error.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>

#include <cerrno>

namespace duskel {
namespace {

constexpr char kSpoolName[] = "duskel_mqtt.spool";
constexpr char kDoneName[] = "duskel_mqtt.spool.done";
constexpr std::size_t kDoneBatch = 256;

} // namespace

Spool::Spool(const QString &folder, std::size_t limit)
    : file_(QDir(folder).filePath(QLatin1String(kSpoolName))),
      doneFile_(QDir(folder).filePath(QLatin1String(kDoneName))), limit_(limit)
{
    QFile done(doneFile_);
    if (done.open(QIODevice::ReadOnly))
        done_ = done.readAll().trimmed().toULongLong();
    doneOnDisk_ = done_;
    QFile spool(file_);
    if (!spool.open(QIODevice::ReadOnly))
        return;
    std::size_t line = 0;
    while (!spool.atEnd()) {
        QByteArray text = spool.readLine(64 * 1024);
        if (!text.endsWith('\n'))
            break; // a line cut short by a crash or a full disk: not a whole reading
        if (line++ < done_)
            continue;
        text.chop(1);
        lines_.push_back(text);
    }
    done_ = std::min(done_, line);
    while (lines_.size() > limit_) {
        lines_.pop_front();
        ++done_;
    }
}

std::size_t Spool::first() const
{
    std::lock_guard lock(mutex_);
    return first_;
}

std::size_t Spool::end() const
{
    std::lock_guard lock(mutex_);
    return first_ + lines_.size();
}

std::optional<QByteArray> Spool::at(std::size_t sequence) const
{
    std::lock_guard lock(mutex_);
    if (sequence < first_ || sequence >= first_ + lines_.size())
        return std::nullopt;
    return lines_[sequence - first_];
}

Expected<std::size_t> Spool::add(const QByteArray &line)
{
    std::lock_guard lock(mutex_);
    std::size_t reported = 0;
    if (lines_.size() >= limit_) {
        lines_.pop_front();
        ++first_;
        ++done_;
        if (dropped_++ == 0)
            reported = 1;
        if (const Status written = writeDone(); !written)
            return Failure{written.error()};
    } else if (dropped_ > 0) {
        dropped_ = 0;
    }
    QFile file(file_);
    errno = 0;
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered))
        return Failure{"cannot open " + file_.toStdString() + ": " + writeFailureCause(file, errno)};
    const QByteArray text = line + '\n';
    errno = 0;
    if (file.write(text) != text.size())
        return Failure{"cannot write " + file_.toStdString() + ": " + writeFailureCause(file, errno)};
    lines_.push_back(line);
    return reported;
}

Status Spool::doneBefore(std::size_t sequence)
{
    std::lock_guard lock(mutex_);
    if (sequence <= first_)
        return {};
    const std::size_t count = std::min(sequence - first_, lines_.size());
    lines_.erase(lines_.begin(), lines_.begin() + static_cast<long>(count));
    first_ += count;
    done_ += count;
    if (lines_.empty() || done_ > 50'000)
        return compact();
    // The count on disk may lag behind: after a crash a few readings go out twice,
    // none is lost, and draining a long outage does not write a file per reading.
    if (done_ - doneOnDisk_ < kDoneBatch)
        return {};
    return writeDone();
}

Status Spool::writeDone()
{
    QSaveFile done(doneFile_);
    if (!done.open(QIODevice::WriteOnly))
        return Failure{"cannot write " + doneFile_.toStdString() + ": " + done.errorString().toStdString()};
    done.write(QByteArray::number(qulonglong(done_)) + '\n');
    if (!done.commit())
        return Failure{"cannot write " + doneFile_.toStdString() + ": " + done.errorString().toStdString()};
    doneOnDisk_ = done_;
    return {};
}

// Writes the spool anew with only what is not done with. The count goes to zero
// first: a crash in between sends some readings twice, never loses one.
Status Spool::compact()
{
    const std::size_t done = done_;
    done_ = 0;
    if (const Status written = writeDone(); !written) {
        done_ = done;
        return written;
    }
    QSaveFile spool(file_);
    if (!spool.open(QIODevice::WriteOnly))
        return Failure{"cannot write " + file_.toStdString() + ": " + spool.errorString().toStdString()};
    for (const QByteArray &line : lines_)
        spool.write(line + '\n');
    if (!spool.flush() || !spool.commit())
        return Failure{"cannot write " + file_.toStdString() + ": " + spool.errorString().toStdString()};
    return {};
}

} // namespace duskel
