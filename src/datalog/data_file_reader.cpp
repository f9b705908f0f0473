// SPDX-License-Identifier: GPL-3.0-or-later
#include "data_file_reader.h"

#include "core/local_time.h"
#include "core/plausible_values.h"
#include "datalog/layout.h"
#include "datalog/layout_reader.h"
#include "datalog/line_stream.h"
#include "datalog/standard_file.h"

#include <QBuffer>
#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>

namespace duskel {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Values a meter can report; anything outside is a damaged row.
bool plausible(const Reading &reading)
{
    return kMpsasBounds.contains(reading.mpsas) && kNelmBounds.contains(reading.nelm) &&
           kTempBounds.contains(reading.temp);
}

// Takes a file's lines one at a time: the first chooses the layout, whose reader takes
// the rest.
class FileParser {
public:
    // Room for the rows a file of sizeHint bytes holds, at the shortest row of a layout.
    explicit FileParser(qint64 sizeHint)
    {
        file_.rows.reserve(std::size_t(std::clamp<qint64>(sizeHint / 36, 0, 16 * 1024 * 1024)));
    }

    // A line cut at kMaxLineBytes comes with cut set. A failure is a broken header.
    Status line(std::string_view text, bool cut)
    {
        ++lineNumber_;
        if (!reader_)
            return first(cut ? std::string_view() : text);
        if (reader_->inHeader(lineNumber_))
            return reader_->headerLine(text, cut, lineNumber_, file_);
        Reading reading;
        if (!cut && reader_->row(text, reading) && plausible(reading)) {
            file_.rows.push_back(reading);
            reader_->kept(file_);
        } else if (file_.badRows++ == 0) {
            file_.firstBadLine = lineNumber_;
        }
        return {};
    }

    Status finish() const
    {
        // An empty file is one a full disk left so, or one just made: no rows yet.
        if (!reader_ && lineNumber_ == 0)
            return {};
        if (!reader_)
            return notADataFile();
        return reader_->finish(lineNumber_);
    }

    DataFile take(LocalRows local)
    {
        file_.wallClock = localStamps_;
        if (local == LocalRows::InProcessZone)
            placeInProcessZone(file_);
        return std::move(file_);
    }

private:
    static Failure notADataFile()
    {
        return Failure{"not a data file (its first line is no header of a data file)"};
    }

    Status first(std::string_view text)
    {
        if (text.substr(0, kByteOrderMark.size()) == kByteOrderMark)
            text.remove_prefix(kByteOrderMark.size());
        for (const LayoutFacts &layout : layouts()) {
            if (layout.startsHeader(text)) {
                reader_ = layout.reader();
                localStamps_ = layout.localStamps;
                reader_->begin(file_);
                return {};
            }
        }
        return notADataFile();
    }

    std::unique_ptr<LayoutReader> reader_; // none until the first line chose the layout
    bool localStamps_ = false;
    int lineNumber_ = 0;
    DataFile file_;
};

// Whether a file the parser refused is one a writer's first write left cut short:
// such a file holds no rows yet, and is no reason to refuse a whole night's chart.
bool holdsOnlyACutHeader(QIODevice &device)
{
    if (device.isSequential() || device.size() > kLongestCutHeader || !device.seek(0))
        return false;
    const QByteArray content = device.read(kLongestCutHeader + 1);
    return duskel::holdsOnlyACutHeader(std::string_view(content.constData(), std::size_t(content.size())));
}

Expected<DataFile> readLines(QIODevice &device, qint64 sizeHint, LocalRows local)
{
    FileParser parser(sizeHint);
    Status status =
        streamLines(device, [&parser](std::string_view line, bool cut) { return parser.line(line, cut); });
    if (status)
        status = parser.finish();
    if (!status) {
        if (holdsOnlyACutHeader(device))
            return DataFile{};
        return Failure{status.error()};
    }
    return parser.take(local);
}

} // namespace

Expected<DataFile> parseDataFile(const QByteArray &content, LocalRows local)
{
    QBuffer buffer;
    buffer.setData(content);
    buffer.open(QIODevice::ReadOnly);
    return readLines(buffer, content.size(), local);
}

Expected<DataFile> readDataFile(const QString &path, LocalRows local)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return Failure{"cannot open " + path.toStdString() + ": " + file.errorString().toStdString()};
    auto read = readLines(file, file.size(), local);
    if (!read)
        return Failure{path.toStdString() + ": " + read.error()};
    return read;
}

Expected<DataFile> readRegularDataFile(const QString &path, qint64 largest, LocalRows local)
{
    // Opened without waiting, so that a FIFO's open does not wait for a writer; a
    // regular file's reads do not heed the flag.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return Failure{"cannot open " + path.toStdString() + ": " + std::strerror(errno)};
    QFile file;
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return Failure{"cannot open " + path.toStdString() + ": " + file.errorString().toStdString()};
    }
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode))
        return Failure{path.toStdString() + " is no regular file"};
    if (status.st_size > largest)
        return Failure{path.toStdString() + " is larger than " + std::to_string(largest) + " bytes"};
    auto read = readLines(file, file.size(), local);
    if (!read)
        return Failure{path.toStdString() + ": " + read.error()};
    return read;
}

void placeInProcessZone(DataFile &file)
{
    if (!file.wallClock)
        return;
    LocalDayCache clock;
    for (Reading &row : file.rows)
        row.t0 = clock.instant(row.t0);
    file.wallClock = false;
}

} // namespace duskel
