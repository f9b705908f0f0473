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

constexpr double kSecondsPerDay = 86400.0;
constexpr int kNoon = 12;

QString fileOfDate(const QString &path, double instant, bool csv)
{
    return path + QStringLiteral("duskel_") + QString::fromStdString(localTimeText(instant, "%Y_%m_%d")) +
           QLatin1String(extension(csv ? LogLayout::Csv : LogLayout::Plain));
}

// errno is that of the failing call, or 0.
Failure fileFailure(const char *what, const QFile &file, int errorNumber = 0)
{
    return Failure{std::string(what) + " " + file.fileName().toStdString() + ": " +
                   writeFailureCause(file, errorNumber)};
}

// Whether the existing, open file's last byte is something other than a line feed.
bool lacksFinalLineEnding(QFile &file)
{
    const qint64 size = file.size();
    if (size <= 0 || !file.seek(size - 1))
        return false;
    char last = '\n';
    return file.read(&last, 1) == 1 && last != '\n';
}

} // namespace

QString nightFileName(double moment, bool midnight, const std::function<QString(double)> &fileOfDate)
{
    if (localHour(moment) < kNoon && !midnight) {
        const QString dayBefore = fileOfDate(moment - kSecondsPerDay);
        if (QFileInfo(dayBefore).isFile())
            return dayBefore;
    }
    return fileOfDate(moment);
}

QString data_file_name(double moment, const QString &path, bool csv, bool midnight)
{
    return nightFileName(moment, midnight, [&](double instant) { return fileOfDate(path, instant, csv); });
}

Status appendToDataFile(const QString &name, const std::function<std::string()> &header, const std::string &text,
                        const char *lineEnding)
{
    QFile file(name);
    // The whole text goes out in one unbuffered write, so a failing write can cut at
    // most this row short and leaves every earlier row as it was.
    std::string bytes;
    if (file.exists()) {
        errno = 0;
        if (!file.open(QIODevice::ReadWrite | QIODevice::Append | QIODevice::ExistingOnly | QIODevice::Unbuffered))
            return fileFailure("cannot open", file, errno);
        if (lacksFinalLineEnding(file))
            bytes += lineEnding;
    } else {
        errno = 0;
        if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly | QIODevice::Unbuffered))
            return fileFailure("cannot create", file, errno);
        bytes += header();
    }
    bytes += text;

    const auto size = static_cast<qint64>(bytes.size());
    errno = 0;
    if (file.write(bytes.data(), size) != size) {
        Failure failure = fileFailure("cannot write", file, errno);
        file.close();
        return failure;
    }
    file.close();
    if (file.error() != QFileDevice::NoError)
        return fileFailure("cannot close", file);
    return {};
}

Status save_reading(const Reading &reading, const LogSettings &settings, const std::function<double()> &now)
{
    const LogLayout layout = settings.csv ? LogLayout::Csv : LogLayout::Plain;
    return appendToDataFile(
        data_file_name(now(), settings.path, settings.csv, settings.midnight),
        [layout] { return headerLine(layout) + kLineEnding; }, row(layout, reading) + kLineEnding, kLineEnding);
}

} // namespace duskel
