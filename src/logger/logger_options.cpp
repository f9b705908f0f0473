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

// The settings an option and the INI file share: the option, and its key for apply(),
// in the [logger] group unless it belongs to [site].
struct SharedSetting {
    const QCommandLineOption *option;
    const char *key;
    bool inLoggerGroup;
};
const SharedSetting kSharedSettings[] = {
    {&kPort, "port", true},
    {&kScan, "scan", true},
    {&kSpeed, "speed", true},
    {&kInterval, "interval", true},
    {&kFolder, "folder", true},
    {&kLayout, "layout", true},
    {&kMidnight, "new_file_after_midnight", true},
    {&kServe, "serve", true},
    {&kHttp, "http", true},
    {&kMqtt, "mqtt", true},
    {&kMqttConfirm, "mqtt_confirm", true},
    {&kSunBelow, "sun_below", true},
    {&kLatitude, "latitude", false},
    {&kLongitude, "longitude", false},
};
// The [logger] keys that have no option: credentials stay out of the command line.
const char *const kLoggerFileOnlyKeys[] = {"mqtt_user", "mqtt_password", "mqtt_ca_file", "mqtt_spool_limit"};

// The longest instrument ID whose standard file name stays within NAME_MAX: what the
// name holds besides the ID, taken from the naming itself, leaves the rest to the ID, one
// byte for each of its characters (printable ASCII, each kept or replaced by one).
std::size_t longestInstrumentId()
{
    return NAME_MAX - std::size_t(standardFileName(0.0, QString(), std::string(), true).toUtf8().size());
}

void addOptions(QCommandLineParser &parser)
{
    parser.setApplicationDescription(
        QStringLiteral("Reads the sky-brightness meter every interval and appends each reading to the daily data "
                       "file, unattended: a failed reading is reported and the meter tried again."));
    parser.addOption(kConfig);
    for (const SharedSetting &setting : kSharedSettings)
        parser.addOption(*setting.option);
    for (const QCommandLineOption *option : {&kOnce, &kListMeters})
        parser.addOption(*option);
    addHelpAndVersion(parser);
}

std::optional<int> speedOf(const QString &text)
{
    const auto value = parseInteger(QStringView(text));
    if (!value || *value <= 0 || *value > 100'000'000)
        return std::nullopt;
    return static_cast<int>(*value);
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

std::optional<Layout> layoutOf(const QString &text) { return layoutNamed(text.toStdString()); }

// A value of the [site] group: one line of printable ASCII, or a failure naming the key.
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

// The text keys of [site], each with the field it fills.
std::array<std::pair<const char *, std::string *>, 17> siteTexts(SiteMetadata &site)
{
    return {{
        {"device_type", &site.deviceType},
        {"instrument_id", &site.instrumentId},
        {"data_supplier", &site.dataSupplier},
        {"location_name", &site.locationName},
        {"latitude", &site.latitude},
        {"longitude", &site.longitude},
        {"elevation", &site.elevation},
        {"timezone", &site.timezone},
        {"time_sync", &site.timeSync},
        {"filter", &site.filter},
        {"direction", &site.direction},
        {"field_of_view", &site.fieldOfView},
        {"comment1", &site.comments[0]},
        {"comment2", &site.comments[1]},
        {"comment3", &site.comments[2]},
        {"comment4", &site.comments[3]},
        {"comment5", &site.comments[4]},
    }};
}

Status readSite(const IniFile &ini, SiteMetadata &site)
{
    const QString &file = ini.name();
    for (const auto &[key, into] : siteTexts(site)) {
        const QString name = QStringLiteral("site/") + QLatin1String(key);
        if (!ini.contains(name))
            continue;
        const auto value = ini.text(name);
        if (!value)
            return Failure{value.error()};
        const auto text = siteText(*value, file + QStringLiteral(": ") + QLatin1String(key));
        if (!text)
            return Failure{text.error()};
        *into = *text;
    }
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
    if (ini.contains(QStringLiteral("site/cover_offset"))) {
        const auto text = ini.text(QStringLiteral("site/cover_offset"));
        if (!text)
            return Failure{text.error()};
        const auto offset = parseDecimal(QStringView(*text));
        if (!offset || std::abs(*offset) > 20)
            return oneLineFailure(
                QStringLiteral("%1: cover_offset: \"%2\" is not a number of magnitudes").arg(file, *text));
        site.coverOffset = *offset;
    }
    return {};
}

// Applies one value from the file or the command line; where names the source.
Status apply(LoggerOptions &o, const QString &key, const QString &value, const QString &where)
{
    const auto bad = [&](const char *what) {
        return oneLineFailure(
            QStringLiteral("%1: %2 %3")
                .arg(where, value.isEmpty() ? QStringLiteral("(empty)") : QStringLiteral("\"%1\"").arg(value),
                     QString::fromUtf8(what)));
    };
    if (key == u"port") {
        o.port = value.trimmed();
        if (isSerialNumberName(o.port) && !parseSerialNumberName(o.port))
            return bad("is no meter's serial number (meter:DIGITS, as its unit information gives it)");
    } else if (key == u"scan") {
        QStringList ports;
        for (const QString &port : value.split(u',', Qt::SkipEmptyParts))
            if (!port.trimmed().isEmpty())
                ports << port.trimmed();
        if (ports.isEmpty())
            return bad("names no serial port");
        if (!std::all_of(ports.begin(), ports.end(), isScanPort))
            return bad("holds a pattern that is no wildcard pattern (an unclosed [)");
        o.scan.ports = ports;
    } else if (key == u"speed") {
        const auto speed = speedOf(value);
        if (!speed)
            return bad("is not a line speed (a whole number of baud)");
        o.speed = *speed;
    } else if (key == u"interval") {
        const auto minutes = parseDecimal(QStringView(value));
        if (!minutes)
            return bad("is not a number of minutes");
        if (*minutes < 0)
            return bad("is below zero");
        if (*minutes > kLongestIntervalMinutes)
            return bad("is more than a week (10080 minutes)");
        o.intervalMinutes = *minutes;
    } else if (key == u"folder") {
        if (value.trimmed().isEmpty())
            return bad("is no folder");
        o.folder = value.trimmed();
    } else if (key == u"layout") {
        const auto layout = layoutOf(value.trimmed());
        if (!layout)
            return bad("is no layout (plain, csv or standard)");
        o.layout = *layout;
    } else if (key == u"serve") {
        const auto address = parseListenAddress(value.trimmed());
        if (!address)
            return oneLineFailure(QStringLiteral("%1: %2").arg(where, QString::fromStdString(address.error())));
        o.serve = *address;
    } else if (key == u"http") {
        const auto address = parseListenAddress(value.trimmed());
        if (!address)
            return oneLineFailure(QStringLiteral("%1: %2").arg(where, QString::fromStdString(address.error())));
        o.http = *address;
    } else if (key == u"mqtt") {
        auto target = parseMqttUrl(value.trimmed());
        if (!target)
            return oneLineFailure(QStringLiteral("%1: %2").arg(where, QString::fromStdString(target.error())));
        o.mqtt = std::move(target).take();
    } else if (key == u"mqtt_confirm") {
        const auto on = yesNo(value);
        if (!on)
            return bad("is neither true nor false");
        o.publisher.confirm = *on;
    } else if (key == u"sun_below") {
        const auto degrees = parseDecimal(QStringView(value));
        if (!degrees || *degrees < -90 || *degrees > 90)
            return bad("is not a number of degrees from -90 to 90");
        o.sunBelow = *degrees;
    } else if (key == u"latitude" || key == u"longitude") {
        // Only the command line comes here: [site] is read with the rest of the header.
        const auto degrees =
            key == u"latitude" ? sky::parseLatitudeOption(value) : sky::parseLongitudeOption(value);
        if (!degrees)
            return Failure{degrees.error()};
        (key == u"latitude" ? o.site.latitude : o.site.longitude) = value.trimmed().toStdString();
    } else if (key == u"new_file_after_midnight") {
        const auto on = yesNo(value);
        if (!on)
            return bad("is neither true nor false");
        o.newFileAfterMidnight = *on;
    }
    return {};
}

Status applyTiming(std::chrono::milliseconds &into, const QString &value, const QString &where)
{
    const auto ms = millisecondsOf(value, 0, 24LL * 3600 * 1000);
    if (!ms)
        return oneLineFailure(QStringLiteral("%1: \"%2\" is not a number of milliseconds").arg(where, value));
    into = *ms;
    return {};
}

// The [timing] keys, each with the wait it sets: shorter waits, for tests and for meters
// that answer early.
std::array<std::pair<const char *, std::chrono::milliseconds *>, 14> timingKeys(LoggerOptions &o)
{
    return {{
        {"reply_wait_ms", &o.timings.replyWait},
        {"reply_timeout_ms", &o.timings.replyTimeout},
        {"settle_ms", &o.timings.settle},
        {"check_ms", &o.timings.check},
        {"first_retry_ms", &o.timings.firstRetry},
        {"longest_retry_ms", &o.timings.longestRetry},
        {"line_quiet_ms", &o.timings.lineQuiet},
        {"sun_check_ms", &o.timings.sunCheck},
        {"client_silence_ms", &o.serverLimits.silence},
        {"refusal_report_ms", &o.serverLimits.reportEvery},
        {"mqtt_first_retry_ms", &o.publisher.firstRetry},
        {"scan_timeout_ms", &o.scan.answerTimeout},
        {"mqtt_confirm_wait_ms", &o.publisher.confirmWait},
        {"mqtt_keep_alive_ms", &o.publisher.keepAlive},
    }};
}

} // namespace

std::set<QString> loggerIniKeys()
{
    std::set<QString> known;
    for (const SharedSetting &setting : kSharedSettings)
        if (setting.inLoggerGroup)
            known.insert(QStringLiteral("logger/") + QLatin1String(setting.key));
    for (const char *key : kLoggerFileOnlyKeys)
        known.insert(QStringLiteral("logger/") + QLatin1String(key));
    SiteMetadata site;
    for (const auto &[key, into] : siteTexts(site))
        known.insert(QStringLiteral("site/") + QLatin1String(key));
    known.insert(QStringLiteral("site/cover_offset"));
    LoggerOptions options;
    for (const auto &[key, into] : timingKeys(options))
        known.insert(QStringLiteral("timing/") + QLatin1String(key));
    return known;
}

namespace {

struct Credentials {
    QString user, password, caFile;
};

Status readConfig(const QString &file, LoggerOptions &o, Credentials &credentials,
                  std::vector<std::string> &warnings)
{
    const auto opened = IniFile::open(file, QStringLiteral(", too long for an INI file of the logger"));
    if (!opened)
        return Failure{opened.error()};
    const IniFile &ini = *opened;
    warnings = ini.unknownKeys(loggerIniKeys());
    for (const SharedSetting &setting : kSharedSettings) {
        if (!setting.inLoggerGroup)
            continue; // read with the rest of [site]
        const char *key = setting.key;
        const QString name = QStringLiteral("logger/") + QLatin1String(key);
        if (!ini.contains(name))
            continue;
        const auto text = ini.text(name);
        if (!text)
            return Failure{text.error()};
        if (const Status applied =
                apply(o, QLatin1String(key), *text, file + QStringLiteral(": ") + QLatin1String(key));
            !applied)
            return applied;
    }
    if (const Status site = readSite(ini, o.site); !site)
        return site;
    // The broker's credentials: only here, never on the command line or in a report.
    for (const auto &[key, into] : {std::pair{"logger/mqtt_user", &credentials.user},
                                    std::pair{"logger/mqtt_password", &credentials.password},
                                    std::pair{"logger/mqtt_ca_file", &credentials.caFile}}) {
        auto text = ini.text(QLatin1String(key));
        if (!text)
            return Failure{text.error()};
        *into = std::move(text).take();
    }
    if (ini.contains(QStringLiteral("logger/mqtt_spool_limit"))) {
        const auto text = ini.text(QStringLiteral("logger/mqtt_spool_limit"));
        if (!text)
            return Failure{text.error()};
        const auto limit = parseInteger(QStringView(*text));
        if (!limit || *limit < 1 || *limit > 10'000'000)
            return oneLineFailure(
                QStringLiteral("%1: mqtt_spool_limit: not a number of readings from 1 to 10000000").arg(file));
        o.publisher.spoolLimit = static_cast<std::size_t>(*limit);
    }
    for (const auto &[key, into] : timingKeys(o)) {
        const QString name = QStringLiteral("timing/") + QLatin1String(key);
        if (!ini.contains(name))
            continue;
        const auto text = ini.text(name);
        if (!text)
            return Failure{text.error()};
        if (const Status applied = applyTiming(*into, *text, file + QStringLiteral(": ") + QLatin1String(key));
            !applied)
            return applied;
    }
    if (o.timings.check.count() == 0)
        o.timings.check = std::chrono::milliseconds(1);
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
    LoggerOptions &o = parsed.options;
    Credentials credentials;
    if (parser.isSet(kConfig)) {
        if (const Status read = readConfig(parser.value(kConfig), o, credentials, parsed.warnings); !read)
            return Failure{read.error()};
    }
    for (const auto &[option, key, inLoggerGroup] : kSharedSettings) {
        if (!parser.isSet(*option))
            continue;
        // A switch given is on.
        const QString value = option->valueName().isEmpty() ? QStringLiteral("true") : parser.value(*option);
        if (const Status applied =
                apply(o, QLatin1String(key), value, QStringLiteral("--") + option->names().front());
            !applied)
            return Failure{applied.error()};
    }
    o.once = parser.isSet(kOnce);
    parsed.listMeters = parser.isSet(kListMeters);
    if (!parsed.listMeters && o.port.isEmpty())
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
        o.mqtt->user = credentials.user;
        o.mqtt->password = credentials.password;
        o.mqtt->caFile = credentials.caFile;
    }
    return parsed;
}

} // namespace duskel
