// SPDX-License-Identifier: GPL-3.0-or-later
#include "chart_options.h"

#include "core/decimal_number.h"
#include "core/local_time.h"
#include "core/plausible_values.h"
#include "sky/position_options.h"

#include <QCommandLineParser>

#include <tuple>

namespace duskel::chart {
namespace {

// The error texts build option names from names().front(), so every option lists its long name
// first, except -o, whose refusal is built from the name as typed.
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
// The zone is checked against the system database at parse time, so a mistyped zone is a usage
// error before any file is read.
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
// The value must lie within kMpsasBounds; clearSkyNeeds states those bounds in the refusal.
const QCommandLineOption kClearSky(QStringLiteral("clear-sky"),
                                   QStringLiteral("The site's clear moonless sky (MPSAS) for the summary's "
                                                  "judgement; without it, the darkest tenth of the nights given, "
                                                  "from 10 nights on."),
                                   QStringLiteral("MPSAS"));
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
// The filter limits below take a number within their range, or "off" (see parseLimit); a value out
// of range is refused with the same text as a missing one.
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

// The name is passed in, so "--height=50" and "--width=50" are each refused with their own option
// named.
QString sizeNeeds(const QString &name) { return name + QStringLiteral(" needs a whole number from 200 to 20000"); }
QString clearSkyNeeds()
{
    return QStringLiteral("--clear-sky needs an MPSAS value from %1 to %2")
        .arg(kMpsasBounds.low)
        .arg(kMpsasBounds.high);
}

// What an option's missing value is refused with, by the name it was given as.
QString missingValue(const QString &given)
{
    // Only the part before '=' is compared, so "--tz=" and "--tz" are refused alike, with "--tz"
    // named in the text.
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
    // An empty text means the argument is no option that takes a value; the caller then falls back
    // to the parser's own error.
    return {};
}

void addOptions(QCommandLineParser &parser)
{
    parser.setApplicationDescription(
        QStringLiteral("Draws Duskel Reader data files (.dat or .csv) as a chart of the night, or a heat map of "
                       "nights, or with --summary prints a summary line per night."));
    // The list order is the order the help text shows the options in; each option must be in it,
    // or the parser reports it as unknown.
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

// The option's value, if it is given.
std::optional<QString> givenValue(const QCommandLineParser &parser, const QCommandLineOption &option)
{
    // isSet tells an absent option from one given an empty value, which parsePositionOptions needs
    // in order to tell the two cases apart.
    return parser.isSet(option) ? std::optional(parser.value(option)) : std::nullopt;
}

// A filter's limit: a number within [low, high], or "off" for none; false when it is neither.
bool parseLimit(const QString &text, double low, double high, std::optional<double> &limit)
{
    // "off" clears the limit, including any default that ChartOptions carries, so that filter
    // keeps every reading.
    if (text == u"off") {
        limit.reset();
        return true;
    }
    const auto value = parseDecimal(text.toStdString());
    // The bounds are inclusive: for --sun-below, -90 and 90 are accepted, while 90.5 or text that
    // is not a number is refused.
    if (!value || *value < low || *value > high)
        return false;
    limit = value;
    return true;
}

// The trend's options into options; returns the usage error, or an empty text.
QString parseTrend(const QCommandLineParser &parser, ChartOptions &options)
{
    options.trend = parser.isSet(kTrend);
    // Each trend-only option given without --trend is refused by its first name, as in
    // "--no-ageing goes with --trend".
    for (const QCommandLineOption *option :
         {&kJson, &kCsv, &kSunBelow, &kMoonBelow, &kClearStep, &kGalacticLatitude, &kNightReadings, &kNoAgeing}) {
        if (parser.isSet(*option) && !options.trend)
            return QStringLiteral("--%1 goes with --trend").arg(option->names().front());
    }
    if (!options.trend)
        return {};
    // This relies on summary, nights and curve having been set already; parseChartOptions sets
    // them before calling parseTrend.
    if (options.summary || options.nights || options.curve)
        return QStringLiteral("--trend excludes --summary, --nights and --curve");
    options.json = parser.isSet(kJson);
    options.ageing = !parser.isSet(kNoAgeing);
    // parser.value gives an empty text both when --csv is absent and when "--csv=" is given, so
    // isSet tells the two apart.
    options.csv = parser.value(kCsv);
    if (parser.isSet(kCsv) && options.csv.isEmpty())
        return missingValue(QStringLiteral("--csv"));
    TrendFilters &f = options.filters;
    // Each row of the table pairs an option with the filter field it sets and that field's bounds;
    // an option left unset keeps the field's default.
    for (const auto &[option, into, low, high] :
         {std::tuple{&kSunBelow, &f.sunBelow, -90.0, 90.0}, std::tuple{&kMoonBelow, &f.moonBelow, -90.0, 90.0},
          std::tuple{&kGalacticLatitude, &f.galacticLatitude, 0.0, 90.0},
          std::tuple{&kClearStep, &f.clearStep, 0.0, 5.0}}) {
        if (parser.isSet(*option) && !parseLimit(parser.value(*option), low, high, *into))
            return missingValue(QStringLiteral("--") + option->names().front());
    }
    if (parser.isSet(kNightReadings)) {
        bool ok = false;
        // toInt fails on "20.5", on an empty text and on overflow, so each of these is refused
        // along with values outside 1 to 100000.
        f.nightReadings = parser.value(kNightReadings).toInt(&ok);
        if (!ok || f.nightReadings < 1 || f.nightReadings > 100000)
            return missingValue(QStringLiteral("--night-readings"));
    }
    return {};
}

} // namespace

QString parseChartOptions(const QStringList &arguments, ChartOptions &options)
{
    QCommandLineParser parser;
    addOptions(parser);
    // QCommandLineParser takes the program's name first.
    const auto request =
        parseCommandLine(parser, QStringList{QLatin1String(kChartProgram)} + arguments, Positionals::Taken);
    if (!request) {
        // The parser gives unknown names without dashes, so one letter gets one dash ("x" gives
        // "-x") and a longer name gets two ("foo" gives "--foo"). Only the first unknown option is
        // named.
        if (const QStringList unknown = parser.unknownOptionNames(); !unknown.isEmpty())
            return QStringLiteral("unknown option %1%2")
                .arg(unknown.front().size() == 1 ? QStringLiteral("-") : QStringLiteral("--"), unknown.front());
        // A value can be missing only after the last argument.
        if (const QString missing = arguments.isEmpty() ? QString() : missingValue(arguments.back());
            !missing.isEmpty())
            return missing;
        return QString::fromStdString(request.error());
    }
    options.request = *request;
    // Help and version need no files or values, so no further check runs for them.
    if (options.request != ProgramRequest::Run)
        return {};
    options.files = parser.positionalArguments();
    options.summary = parser.isSet(kSummary);
    options.nights = parser.isSet(kNights);
    options.curve = parser.isSet(kCurve);
    options.output = parser.value(kOutput);
    // "-o=" or "--output=" set the option with an empty value, refused here as a missing file
    // name.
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
        if (options.zone.isEmpty())
            return missingValue(QStringLiteral("--tz"));
        if (!isKnownTimeZone(options.zone.toStdString()))
            return QStringLiteral("--tz: %1 is no time zone the system's database knows").arg(options.zone);
    }
    // The width and height share one check; the names come from names().front(), which gives
    // "--width" or "--height". Bounds are 200 to 20000 inclusive.
    for (const auto &[option, into] : {std::pair{&kWidth, &options.width}, std::pair{&kHeight, &options.height}}) {
        if (!parser.isSet(*option))
            continue;
        bool ok = false;
        const int size = parser.value(*option).toInt(&ok);
        if (!ok || size < 200 || size > 20000)
            return sizeNeeds(QStringLiteral("--") + option->names().front());
        *into = size;
    }
    // This check comes after the value checks, so a bad value is reported even when no file is
    // given.
    if (options.files.isEmpty())
        return QStringLiteral("no data file given");
    if (options.nights && options.curve)
        return QStringLiteral("--nights and --curve exclude each other");
    // parseTrend must come after summary, nights and curve are set, since it refuses --trend
    // together with any of them.
    if (const QString trend = parseTrend(parser, options); !trend.isEmpty())
        return trend;
    // The position is parsed last, from --lat and --lon as given, whether each is absent or empty;
    // its error text comes from parsePositionOptions.
    const auto position = sky::parsePositionOptions(givenValue(parser, kLatitude), givenValue(parser, kLongitude));
    if (!position)
        return QString::fromStdString(position.error());
    options.position = *position;
    return {};
}

QString chartUsage()
{
    // A fresh parser with the same options makes the usage text match exactly what
    // parseChartOptions accepts.
    QCommandLineParser parser;
    addOptions(parser);
    return usageText(parser, QLatin1String(kChartProgram));
}

} // namespace duskel::chart
