// SPDX-License-Identifier: GPL-3.0-or-later
#include "chart_command.h"

#include "chart/chart_picture.h"
#include "chart/heat_map.h"
#include "chart/night_data.h"
#include "chart/trend_analysis.h"
#include "chart/trend_picture.h"
#include "chart/trend_report.h"
#include "core/decimal_number.h"
#include "core/local_time.h"
#include "core/plausible_values.h"
#include "core/text_escape.h"
#include "core/whole_file.h"
#include "datalog/data_file_reader.h"
#include "datalog/merged_rows.h"
#include "sky/position_options.h"

#include <QCommandLineParser>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTextStream>

#include <algorithm>
#include <cmath>
#include <tuple>

#include <sys/stat.h>

namespace duskel::chart {
namespace {

// The name handed to QCommandLineParser as its first argument and used in every usage answer, so
// help and errors name duskel_chart whichever process calls runChart.
const QString kProgram = QStringLiteral("duskel_chart");

// Filled by parse and then parseTrend; a field keeps its default (1200 by 700 pixels, ageing
// corrected, no filters set) unless its option is given. The position here is only the command
// line's; runChart falls back to a file header's.
struct Options {
    QStringList files;
    QString output;
    QString title;
    std::optional<sky::Position> position;
    std::optional<double> clearSky;
    QString zone;
    int width = 1200;
    int height = 700;
    bool summary = false;
    bool nights = false;
    bool curve = false;
    bool trend = false;
    bool json = false;
    QString csv;
    // Touched only when --trend is given; parseTrend overwrites each limit whose option is set and
    // leaves the rest as TrendFilters starts them.
    TrendFilters filters;
    bool ageing = true;
    // Anything but Run makes parse stop right after storing it, so the remaining fields stay at
    // their defaults and runChart answers the request instead.
    ProgramRequest request = ProgramRequest::Run;
};

// The options, each with what its value must be: the line a missing or wrong value
// is refused with.
struct ValuedOption {
    QCommandLineOption option;
    QString needs;
};

// An empty value, as in "--output=", passes the parser but is refused in parse with the same text
// as a missing one.
const QCommandLineOption kOutput({QStringLiteral("o"), QStringLiteral("output")},
                                 QStringLiteral("The picture: OUT.png or OUT.svg (FILE with \".png\" in place of "
                                                "its extension)."),
                                 QStringLiteral("OUT"));
const QCommandLineOption kWidth(QStringLiteral("width"), QStringLiteral("The picture's width in pixels (1200)."),
                                QStringLiteral("W"));
const QCommandLineOption kHeight(QStringLiteral("height"), QStringLiteral("The picture's height in pixels (700)."),
                                 QStringLiteral("H"));
const QCommandLineOption kTitle(QStringLiteral("title"),
                                QStringLiteral("The title (the nights the readings span)."),
                                QStringLiteral("TEXT"));
const QCommandLineOption kLatitude(QStringLiteral("lat"),
                                   QStringLiteral("The station's latitude, degrees north; a community standard "
                                                  "file's header gives it too. With the longitude the chart "
                                                  "shades twilight, draws the moon and marks readings taken in "
                                                  "twilight or moonlight, and the summary judges each moonless "
                                                  "astronomical night clear or cloudy."),
                                   QStringLiteral("DEG"));
const QCommandLineOption kLongitude(QStringLiteral("lon"),
                                    QStringLiteral("The station's longitude, degrees east."),
                                    QStringLiteral("DEG"));
const QCommandLineOption kZone(QStringLiteral("tz"),
                               QStringLiteral("The station's time zone (\"Australia/Sydney\"): the local time the "
                                              "plain and CSV files are read in, and every file is shown in; else "
                                              "a community standard file's zone line, else the system's zone."),
                               QStringLiteral("ZONE"));
const QCommandLineOption kNights(QStringLiteral("nights"),
                                 QStringLiteral("A heat map of nights side by side; readings that span more than "
                                                "three nights are drawn so by themselves."));
const QCommandLineOption kCurve(QStringLiteral("curve"),
                                QStringLiteral("The chart of the night whatever the span."));
const QCommandLineOption kSummary(QStringLiteral("summary"),
                                  QStringLiteral("Print a summary line per night instead of drawing."));
const QCommandLineOption kClearSky(QStringLiteral("clear-sky"),
                                   QStringLiteral("The site's clear moonless sky (MPSAS) for the summary's "
                                                  "judgement; without it, the darkest tenth of the nights given, "
                                                  "from 10 nights on."),
                                   QStringLiteral("MPSAS"));
// Several later options are refused unless this one is set, and it is refused together with
// --summary, --nights or --curve; parseTrend checks both.
const QCommandLineOption
    kTrend(QStringLiteral("trend"),
           QStringLiteral("The trend of years of nights: how fast the dark sky brightens, in "
                          "MPSAS and radiance a year, corrected for the meter's ageing; needs "
                          "the station's position. Draws it (-o, else trend.png beside the "
                          "first file) and prints a summary on stderr."));
const QCommandLineOption kJson(QStringLiteral("json"),
                               QStringLiteral("With --trend: print the answer as one JSON object on stdout (no "
                                              "picture unless -o is given)."));
const QCommandLineOption kCsv(QStringLiteral("csv"),
                              QStringLiteral("With --trend: write each night's value to CSV (one row a night)."),
                              QStringLiteral("FILE"));
const QCommandLineOption kSunBelow(QStringLiteral("sun-below"),
                                   QStringLiteral("With --trend: readings count with the sun below DEG (-18), or "
                                                  "\"off\"."),
                                   QStringLiteral("DEG"));
const QCommandLineOption kMoonBelow(QStringLiteral("moon-below"),
                                    QStringLiteral("With --trend: ... and the moon's centre below DEG (-5), or "
                                                   "\"off\"."),
                                    QStringLiteral("DEG"));
const QCommandLineOption
    kClearStep(QStringLiteral("clear-step"),
               QStringLiteral("With --trend: ... and a clear sky: within half an hour either "
                              "side, readings step by MPSAS at most on average (0.06), and the "
                              "sky is no more than 0.5 MPSAS brighter than the clear nights "
                              "within half a year; or \"off\" for neither test."),
               QStringLiteral("MPSAS"));
const QCommandLineOption kGalacticLatitude(QStringLiteral("galactic-latitude"),
                                           QStringLiteral("With --trend: ... and the zenith at least DEG from the "
                                                          "Milky Way's plane (20), or \"off\"."),
                                           QStringLiteral("DEG"));
const QCommandLineOption kNightReadings(QStringLiteral("night-readings"),
                                        QStringLiteral("With --trend: a night counts with N kept readings (20)."),
                                        QStringLiteral("N"));
const QCommandLineOption
    kNoAgeing(QStringLiteral("no-ageing"),
              QStringLiteral("With --trend: do not correct the trend for the meter's ageing."));

// Shared by missingValue and the width and height check in parse, so a missing size and a wrong
// one are refused with the same line.
QString sizeNeeds(const QString &name) { return name + QStringLiteral(" needs a whole number from 200 to 20000"); }
QString clearSkyNeeds()
{
    // The bounds come from kMpsasBounds, the same range parse checks the value against, so the
    // message cannot drift from the test.
    return QStringLiteral("--clear-sky needs an MPSAS value from %1 to %2")
        .arg(kMpsasBounds.low)
        .arg(kMpsasBounds.high);
}

// What an option's missing value is refused with, by the name it was given as.
QString missingValue(const QString &given)
{
    // Only the part before any '=' is the name, so "--width=" and "--width" both give "--width
    // needs a whole number from 200 to 20000".
    const QString name = given.section(u'=', 0, 0);
    if (name == u"-o" || name == u"--output")
        return name + QStringLiteral(" needs a file name");
    if (name == u"--width" || name == u"--height")
        return sizeNeeds(name);
    if (name == u"--title")
        return QStringLiteral("--title needs a text");
    if (name == u"--lat" || name == u"--lon")
        return name + QStringLiteral(" needs a number of degrees");
    if (name == u"--tz")
        return QStringLiteral("--tz needs the name of a time zone");
    if (name == u"--clear-sky")
        return clearSkyNeeds();
    if (name == u"--csv")
        return QStringLiteral("--csv needs a file name");
    if (name == u"--sun-below" || name == u"--moon-below")
        return name + QStringLiteral(" needs degrees from -90 to 90, or off");
    if (name == u"--galactic-latitude")
        return name + QStringLiteral(" needs degrees from 0 to 90, or off");
    if (name == u"--clear-step")
        return name + QStringLiteral(" needs MPSAS from 0 to 5, or off");
    if (name == u"--night-readings")
        return name + QStringLiteral(" needs a whole number from 1 to 100000");
    // Empty for anything not listed, such as a data file's name, which tells parse to fall back to
    // the parser's own error.
    return {};
}

// Both parse and usage build their parser here, so the options accepted and the options shown in
// help are the same set.
void addOptions(QCommandLineParser &parser)
{
    parser.setApplicationDescription(
        QStringLiteral("Draws Duskel Reader data files (.dat or .csv) as a chart of the night, or a heat map of "
                       "nights, or with --summary prints a summary line per night."));
    for (const QCommandLineOption *option :
         {&kOutput,        &kWidth,   &kHeight,   &kTitle,     &kLatitude,  &kLongitude,
          &kZone,          &kNights,  &kCurve,    &kSummary,   &kClearSky,  &kTrend,
          &kJson,          &kCsv,     &kSunBelow, &kMoonBelow, &kClearStep, &kGalacticLatitude,
          &kNightReadings, &kNoAgeing})
        parser.addOption(*option);
    addHelpAndVersion(parser, true);
    parser.addPositionalArgument(QStringLiteral("FILE"), QStringLiteral("The data files, read in this order."),
                                 QStringLiteral("FILE..."));
}

// The parser's usage under the program's own name, whichever process shows it.
QString usage()
{
    // A fresh parser rather than the one parse used, since usage is also wanted after parsing has
    // failed or when no parser is at hand.
    QCommandLineParser parser;
    addOptions(parser);
    return usageText(parser, kProgram);
}

// The option's value, if it is given.
std::optional<QString> givenValue(const QCommandLineParser &parser, const QCommandLineOption &option)
{
    // Keeps "not given" apart from "given empty", which parsePositionOptions needs to tell a
    // missing --lat from a blank one.
    return parser.isSet(option) ? std::optional(parser.value(option)) : std::nullopt;
}

// A filter's limit: a number within [low, high], or "off" for none; false when it is neither.
bool parseLimit(const QString &text, double low, double high, std::optional<double> &limit)
{
    // Only the exact lower-case text "off" clears the limit; per the options' help this means no
    // such filter.
    if (text == u"off") {
        limit.reset();
        return true;
    }
    const auto value = parseDecimal(text.toStdString());
    // The bounds are inclusive: with -90 and 90, "90" is kept and "90.5" refused, as is any text
    // parseDecimal cannot read.
    if (!value || *value < low || *value > high)
        return false;
    limit = value;
    return true;
}

// The trend's options into options; returns the usage error, or an empty text.
QString parseTrend(const QCommandLineParser &parser, Options &options)
{
    // Read first, since every other trend option is only allowed with it.
    options.trend = parser.isSet(kTrend);
    for (const QCommandLineOption *option :
         {&kJson, &kCsv, &kSunBelow, &kMoonBelow, &kClearStep, &kGalacticLatitude, &kNightReadings, &kNoAgeing}) {
        // For example "--json" alone is refused as "--json goes with --trend"; names().front() is
        // the long name without its dashes.
        if (parser.isSet(*option) && !options.trend)
            return QStringLiteral("--%1 goes with --trend").arg(option->names().front());
    }
    // Without --trend nothing below applies and the filters keep their defaults.
    if (!options.trend)
        return {};
    // Relies on parse having already set summary, nights and curve before calling here; calling
    // earlier would miss the clash.
    if (options.summary || options.nights || options.curve)
        return QStringLiteral("--trend excludes --summary, --nights and --curve");
    options.json = parser.isSet(kJson);
    options.ageing = !parser.isSet(kNoAgeing);
    // value() is empty both when --csv is absent and when it is given empty, so isSet tells the
    // two apart.
    options.csv = parser.value(kCsv);
    if (parser.isSet(kCsv) && options.csv.isEmpty())
        return missingValue(QStringLiteral("--csv"));
    TrendFilters &f = options.filters;
    // Each entry is the option, the limit it fills, and its inclusive range; a wrong value is
    // refused with the same text as a missing one, e.g. "--galactic-latitude 95" gives
    // "--galactic-latitude needs degrees from 0 to 90, or off".
    for (const auto &[option, into, low, high] :
         {std::tuple{&kSunBelow, &f.sunBelow, -90.0, 90.0}, std::tuple{&kMoonBelow, &f.moonBelow, -90.0, 90.0},
          std::tuple{&kGalacticLatitude, &f.galacticLatitude, 0.0, 90.0},
          std::tuple{&kClearStep, &f.clearStep, 0.0, 5.0}}) {
        if (parser.isSet(*option) && !parseLimit(parser.value(*option), low, high, *into))
            return missingValue(QStringLiteral("--") + option->names().front());
    }
    if (parser.isSet(kNightReadings)) {
        bool ok = false;
        // toInt fails on "20.5", "" or a number beyond int, leaving ok false; 0 and 100001 parse
        // but fail the range test.
        f.nightReadings = parser.value(kNightReadings).toInt(&ok);
        if (!ok || f.nightReadings < 1 || f.nightReadings > 100000)
            return missingValue(QStringLiteral("--night-readings"));
    }
    return {};
}

// Fills options; returns the usage error, or an empty text.
QString parse(const QStringList &arguments, Options &options)
{
    // A parser of its own, discarded on return; only the values copied into options outlive it.
    QCommandLineParser parser;
    addOptions(parser);
    // QCommandLineParser takes the program's name first.
    const auto request = parseCommandLine(parser, QStringList{kProgram} + arguments, Positionals::Taken);
    if (!request) {
        // The parser reports names without dashes; one letter gets "-" and longer names "--", so
        // "x" reads "unknown option -x" and "foo" reads "unknown option --foo".
        if (const QStringList unknown = parser.unknownOptionNames(); !unknown.isEmpty())
            return QStringLiteral("unknown option %1%2")
                .arg(unknown.front().size() == 1 ? QStringLiteral("-") : QStringLiteral("--"), unknown.front());
        // A value can be missing only after the last argument.
        if (const QString missing = arguments.isEmpty() ? QString() : missingValue(arguments.back());
            !missing.isEmpty())
            return missing;
        // Any other failure is reported in the shared parser's own words.
        return QString::fromStdString(request.error());
    }
    // Help or version requests return here with everything else unread, so even a call lacking
    // files is answered.
    options.request = *request;
    if (options.request != ProgramRequest::Run)
        return {};
    options.files = parser.positionalArguments();
    options.summary = parser.isSet(kSummary);
    options.nights = parser.isSet(kNights);
    options.curve = parser.isSet(kCurve);
    options.output = parser.value(kOutput);
    // Catches "-o=" and "--output=", which leave the option set with an empty value.
    if (parser.isSet(kOutput) && options.output.isEmpty())
        return missingValue(QStringLiteral("-o"));
    options.title = parser.value(kTitle);
    if (parser.isSet(kClearSky)) {
        const auto level = parseDecimal(parser.value(kClearSky).toStdString());
        if (!level || !kMpsasBounds.contains(*level))
            return clearSkyNeeds();
        options.clearSky = level;
    }
    if (parser.isSet(kZone)) {
        options.zone = parser.value(kZone);
        // An empty --tz= would otherwise leave the zone unset and quietly fall back to the files'
        // or the system's.
        if (options.zone.isEmpty())
            return missingValue(QStringLiteral("--tz"));
        // The name is tested here, before any file is read, so a misspelt zone ends the run at
        // once.
        if (!isKnownTimeZone(options.zone.toStdString()))
            return QStringLiteral("--tz: %1 is no time zone the system's database knows").arg(options.zone);
    }
    // Width and height share one check; names().front() gives "width" or "height" for the refusal,
    // and *into is written only after the value passes.
    for (const auto &[option, into] : {std::pair{&kWidth, &options.width}, std::pair{&kHeight, &options.height}}) {
        if (!parser.isSet(*option))
            continue;
        bool ok = false;
        const int size = parser.value(*option).toInt(&ok);
        if (!ok || size < 200 || size > 20000)
            return sizeNeeds(QStringLiteral("--") + option->names().front());
        *into = size;
    }
    // Checked after the options, so a wrong option is reported before a missing file list.
    if (options.files.isEmpty())
        return QStringLiteral("no data file given");
    if (options.nights && options.curve)
        return QStringLiteral("--nights and --curve exclude each other");
    // parseTrend must follow the three lines above that set summary, nights and curve, as it
    // refuses --trend with any of them.
    if (const QString trend = parseTrend(parser, options); !trend.isEmpty())
        return trend;
    // Either value may be absent; the result may hold no position, and its refusal text is passed
    // on as it stands.
    const auto position = sky::parsePositionOptions(givenValue(parser, kLatitude), givenValue(parser, kLongitude));
    if (!position)
        return QString::fromStdString(position.error());
    options.position = *position;
    return {};
}

// The nights the readings span, by their evening dates.
QString defaultTitle(const std::vector<Reading> &rows)
{
    // Needs at least one row, which runChart ensures before calling; the rows are merged in time
    // order, so front and back are the earliest and latest.
    const QString first = QString::fromStdString(nightOf(rows.front().t0));
    const QString last = QString::fromStdString(nightOf(rows.back().t0));
    // One night gives its date alone; otherwise "first to last".
    return first == last ? first : first + QStringLiteral(" to ") + last;
}

// The input that output already is (the same device and inode, whatever the names
// or links), or an empty text.
QString inputAt(const QString &output, const QStringList &inputs)
{
    // stat follows links, so an output that is a link to an input is still found; an output that
    // does not exist yet cannot clash and gives an empty text.
    struct stat target {};
    if (::stat(QFile::encodeName(output).constData(), &target) != 0)
        return {};
    for (const QString &input : inputs) {
        struct stat source {};
        // An input that cannot be stat'ed is passed over rather than taken as a match.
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
    // --tz wins outright; the files' zone lines are not even looked at, so no mixed-zone note is
    // printed.
    if (!options.zone.isEmpty()) {
        useTimeZone(options.zone.toStdString());
        return;
    }
    // Empty until the first usable file sets the zone; it then holds that zone's label as
    // timeZoneLabel gives it.
    std::string chosen;
    QStringList others;
    for (const DataFile &file : files) {
        if (!file.zone)
            continue;
        const bool named = isKnownTimeZone(file.zone->name);
        // A zone line with neither a known name nor an offset is ignored, as if the file had none.
        if (!named && !file.zone->utcOffset)
            continue;
        // The offset comes from the first row, so there is one.
        const bool offsetFits = !named && utcOffsetAt(file.rows.front().t0) == *file.zone->utcOffset;
        // Only the first usable file sets the process zone; when its offset fits the system zone
        // nothing is set and the system's label becomes the chosen one.
        if (chosen.empty()) {
            if (named)
                useTimeZone(file.zone->name);
            else if (!offsetFits)
                useFixedUtcOffset(*file.zone->utcOffset);
            chosen = timeZoneLabel();
            continue;
        }
        // For later files utcOffsetAt already uses the run's zone set above, so offsetFits asks
        // whether their offset matches the chosen zone rather than the system's.
        if (named ? file.zone->name == chosen : offsetFits)
            continue;
        const QString zone =
            QString::fromStdString(named ? file.zone->name : utcOffsetLabel(*file.zone->utcOffset));
        // Each other zone is listed once, however many files carry it.
        if (!others.contains(zone))
            others << zone;
    }
    // One line for all the mismatches, written after the loop rather than once per file.
    if (!others.isEmpty())
        err << "duskel_chart: the files are of more than one time zone (" << QString::fromStdString(chosen) << ", "
            << others.join(QStringLiteral(", ")) << "); all are shown in " << QString::fromStdString(chosen)
            << ", the first file's (--tz chooses another)\n";
}

QString defaultOutput(const QString &file)
{
    // completeBaseName drops only the last extension, so "a.b.dat" gives "a.b.png" in the same
    // directory as the data file.
    const QFileInfo info(file);
    return info.dir().filePath(info.completeBaseName() + QStringLiteral(".png"));
}

// A station as a file's header names it, for the refusal of two.
QString stationText(const QString &path, const DataFile &file)
{
    // With neither an ID nor a position the text is just the path and "()".
    QStringList parts;
    if (!file.instrumentId.empty())
        parts << QStringLiteral("instrument %1").arg(QString::fromStdString(file.instrumentId));
    if (file.position)
        parts << QStringLiteral("at %1, %2").arg(file.position->latitude).arg(file.position->longitude);
    return path + QStringLiteral(" (") + parts.join(u' ') + u')';
}

// Two files whose headers name different stations (instrument IDs, or positions more
// than a thousandth of a degree apart, some 100 m, the longitudes 180 and -180 one), or
// an empty text.
QString secondStation(const std::vector<DataFile> &files, const QStringList &paths)
{
    // The indices of the first file with an instrument ID and the first with a position; each
    // later file is compared with those, not with its predecessor.
    std::optional<std::size_t> named, placed;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const DataFile &file = files[i];
        const bool otherId =
            !file.instrumentId.empty() && named && files[*named].instrumentId != file.instrumentId;
        // remainder brings the difference into [-180, 180], so longitudes 180 and -180 give 0 and
        // are one place; 10.0005 against 10.0 differs by 0.0005, within 1e-3, also one place.
        const auto apart = [](double a, double b) { return std::abs(std::remainder(a - b, 360.0)) > 1e-3; };
        const bool otherPlace = file.position && placed &&
                                (apart(files[*placed].position->latitude, file.position->latitude) ||
                                 apart(files[*placed].position->longitude, file.position->longitude));
        if (otherId || otherPlace) {
            // When both differ, the ID's first file is the one named.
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

// The output's problem: it is one of the inputs, or no file that may be replaced; or
// an empty text.
QString unwritable(const QString &output, const QStringList &inputs)
{
    // Being one of the inputs is tested before replaceability, so that case gets its own clearer
    // message.
    if (const QString input = inputAt(output, inputs); !input.isEmpty())
        return QStringLiteral("the output %1 is the data file %2; it is not overwritten").arg(output, input);
    if (const Status replaceable = replaceableFile(output); !replaceable)
        return QString::fromStdString(replaceable.error());
    return {};
}

// Checks both outputs before analysing, so a refused output writes nothing; the CSV is written
// even when no trend is stated, the picture and JSON only when one is.
int runTrend(const std::vector<Reading> &rows, sky::Position where, const Options &options, QTextStream &out,
             QTextStream &err)
{
    // The picture goes to -o; without it, nowhere when --json is set, else trend.png beside the
    // first data file.
    const QString picture = !options.output.isEmpty() ? options.output
                            : options.json
                                ? QString()
                                : QFileInfo(options.files.front()).dir().filePath(QStringLiteral("trend.png"));
    // Else the picture would silently replace the table just written.
    if (!picture.isEmpty() && !options.csv.isEmpty() &&
        (QFileInfo(picture).absoluteFilePath() == QFileInfo(options.csv).absoluteFilePath() ||
         !inputAt(options.csv, {picture}).isEmpty())) {
        // Compared both by absolute path, for files that do not exist yet, and by device and inode
        // through inputAt, for names or links that reach one existing file.
        err << "duskel_chart: the picture and --csv are one file, " << options.csv << "\n";
        return kExitBadUsage;
    }
    // An empty entry means that output is not wanted.
    for (const QString &output : {picture, options.csv}) {
        if (output.isEmpty())
            continue;
        if (const QString problem = unwritable(output, options.files); !problem.isEmpty()) {
            err << "duskel_chart: " << problem << "\n";
            return kExitBadUsage;
        }
    }
    const TrendReport report = analyseTrend(rows, where, options.filters, options.ageing);
    // The summary lines are printed even when the report refuses a trend, so the reason is seen
    // with the counts.
    for (const QString &line : trendSummary(report, options.filters, options.ageing))
        err << "duskel_chart: " << line << "\n";
    if (!options.csv.isEmpty()) {
        // Written before the refusal test, so the nights' table is kept when no trend is stated.
        if (const Status written = replaceFileWhole(options.csv, nightsCsv(report.nights)); !written) {
            err << "duskel_chart: " << QString::fromStdString(written.error()) << "\n";
            return kExitBadInput;
        }
    }
    // A refusal ends the run before any picture or JSON, with the bad-input code.
    if (!report.refusal.empty()) {
        err << "duskel_chart: no trend is stated: " << QString::fromStdString(report.refusal) << "\n";
        return kExitBadInput;
    }
    if (!picture.isEmpty()) {
        // trendTitle describes the report when no --title is given.
        const QString title = options.title.isEmpty() ? trendTitle(report) : options.title;
        if (const Status written = writeTrendPicture(report, picture, QSize(options.width, options.height), title);
            !written) {
            err << "duskel_chart: " << QString::fromStdString(written.error()) << "\n";
            return kExitBadInput;
        }
    }
    // Printed only after the picture, if any, has been written without error.
    if (options.json)
        out << QString::fromUtf8(trendJson(report));
    return 0;
}

} // namespace

// Parses, reads every file, sets the run's zone, merges the rows and then draws, summarises or
// states the trend; the return value is 0 or one of the kExit codes.
int runChart(const QStringList &arguments, QTextStream &out, QTextStream &err)
{
    Options options;
    // Usage errors are answered before any file is opened.
    if (const QString problem = parse(arguments, options); !problem.isEmpty())
        return answerBadUsage(err, problem, kProgram, usage());
    // When it gives a code (a help or version request) the run ends there; for Run it gives none.
    if (const auto answered = answerRequest(out, options.request, kProgram, usage()))
        return *answered;

    // Every file is read before the zone is chosen, as a standard file's header may
    // choose it: the local times of the other layouts are placed in it afterwards.
    std::vector<DataFile> files;
    for (const QString &path : options.files) {
        // The first file that cannot be read ends the run; none of the files read so far are used.
        auto file = readDataFile(path, LocalRows::AsWallClock);
        if (!file) {
            err << "duskel_chart: " << QString::fromStdString(file.error()) << "\n";
            return kExitBadInput;
        }
        // Taken, not copied: the rows of a year are some 17 MB.
        files.push_back(std::move(file).take());
    }
    // Must follow reading every file, as the zone may come from any standard file's header, and
    // must precede placeInProcessZone, which uses the process zone.
    useRunZone(options, files, err);
    for (DataFile &file : files)
        placeInProcessZone(file);
    // The command line's position, else the first that a file's header gives.
    std::optional<sky::Position> position = options.position;
    // The loop only fills position while it is empty, so the first header position wins and the
    // command line's beats all.
    for (const DataFile &file : files) {
        if (!position)
            position = file.position;
    }
    if (options.trend) {
        // Only a trend refuses mixed stations; a chart or summary of several stations goes ahead.
        if (const QString two = secondStation(files, options.files); !two.isEmpty()) {
            err << "duskel_chart: " << oneLineText(two) << "\n"; // the headers' own texts
            return kExitBadInput;
        }
        if (!position)
            return answerBadUsage(
                err,
                QStringLiteral("--trend needs the station's position (--lat and --lon, or a "
                               "community standard file's header), as every filter needs its sky"),
                kProgram, usage());
    }

    // Copied out before the files are moved into the merge; the indices match options.files, one
    // entry per file.
    std::vector<int> badRows;
    std::vector<int> firstBadLines;
    for (const DataFile &file : files) {
        badRows.push_back(file.badRows);
        firstBadLines.push_back(file.firstBadLine);
    }
    const MergedRows merged = mergeInTimeOrder(std::move(files));
    for (qsizetype i = 0; i < options.files.size(); ++i) {
        // merged.repeated is indexed by file like badRows, counting rows whose instant an earlier
        // file already gave.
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
    const std::vector<Reading> &rows = merged.rows;
    // All files readable but every row malformed or repeated leaves nothing to draw.
    if (rows.empty()) {
        err << "duskel_chart: no reading could be read from " << options.files.join(QStringLiteral(", ")) << "\n";
        return kExitBadInput;
    }

    if (options.trend)
        return runTrend(rows, *position, options, out, err);
    // A summary writes no file, so the output checks below are not needed for it.
    if (options.summary) {
        for (const QString &line : summaryLines(rows, position, options.clearSky))
            out << line << "\n";
        return 0;
    }
    // Without -o the picture is named after the first data file.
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
    // --nights is refused rather than drawn as the curve when the span is too long.
    if (options.nights && tooManyNights) {
        err << "duskel_chart: the readings span more than " << kMostNights << " nights, too many for a heat map\n";
        return kExitBadInput;
    }
    // nightSpan runs only when a heat map can still be drawn; otherwise the span is empty, its
    // size 0, and only --nights could make heatMap true, which the test above rules out.
    const NightSpan nights = tooManyNights || options.curve ? NightSpan() : nightSpan(rows);
    // For example readings over five nights with no option become a heat map with a note; over two
    // nights they stay one curve.
    const bool heatMap = options.nights || nights.dates.size() > 3;
    if (heatMap && !options.nights)
        err << "duskel_chart: the readings span " << nights.dates.size()
            << " nights; they are drawn as a heat map of nights (--curve draws them as one curve)\n";
    // Either writer gets the same output, size, title and possibly absent position.
    if (const Status written = heatMap ? writeHeatMap(rows, nights, output, size, title, position)
                                       : writeChart(rows, output, size, title, position);
        !written) {
        err << "duskel_chart: " << QString::fromStdString(written.error()) << "\n";
        return kExitBadInput;
    }
    return 0;
}

} // namespace duskel::chart
