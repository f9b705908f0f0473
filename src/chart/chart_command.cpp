// SPDX-License-Identifier: GPL-3.0-or-later
#include "chart_command.h"

#include "chart/chart_picture.h"
#include "chart/heat_map.h"
#include "chart/night_data.h"
#include "core/decimal_number.h"
#include "core/local_time.h"
#include "core/plausible_values.h"
#include "core/whole_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTextStream>

#include <algorithm>

#include <sys/stat.h>

namespace duskel::chart {
namespace {

constexpr const char *kUsage =
    "Usage: duskel_chart FILE... [-o OUT.png|OUT.svg] [--width W --height H] [--title TEXT]\n"
    "                    [--lat DEG --lon DEG] [--tz ZONE] [--nights | --curve]\n"
    "       duskel_chart --summary [--lat DEG --lon DEG] [--tz ZONE] [--clear-sky MPSAS] FILE...\n"
    "Draws Duskel Reader data files (.dat or .csv) as a chart of the night, or prints a\n"
    "summary line per night. Without -o the chart goes to FILE with \".png\" in place of\n"
    "its extension.\n"
    "  --lat, --lon  the station's position (degrees, north and east positive); a community\n"
    "                standard file's header gives it too. With it the chart shades twilight,\n"
    "                draws the moon and marks readings taken in twilight or moonlight, and\n"
    "                the summary judges each moonless astronomical night clear or cloudy.\n"
    "  --clear-sky   the site's clear moonless sky (MPSAS) for that judgement; without it,\n"
    "                the darkest tenth of the nights given, from 10 nights on\n"
    "  --tz ZONE     the station's time zone (\"Australia/Sydney\"): the local time the\n"
    "                plain and CSV files are read in, and every file is shown in; else a\n"
    "                community standard file's zone line, else the system's zone\n"
    "  --nights      a heat map of nights side by side; readings that span more than three\n"
    "                nights are drawn so by themselves\n"
    "  --curve       the chart of the night whatever the span\n";

struct Options {
    QStringList files;
    QString output;
    QString title;
    QString latitude, longitude;
    std::optional<double> clearSky;
    QString zone;
    int width = 1200;
    int height = 700;
    bool summary = false;
    bool nights = false;
    bool curve = false;
    bool help = false;
};

// Fills options; returns the usage error, or an empty text.
QString parse(const QStringList &arguments, Options &options)
{
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString &a = arguments[i];
        const auto value = [&](QString &into) -> bool {
            if (i + 1 >= arguments.size())
                return false;
            into = arguments[++i];
            return true;
        };
        QString text;
        if (a == u"--help" || a == u"-h") {
            options.help = true;
        } else if (a == u"--summary") {
            options.summary = true;
        } else if (a == u"--nights") {
            options.nights = true;
        } else if (a == u"--curve") {
            options.curve = true;
        } else if (a == u"--lat" || a == u"--lon") {
            if (!value(a == u"--lat" ? options.latitude : options.longitude))
                return QStringLiteral("%1 needs a number of degrees").arg(a);
        } else if (a == u"--clear-sky") {
            const auto level = value(text) ? parseDecimal(text.toStdString()) : std::nullopt;
            if (!level || !kMpsasBounds.contains(*level))
                return QStringLiteral("--clear-sky needs an MPSAS value from %1 to %2")
                    .arg(kMpsasBounds.low)
                    .arg(kMpsasBounds.high);
            options.clearSky = level;
        } else if (a == u"--tz") {
            if (!value(options.zone))
                return QStringLiteral("--tz needs the name of a time zone");
            if (!isKnownTimeZone(options.zone.toStdString()))
                return QStringLiteral("--tz: %1 is no time zone the system's database knows").arg(options.zone);
        } else if (a == u"-o" || a == u"--output") {
            if (!value(options.output))
                return QStringLiteral("%1 needs a file name").arg(a);
        } else if (a == u"--title") {
            if (!value(options.title))
                return QStringLiteral("--title needs a text");
        } else if (a == u"--width" || a == u"--height") {
            bool ok = false;
            const int size = value(text) ? text.toInt(&ok) : 0;
            if (!ok || size < 200 || size > 20000)
                return QStringLiteral("%1 needs a whole number from 200 to 20000").arg(a);
            (a == u"--width" ? options.width : options.height) = size;
        } else if (a.startsWith(u'-') && a != u"-") {
            return QStringLiteral("unknown option %1").arg(a);
        } else {
            options.files << a;
        }
    }
    if (options.help)
        return {};
    if (options.files.isEmpty())
        return QStringLiteral("no data file given");
    if (options.nights && options.curve)
        return QStringLiteral("--nights and --curve exclude each other");
    if (options.latitude.isEmpty() != options.longitude.isEmpty())
        return QStringLiteral("--lat and --lon go together");
    if (!options.latitude.isEmpty()) {
        if (const auto where = sky::parsePosition(options.latitude.toStdString(), options.longitude.toStdString());
            !where)
            return QString::fromStdString(where.error());
    }
    return {};
}

// The nights the readings span, by their evening dates.
QString defaultTitle(const std::vector<Row> &rows)
{
    const QString first = QString::fromStdString(nightOf(rows.front().t));
    const QString last = QString::fromStdString(nightOf(rows.back().t));
    return first == last ? first : first + QStringLiteral(" to ") + last;
}

// The input that output already is (the same device and inode, whatever the names
// or links), or an empty text.
QString inputAt(const QString &output, const QStringList &inputs)
{
    struct stat target {};
    if (::stat(QFile::encodeName(output).constData(), &target) != 0)
        return {};
    for (const QString &input : inputs) {
        struct stat source {};
        if (::stat(QFile::encodeName(input).constData(), &source) == 0 && source.st_dev == target.st_dev &&
            source.st_ino == target.st_ino)
            return input;
    }
    return {};
}

// One zone for the whole run, set for the process before any local time is read or
// drawn: --tz, else the first community standard file's, else the system's. A standard
// file's zone is the one its zone line names; a file whose line names no zone the
// database knows keeps the system's zone when that gives its first row's offset from
// UTC (most likely the station's own computer, whose zone knows the changes of clock),
// else takes that offset. Files of another zone are shown in the run's all the same,
// and said so once.
void useRunZone(const Options &options, const std::vector<DataFile> &files, QTextStream &err)
{
    if (!options.zone.isEmpty()) {
        useTimeZone(options.zone.toStdString());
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
        const bool offsetFits = !named && utcOffsetAt(file.rows.front().t) == *file.zone->utcOffset;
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
        const QString zone =
            QString::fromStdString(named ? file.zone->name : utcOffsetLabel(*file.zone->utcOffset));
        if (!others.contains(zone))
            others << zone;
    }
    if (!others.isEmpty())
        err << "duskel_chart: the files are of more than one time zone (" << QString::fromStdString(chosen) << ", "
            << others.join(QStringLiteral(", ")) << "); all are shown in " << QString::fromStdString(chosen)
            << ", the first file's (--tz chooses another)\n";
}

QString defaultOutput(const QString &file)
{
    const QFileInfo info(file);
    return info.dir().filePath(info.completeBaseName() + QStringLiteral(".png"));
}

} // namespace

int runChart(const QStringList &arguments, QTextStream &out, QTextStream &err)
{
    Options options;
    if (const QString problem = parse(arguments, options); !problem.isEmpty()) {
        err << "duskel_chart: " << problem << "\n" << kUsage;
        return kExitBadUsage;
    }
    if (options.help) {
        out << kUsage;
        return 0;
    }

    // Every file is read before the zone is chosen, as a standard file's header may
    // choose it: the local times of the other layouts are placed in it afterwards.
    std::vector<DataFile> files;
    for (const QString &path : options.files) {
        auto file = readDataFile(path, LocalRows::AsWallClock);
        if (!file) {
            err << "duskel_chart: " << QString::fromStdString(file.error()) << "\n";
            return kExitBadInput;
        }
        files.push_back(std::move(*file));
    }
    useRunZone(options, files, err);
    for (DataFile &file : files)
        placeInProcessZone(file);
    // The command line's position, else the first that a file's header gives.
    std::optional<sky::Position> position;
    if (!options.latitude.isEmpty())
        position = *sky::parsePosition(options.latitude.toStdString(), options.longitude.toStdString());
    for (const DataFile &file : files) {
        if (!position)
            position = file.position;
    }

    std::vector<int> badRows;
    std::vector<int> firstBadLines;
    for (const DataFile &file : files) {
        badRows.push_back(file.badRows);
        firstBadLines.push_back(file.firstBadLine);
    }
    const MergedRows merged = mergeInTimeOrder(std::move(files));
    for (qsizetype i = 0; i < options.files.size(); ++i) {
        const int bad = badRows[std::size_t(i)], repeated = merged.repeated[std::size_t(i)];
        if (bad == 0 && repeated == 0)
            continue;
        err << "duskel_chart: " << options.files[i] << ": skipped ";
        if (bad > 0)
            err << bad << " malformed row" << (bad == 1 ? "" : "s") << ", the first at line "
                << firstBadLines[std::size_t(i)] << (repeated > 0 ? ", and " : "");
        if (repeated > 0)
            err << repeated << " row" << (repeated == 1 ? "" : "s") << " of an instant already read";
        err << "\n";
    }
    const std::vector<Row> &rows = merged.rows;
    if (rows.empty()) {
        err << "duskel_chart: no reading could be read from " << options.files.join(QStringLiteral(", ")) << "\n";
        return kExitBadInput;
    }

    if (options.summary) {
        for (const QString &line : summaryLines(rows, position, options.clearSky))
            out << line << "\n";
        return 0;
    }
    const QString output = options.output.isEmpty() ? defaultOutput(options.files.front()) : options.output;
    if (const QString input = inputAt(output, options.files); !input.isEmpty()) {
        err << "duskel_chart: the output " << output << " is the data file " << input
            << "; it is not overwritten\n";
        return kExitBadUsage;
    }
    // Only a regular file, or a link to one, is replaced: never a device or a FIFO.
    if (const Status replaceable = replaceableFile(output); !replaceable) {
        err << "duskel_chart: " << QString::fromStdString(replaceable.error()) << "\n";
        return kExitBadUsage;
    }
    const QString title = options.title.isEmpty() ? defaultTitle(rows) : options.title;
    const QSize size(options.width, options.height);
    // A span too long for a heat map is drawn as the curve; a span of more than three
    // nights becomes a heat map unless the curve is asked for.
    const bool tooManyNights = nightsSpanned(rows) > kMostNights;
    if (options.nights && tooManyNights) {
        err << "duskel_chart: the readings span more than " << kMostNights << " nights, too many for a heat map\n";
        return kExitBadInput;
    }
    const NightSpan nights = tooManyNights || options.curve ? NightSpan() : nightSpan(rows);
    const bool heatMap = options.nights || nights.dates.size() > 3;
    if (heatMap && !options.nights)
        err << "duskel_chart: the readings span " << nights.dates.size()
            << " nights; they are drawn as a heat map of nights (--curve draws them as one curve)\n";
    if (const Status written = heatMap ? writeHeatMap(rows, nights, output, size, title, position)
                                       : writeChart(rows, output, size, title, position);
        !written) {
        err << "duskel_chart: " << QString::fromStdString(written.error()) << "\n";
        return kExitBadInput;
    }
    return 0;
}

} // namespace duskel::chart
