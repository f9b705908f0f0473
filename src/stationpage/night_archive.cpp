// SPDX-License-Identifier: GPL-3.0-or-later
#include "night_archive.h"

#include "core/local_time.h"
#include "datalog/data_file_reader.h"
#include "datalog/merged_rows.h"
#include "datalog/standard_file.h"
#include "datalog/station_file_names.h"

#include <QDate>
#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <utility>

namespace duskel {

// Passing -1 to dateBefore moves a day forward: "2024-03-09" gives "2024-03-10".
std::string nextDate(const std::string &date) { return dateBefore(date, -1); }

std::string dateBefore(const std::string &date, int days)
{
    const QDate day = QDate::fromString(QString::fromStdString(date), Qt::ISODate);
    // A text that is no ISO date gives an empty string, which summaries() skips as no night.
    return day.isValid() ? day.addDays(-days).toString(Qt::ISODate).toStdString() : std::string();
}

NightArchive::NightArchive(ArchiveSource source) : source_(std::move(source)) {}

std::map<std::string, QString> NightArchive::files() const
{
    std::map<std::string, QString> byDate;
    QString folder = source_.folder;
    // The slash is added only to the paths kept; the listing itself uses the folder as configured.
    if (!folder.endsWith(u'/'))
        folder += u'/';
    const std::string id = fileNameId(source_.instrumentId);
    const QStringList names = QDir(source_.folder).entryList(QDir::Files | QDir::NoDotAndDotDot, QDir::Name);
    for (const QString &name : names) {
        const auto named = stationFileNamed(name.toStdString());
        if (!named || named->layout != source_.layout ||
            (named->layout == Layout::Standard && named->fileNameId != id))
            continue;
        // emplace keeps the first path for a date, and the names come sorted, so of two files of
        // one date the one first by name is used.
        byDate.emplace(named->date, folder + name);
    }
    return byDate;
}

std::vector<Reading> NightArchive::rowsOfNights(const std::string &first, const std::string &last) const
{
    return rowsOfNights(files(), first, last);
}

std::vector<Reading> NightArchive::rowsOfNights(const std::map<std::string, QString> &all,
                                                const std::string &first, const std::string &last)
{
    // The span of files reaches the day after last, since a night's readings after midnight sit in
    // the next day's file: for first = last = "2024-03-09" the files of the 9th and 10th are read.
    const std::string end = nextDate(last);
    std::vector<DataFile> read;
    for (auto file = all.lower_bound(first); file != all.end() && file->first <= end; ++file) {
        // A file that cannot be read, or holds no reading, adds no night: the page shows
        // what the others hold. A FIFO named like a file would hold the thread for good.
        auto data = readRegularDataFile(file->second, kLargestStationFile);
        if (data)
            read.push_back(std::move(data).take());
    }
    std::vector<Reading> rows = mergeInTimeOrder(std::move(read)).rows;
    // The files hold more than the span's nights (the 10th's file also begins the night of the
    // 10th), so a row is kept only if nightOf puts it from first to last.
    std::erase_if(rows, [&](const Reading &row) {
        const std::string night = nightOf(row.t0);
        return night < first || night > last;
    });
    return rows;
}

NightArchive::FileState NightArchive::stateOf(const std::map<std::string, QString> &files,
                                              const std::string &date) const
{
    const auto file = files.find(date);
    // No file gives the default state, size -1, which summaries() reads as absent.
    if (file == files.end())
        return {};
    const QFileInfo info(file->second);
    return {info.size(), info.lastModified().toMSecsSinceEpoch()};
}

std::vector<chart::NightSummary> NightArchive::summaries() { return summaries(files()); }

std::vector<chart::NightSummary> NightArchive::summaries(const std::map<std::string, QString> &all)
{
    // The lock is held for the whole pass, so kept_ is read and replaced by one caller at a time.
    const std::lock_guard lock(mutex_);
    std::map<std::string, Kept> kept;
    for (const auto &[date, path] : all) {
        // A night is in its own date's file and the next day's; the next day's file may also
        // be the first of a night whose own date has no file.
        for (const std::string &night : {dateBefore(date, 1), date}) {
            if (kept.contains(night) || night.empty())
                continue;
            const FileState day = stateOf(all, night), nextDay = stateOf(all, nextDate(night));
            // A night with neither its own file nor the next day's has no readings to sum.
            if (day.size < 0 && nextDay.size < 0)
                continue;
            const auto before = kept_.find(night);
            // A kept summary is reused only if both files keep their size and time; a file added,
            // removed, grown or touched has the night worked out again.
            if (before != kept_.end() && before->second.day == day && before->second.nextDay == nextDay) {
                kept.emplace(night, std::move(before->second));
                continue;
            }
            Kept now{day, nextDay, std::nullopt};
            // The folder as listed above: listing it again for each of years of nights
            // took minutes.
            auto nights = chart::nightSummaries(rowsOfNights(all, night, night), source_.position, std::nullopt);
            if (!nights.empty())
                now.summary = std::move(nights.front());
            kept.emplace(night, std::move(now));
        }
    }
    // kept_ is replaced whole, so nights whose files are gone drop out of it.
    kept_ = std::move(kept);
    std::vector<chart::NightSummary> nights;
    for (const auto &[date, night] : kept_) {
        if (night.summary)
            nights.push_back(*night.summary);
    }
    // The nights are judged together, only after every one is gathered.
    chart::judgeNights(nights, std::nullopt);
    return nights;
}

std::optional<double> NightArchive::clearSkyLevel(const std::map<std::string, QString> &files)
{
    return chart::clearSkyLevelOf(summaries(files), std::nullopt);
}

} // namespace duskel
