// SPDX-License-Identifier: GPL-3.0-or-later
#include "chart_files.h"

#include "core/local_time.h"
#include "datalog/merged_rows.h"

#include <QTextStream>

#include <cmath>
#include <utility>

namespace duskel::chart {
namespace {

// One zone for the whole run, set for the process before any local time is read or
// drawn: --tz, else the first community standard file's, else the system's. A standard
// file's zone is the one its zone line names; a file whose line names no zone the
// database knows keeps the system's zone when that gives its first row's offset from
// UTC (most likely the station's own computer, whose zone knows the changes of clock),
// else takes that offset. Files of another zone are shown in the run's all the same,
// and said so once.
void useRunZone(const QString &zone, const std::vector<DataFile> &files, QTextStream &err)
{
    if (!zone.isEmpty()) {
        useTimeZone(zone.toStdString());
        return;
    }
    std::string chosen;
    QStringList others;
    for (const DataFile &file : files) {
        if (!file.zone)
            continue;
        const bool named = isKnownTimeZone(file.zone->name);
        if (!named && !file.zone->utcOffset)
            continue;
        // The offset comes from the first row, so there is one.
        const bool offsetFits = !named && utcOffsetAt(file.rows.front().t0) == *file.zone->utcOffset;
        if (chosen.empty()) {
            if (named)
                useTimeZone(file.zone->name);
            else if (!offsetFits)
                useFixedUtcOffset(*file.zone->utcOffset);
            chosen = timeZoneLabel();
            continue;
        }
        if (named ? file.zone->name == chosen : offsetFits)
            continue;
        const QString other =
            QString::fromStdString(named ? file.zone->name : utcOffsetLabel(*file.zone->utcOffset));
        if (!others.contains(other))
            others << other;
    }
    if (!others.isEmpty())
        err << "duskel_chart: the files are of more than one time zone (" << QString::fromStdString(chosen) << ", "
            << others.join(QStringLiteral(", ")) << "); all are shown in " << QString::fromStdString(chosen)
            << ", the first file's (--tz chooses another)\n";
}

// A station as a file's header names it, for the refusal of two.
QString stationText(const QString &path, const DataFile &file)
{
    QStringList parts;
    if (!file.instrumentId.empty())
        parts << QStringLiteral("instrument %1").arg(QString::fromStdString(file.instrumentId));
    if (file.position)
        parts << QStringLiteral("at %1, %2").arg(file.position->latitude).arg(file.position->longitude);
    return path + QStringLiteral(" (") + parts.join(u' ') + u')';
}

} // namespace

std::optional<std::vector<DataFile>> readChartFiles(const QStringList &paths, const QString &zone,
                                                    QTextStream &err)
{
    std::vector<DataFile> files;
    for (const QString &path : paths) {
        auto file = readDataFile(path, LocalRows::AsWallClock);
        if (!file) {
            err << "duskel_chart: " << QString::fromStdString(file.error()) << "\n";
            return std::nullopt;
        }
        // Taken, not copied: the rows of a year are some 17 MB.
        files.push_back(std::move(file).take());
    }
    useRunZone(zone, files, err);
    for (DataFile &file : files)
        placeInProcessZone(file);
    return files;
}

std::optional<sky::Position> chartPosition(const std::optional<sky::Position> &given,
                                           const std::vector<DataFile> &files)
{
    std::optional<sky::Position> position = given;
    for (const DataFile &file : files) {
        if (!position)
            position = file.position;
    }
    return position;
}

QString secondStation(const std::vector<DataFile> &files, const QStringList &paths)
{
    std::optional<std::size_t> named, placed;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const DataFile &file = files[i];
        const bool otherId =
            !file.instrumentId.empty() && named && files[*named].instrumentId != file.instrumentId;
        const auto apart = [](double a, double b) { return std::abs(std::remainder(a - b, 360.0)) > 1e-3; };
        const bool otherPlace = file.position && placed &&
                                (apart(files[*placed].position->latitude, file.position->latitude) ||
                                 apart(files[*placed].position->longitude, file.position->longitude));
        if (otherId || otherPlace) {
            const std::size_t first = otherId ? *named : *placed;
            return QStringLiteral("the files are of two stations, %1 and %2; a trend is of one station")
                .arg(stationText(paths[qsizetype(first)], files[first]), stationText(paths[qsizetype(i)], file));
        }
        if (!named && !file.instrumentId.empty())
            named = i;
        if (!placed && file.position)
            placed = i;
    }
    return {};
}

std::vector<Reading> mergeChartRows(std::vector<DataFile> files, const QStringList &paths, QTextStream &err)
{
    std::vector<int> badRows;
    std::vector<int> firstBadLines;
    for (const DataFile &file : files) {
        badRows.push_back(file.badRows);
        firstBadLines.push_back(file.firstBadLine);
    }
    MergedRows merged = mergeInTimeOrder(std::move(files));
    for (qsizetype i = 0; i < paths.size(); ++i) {
        const int bad = badRows[std::size_t(i)], repeated = merged.repeated[std::size_t(i)];
        if (bad == 0 && repeated == 0)
            continue;
        err << "duskel_chart: " << paths[i] << ": skipped ";
        if (bad > 0)
            err << bad << " malformed row" << (bad == 1 ? "" : "s") << ", the first at line "
                << firstBadLines[std::size_t(i)] << (repeated > 0 ? ", and " : "");
        if (repeated > 0)
            err << repeated << " row" << (repeated == 1 ? "" : "s") << " of an instant already read";
        err << "\n";
    }
    return std::move(merged.rows);
}

} // namespace duskel::chart
