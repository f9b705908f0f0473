// SPDX-License-Identifier: GPL-3.0-or-later
#include "collector_options.h"

#include "core/decimal_number.h"
#include "core/number_text.h"
#include "settings/ini_file.h"

#include <QCommandLineParser>
#include <QDate>

#include <map>
#include <set>
#include <string>

namespace duskel {
namespace {

// Used when --db is not given; it goes through the same parseDatabaseUrl as a given value.
constexpr char kDefaultDatabase[] = "sqlite:duskel_network.sqlite";

// The options live at file scope so addOptions registers the same objects that parser.isSet and
// parser.value later ask about.
const QCommandLineOption kMqtt(QStringLiteral("mqtt"),
                               QStringLiteral("The broker and the network's prefix: mqtt://HOST[:PORT]/PREFIX or "
                                              "mqtts://...; credentials only from the INI file."),
                               QStringLiteral("URL"));
const QCommandLineOption kDatabase(QStringLiteral("db"),
                                   QStringLiteral("sqlite:PATH (sqlite:duskel_network.sqlite) or "
                                                  "postgresql://HOST[:PORT]/DBNAME."),
                                   QStringLiteral("URL"));
const QCommandLineOption kHttp(QStringLiteral("http"),
                               QStringLiteral("Serve the network's pages on PORT (of 127.0.0.1 unless ADDRESS is "
                                              "given)."),
                               QStringLiteral("[ADDRESS:]PORT"));
const QCommandLineOption kConfig(QStringLiteral("config"),
                                 QStringLiteral("INI file; its [collector] group holds the credentials."),
                                 QStringLiteral("FILE"));
const QCommandLineOption kExport(QStringLiteral("export"),
                                 QStringLiteral("Write station ID's night (--night) as a community standard file "
                                                "and end."),
                                 QStringLiteral("ID"));
const QCommandLineOption kNight(QStringLiteral("night"),
                                QStringLiteral("The night to export, by its evening's date."),
                                QStringLiteral("YYYY-MM-DD"));
const QCommandLineOption kOutput({QStringLiteral("o"), QStringLiteral("output")},
                                 QStringLiteral("The exported file (the standard file's own name)."),
                                 QStringLiteral("FILE"));
// The only keys read from [collector]; collectorIniKeys builds from this list too, so the
// unknown-key warnings and what is read stay in step.
const char *const kKnownKeys[] = {
    "mqtt_user", "mqtt_password",  "mqtt_ca_file",     "db_user",           "db_password",
    "client_id", "share_group",    "flood_rate",       "flood_burst",       "batch",
    "commit_ms", "first_retry_ms", "longest_retry_ms", "mqtt_keep_alive_ms"};

// Used both for parsing and for collectorUsage, so the help lists exactly the options the parser
// takes.
void addOptions(QCommandLineParser &parser)
{
    parser.setApplicationDescription(
        QStringLiteral("Receives the readings a network of stations publishes to an MQTT broker and stores each "
                       "once in SQLite or PostgreSQL; shows the network on a page."));
    for (const QCommandLineOption *option : {&kMqtt, &kDatabase, &kHttp, &kConfig, &kExport, &kNight, &kOutput})
        parser.addOption(*option);
    addHelpAndVersion(parser);
}

// Credentials are always assigned, empty when absent; every other setting changes only when its
// key is present and passes its check. The first bad value fails the whole file with a one-line
// message.
Status readConfig(const QString &file, CollectorSettings &settings, std::vector<std::string> &warnings)
{
    const auto opened = IniFile::open(file);
    if (!opened)
        return Failure{opened.error()};
    const IniFile &ini = *opened;
    // Unknown keys become warnings, not a failure.
    warnings = ini.unknownKeys(collectorIniKeys());
    // Every value is read before any is checked; a key that is not there reads empty.
    std::map<std::string, QString> values;
    for (const char *key : kKnownKeys) {
        auto value = ini.text(QStringLiteral("collector/") + QLatin1String(key));
        if (!value)
            return Failure{value.error()};
        values[key] = std::move(value).take();
    }
    // Tells an absent key from a present but empty one, which text() cannot: an empty client_id
    // that is given fails its check.
    const auto given = [&ini](const char *key) {
        return ini.contains(QStringLiteral("collector/") + QLatin1String(key));
    };
    const auto text = [&values](const char *key) { return values.at(key); };
    settings.mqtt.user = text("mqtt_user");
    settings.mqtt.password = text("mqtt_password");
    settings.mqtt.caFile = text("mqtt_ca_file");
    settings.database.user = text("db_user");
    settings.database.password = text("db_password");
    if (given("client_id")) {
        settings.clientId = text("client_id").trimmed();
        // The limit is in UTF-8 bytes, not characters.
        if (settings.clientId.isEmpty() || settings.clientId.toUtf8().size() > 200)
            return oneLineFailure(QStringLiteral("%1: client_id: not 1 to 200 bytes").arg(file));
    }
    if (given("share_group")) {
        settings.shareGroup = text("share_group").trimmed();
        // The group is put between "$share/" and the prefix, so it must be a single topic level
        // with no wildcard.
        if (settings.shareGroup.isEmpty() || settings.shareGroup.contains(u'/') ||
            settings.shareGroup.contains(u'+') || settings.shareGroup.contains(u'#'))
            return oneLineFailure(QStringLiteral("%1: share_group: one topic level without + or #").arg(file));
    }
    // flood_rate must lie in 0.001 to 1e6 readings a second and flood_burst in 1 to 1e8 readings;
    // bounds are inclusive.
    for (const auto &[key, into, low, high] : {std::tuple{"flood_rate", &settings.floodRate, 0.001, 1e6},
                                               std::tuple{"flood_burst", &settings.floodBurst, 1.0, 1e8}}) {
        if (!given(key))
            continue;
        const auto value = parseDecimal(QStringView(text(key)));
        if (!value || *value < low || *value > high)
            return oneLineFailure(QStringLiteral("%1: %2: not a number from %3 to %4")
                                      .arg(file, QLatin1String(key))
                                      .arg(low)
                                      .arg(high));
        *into = *value;
    }
    if (given("batch")) {
        // A whole number from 1 to 100000; the check runs before the narrowing to int.
        const auto value = parseInteger(QStringView(text("batch")));
        if (!value || *value < 1 || *value > 100'000)
            return oneLineFailure(
                QStringLiteral("%1: batch: not a number of readings from 1 to 100000").arg(file));
        settings.batch = int(*value);
    }
    // Each of these takes whole milliseconds from 1 to 3600000, one hour.
    for (const auto &[key, into] :
         {std::pair{"commit_ms", &settings.commitEvery}, std::pair{"first_retry_ms", &settings.firstRetry},
          std::pair{"longest_retry_ms", &settings.longestRetry},
          std::pair{"mqtt_keep_alive_ms", &settings.keepAlive}}) {
        if (!given(key))
            continue;
        const auto value = millisecondsOf(text(key), 1, 3'600'000);
        if (!value)
            return oneLineFailure(QStringLiteral("%1: %2: not a number of milliseconds from 1 to 3600000")
                                      .arg(file, QLatin1String(key)));
        *into = *value;
    }
    return {};
}

} // namespace

// Keys are "collector/" plus the name, the group/key form IniFile is asked with.
std::set<QString> collectorIniKeys()
{
    std::set<QString> keys;
    for (const char *key : kKnownKeys)
        keys.insert(QStringLiteral("collector/") + QLatin1String(key));
    return keys;
}

QString collectorUsage()
{
    QCommandLineParser parser;
    addOptions(parser);
    return usageText(parser, QStringLiteral("duskel_collector"));
}

// Order matters: the database URL is parsed first, default included, then --mqtt and --http, then
// the INI file, then the export options.
Expected<ParsedCollectorLine> parseCollectorCommandLine(const QStringList &arguments)
{
    QCommandLineParser parser;
    addOptions(parser);
    const auto request = parseCommandLine(parser, arguments);
    if (!request)
        return oneLineFailure(QString::fromStdString(request.error()));
    ParsedCollectorLine parsed;
    parsed.request = *request;
    if (parsed.request != ProgramRequest::Run)
        return parsed;
    CollectorOptions &o = parsed.options;
    CollectorSettings &s = o.settings;
    // The default database is parsed even in export mode, so --export without --db reads the
    // default file.
    const auto database =
        parseDatabaseUrl(parser.isSet(kDatabase) ? parser.value(kDatabase) : QLatin1String(kDefaultDatabase));
    if (!database)
        return oneLineFailure(QStringLiteral("--db: ") + QString::fromStdString(database.error()));
    s.database = *database;
    if (parser.isSet(kMqtt)) {
        auto target = parseMqttUrl(parser.value(kMqtt));
        if (!target)
            return oneLineFailure(QStringLiteral("--mqtt: ") + QString::fromStdString(target.error()));
        s.mqtt = std::move(target).take();
        o.mqttGiven = true;
    }
    if (parser.isSet(kHttp)) {
        const auto address = parseListenAddress(parser.value(kHttp));
        if (!address)
            return oneLineFailure(QStringLiteral("--http: ") + QString::fromStdString(address.error()));
        o.http = *address;
    }
    // Read after --mqtt, because readConfig assigns the credentials into s.mqtt; reading it first
    // would let the parsed target overwrite them.
    if (parser.isSet(kConfig))
        if (const Status read = readConfig(parser.value(kConfig), s, parsed.warnings); !read)
            return Failure{read.error()};
    // Any one of the three turns on export mode, so --output alone is refused.
    if (parser.isSet(kExport) || parser.isSet(kNight) || parser.isSet(kOutput)) {
        if (!parser.isSet(kExport) || !parser.isSet(kNight))
            return oneLineFailure(QStringLiteral("--export ID and --night YYYY-MM-DD go together"));
        NightExport night;
        night.station = parser.value(kExport).toStdString();
        const QString date = parser.value(kNight);
        night.date = date.toStdString();
        // A day the calendar has: 2024-02-31 would be another night's.
        const QDate day = QDate::fromString(date, QStringLiteral("yyyy-MM-dd"));
        // The length and first-digit tests hold the text to YYYY-MM-DD; QDate checks the calendar,
        // so 2024-02-30 fails.
        if (date.size() != 10 || !date[0].isDigit() || !day.isValid())
            return oneLineFailure(QStringLiteral("--night: \"%1\" is no date YYYY-MM-DD").arg(date));
        night.year = day.year();
        night.month = day.month();
        night.day = day.day();
        night.output = parser.value(kOutput);
        // Checked only after the date, so a bad date is reported before this conflict.
        if (o.mqttGiven || o.http)
            return oneLineFailure(QStringLiteral("--export reads the database only: no --mqtt or --http with it"));
        o.exportNight = night;
        return parsed;
    }
    // Outside export mode a broker is required; --http alone is not enough.
    if (!o.mqttGiven)
        return oneLineFailure(QStringLiteral("--mqtt mqtt://HOST[:PORT]/PREFIX is needed"));
    return parsed;
}

} // namespace duskel
