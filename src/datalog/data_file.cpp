// SPDX-License-Identifier: GPL-3.0-or-later
#include "data_file.h"

#include "core/file_error.h"
#include "core/line_ending.h"
#include "core/local_time.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>

namespace duskel {
namespace {

// Before this local hour, a row may still go into the file of the day before.
constexpr int kNoon = 12;

QString fileOfDate(const QString &path, double instant, Layout layout)
{
    // With path "/data/" and the local date 9 March 2024 this gives "/data/duskel_2024_03_09" plus
    // the layout's extension.
    return path + QStringLiteral("duskel_") + QString::fromStdString(localTimeText(instant, "%Y_%m_%d")) +
           QLatin1String(extension(layout));
}

// errno is that of the failing call, or 0.
Failure fileFailure(const char *what, const QFile &file, int errorNumber = 0)
{
    return Failure{std::string(what) + " " + file.fileName().toStdString() + ": " +
                   writeFailureCause(file, errorNumber)};
}

// Whether the existing, open file is empty or holds only a header cut short.
bool startsAnew(QFile &file, const DataFileHeader &header)
{
    const qint64 size = file.size();
    if (size == 0)
        return true;
    // A file longer than longestCut cannot be a cut header, so it is not read.
    if (size > header.longestCut || !file.seek(0))
        return false;
    const QByteArray content = file.read(size);
    return content.size() == size && header.isCut(std::string_view(content.constData(), std::size_t(size)));
}

// Whether the existing, open file's last byte is something other than a line feed.
bool lacksFinalLineEnding(QFile &file)
{
    const qint64 size = file.size();
    // An empty file, or one whose last byte cannot be read, needs no mark.
    if (size <= 0 || !file.seek(size - 1))
        return false;
    char last = '\n';
    return file.read(&last, 1) == 1 && last != '\n';
}

} // namespace

DataFileHeader lineHeader(Layout layout)
{
    const std::string line = factsOf(layout).headerLine() + kLineEnding;
    // isCut holds only for a strict prefix of the header line, so a file holding the whole header
    // is appended to and not rewritten; for the same reason longestCut is the line's length less
    // one.
    return {[line] { return line; },
            [line](std::string_view content) {
                return content.size() < line.size() && std::string_view(line).substr(0, content.size()) == content;
            },
            qint64(line.size()) - 1};
}

QString nightFileName(double moment, bool midnight, const std::function<QString(double)> &fileOfDate)
{
    // At 03:00 on the 10th, with midnight off, the 9th's file is used if it exists; at 13:00, or
    // with midnight on, the 10th's file is always used.
    if (localHour(moment) < kNoon && !midnight) {
        const QString dayBefore = fileOfDate(moment - kSecondsPerDay);
        if (QFileInfo(dayBefore).isFile())
            return dayBefore;
    }
    return fileOfDate(moment);
}

QString data_file_name(double moment, const QString &path, Layout layout, bool midnight)
{
    return nightFileName(moment, midnight, [&](double instant) { return fileOfDate(path, instant, layout); });
}

Status appendToDataFile(const QString &name, const DataFileHeader &header, const std::string &text,
                        const char *lineEnding)
{
    QFile file(name);
    const bool existed = file.exists();
    errno = 0;
    // ExistingOnly and NewOnly make the open fail if the file appeared or vanished after exists(),
    // instead of writing a file the wrong way.
    if (existed ? !file.open(QIODevice::ReadWrite | QIODevice::Append | QIODevice::ExistingOnly |
                             QIODevice::Unbuffered)
                : !file.open(QIODevice::ReadWrite | QIODevice::NewOnly | QIODevice::Unbuffered))
        return fileFailure(existed ? "cannot open" : "cannot create", file, errno);

    // The whole text goes out in one unbuffered write, so a failing write can cut at
    // most this row short, and truncating to kept takes that back.
    const qint64 oldSize = file.size();
    qint64 kept = oldSize;
    std::string bytes;
    // kept at 0 means a cut header is removed and the full header is written in its place.
    if (!existed || startsAnew(file, header)) {
        kept = 0;
        bytes = header.text();
    } else if (lacksFinalLineEnding(file)) {
        // The mark and the line ending close the unfinished line, so the new row starts on a line
        // of its own.
        bytes = std::string(kCutRowMark) + lineEnding;
    }
    bytes += text;
    errno = 0;
    // The file is truncated only when a cut header is being replaced.
    if (kept < oldSize && !file.resize(kept))
        return fileFailure("cannot truncate", file, errno);

    const auto size = static_cast<qint64>(bytes.size());
    errno = 0;
    if (file.write(bytes.data(), size) != size) {
        Failure failure = fileFailure("cannot write", file, errno);
        errno = 0;
        // Truncating back to kept removes the part of this write that reached the file.
        if (!file.resize(kept))
            failure.message +=
                "; the part written stays (cannot truncate: " + writeFailureCause(file, errno) + ")";
        file.close();
        // A file that holds nothing is no data file: the one made here goes again.
        if (!existed)
            file.remove();
        return failure;
    }
    file.close();
    // Closing can still report an error, which file.error() shows.
    if (file.error() != QFileDevice::NoError)
        return fileFailure("cannot close", file);
    return {};
}

bool startsWithHeader(const QString &name, const DataFileHeader &header)
{
    QFile file(name);
    if (!file.exists())
        return true;
    // A file that exists but cannot be opened gives false.
    return file.open(QIODevice::ReadOnly) && startsAnew(file, header);
}

Status save_reading(const Reading &reading, const LogSettings &settings, const std::function<double()> &now)
{
    // kLineEnding ends the row and is also the line ending added after kCutRowMark.
    return appendToDataFile(data_file_name(now(), settings.path, settings.layout, settings.midnight),
                            lineHeader(settings.layout), row(settings.layout, reading) + kLineEnding, kLineEnding);
}

} // namespace duskel
