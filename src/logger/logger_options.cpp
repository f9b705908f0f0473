// SPDX-License-Identifier: GPL-3.0-or-later
#include "logger_options.h"

#include "core/decimal_number.h"
#include "core/geo_position.h"
#include "core/local_time.h"
#include "meter/meter_address.h"
#include "meter/meter_scan.h"
#include "settings/ini_file.h"
#include "sky/position_options.h"

#include <QCommandLineParser>
#include <QTimeZone>

#include <climits>
#include <cmath>

#include <algorithm>
#include <array>
#include <optional>
#include <set>
#include <tuple>

namespace duskel {
namespace {

const QCommandLineOption kConfig(QStringLiteral("config"), QStringLiteral("INI file with a [logger] group."),
                                 QStringLiteral("FILE"));
const QCommandLineOption
    kPort(QStringLiteral("port"),
          QStringLiteral("The meter (required): its serial device, tcp://HOST[:PORT], or "
                         "meter:SERIAL for the serial port whose meter has that serial number."),
          QStringLiteral("DEVICE"));
const QCommandLineOption kScan(QStringLiteral("scan"),
                               QStringLiteral("The serial ports asked for a meter:SERIAL and by --list-meters, "
                                              "separated by commas (/dev/ttyUSB*, /dev/ttyACM*)."),
                               QStringLiteral("PORTS"));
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
const QCommandLineOption
    kMqttConfirm(QStringLiteral("mqtt-confirm"),
                 QStringLiteral("Keep each reading in the spool until the collector's stored mark passes it."));
const QCommandLineOption kSunBelow(QStringLiteral("sun-below"),
                                   QStringLiteral("Read only while the sun is lower than DEG degrees (for example "
                                                  "-12); needs the station's position."),
                                   QStringLiteral("DEG"));
const QCommandLineOption
    kLatitude(QStringLiteral("lat"),
              QStringLiteral("The station's latitude, degrees north (or latitude in [site])."),
              QStringLiteral("DEG"));
const QCommandLineOption
    kLongitude(QStringLiteral("lon"),
               QStringLiteral("The station's longitude, degrees east (or longitude in [site])."),
               QStringLiteral("DEG"));
const QCommandLineOption kOnce(QStringLiteral("once"),
                               QStringLiteral("Take one reading, print it as a row and write no file."));

// What the INI file and the command line set before they are checked together: the
// options, and the broker's credentials, which only the file gives and which join the
// broker's address once both are read.
struct MqttCredentials {
    QString user, password, caFile;
};
struct LoggerSettings {
    LoggerOptions options;
    MqttCredentials credentials;
};

// Reads one setting's value into the settings, or fails with one line that starts with
// where: the file and the key, or the option.
using SettingParser = Status (*)(LoggerSettings &into, const QString &value, const QString &where);

// --- The settings the INI file and the command line share: one parser each.

// "where: "value" what", the value quoted.
Failure badValue(const QString &value, const QString &where, const char *what)
{
    return oneLineFailure(
        QStringLiteral("%1: %2 %3")
            .arg(where, value.isEmpty() ? QStringLiteral("(empty)") : QStringLiteral("\"%1\"").arg(value),
                 QString::fromUtf8(what)));
}

std::optional<bool> yesNo(const QString &text)
{
    const QString t = text.trimmed().toLower();
    if (t == u"true" || t == u"yes" || t == u"on" || t == u"1")
        return true;
    if (t == u"false" || t == u"no" || t == u"off" || t == u"0")
        return false;
    return std::nullopt;
}

Status yesNoInto(bool &into, const QString &value, const QString &where)
{
    const auto on = yesNo(value);
    if (!on)
        return badValue(value, where, "is neither true nor false");
    into = *on;
    return {};
}

Status listenAddressInto(std::optional<ListenAddress> &into, const QString &value, const QString &where)
{
    const auto address = parseListenAddress(value.trimmed());
    if (!address)
        return oneLineFailure(QStringLiteral("%1: %2").arg(where, QString::fromStdString(address.error())));
    into = *address;
    return {};
}

namespace setting {

Status port(LoggerSettings &into, const QString &value, const QString &where)
{
    QString &port = into.options.port;
    port = value.trimmed();
    if (isSerialNumberName(port) && !parseSerialNumberName(port))
        return badValue(value, where,
                        "is no meter's serial number (meter:DIGITS, as its unit information gives it)");
    return {};
}

Status scan(LoggerSettings &into, const QString &value, const QString &where)
{
    QStringList ports;
    for (const QString &port : value.split(u',', Qt::SkipEmptyParts))
        if (!port.trimmed().isEmpty())
            ports << port.trimmed();
    if (ports.isEmpty())
        return badValue(value, where, "names no serial port");
    if (!std::all_of(ports.begin(), ports.end(), isScanPort))
        return badValue(value, where, "holds a pattern that is no wildcard pattern (an unclosed [)");
    into.options.scan.ports = ports;
    return {};
}

Status speed(LoggerSettings &into, const QString &value, const QString &where)
{
    const auto speed = parseInteger(QStringView(value));
    if (!speed || *speed <= 0 || *speed > 100'000'000)
        return badValue(value, where, "is not a line speed (a whole number of baud)");
    into.options.speed = static_cast<int>(*speed);
    return {};
}

Status interval(LoggerSettings &into, const QString &value, const QString &where)
{
    const auto minutes = parseDecimal(QStringView(value));
    if (!minutes)
        return badValue(value, where, "is not a number of minutes");
    if (*minutes < 0)
        return badValue(value, where, "is below zero");
    if (*minutes > kLongestIntervalMinutes)
        return badValue(value, where, "is more than a week (10080 minutes)");
    into.options.intervalMinutes = *minutes;
    return {};
}

Status folder(LoggerSettings &into, const QString &value, const QString &where)
{
    if (value.trimmed().isEmpty())
        return badValue(value, where, "is no folder");
    into.options.folder = value.trimmed();
    return {};
}

Status layout(LoggerSettings &into, const QString &value, const QString &where)
{
    const auto layout = layoutNamed(value.trimmed().toStdString());
    if (!layout)
        return badValue(value, where, "is no layout (plain, csv or standard)");
    into.options.layout = *layout;
    return {};
}

Status newFileAfterMidnight(LoggerSettings &into, const QString &value, const QString &where)
{
    return yesNoInto(into.options.newFileAfterMidnight, value, where);
}

Status serve(LoggerSettings &into, const QString &value, const QString &where)
{
    return listenAddressInto(into.options.serve, value, where);
}

Status http(LoggerSettings &into, const QString &value, const QString &where)
{
    return listenAddressInto(into.options.http, value, where);
}

Status mqtt(LoggerSettings &into, const QString &value, const QString &where)
{
    auto target = parseMqttUrl(value.trimmed());
    if (!target)
        return oneLineFailure(QStringLiteral("%1: %2").arg(where, QString::fromStdString(target.error())));
    into.options.mqtt = std::move(target).take();
    return {};
}

Status mqttConfirm(LoggerSettings &into, const QString &value, const QString &where)
{
    return yesNoInto(into.options.publisher.confirm, value, where);
}

Status sunBelow(LoggerSettings &into, const QString &value, const QString &where)
{
    const auto degrees = parseDecimal(QStringView(value));
    if (!degrees || *degrees < -90 || *degrees > 90)
        return badValue(value, where, "is not a number of degrees from -90 to 90");
    into.options.sunBelow = *degrees;
    return {};
}

} // namespace setting

// --- The INI file: every key it may hold, each with its parser.

// A value of the [site] group: one line of printable ASCII, or a failure naming where.
Expected<std::string> siteText(const QString &value, const QString &where)
{
    for (const QChar c : value) {
        if (c.unicode() < 0x20 || c.unicode() > 0x7e)
            return oneLineFailure(
                QStringLiteral("%1: holds a character that cannot stand in the header line (a line break, "
                               "a tab, a control or non-ASCII character)")
                    .arg(where));
    }
    return value.trimmed().toStdString();
}

// Where a text of the standard file's header goes.
using HeaderField = std::string &(*)(SiteMetadata &site);
template <std::string SiteMetadata::*member>
std::string &field(SiteMetadata &site)
{
    return site.*member;
}
template <std::size_t n>
std::string &comment(SiteMetadata &site)
{
    return site.comments[n];
}

Status coverOffset(LoggerSettings &into, const QString &value, const QString &where)
{
    const auto offset = parseDecimal(QStringView(value));
    if (!offset || std::abs(*offset) > 20)
        return oneLineFailure(QStringLiteral("%1: \"%2\" is not a number of magnitudes").arg(where, value));
    into.options.site.coverOffset = *offset;
    return {};
}

// The broker's credentials: only in the file, never on the command line or in a report.
template <QString MqttCredentials::*member>
Status credential(LoggerSettings &into, const QString &value, const QString &)
{
    into.credentials.*member = value;
    return {};
}

Status spoolLimit(LoggerSettings &into, const QString &value, const QString &where)
{
    const auto limit = parseInteger(QStringView(value));
    if (!limit || *limit < 1 || *limit > 10'000'000)
        return oneLineFailure(QStringLiteral("%1: not a number of readings from 1 to 10000000").arg(where));
    into.options.publisher.spoolLimit = static_cast<std::size_t>(*limit);
    return {};
}

// A wait of [timing]: shorter waits, for tests and for meters that answer early.
template <auto part, auto wait>
Status milliseconds(LoggerSettings &into, const QString &value, const QString &where)
{
    const auto ms = millisecondsOf(value, 0, 24LL * 3600 * 1000);
    if (!ms)
        return oneLineFailure(QStringLiteral("%1: \"%2\" is not a number of milliseconds").arg(where, value));
    into.options.*part.*wait = *ms;
    return {};
}

// A key of the INI file: its parser, or for a text of the standard file's header, where
// the text goes.
struct LoggerIniKey {
    const char *group;
    const char *key;
    SettingParser parse;
    HeaderField header = nullptr;
};

// Every key, in the order they are read.
const LoggerIniKey kIniKeys[] = {
    {"logger", "port", setting::port},
    {"logger", "scan", setting::scan},
    {"logger", "speed", setting::speed},
    {"logger", "interval", setting::interval},
    {"logger", "folder", setting::folder},
    {"logger", "layout", setting::layout},
    {"logger", "new_file_after_midnight", setting::newFileAfterMidnight},
    {"logger", "serve", setting::serve},
    {"logger", "http", setting::http},
    {"logger", "mqtt", setting::mqtt},
    {"logger", "mqtt_confirm", setting::mqttConfirm},
    {"logger", "sun_below", setting::sunBelow},
    {"site", "device_type", nullptr, field<&SiteMetadata::deviceType>},
    {"site", "instrument_id", nullptr, field<&SiteMetadata::instrumentId>},
    {"site", "data_supplier", nullptr, field<&SiteMetadata::dataSupplier>},
    {"site", "location_name", nullptr, field<&SiteMetadata::locationName>},
    {"site", "latitude", nullptr, field<&SiteMetadata::latitude>},
    {"site", "longitude", nullptr, field<&SiteMetadata::longitude>},
    {"site", "elevation", nullptr, field<&SiteMetadata::elevation>},
    {"site", "timezone", nullptr, field<&SiteMetadata::timezone>},
    {"site", "time_sync", nullptr, field<&SiteMetadata::timeSync>},
    {"site", "filter", nullptr, field<&SiteMetadata::filter>},
    {"site", "direction", nullptr, field<&SiteMetadata::direction>},
    {"site", "field_of_view", nullptr, field<&SiteMetadata::fieldOfView>},
    {"site", "comment1", nullptr, comment<0>},
    {"site", "comment2", nullptr, comment<1>},
    {"site", "comment3", nullptr, comment<2>},
    {"site", "comment4", nullptr, comment<3>},
    {"site", "comment5", nullptr, comment<4>},
    {"site", "cover_offset", coverOffset},
    {"logger", "mqtt_user", credential<&MqttCredentials::user>},
    {"logger", "mqtt_password", credential<&MqttCredentials::password>},
    {"logger", "mqtt_ca_file", credential<&MqttCredentials::caFile>},
    {"logger", "mqtt_spool_limit", spoolLimit},
    {"timing", "reply_wait_ms", milliseconds<&LoggerOptions::timings, &LoggerTimings::replyWait>},
    {"timing", "reply_timeout_ms", milliseconds<&LoggerOptions::timings, &LoggerTimings::replyTimeout>},
    {"timing", "settle_ms", milliseconds<&LoggerOptions::timings, &LoggerTimings::settle>},
    {"timing", "check_ms", milliseconds<&LoggerOptions::timings, &LoggerTimings::check>},
    {"timing", "first_retry_ms", milliseconds<&LoggerOptions::timings, &LoggerTimings::firstRetry>},
    {"timing", "longest_retry_ms", milliseconds<&LoggerOptions::timings, &LoggerTimings::longestRetry>},
    {"timing", "line_quiet_ms", milliseconds<&LoggerOptions::timings, &LoggerTimings::lineQuiet>},
    {"timing", "sun_check_ms", milliseconds<&LoggerOptions::timings, &LoggerTimings::sunCheck>},
    {"timing", "client_silence_ms", milliseconds<&LoggerOptions::serverLimits, &ServerLimits::silence>},
    {"timing", "refusal_report_ms", milliseconds<&LoggerOptions::serverLimits, &ServerLimits::reportEvery>},
    {"timing", "mqtt_first_retry_ms", milliseconds<&LoggerOptions::publisher, &PublisherSettings::firstRetry>},
    {"timing", "scan_timeout_ms", milliseconds<&LoggerOptions::scan, &MeterScan::answerTimeout>},
    {"timing", "mqtt_confirm_wait_ms", milliseconds<&LoggerOptions::publisher, &PublisherSettings::confirmWait>},
    {"timing", "mqtt_keep_alive_ms", milliseconds<&LoggerOptions::publisher, &PublisherSettings::keepAlive>},
};

QString iniName(const LoggerIniKey &key) { return QLatin1String(key.group) + u'/' + QLatin1String(key.key); }

// The longest instrument ID whose standard file name stays within NAME_MAX: what the
// name holds besides the ID, taken from the naming itself, leaves the rest to the ID, one
// byte for each of its characters (printable ASCII, each kept or replaced by one).
std::size_t longestInstrumentId()
{
    return NAME_MAX - std::size_t(standardFileName(0.0, QString(), std::string(), true).toUtf8().size());
}

// The texts of the header, once all are read from file: the instrument ID short enough
// for a file's name, a zone the system knows, a position and numbers in their ranges.
Status checkSiteHeader(const SiteMetadata &site, const QString &file)
{
    if (const std::size_t longest = longestInstrumentId(); site.instrumentId.size() > longest)
        return oneLineFailure(
            QStringLiteral("%1: instrument_id: longer than %2 characters, too long for the name of a "
                           "data file")
                .arg(file)
                .arg(longest));
    if (!site.timezone.empty() && !isKnownTimeZone(site.timezone))
        return oneLineFailure(
            QStringLiteral("%1: timezone: \"%2\" is no zone the system's time zone database knows")
                .arg(file, QString::fromStdString(site.timezone)));
    for (const auto &[key, text, parse] : {std::tuple{"latitude", &site.latitude, &parseLatitude},
                                           std::tuple{"longitude", &site.longitude, &parseLongitude}}) {
        if (text->empty())
            continue;
        if (const auto degrees = parse(*text); !degrees)
            return oneLineFailure(QStringLiteral("%1: %2: %3")
                                      .arg(file, QLatin1String(key), QString::fromStdString(degrees.error())));
    }
    const auto number = [&](const char *key, const std::string &text, double low, double high) -> Status {
        if (text.empty())
            return {};
        const auto value = parseDecimal(std::string_view(text));
        if (!value || *value < low || *value > high)
            return oneLineFailure(QStringLiteral("%1: %2: \"%3\" is not a number from %4 to %5")
                                      .arg(file, QLatin1String(key), QString::fromStdString(text))
                                      .arg(low)
                                      .arg(high));
        return {};
    };
    if (const Status s = number("elevation", site.elevation, -500, 9000); !s)
        return s;
    if (const Status s = number("field_of_view", site.fieldOfView, 0, 180); !s)
        return s;
    return {};
}

// Reads one key of the file, if the file has it.
Status readKey(const IniFile &ini, const LoggerIniKey &key, LoggerSettings &into)
{
    const QString name = iniName(key);
    if (!ini.contains(name))
        return {};
    const auto text = ini.text(name);
    if (!text)
        return Failure{text.error()};
    const QString where = ini.name() + QStringLiteral(": ") + QLatin1String(key.key);
    if (!key.header)
        return key.parse(into, *text, where);
    const auto header = siteText(*text, where);
    if (!header)
        return Failure{header.error()};
    key.header(into.options.site) = *header;
    return {};
}

Status readConfig(const QString &file, LoggerSettings &into, std::vector<std::string> &warnings)
{
    const auto opened = IniFile::open(file, QStringLiteral(", too long for an INI file of the logger"));
    if (!opened)
        return Failure{opened.error()};
    const IniFile &ini = *opened;
    std::set<QString> known;
    for (const LoggerIniKey &key : kIniKeys)
        known.insert(iniName(key));
    warnings = ini.unknownKeys(known);
    for (std::size_t k = 0; k < std::size(kIniKeys); ++k) {
        if (const Status read = readKey(ini, kIniKeys[k], into); !read)
            return read;
        // The header's texts are checked together, once the last of them is read.
        const bool lastHeaderText =
            kIniKeys[k].header && (k + 1 == std::size(kIniKeys) || !kIniKeys[k + 1].header);
        if (lastHeaderText) {
            if (const Status header = checkSiteHeader(into.options.site, file); !header)
                return header;
        }
    }
    if (into.options.timings.check.count() == 0)
        into.options.timings.check = std::chrono::milliseconds(1);
    return {};
}

// --- The command line.

// --lat and --lon in the command line's forms; [site] keeps the file's as header texts.
Status latitudeOption(LoggerSettings &into, const QString &value, const QString &)
{
    const auto degrees = sky::parseLatitudeOption(value);
    if (!degrees)
        return Failure{degrees.error()};
    into.options.site.latitude = value.trimmed().toStdString();
    return {};
}

Status longitudeOption(LoggerSettings &into, const QString &value, const QString &)
{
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

// --- What the file and the command line set, checked together.

// What one setting needs of another, checked, and what follows from them filled in: the
// station's position, its time zone, the broker's credentials. listMeters: the run lists
// the meters of the scan, and needs no port.
Status finishOptions(LoggerSettings &settings, bool listMeters)
{
    LoggerOptions &o = settings.options;
    if (!listMeters && o.port.isEmpty())
        return oneLineFailure(
            QStringLiteral("no port given (--port DEVICE, or port in the [logger] group of --config)"));
    if (o.layout == Layout::Standard && o.site.instrumentId.empty())
        return oneLineFailure(
            QStringLiteral("the standard layout names its files by the instrument: set instrument_id in the "
                           "[site] group of --config"));
    if (o.sunBelow) {
        const auto where = parseGeoPosition(o.site.latitude, o.site.longitude);
        if (o.site.latitude.empty() || o.site.longitude.empty() || !where)
            return oneLineFailure(
                QStringLiteral("--sun-below needs the station's position: --lat and --lon, or latitude "
                               "and longitude in the [site] group of --config"));
        o.position = *where;
    }
    // The page draws the sky behind its charts wherever the position is known.
    if (!o.position && !o.site.latitude.empty() && !o.site.longitude.empty()) {
        if (const auto where = parseGeoPosition(o.site.latitude, o.site.longitude))
            o.position = *where;
    }
    o.siteTimeZone = !o.site.timezone.empty();
    if (o.site.timezone.empty())
        o.site.timezone = QTimeZone::systemTimeZoneId().toStdString();
    if (o.publisher.confirm && !o.mqtt)
        return oneLineFailure(QStringLiteral("--mqtt-confirm needs --mqtt"));
    if (o.mqtt) {
        o.mqtt->user = settings.credentials.user;
        o.mqtt->password = settings.credentials.password;
        o.mqtt->caFile = settings.credentials.caFile;
    }
    return {};
}

} // namespace

QString loggerUsage()
{
    QCommandLineParser parser;
    addOptions(parser);
    return usageText(parser, QStringLiteral("duskel_logger"));
}

Expected<ParsedCommandLine> parseLoggerCommandLine(const QStringList &arguments)
{
    QCommandLineParser parser;
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    addOptions(parser);
    const auto request = parseCommandLine(parser, arguments);
    if (!request)
        return oneLineFailure(QString::fromStdString(request.error()));
    ParsedCommandLine parsed;
    parsed.request = *request;
    if (parsed.request != ProgramRequest::Run)
        return parsed;
    LoggerSettings settings;
    if (parser.isSet(kConfig)) {
        if (const Status read = readConfig(parser.value(kConfig), settings, parsed.warnings); !read)
            return Failure{read.error()};
    }
    for (const auto &[option, parse] : kOptionSettings) {
        if (!parser.isSet(*option))
            continue;
        // A switch given is on.
        const QString value = option->valueName().isEmpty() ? QStringLiteral("true") : parser.value(*option);
        if (const Status applied = parse(settings, value, QStringLiteral("--") + option->names().front());
            !applied)
            return Failure{applied.error()};
    }
    settings.options.once = parser.isSet(kOnce);
    parsed.listMeters = parser.isSet(kListMeters);
    if (const Status finished = finishOptions(settings, parsed.listMeters); !finished)
        return Failure{finished.error()};
    parsed.options = std::move(settings.options);
    return parsed;
}

} // namespace duskel
