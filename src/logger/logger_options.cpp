// SPDX-License-Identifier: GPL-3.0-or-later
#include "logger_options.h"

#include "logger/logger_checks.h"
#include "logger/logger_ini.h"
#include "logger/logger_settings.h"
#include "settings/ini_file.h"
#include "sky/position_options.h"

#include <QCommandLineParser>

#include <utility>

namespace duskel {
namespace {

// --config has no parser of its own. parseLoggerCommandLine reads the file it names before any
// other option is applied.
const QCommandLineOption kConfig(QStringLiteral("config"), QStringLiteral("INI file with a [logger] group."),
                                 QStringLiteral("FILE"));
// An option with a value name takes a value, and the apply loop passes that value to its parser.
const QCommandLineOption
    kPort(QStringLiteral("port"),
          QStringLiteral("The meter (required): its serial device, tcp://HOST[:PORT], or "
                         "meter:SERIAL for the serial port whose meter has that serial number."),
          QStringLiteral("DEVICE"));
const QCommandLineOption kScan(QStringLiteral("scan"),
                               QStringLiteral("The serial ports asked for a meter:SERIAL and by --list-meters, "
                                              "separated by commas (/dev/ttyUSB*, /dev/ttyACM*)."),
                               QStringLiteral("PORTS"));
// --list-meters has no value name and no parser. It only sets ParsedCommandLine::listMeters.
const QCommandLineOption kListMeters(QStringLiteral("list-meters"),
                                     QStringLiteral("Ask the serial ports of the scan which meter each one is, "
                                                    "print them and end."));
const QCommandLineOption kSpeed(QStringLiteral("speed"), QStringLiteral("Line speed in baud (115200)."),
                                QStringLiteral("N"));
const QCommandLineOption kInterval(QStringLiteral("interval"),
                                   QStringLiteral("Minutes between readings (1); 0 reads back to back."),
                                   QStringLiteral("MINUTES"));
const QCommandLineOption kFolder(QStringLiteral("folder"), QStringLiteral("Folder of the data files (.)."),
                                 QStringLiteral("DIR"));
const QCommandLineOption kLayout(QStringLiteral("layout"),
                                 QStringLiteral("Data file layout: plain, csv or standard (plain)."),
                                 QStringLiteral("plain|csv|standard"));
// This has no value name, so it is a switch. Giving it passes "true" to
// setting::newFileAfterMidnight, which yesNo accepts.
const QCommandLineOption kMidnight(QStringLiteral("new-file-after-midnight"),
                                   QStringLiteral("Start a new file at midnight, not at noon."));
const QCommandLineOption kServe(QStringLiteral("serve"),
                                QStringLiteral("Share the meter: answer its requests to clients on PORT "
                                               "(of 127.0.0.1 unless ADDRESS is given)."),
                                QStringLiteral("[ADDRESS:]PORT"));
const QCommandLineOption kHttp(QStringLiteral("http"),
                               QStringLiteral("Serve the station's web page and its JSON on PORT (of 127.0.0.1 "
                                              "unless ADDRESS is given); read-only."),
                               QStringLiteral("[ADDRESS:]PORT"));
const QCommandLineOption kMqtt(QStringLiteral("mqtt"),
                               QStringLiteral("Publish every reading to mqtt://HOST[:PORT]/TOPIC or mqtts://...; "
                                              "credentials only from the INI file."),
                               QStringLiteral("URL"));
// This is also a switch: giving it turns publisher.confirm on through setting::mqttConfirm.
const QCommandLineOption
    kMqttConfirm(QStringLiteral("mqtt-confirm"),
                 QStringLiteral("Keep each reading in the spool until the collector's stored mark passes it."));
const QCommandLineOption kSunBelow(QStringLiteral("sun-below"),
                                   QStringLiteral("Read only while the sun is lower than DEG degrees (for example "
                                                  "-12); needs the station's position."),
                                   QStringLiteral("DEG"));
// --lat and --lon exist only on the command line. In the INI file the position comes from [site]'s
// latitude and longitude texts.
const QCommandLineOption
    kLatitude(QStringLiteral("lat"),
              QStringLiteral("The station's latitude, degrees north (or latitude in [site])."),
              QStringLiteral("DEG"));
const QCommandLineOption
    kLongitude(QStringLiteral("lon"),
               QStringLiteral("The station's longitude, degrees east (or longitude in [site])."),
               QStringLiteral("DEG"));
// --once is a switch outside kOptionSettings, so no INI key sets it.
const QCommandLineOption kOnce(QStringLiteral("once"),
                               QStringLiteral("Take one reading, print it as a row and write no file."));

// --lat and --lon in the command line's forms; [site] keeps the file's as header texts.
Status latitudeOption(LoggerSettings &into, const QString &value, const QString &)
{
    // The parsed degrees only check the value and are then discarded. The trimmed text replaces
    // any [site] latitude, because options are applied after the file.
    const auto degrees = sky::parseLatitudeOption(value);
    if (!degrees)
        return Failure{degrees.error()};
    into.options.site.latitude = value.trimmed().toStdString();
    return {};
}

Status longitudeOption(LoggerSettings &into, const QString &value, const QString &)
{
    // This works as for latitude: the value is checked, the degrees are dropped, and the trimmed
    // text is kept.
    const auto degrees = sky::parseLongitudeOption(value);
    if (!degrees)
        return Failure{degrees.error()};
    into.options.site.longitude = value.trimmed().toStdString();
    return {};
}

// The options that set what the INI file may set too, each with its parser, in the
// order they are applied and listed.
struct OptionSetting {
    const QCommandLineOption *option;
    SettingParser parse;
};
// The apply loop runs these in this order after the INI file has been read. addOptions registers
// them in the same order, so the usage text lists them in that order.
const OptionSetting kOptionSettings[] = {
    {&kPort, setting::port},
    {&kScan, setting::scan},
    {&kSpeed, setting::speed},
    {&kInterval, setting::interval},
    {&kFolder, setting::folder},
    {&kLayout, setting::layout},
    {&kMidnight, setting::newFileAfterMidnight},
    {&kServe, setting::serve},
    {&kHttp, setting::http},
    {&kMqtt, setting::mqtt},
    {&kMqttConfirm, setting::mqttConfirm},
    {&kSunBelow, setting::sunBelow},
    {&kLatitude, latitudeOption},
    {&kLongitude, longitudeOption},
};

// Usage and parsing share this function, so both know the same options. The order is --config, the
// shared settings, --once and --list-meters, then help and version.
void addOptions(QCommandLineParser &parser)
{
    parser.setApplicationDescription(
        QStringLiteral("Reads the sky-brightness meter every interval and appends each reading to the daily data "
                       "file, unattended: a failed reading is reported and the meter tried again."));
    parser.addOption(kConfig);
    for (const OptionSetting &setting : kOptionSettings)
        parser.addOption(*setting.option);
    for (const QCommandLineOption *option : {&kOnce, &kListMeters})
        parser.addOption(*option);
    addHelpAndVersion(parser);
}

} // namespace

QString loggerUsage()
{
    // This parser is filled with the options only to print them. It never parses any arguments.
    QCommandLineParser parser;
    addOptions(parser);
    return usageText(parser, QStringLiteral("duskel_logger"));
}

Expected<ParsedCommandLine> parseLoggerCommandLine(const QStringList &arguments)
{
    QCommandLineParser parser;
    // A single-dash word is read as a long option: "-port x" acts as "--port x".
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    addOptions(parser);
    const auto request = parseCommandLine(parser, arguments);
    if (!request)
        return oneLineFailure(QString::fromStdString(request.error()));
    ParsedCommandLine parsed;
    parsed.request = *request;
    // Any request other than Run (help or version) returns here, before the INI file is opened or
    // any value is checked.
    if (parsed.request != ProgramRequest::Run)
        return parsed;
    LoggerSettings settings;
    // The file is read first, so each option given on the command line overwrites the same field
    // from the file.
    if (parser.isSet(kConfig)) {
        if (const Status read = readLoggerIni(parser.value(kConfig), settings, parsed.warnings); !read)
            return Failure{read.error()};
    }
    for (const auto &[option, parse] : kOptionSettings) {
        if (!parser.isSet(*option))
            continue;
        // A switch given is on.
        const QString value = option->valueName().isEmpty() ? QStringLiteral("true") : parser.value(*option);
        // Messages start with "--" and the option's first name. A bad --speed gives: --speed:
        // "fast" is not a line speed (a whole number of baud).
        if (const Status applied = parse(settings, value, QStringLiteral("--") + option->names().front());
            !applied)
            return Failure{applied.error()};
    }
    // Both flags are read after the settings and come from the command line only.
    settings.options.once = parser.isSet(kOnce);
    parsed.listMeters = parser.isSet(kListMeters);
    // The final check sees the file and the command line together, credentials included, and is
    // told whether this run only lists meters.
    if (const Status finished = finishLoggerOptions(settings, parsed.listMeters); !finished)
        return Failure{finished.error()};
    // Only the options are handed back; settings.credentials ends with settings.
    parsed.options = std::move(settings.options);
    return parsed;
}

} // namespace duskel
