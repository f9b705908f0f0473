// SPDX-License-Identifier: GPL-3.0-or-later
#include "spool.h"

#include "core/file_error.h"
#include "core/whole_file.h"

#include <QDir>
#include <QJsonDocument>
#include <QJsonParseError>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace duskel {
namespace {

constexpr char kSpoolName[] = "duskel_mqtt.spool";
constexpr char kDoneName[] = "duskel_mqtt.spool.done";
constexpr std::size_t kDoneBatch = 256;
constexpr std::size_t kMostDoneLines = 50'000;
constexpr qint64 kChunk = 1 << 20;

bool isReading(const char *text, std::size_t size)
{
    QJsonParseError error{};
    const QJsonDocument document =
        QJsonDocument::fromJson(QByteArray::fromRawData(text, static_cast<qsizetype>(size)), &error);
    return error.error == QJsonParseError::NoError && document.isObject();
}

// Which file is open, so that one put in its place is told apart.
std::pair<std::uint64_t, std::uint64_t> identityOf(const QFile &file)
{
    struct stat status {};
    if (::fstat(file.handle(), &status) != 0)
        return {};
    return {std::uint64_t(status.st_dev), std::uint64_t(status.st_ino)};
}

std::string failed(const char *what, const QString &file, const std::string &cause)
{
    return std::string(what) + ' ' + file.toStdString() + ": " + cause;
}

} // namespace

Spool::Spool(const QString &folder, std::size_t limit)
    : file_(QDir(folder).filePath(QLatin1String(kSpoolName))),
      doneFile_(QDir(folder).filePath(QLatin1String(kDoneName))), limit_(std::max<std::size_t>(limit, 1)),
      compactAt_(std::clamp<std::size_t>(limit, 1, kMostDoneLines))
{
    // Only a regular file is opened: a FIFO would block the start for good. A count
    // that cannot be read is told when it cannot be written either.
    QFile doneFile(doneFile_);
    if (replaceableFile(doneFile_) && doneFile.open(QIODevice::ReadOnly))
        doneOnDisk_ = doneFile.read(32).trimmed().toULongLong();
    readFile(doneOnDisk_);
    if (entries_.size() > limit_) {
        load_.overBound = entries_.size() - limit_;
        entries_.erase(entries_.begin(), entries_.begin() + static_cast<long>(load_.overBound));
    }
    const std::size_t done = doneLines();
    Status tidied;
    if (done >= compactAt_ || (entries_.empty() && lines_ > 0) || load_.skippedLines > 0)
        tidied = compact();
    else if (done != doneOnDisk_)
        tidied = writeDone(done);
    if (!tidied)
        load_.failures.push_back(tidied.error());
}

Spool::~Spool()
{
    std::lock_guard lock(mutex_);
    if (doneOnDisk_ != doneLines())
        (void)writeDone(doneLines()); // failing, it lags as after a crash: none is lost
}

// Reads the file a chunk at a time: memory holds one chunk and one line at most.
void Spool::readFile(std::size_t doneLines)
{
    if (const Status regular = replaceableFile(file_); !regular) {
        load_.failures.push_back(regular.error());
        return;
    }
    QFile file(file_);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        if (file.exists())
            load_.failures.push_back(failed("cannot read", file_, file.errorString().toStdString()));
        return;
    }
    QByteArray chunk(kChunk, Qt::Uninitialized);
    QByteArray line;         // the start of a line that goes on in the next chunk
    bool tooLong = false;    // the line under way is longer than any reading
    std::uint64_t start = 0; // of the line under way
    std::uint64_t offset = 0;
    const auto take = [&](const char *text, std::size_t size) {
        const std::uint64_t number = lines_++;
        if (number < doneLines)
            return;
        if (!tooLong && size <= kLongestLine && isReading(text, size))
            entries_.push_back({start, number, static_cast<std::uint32_t>(size)});
        else
            ++load_.skippedLines;
    };
    for (;;) {
        errno = 0;
        const qint64 got = file.read(chunk.data(), kChunk);
        if (got < 0) {
            load_.failures.push_back(failed("cannot read", file_, writeFailureCause(file, errno)));
            break;
        }
        if (got == 0)
            break;
        const char *from = chunk.constData();
        const char *const stop = from + got;
        while (from < stop) {
            const auto *newline = static_cast<const char *>(std::memchr(from, '\n', std::size_t(stop - from)));
            const char *const until = newline ? newline : stop;
            if (!tooLong) {
                if (line.size() + (until - from) > qsizetype(kLongestLine)) {
                    tooLong = true;
                    line.clear();
                } else if (!line.isEmpty() || !newline) {
                    line.append(from, until - from);
                }
            }
            if (!newline) {
                offset += std::uint64_t(until - from);
                break;
            }
            if (line.isEmpty())
                take(from, std::size_t(until - from));
            else
                take(line.constData(), std::size_t(line.size()));
            line.clear();
            tooLong = false;
            offset += std::uint64_t(newline + 1 - from);
            start = offset;
            from = newline + 1;
        }
    }
    fileEnd_ = offset;
    identity_ = identityOf(file);
    if (offset == start)
        return;
    // A last line without its line ending is what a write cut short leaves: never a
    // whole reading. Taken off, the next reading starts a line of its own.
    ++load_.skippedLines;
    file.close();
    QFile cut(file_);
    if (cut.resize(qint64(start))) {
        fileEnd_ = start;
    } else {
        raggedEnd_ = true;
        load_.failures.push_back(
            failed("cannot take the cut last line off", file_, cut.errorString().toStdString()));
    }
}

std::size_t Spool::doneLines() const { return entries_.empty() ? lines_ : entries_.front().line; }

std::size_t Spool::first() const
{
    std::lock_guard lock(mutex_);
    return first_;
}

std::size_t Spool::end() const
{
    std::lock_guard lock(mutex_);
    return first_ + entries_.size();
}

std::size_t Spool::kept() const
{
    std::lock_guard lock(mutex_);
    return entries_.size();
}

Status Spool::openReader() const
{
    if (reader_.isOpen())
        return {};
    if (Status regular = replaceableFile(file_); !regular)
        return regular;
    reader_.setFileName(file_);
    if (!reader_.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return Failure{failed("cannot read", file_, reader_.errorString().toStdString())};
    return {};
}

Expected<QByteArray> Spool::at(std::size_t sequence)
{
    std::lock_guard lock(mutex_);
    if (sequence < first_ || sequence >= first_ + entries_.size())
        return QByteArray();
    const Entry &entry = entries_[sequence - first_];
    if (const Status opened = openReader(); !opened)
        return Failure{opened.error()};
    QByteArray text(qsizetype(entry.size) + 1, Qt::Uninitialized);
    errno = 0;
    const bool read = reader_.seek(qint64(entry.offset)) && reader_.read(text.data(), text.size()) == text.size();
    if (!read && errno != 0) { // it stays kept, to be read again
        const std::string cause = std::strerror(errno);
        reader_.close();
        return Failure{failed("cannot read", file_, cause)};
    }
    const bool whole = read && text.endsWith('\n');
    if (whole)
        text.chop(1);
    if (!whole || !isReading(text.constData(), std::size_t(text.size()))) {
        // Written over in place by something else (same file, other bytes): what it held
        // of ours is gone, and reading on would publish fragments or stop at this one.
        const std::uint64_t size = std::uint64_t(std::max<qint64>(reader_.size(), 0));
        const auto identity = identityOf(reader_);
        return Failure{forgetReadings(size, identity)};
    }
    return text;
}

std::string Spool::forgetReadings(std::uint64_t fileSize, std::pair<std::uint64_t, std::uint64_t> identity)
{
    std::string told;
    if (!entries_.empty())
        told = file_.toStdString() + " was cut short or replaced by something else; the " +
               (entries_.size() == 1 ? std::string("1 reading in it is")
                                     : std::to_string(entries_.size()) + " readings in it are") +
               " lost for the broker";
    first_ += entries_.size();
    entries_.clear();
    lines_ = 0;
    reader_.close();
    identity_ = identity;
    fileEnd_ = fileSize;
    raggedEnd_ = fileSize > 0;
    if (doneOnDisk_ != 0)
        if (const Status zero = writeDone(0); !zero)
            told += (told.empty() ? "" : "; ") + zero.error();
    return told;
}

SpoolAdd Spool::add(const QByteArray &line)
{
    std::lock_guard lock(mutex_);
    SpoolAdd result;
    if (line.isEmpty() || std::size_t(line.size()) > kLongestLine || line.contains('\n')) {
        result.failure = "a reading of " + std::to_string(line.size()) + " bytes is no spool line";
        return result;
    }
    // A FIFO would block every reading, and a device would swallow them.
    if (const Status regular = replaceableFile(file_); !regular) {
        result.failure = regular.error();
        return result;
    }
    QFile file(file_);
    errno = 0;
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered)) {
        result.failure = failed("cannot open", file_, writeFailureCause(file, errno));
        return result;
    }
    const qint64 before = file.size();
    const auto identity = identityOf(file);
    if (identity != identity_ || std::uint64_t(before) < fileEnd_) {
        result.failure = forgetReadings(std::uint64_t(before), identity);
    } else if (std::uint64_t(before) > fileEnd_) {
        raggedEnd_ = true; // lines of someone else's: ours starts a line of its own
    }
    const QByteArray text = (raggedEnd_ ? QByteArray("\n") : QByteArray()) + line + '\n';
    errno = 0;
    const qint64 written = file.write(text);
    if (written != text.size()) {
        result.failure = failed("cannot write", file_, writeFailureCause(file, errno));
        // A line cut short would join the next reading: take it off again.
        if (written > 0 && !file.resize(before)) {
            if (raggedEnd_)
                ++lines_; // the newline that ends the earlier cut line went out
            raggedEnd_ = true;
            fileEnd_ = std::uint64_t(before + written);
        } else {
            fileEnd_ = std::uint64_t(before);
        }
        return result;
    }
    fileEnd_ = std::uint64_t(before + text.size());
    if (raggedEnd_) {
        ++lines_;
        raggedEnd_ = false;
    }
    entries_.push_back({std::uint64_t(before + text.size() - line.size() - 1), lines_++,
                        static_cast<std::uint32_t>(line.size())});
    result.kept = true;
    if (entries_.size() > limit_) {
        entries_.pop_front();
        ++first_;
        result.firstDrop = !dropping_;
        dropping_ = true;
        // Written at once: a restart would otherwise take what was dropped for readings over
        // the bound.
        if (const Status tidied = doneLines() >= compactAt_ ? compact() : writeDone(doneLines()); !tidied)
            result.failure = tidied.error();
    } else {
        dropping_ = false;
    }
    return result;
}

Status Spool::doneBefore(std::size_t sequence)
{
    std::lock_guard lock(mutex_);
    if (sequence <= first_)
        return {};
    const std::size_t count = std::min(sequence - first_, entries_.size());
    entries_.erase(entries_.begin(), entries_.begin() + static_cast<long>(count));
    first_ += count;
    return tidy();
}

bool Spool::countWritten() const
{
    std::lock_guard lock(mutex_);
    return doneOnDisk_ == doneLines();
}

Status Spool::tidy()
{
    const std::size_t done = doneLines();
    if ((entries_.empty() && done > 0) || done >= compactAt_)
        return compact();
    // The count on disk may lag behind: after a crash a few readings go out twice,
    // none is lost, and draining a long outage does not write a file per reading.
    if (done - std::min(done, doneOnDisk_) < kDoneBatch)
        return {};
    return writeDone(done);
}

Status Spool::writeDone(std::size_t lines)
{
    if (const Status written = replaceFileWhole(doneFile_, QByteArray::number(qulonglong(lines)) + '\n'); !written)
        return written;
    doneOnDisk_ = lines;
    return {};
}

// Writes the spool anew with only what is not done with, and its count as zero just
// before the new file takes the old one's place: a crash in between sends some
// readings twice, never loses one. Any failure leaves the old file as it was.
Status Spool::compact()
{
    const std::size_t base = std::clamp<std::size_t>(limit_, 1, kMostDoneLines);
    const auto retryLater = [&](std::string why) {
        compactAt_ = doneLines() + base; // not at every reading while it cannot be done
        return Status(Failure{std::move(why)});
    };
    WholeFileWriter spool(file_);
    if (const Status opened = spool.open(); !opened)
        return retryLater(opened.error());
    if (!entries_.empty())
        if (const Status opened = openReader(); !opened)
            return retryLater(opened.error());
    std::deque<Entry> moved;
    QByteArray chunk;
    std::uint64_t chunkStart = 0, position = 0;
    for (const Entry &entry : entries_) {
        const std::uint64_t needed = entry.offset + entry.size + 1;
        if (entry.offset < chunkStart || needed > chunkStart + std::uint64_t(chunk.size())) {
            chunkStart = entry.offset;
            chunk.resize(qsizetype(std::max<std::uint64_t>(kChunk, entry.size + 1)));
            errno = 0;
            const qint64 got = reader_.seek(qint64(chunkStart)) ? reader_.read(chunk.data(), chunk.size()) : -1;
            if (got < qint64(entry.size) + 1) {
                const std::string cause = writeFailureCause(reader_, errno);
                reader_.close();
                return retryLater(failed("cannot read", file_, cause));
            }
            chunk.resize(got);
        }
        const qsizetype from = qsizetype(entry.offset - chunkStart);
        if (const Status written =
                spool.write(QByteArray::fromRawData(chunk.constData() + from, qsizetype(entry.size) + 1));
            !written)
            return retryLater(written.error());
        moved.push_back({position, std::uint64_t(moved.size()), entry.size});
        position += entry.size + 1;
    }
    const std::size_t doneBefore = doneOnDisk_;
    if (const Status zero = writeDone(0); !zero)
        return retryLater(zero.error());
    if (const Status committed = spool.commit(); !committed) {
        if (!writeDone(doneBefore))
            return retryLater(committed.error() + "; the readings done with may go out again after a restart");
        return retryLater(committed.error());
    }
    reader_.close();
    if (QFile written(file_); written.open(QIODevice::ReadOnly))
        identity_ = identityOf(written);
    entries_ = std::move(moved);
    lines_ = entries_.size();
    fileEnd_ = position;
    raggedEnd_ = false;
    compactAt_ = base;
    return {};
}

} // namespace duskel
