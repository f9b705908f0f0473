// SPDX-License-Identifier: GPL-3.0-or-later
// The network's collector: its checks of what comes from the network, its store in
// SQLite and in a throwaway PostgreSQL cluster, and the real programs (loggers on
// simulated meters, a real Mosquitto broker, the collector killed and restarted).

#include "collector/message_check.h"
#include "collector/network_page.h"
#include "collector/night_export.h"
#include "collector/reading_store.h"
#include "core/local_time.h"
#include "core/reading_json.h"
#include "datalog/data_file_reader.h"
#include "datalog/standard_file.h"
#include "mqtt_client.h"
#include "simmeter/sim_meter.h"
#include "test_support.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTcpSocket>
#include <QTest>
#include <QTimeZone>

#include <csignal>
#include <set>

using namespace duskel;
using namespace duskel::test;
using namespace std::chrono_literals;

namespace {

// Tests for the network's collector, built around a fixed reading instant, kEvening. The first
// tests call the checks directly: topic names, JSON messages, refusal reports and flood limits.
// Next come ReadingStore tests against SQLite or a throwaway PostgreSQL cluster, including how the
// store moves each station's mark. The last tests start the logger, collector and chart programs,
// whose paths are built in, together with a Mosquitto broker and simulated meters, and then wait
// with QTest::qWaitFor until the database holds exactly the rows in the stations' own files. Each
// test works in its own WorkDir, and initTestCase fixes the process zone to Europe/Berlin before
// any test runs.
const QString kLogger = QStringLiteral(DUSKEL_LOGGER_BINARY);
const QString kCollector = QStringLiteral(DUSKEL_COLLECTOR_BINARY);
const QString kChart = QStringLiteral(DUSKEL_CHART_BINARY);

// 2024-03-09T20:40:05.000Z
constexpr double kEvening = 1710016805.0;

// Builds one reading as JSON. Its utc is kEvening itself, so checkReading at kEvening sees it at
// its own instant. Non-empty fields are appended after a comma. Several rows edit this text with
// replace(), so its literals matter: "12.5" occurs only in temperature. Its length fixes the
// reported size in the 4 KiB row: 116 bytes of base text, plus a comma, plus "pad":" (7 bytes),
// 4096 x, a closing quote and a brace gives 4222.
QByteArray payload(const QString &fields)
{
    return (QStringLiteral("{\"utc\":\"2024-03-09T20:40:05.000Z\",\"local\":\"2024-03-09T21:40:05.000+01:00\","
                           "\"mpsas\":20.5,\"nelm\":6.1,\"temperature\":12.5") +
            (fields.isEmpty() ? QString() : QStringLiteral(",") + fields) + QStringLiteral("}"))
        .toUtf8();
}

// A minimal PublishedReading for store tests. Only t0, mpsas and after vary. nelm, temp and the
// local time text stay the same whatever t is, so every reading made here shares one local text
// unless the caller overwrites it.
PublishedReading published(double t, double mpsas, std::optional<double> after = std::nullopt)
{
    PublishedReading p;
    p.reading.t0 = t;
    p.reading.mpsas = mpsas;
    p.reading.nelm = 6.0;
    p.reading.temp = 10.0;
    p.localTime = "2024-03-09T21:40:05.000+01:00";
    p.after = after;
    return p;
}

// Rows of a table through a connection of the test's own, not the store's.
class Database {
public:
    // The random connection name keeps several Database objects in one test apart from each other.
    // They must not share a connection name, or the first destructor would remove a connection
    // another still uses; that is also why copying is deleted. The open result is not checked
    // here; readings() tries again.
    explicit Database(const DatabaseTarget &target)
        : name_(QStringLiteral("test-%1").arg(QRandomGenerator::global()->generate()))
    {
        // The driver follows the target: QPSQL for PostgreSQL with host, port, database, the fixed
        // user duskel and the target's password; QSQLITE with the file path otherwise.
        QSqlDatabase db = QSqlDatabase::addDatabase(
            target.postgres ? QStringLiteral("QPSQL") : QStringLiteral("QSQLITE"), name_);
        if (target.postgres) {
            db.setHostName(target.host);
            db.setPort(target.port);
            db.setDatabaseName(target.name);
            db.setUserName(QStringLiteral("duskel"));
            db.setPassword(target.password);
        } else {
            db.setDatabaseName(target.path);
        }
        db.open();
    }
    // Removes the named connection from Qt's registry. The QSqlDatabase handles given out by db()
    // are temporaries, so none outlives this.
    ~Database() { QSqlDatabase::removeDatabase(name_); }
    Database(const Database &) = delete;
    Database &operator=(const Database &) = delete;
    // Looks the connection up by name on each call, so callers always get the one this object
    // registered.
    QSqlDatabase db() const { return QSqlDatabase::database(name_); }
    // "ID 2024-03-09T20:40:05.000" for every reading, in key order; empty on failure.
    QStringList readings() const
    {
        QStringList rows;
        QSqlDatabase database = db();
        // A failed open, for example while the PostgreSQL cluster was still stopped or a password
        // was missing, is tried again on every call. An unopenable database gives an empty list,
        // which the waits treat as "not yet".
        if (!database.isOpen() && !database.open())
            return rows;
        QSqlQuery query(database);
        // The order by instrument_id and then utc_ms makes the list comparable with the sorted
        // list of file rows that allStored builds.
        if (!query.exec(
                QStringLiteral("SELECT instrument_id, utc_ms FROM readings ORDER BY instrument_id, utc_ms")))
            return rows;
        // utc_ms is read as milliseconds in UTC. For example 1710016805000 becomes "20:40:05.000"
        // after the date, and the instrument ID goes in front with a space.
        while (query.next())
            rows << query.value(0).toString() + u' ' +
                        QDateTime::fromMSecsSinceEpoch(query.value(1).toLongLong(), Qt::UTC)
                            .toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
        return rows;
    }

private:
    QString name_;
};

// "ID UTC" of every row of the standard files in folder, whose first field is the UTC time.
QStringList rowsOfStandardFiles(const QString &folder, const QString &id)
{
    // Reads every *.dat file directly in the folder, in the iterator's order; callers sort the
    // result when the order matters.
    QStringList rows;
    QDirIterator files(folder, {QStringLiteral("*.dat")}, QDir::Files);
    while (files.hasNext()) {
        QFile file(files.next());
        // A file that cannot be opened is skipped, not reported. The waits poll again, so a file
        // still being written is simply read on a later pass.
        if (!file.open(QIODevice::ReadOnly))
            continue;
        // trimmed() removes the CR of the files' CRLF endings. Header lines start with '#'. The
        // text before the first ';' is the UTC field; a row with no ';' has indexOf -1, and
        // left(-1) keeps the whole row.
        for (const QByteArray &line : file.readAll().split('\n')) {
            const QByteArray row = line.trimmed();
            if (!row.isEmpty() && !row.startsWith('#'))
                rows << id + u' ' + QString::fromLatin1(row.left(row.indexOf(';')));
        }
    }
    return rows;
}

// A simulated meter that answers the first count readings and then stays silent, so
// that a station's files stop growing while its logger runs on.
SimMeter::Responder firstReadings(int count)
{
    // k counts the meter's requests. Every k up to count gets a reply line with MPSAS 18.0 +
    // k/100; for example k = 5 gives "18.05m". A larger k gets an empty SimReply, so the logger
    // sees no answer and writes no further rows.
    return [count](int k) {
        if (k > count)
            return SimReply{};
        return SimReply{QByteArray("r, ") + QByteArray::number(18.0 + k / 100.0, 'f', 2) +
                            "m,0000005915Hz,0000000000c,0000000.000s, 012.5C\r\n",
                        0ms};
    };
}

// The members are unique_ptrs so a Station can be moved into a vector. Members are destroyed in
// reverse order, so the logger's process object goes before the meter it reads from.
struct Station {
    QString id;
    QString folder;
    std::unique_ptr<SimMeter> meter;
    std::unique_ptr<LoggerProcess> logger;
};

// A reading as a logger publishes it, at 20:MM:05 UTC on the test's evening.
QByteArray readingAt(int minute, const char *id, double mpsas = 20.5)
{
    return QStringLiteral("{\"utc\":\"2024-03-09T20:%1:05.000Z\",\"local\":\"2024-03-09T21:%1:05.000+01:00\","
                          "\"mpsas\":%3,\"nelm\":6.1,\"temperature\":12.5,\"instrument_id\":\"%2\"}")
        .arg(minute, 2, 10, QLatin1Char('0'))
        .arg(QLatin1String(id))
        .arg(mpsas)
        .toUtf8();
}

// The database refuses each reading for which the condition holds ("0": none), as a
// rule of its own would.
bool refuseReadingsWhere(const Database &database, const char *condition)
{
    // Works with SQLite triggers only, so it is used only with SQLite targets. Dropping the old
    // trigger first lets each call replace the rule: "1" refuses every insert, "0" refuses none.
    // RAISE(ABORT) fails the insert with the given text, which the tests then look for in the
    // collector's output.
    QSqlQuery query(database.db());
    return query.exec(QStringLiteral("DROP TRIGGER IF EXISTS refuse")) &&
           query.exec(QStringLiteral("CREATE TRIGGER refuse BEFORE INSERT ON readings WHEN %1 BEGIN "
                                     "SELECT RAISE(ABORT, 'refused by a rule of this database'); END")
                          .arg(QLatin1String(condition)));
}

// The throwaway cluster's database, as the collector is told it and as a store opens it.
QString postgresUrl(const PostgresCluster &cluster)
{
    // No credentials go in the URL; the collector takes them from its INI file. The same cluster
    // port serves both the URL and postgresTarget.
    return QStringLiteral("postgresql://127.0.0.1:%1/postgres").arg(cluster.port());
}
DatabaseTarget postgresTarget(const PostgresCluster &cluster)
{
    // Points at the cluster's postgres database as user duskel, with no password. Tests whose
    // cluster wants one set target.password afterwards.
    DatabaseTarget target;
    target.postgres = true;
    target.host = QStringLiteral("127.0.0.1");
    target.port = cluster.port();
    target.name = QStringLiteral("postgres");
    target.user = QStringLiteral("duskel");
    return target;
}

// A logger publishing to mqtt://127.0.0.1:port/net/<id> with confirmations, one
// reading every 60 ms, count readings in all; credentials are lines of its [logger],
// timing adds lines to its [timing]; what is unconfirmed is sent again after
// confirmWaitMs without a new mark, too.
Station startStation(const WorkDir &dir, const QString &id, quint16 port, int count,
                     const QString &credentials = QString(), const QString &timing = QString(),
                     int confirmWaitMs = 1000)
{
    // Each station gets its own folder under the work directory, its own simulated meter and a
    // logger.conf there. The logger runs with that folder as its working directory, which is where
    // rowsOfStandardFiles looks for its .dat files.
    Station station;
    station.id = id;
    station.folder = dir.file(id);
    QDir().mkpath(station.folder);
    station.meter = std::make_unique<SimMeter>(firstReadings(count));
    const QString config = QDir(station.folder).filePath(QStringLiteral("logger.conf"));
    // The placeholders are filled in order. %1 is the meter's device and %2 the broker port. One
    // multi-argument arg() fills %3 (the ID, used in the topic and in instrument_id), %4 (the
    // credential lines, which land inside [logger] before [site]) and %5 (extra timing lines,
    // appended to [timing]). %6 is the confirmation wait.
    writeFile(config, QStringLiteral(
                          "[logger]\nport=%1\ninterval=0.001\nlayout=standard\nmqtt=mqtt://127.0.0.1:%2/net/%3\n"
                          "mqtt_confirm=true\n%4[site]\ninstrument_id=%3\nlatitude=52.25\nlongitude=-8.36\n"
                          "[timing]\nreply_wait_ms=20\nreply_timeout_ms=300\nsettle_ms=0\ncheck_ms=20\n"
                          "line_quiet_ms=20\nfirst_retry_ms=50\nlongest_retry_ms=200\nmqtt_first_retry_ms=100\n"
                          "mqtt_confirm_wait_ms=%6\n%5")
                          .arg(station.meter->devicePath())
                          .arg(port)
                          .arg(id, credentials, timing)
                          .arg(confirmWaitMs)
                          .toUtf8());
    station.logger =
        std::make_unique<LoggerProcess>(kLogger, QStringList{QStringLiteral("--config"), config}, station.folder);
    return station;
}

QString collectorConfig(const WorkDir &dir, const QString &name, const QString &extra = QString())
{
    // Writes <name>.ini in the work directory and returns its path for --config. Calling again
    // with the same name rewrites the file. extra lands inside [collector] after the fixed commit
    // and retry timings.
    const QString file = dir.file(name + QStringLiteral(".ini"));
    writeFile(file, (QStringLiteral("[collector]\nclient_id=") + name +
                     QStringLiteral("\ncommit_ms=50\nfirst_retry_ms=100\nlongest_retry_ms=400\n") + extra)
                        .toUtf8());
    return file;
}

// Waits, within limit, until the database holds exactly the rows of the stations' files,
// each station having written count rows.
bool allStored(const Database &database, const std::vector<Station> &stations, int count, int limit,
               QStringList &expected, QStringList &stored)
{
    // Both lists are rebuilt on every poll because the stations keep writing while the collector
    // stores. Success needs each station at exactly count rows and the database rows equal to the
    // sorted file rows. A missing row, or a row stored that no file has, keeps it waiting until
    // the limit. expected and stored are left as they were at the last poll, so the caller's
    // QCOMPARE shows the difference.
    return QTest::qWaitFor(
        [&] {
            expected.clear();
            bool complete = true;
            for (const Station &station : stations) {
                const QStringList rows = rowsOfStandardFiles(station.folder, station.id);
                complete = complete && rows.size() == count;
                expected += rows;
            }
            expected.sort();
            stored = database.readings();
            return complete && stored == expected;
        },
        limitMs(limit));
}

// Waits until each station has written rows more rows (or all its count), as it goes
// on reading while the broker, the database or the collector is away.
bool eachWroteMore(const std::vector<Station> &stations, int rows, int count)
{
    // Counts each station's rows once at the start.
    std::vector<qsizetype> before;
    for (const Station &station : stations)
        before.push_back(rowsOfStandardFiles(station.folder, station.id).size());
    return QTest::qWaitFor(
        [&] {
            // The target is capped at count, so a station that is already nearly done does not
            // stall the wait. Before 58 rows with rows = 5 and count = 60 needs 60, not 63.
            for (std::size_t i = 0; i < stations.size(); ++i)
                if (rowsOfStandardFiles(stations[i].folder, stations[i].id).size() <
                    std::min<qsizetype>(before[i] + rows, count))
                    return false;
            return true;
        },
        limitMs(10000));
}

// The collector has said that the broker confirmed its subscriptions: nothing published
// from now on is missed.
bool receiving(LoggerProcess &collector)
{
    // Polls the collector's error output for the line it writes once the broker has confirmed its
    // subscriptions; messages published before that could be missed.
    return QTest::qWaitFor(
        [&collector] { return collector.errors().contains(QStringLiteral(" MQTT: receiving from mqtt://")); },
        limitMs(10000));
}

// One GET on the loopback; the status line's code and the body.
std::pair<int, QByteArray> httpGet(quint16 port, const QByteArray &path)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    // An unreachable server gives status 0 and an empty body.
    if (!socket.waitForConnected(limitMs(5000)))
        return {0, {}};
    // Connection: close makes the server end the response by closing the socket. The loop reads
    // until no more data comes within the limit, and then takes whatever is left.
    socket.write("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    QByteArray response;
    while (socket.waitForReadyRead(limitMs(10000)))
        response += socket.readAll();
    response += socket.readAll();
    // The status code is the second space-separated token of the first line, so "HTTP/1.1 200 OK"
    // gives 200. A malformed line gives 0. The body is everything after the first blank line,
    // taken exactly as sent.
    const qsizetype end = response.indexOf("\r\n\r\n");
    const QList<QByteArray> status = response.left(response.indexOf("\r\n")).split(' ');
    return {status.size() > 1 ? status[1].toInt() : 0, end < 0 ? QByteArray() : response.mid(end + 4)};
}

} // namespace

// QtTest runs the private slots in the order they are declared. Each slot ending in _data supplies
// the rows of the slot with the same name without it.
class CollectorTest : public QObject {
    Q_OBJECT

private slots:
    // Runs once before every test. The export and local-time checks rely on the process zone being
    // Berlin, for example +01:00 in March.
    void initTestCase() { setTimeZone("Europe/Berlin"); }

    void topics_data();
    void topics();
    void messages_data();
    void messages();
    void afterNamesAnEarlierReading_data();
    void afterNamesAnEarlierReading();
    void readingsReadBackAsPublished();
    void refusalsToldOnceAMinute();
    void floodLimit();
    void floodLimitForgetsTheQuietest();
    void storedOnceWithHostileId_data();
    void storedOnceWithHostileId();
    void markFollowsLinks();
    void forgedLinkHoldsNothingBack();
    void schemaUpgraded();
    void usage_data();
    void usage();
    void confirmingLoggerKeepsUntilMarked();
    void markAheadOfTheStationIgnored();
    void killedAtRandomLosesNothing();
    void badMessagesAndFloodsOverTheBroker();
    void refusedByTheBrokerToldOnce();
    void frozenBrokerToldByTheKeepAlive();
    void postgresqlOutage();
    void credentialsWithCommasLogIn();
    void readingTheDatabaseRefusesHeldBack();
    void readingHeldBackOnceAndOfferedAtTheEnd();
    void twoCollectorsShareTheLoad();
    void exportReadsBackThroughChart();
    void exportLeavesTheProcessZoneAlone();
    void exportAcrossAChangeOfClock_data();
    void exportAcrossAChangeOfClock();
    void networkPage();
    void networkThroughRestartsAndKills();
};

void CollectorTest::topics_data()
{
    // An empty station means stationOfTopic gives none for the row. suffix is the part the topic
    // must end with after the station's name.
    QTest::addColumn<QString>("topic");
    QTest::addColumn<QString>("suffix");
    QTest::addColumn<QString>("station");
    QTest::newRow("reading") << "net/st-1"
                             << ""
                             << "st-1";
    QTest::newRow("status") << "net/st-1/status"
                            << "/status"
                            << "st-1";
    // The status topic with no suffix asked for gives no station, so a status message is never
    // taken for a reading.
    QTest::newRow("status is no reading") << "net/st-1/status"
                                          << ""
                                          << "";
    QTest::newRow("other prefix") << "netx/st-1"
                                  << ""
                                  << "";
    QTest::newRow("prefix alone") << "net/"
                                  << ""
                                  << "";
    QTest::newRow("deeper") << "net/a/b"
                            << ""
                            << "";
    QTest::newRow("control character") << "net/a\tb"
                                       << ""
                                       << "";
    // 200 characters of name are the limit: 201 is refused, while the next row with 200 is taken
    // whole.
    QTest::newRow("too long") << "net/" + QString(201, u'x') << ""
                              << "";
    QTest::newRow("longest") << "net/" + QString(200, u'x') << "" << QString(200, u'x');
    // Stored through Qt, a leading byte order mark would vanish: "st-1" under another name.
    QTest::newRow("byte order mark first") << QString::fromUtf8("net/\xef\xbb\xbfst-1") << ""
                                           << "";
    QTest::newRow("byte order mark within")
        << QString::fromUtf8("net/st\xef\xbb\xbf-1") << "" << QString::fromUtf8("st\xef\xbb\xbf-1");
    // Non-ASCII text, quotes, braces, commas, backslashes and the word NULL are all kept exactly
    // as the name; only the limits above refuse a name.
    QTest::newRow("not ASCII") << QString::fromUtf8("net/\xe6\x97\xa5 \"NULL\"{,}\\") << ""
                               << QString::fromUtf8("\xe6\x97\xa5 \"NULL\"{,}\\");
}

void CollectorTest::topics()
{
    QFETCH(QString, topic);
    QFETCH(QString, suffix);
    QFETCH(QString, station);
    // value_or("") turns "no station" into the empty text, so one column covers both cases.
    const auto found = stationOfTopic(topic.toStdString(), "net", suffix.toStdString());
    QCOMPARE(QString::fromStdString(found.value_or("")), station);
}

void CollectorTest::messages_data()
{
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<QString>("refusal"); // empty: taken
    // "refusal" holds checkReading's detail text exactly; an empty one means the message is taken.
    QTest::newRow("good") << payload(QStringLiteral("\"instrument_id\":\"st-1\",\"counts\":12,\"frequency\":5915"))
                          << "";
    // With no instrument_id the reading is still taken, and messages() checks that it gets the
    // topic's station "st-1".
    QTest::newRow("no instrument") << payload({}) << "";
    QTest::newRow("not JSON") << QByteArray("mpsas=20") << "not a JSON object";
    QTest::newRow("array") << QByteArray("[1]") << "not a JSON object";
    // 4222 is the full message length: the 116-byte base text, a comma, "pad":" (7 bytes), 4096 x,
    // a closing quote and a brace.
    QTest::newRow("over 4 KiB") << payload(QStringLiteral("\"pad\":\"%1\"").arg(QString(4096, u'x')))
                                << "over 4 KiB (4222 bytes)";
    // "local" being "x" does not matter here: the missing mpsas is what gets reported.
    QTest::newRow("no mpsas") << QByteArray("{\"utc\":\"2024-03-09T20:40:05.000Z\",\"local\":\"x\",\"nelm\":1,"
                                            "\"temperature\":1}")
                              << "a field missing (mpsas)";
    QTest::newRow("mpsas text") << QByteArray(
                                       "{\"utc\":\"2024-03-09T20:40:05.000Z\",\"local\":\"2024-03-09T21:40:05."
                                       "000+01:00\",\"mpsas\":\"20\",\"nelm\":1,\"temperature\":1}")
                                << "a field of the wrong type (mpsas)";
    QTest::newRow("mpsas null (NaN)") << QByteArray(
                                             "{\"utc\":\"2024-03-09T20:40:05.000Z\",\"local\":\"2024-03-09T21:"
                                             "40:05.000+01:00\",\"mpsas\":null,\"nelm\":1,\"temperature\":1}")
                                      << "a field of the wrong type (mpsas)";
    // A well-formed number outside the accepted range is refused with its field and value, not as
    // a wrong type.
    QTest::newRow("mpsas absurd") << QByteArray(
                                         "{\"utc\":\"2024-03-09T20:40:05.000Z\",\"local\":\"2024-03-09T21:40:"
                                         "05.000+01:00\",\"mpsas\":99,\"nelm\":1,\"temperature\":1}")
                                  << "MPSAS 99";
    QTest::newRow("mpsas infinite") << QByteArray(
                                           "{\"utc\":\"2024-03-09T20:40:05.000Z\",\"local\":\"2024-03-09T21:"
                                           "40:05.000+01:00\",\"mpsas\":1e999,\"nelm\":1,\"temperature\":1}")
                                    << "not a JSON object"; // Qt's parser takes no number out of range
    // replace() hits only the temperature, since "12.5" occurs nowhere else in payload().
    QTest::newRow("temperature absurd") << payload({}).replace("12.5", "-273") << "temperature -273";
    QTest::newRow("counts fraction") << payload(QStringLiteral("\"counts\":1.5"))
                                     << "a field of the wrong type (counts)";
    // A comma before the milliseconds, a missing Z and month 13 all get the same detail, naming
    // the field.
    QTest::newRow("time unparsed") << payload({}).replace("20:40:05.000Z", "20:40:05,000Z")
                                   << "a time that does not parse (utc)";
    QTest::newRow("time without Z") << payload({}).replace("20:40:05.000Z", "20:40:05.000")
                                    << "a time that does not parse (utc)";
    QTest::newRow("month 13") << payload({}).replace("2024-03-09T20", "2024-13-09T20")
                              << "a time that does not parse (utc)";
    // One second past a full day ahead of the collector's clock is refused, while exactly 86400 s
    // ahead in the next row is taken: the bound includes a full day.
    QTest::newRow("a day ahead") << payload({}).replace("2024-03-09T20:40:05", "2024-03-10T20:40:06")
                                 << "a time more than a day ahead";
    QTest::newRow("just within a day") << payload({}).replace("2024-03-09T20:40:05", "2024-03-10T20:40:05") << "";
    // An instrument_id that differs from the station named by the topic is refused.
    QTest::newRow("other station") << payload(QStringLiteral("\"instrument_id\":\"st-2\""))
                                   << "the instrument ID of another station";
    QTest::newRow("latitude absurd") << payload(QStringLiteral("\"latitude\":91")) << "latitude 91";
}

void CollectorTest::messages()
{
    QFETCH(QByteArray, message);
    QFETCH(QString, refusal);
    // The collector's clock at the reading's own instant.
    const MessageCheck check = checkReading("st-1", message, kEvening);
    // The detail is empty exactly when the reading is taken, so one column checks both the text
    // and the verdict.
    QCOMPARE(QString::fromStdString(check.detail), refusal);
    QCOMPARE(check.reading.has_value(), refusal.isEmpty());
    if (check.reading)
        QCOMPARE(check.reading->instrumentId, std::string("st-1"));
}

void CollectorTest::afterNamesAnEarlierReading_data()
{
    QTest::addColumn<QString>("after");
    // The first row keeps 1710016745, kEvening - 60. Every other row's "after" is at or past the
    // reading's own 1710016805 and is dropped, while the reading itself is still taken.
    QTest::addColumn<double>("kept"); // NaN: none
    QTest::newRow("a minute before") << "2024-03-09T20:39:05.000Z" << kEvening - 60;
    QTest::newRow("its own time") << "2024-03-09T20:40:05.000Z" << qQNaN();
    QTest::newRow("after it") << "2024-03-09T20:40:05.001Z" << qQNaN();
    QTest::newRow("far ahead") << "2099-01-01T00:00:00.000Z" << qQNaN();
}

// An "after" not before the reading's own time names no reading of the station's:
// followed, it would hold the station's mark back for good.
void CollectorTest::afterNamesAnEarlierReading()
{
    QFETCH(QString, after);
    QFETCH(double, kept);
    // The payload carries its own utc at kEvening, so "after" is compared with that instant.
    const MessageCheck check =
        checkReading("st-1", payload(QStringLiteral("\"after\":\"%1\"").arg(after)), kEvening);
    QVERIFY(check.reading);
    QCOMPARE(check.reading->after.has_value(), !qIsNaN(kept));
    if (check.reading->after)
        QCOMPARE(*check.reading->after, kept);
}

void CollectorTest::readingsReadBackAsPublished()
{
    // A reading with every optional field but elevation, turned into JSON, given an "after" a
    // minute earlier, and parsed back.
    Reading reading;
    reading.t0 = kEvening + 0.123;
    reading.mpsas = 21.34;
    reading.nelm = 6.5;
    reading.temp = -3.25;
    reading.counts = 22921;
    reading.frequency = 5915;
    SiteMetadata site;
    site.instrumentId = "st-1";
    site.latitude = "52.25";
    site.longitude = "-8.36";
    const QByteArray json = withAfter(readingJson(reading, site), kEvening - 60.0);
    const ReadingParse parsed = parseReadingJson(json);
    QVERIFY(parsed.reading);
    const PublishedReading &back = *parsed.reading;
    // The 0.123 s fraction survives to the millisecond.
    QCOMPARE(back.reading.t0, 1710016805.123);
    // The local time is derived from t0 at +01:00, Berlin's offset in March, the zone set in
    // initTestCase.
    QCOMPARE(back.localTime, std::string("2024-03-09T21:40:05.123+01:00"));
    QCOMPARE(back.reading.mpsas, 21.34);
    QCOMPARE(back.reading.nelm, 6.5);
    QCOMPARE(back.reading.temp, -3.25);
    QCOMPARE(back.reading.counts, std::optional<long long>(22921));
    QCOMPARE(back.reading.frequency, std::optional<long long>(5915));
    QCOMPARE(back.instrumentId, std::string("st-1"));
    // Latitude and longitude are given as text in SiteMetadata and come back as doubles; elevation
    // was never set and stays absent.
    QCOMPARE(back.latitude, std::optional<double>(52.25));
    QCOMPARE(back.longitude, std::optional<double>(-8.36));
    QCOMPARE(back.elevation, std::optional<double>());
    // after is kEvening - 60 = 1710016745.
    QCOMPARE(back.after, std::optional<double>(1710016745.0));
}

void CollectorTest::refusalsToldOnceAMinute()
{
    // Two is the number of stations reported by name; any further station is counted under "(other
    // stations)".
    RefusalReport report(2);
    report.refused("a", "MPSAS 99");
    report.refused("a", "not a JSON object");
    report.refused("b", "MPSAS 99");
    // The first call reports all that is pending: a's two refusals, with the last reason given,
    // and b's one.
    QCOMPARE(
        report.due(1000.0),
        (std::vector<std::string>{"station \"a\": 2 messages refused, the last for not a JSON object; not stored",
                                  "station \"b\": 1 message refused, MPSAS 99; not stored"}));
    report.refused("a", "MPSAS 99");
    report.refused("c", "MPSAS 98"); // beyond the bound of two stations
    // At 1059, a's new refusal is held because less than a minute has passed since a's line at
    // 1000. "(other stations)" has had no line yet, so it is reported at once.
    QCOMPARE(report.due(1059.0),
             (std::vector<std::string>{"station \"(other stations)\": 1 message refused, MPSAS 98; not stored"}));
    // At 1060, a full minute after a's last line, its pending refusal is reported.
    QCOMPARE(report.due(1060.0),
             (std::vector<std::string>{"station \"a\": 1 message refused, MPSAS 99; not stored"}));
    QCOMPARE(report.due(2000.0), std::vector<std::string>());
    // The total counts every refused() call, five, whatever line reported it.
    QCOMPARE(report.total(), std::size_t(5));
}

void CollectorTest::floodLimit()
{
    // started is an output parameter: it is set on the first refusal of a flood and cleared on
    // later refusals, so a flood is announced once.
    FloodLimit limit(2.0, 3.0); // three at once, then two a second
    bool started = false;
    for (int i = 0; i < 3; ++i)
        QVERIFY(limit.allow("a", 100.0, started));
    QVERIFY(!limit.allow("a", 100.0, started));
    QVERIFY(started);
    QVERIFY(!limit.allow("a", 100.2, started)); // 0.4 of one back
    QVERIFY(!started);                          // told once
    QVERIFY(limit.allow("b", 100.2, started));  // another station is not affected
    QVERIFY(limit.allow("a", 100.5, started));  // 1.0 back after half a second
    QVERIFY(!limit.allow("a", 100.5, started));
}

// Past its bound of stations, the limit forgets the one that sent last longest ago.
void CollectorTest::floodLimitForgetsTheQuietest()
{
    FloodLimit limit(0.001, 2.0, 3); // two at once, three stations kept
    bool started = false;
    // a, b and c each use both of their two at 100.0. At 0.001 a second a refill takes 1000 s, so
    // none gets one back during the test.
    for (const char *station : {"a", "b", "c"})
        for (int i = 0; i < 2; ++i)
            QVERIFY(limit.allow(station, 100.0, started));
    QVERIFY(!limit.allow("a", 101.0, started)); // sent last: b
    QVERIFY(limit.allow("d", 102.0, started));  // b forgotten
    // A refused message still counts as the station's latest: a, refused at 103, now ranks as more
    // recent than d at 102.
    QVERIFY(!limit.allow("a", 103.0, started));
    QVERIFY(!limit.allow("c", 103.0, started)); // sent last: d, then a, then c
    QVERIFY(limit.allow("b", 104.0, started));  // starts full again, d forgotten
    QVERIFY(limit.allow("b", 104.0, started));
    QVERIFY(!limit.allow("b", 104.0, started));
    QVERIFY(!limit.allow("a", 104.5, started));
    QVERIFY(!limit.allow("c", 104.6, started)); // sent last: b, then a, then c
    QVERIFY(limit.allow("d", 105.0, started));  // b forgotten
    QVERIFY(limit.allow("b", 106.0, started));  // starts full again, a forgotten
    QVERIFY(limit.allow("a", 107.0, started));  // likewise, c forgotten
    QVERIFY(limit.allow("b", 108.0, started));  // b kept: its second and last
    QVERIFY(!limit.allow("b", 108.0, started));
}

void CollectorTest::storedOnceWithHostileId_data()
{
    // The same test runs on each database.
    QTest::addColumn<bool>("postgres");
    QTest::newRow("SQLite") << false;
    QTest::newRow("PostgreSQL") << true;
}

// Names and values that quoting or a text form of numbers would get wrong go in and come
// back exactly, in both databases.
void CollectorTest::storedOnceWithHostileId()
{
    QFETCH(bool, postgres);
    WorkDir dir;
    DatabaseTarget target;
    std::optional<PostgresCluster> cluster;
    // The PostgreSQL row is skipped where initdb is missing. made() creates the cluster and
    // start() runs it on a free loopback port; a failure's text becomes the test's message.
    if (postgres) {
        if (!PostgresCluster::available())
            QSKIP("PostgreSQL's initdb is not installed (scripts/test installs it)");
        cluster.emplace(freeLoopbackPort());
        QVERIFY2(cluster->made(), qPrintable(cluster->failure()));
        QVERIFY2(cluster->start(), qPrintable(cluster->failure()));
        target = postgresTarget(*cluster);
    } else {
        target.path = dir.file(QStringLiteral("net.sqlite"));
    }
    const std::string hostile = "x'); DROP TABLE readings;--";
    const std::string quoting = "a\"b\\c{d},e 'NULL' \xc3\xa9 NULL";
    // 0.1 + 0.2 is 0.30000000000000004 as a double; getting that exact value back shows no decimal
    // rounding happens on the way in or out.
    PublishedReading exact = published(kEvening + 0.001, 0.1 + 0.2);
    exact.reading.nelm = 6.000000000000001;
    // A value near the smallest normal double, which a short text form would round to zero.
    exact.reading.temp = -1e-300;
    exact.reading.counts = 9007199254740993; // 2^53 + 1: no double holds it
    exact.latitude = -33.868820000000006;
    // An elevation of 0.0, checked later as present, must stay apart from a missing elevation.
    exact.elevation = 0.0;
    exact.localTime = "2024-03-09T21:40:05.001+01:00";
    {
        auto store = ReadingStore::open(target, QStringLiteral("s"));
        QVERIFY2(store, store ? "" : store.error().c_str());
        // store() takes the readings and a status for each station, at the given "now". Its result
        // holds the stations whose mark moved.
        QVERIFY((*store)->store({{quoting, exact}}, {{quoting, "offline"}}, kEvening + 1));
        // The range from kEvening to kEvening + 1 includes the reading at kEvening + 0.001.
        const auto back = (*store)->readings(quoting, kEvening, kEvening + 1);
        QVERIFY2(back, back ? "" : back.error().c_str());
        QCOMPARE(back->size(), std::size_t(1));
        const StoredRow &row = back->front();
        QCOMPARE(row.reading.t0, 1710016805.001);
        QCOMPARE(row.localTime, exact.localTime);
        QCOMPARE(row.reading.mpsas, 0.30000000000000004);
        QCOMPARE(row.reading.nelm, 6.000000000000001);
        QCOMPARE(row.reading.temp, -1e-300);
        QCOMPARE(row.reading.counts, std::optional<long long>(9007199254740993));
        QCOMPARE(row.reading.frequency, std::optional<long long>());
        // station() succeeds and finds the station; its state holds the position, the status given
        // and the stored mark.
        const auto state = (*store)->station(quoting);
        QVERIFY(state && *state);
        QCOMPARE((*state)->latitude, std::optional<double>(-33.868820000000006));
        QCOMPARE((*state)->longitude, std::optional<double>());
        QCOMPARE((*state)->elevation, std::optional<double>(0.0));
        QCOMPARE((*state)->status, std::string("offline"));
        // The first reading, which names no earlier one, moves the mark to its own instant.
        QCOMPARE((*state)->stored, std::optional<double>(kEvening + 0.001));

        std::vector<StationReading> batch;
        // i % 500 gives 500 distinct instants, each delivered twice in the same batch, a minute
        // apart, so the last is kEvening + 29940 s (8 h 19 min later).
        for (int i = 0; i < 1000; ++i) // more than one INSERT's rows, twice each
            batch.push_back({hostile, published(kEvening + 60.0 * (i % 500), 20.0)});
        batch.push_back({"st-1", published(kEvening, 21.0)});
        for (int i = 0; i < 450; ++i) // more stations than one statement's rows
            batch.push_back({"many-" + std::to_string(i), published(kEvening, 20.0)});
        const auto moved = (*store)->store(batch, {{"st-1", "online"}, {hostile, "offline"}}, kEvening + 1);
        QVERIFY2(moved, moved ? "" : moved.error().c_str());
        // The second call repeats every row with no statuses. Nothing new is stored, and statuses
        // set before stay as they were.
        QVERIFY((*store)->store(batch, {}, kEvening + 2)); // delivered again
    }
    Database database(target);
    const QStringList rows = database.readings();
    // 952 rows: 500 instants of the hostile name, one of st-1, 450 stations with one each, and the
    // earlier quoting reading.
    QCOMPARE(rows.size(), 952);
    QSqlQuery stations(database.db());
    QVERIFY(stations.exec(QStringLiteral("SELECT count(*), min(latest_mpsas), max(latest_mpsas) FROM stations")));
    QVERIFY(stations.next());
    // 453 stations: the hostile name, st-1, the 450 others and the quoting name.
    QCOMPARE(stations.value(0).toInt(), 453);
    QCOMPARE(stations.value(1).toDouble(), 0.30000000000000004);
    QCOMPARE(stations.value(2).toDouble(), 21.0);
    // The hostile reading at kEvening came four times, twice in each of two batches, and is stored
    // once.
    QCOMPARE(rows.count(QString::fromStdString(hostile) + QStringLiteral(" 2024-03-09T20:40:05.000")), 1);
    // The hostile name sorts last, and its latest instant is kEvening + 29940 s, 04:59:05 UTC the
    // next day.
    QCOMPARE(rows.last(), QStringLiteral("x'); DROP TABLE readings;-- 2024-03-10T04:59:05.000"));
    QVERIFY(database.db().tables().contains(QStringLiteral("readings")));
    QSqlQuery status(database.db());
    QVERIFY(status.exec(QStringLiteral("SELECT status, latest_mpsas FROM stations WHERE instrument_id = 'st-1'")));
    QVERIFY(status.next());
    QCOMPARE(status.value(0).toString(), QStringLiteral("online"));
    QCOMPARE(status.value(1).toDouble(), 21.0);
    // The quote inside the literal is doubled, as SQL requires, to match the hostile name.
    QVERIFY(status.exec(QStringLiteral("SELECT status FROM stations WHERE instrument_id LIKE 'x''); DROP%'")));
    QVERIFY(status.next());
    QCOMPARE(status.value(0).toString(), QStringLiteral("offline"));
    // SQLite has no database encodings to check, so the rest runs on PostgreSQL only.
    if (!postgres)
        return;
    // A database in an encoding that lacks some names is refused at the start, not at
    // the first batch that brings one.
    QSqlQuery create(database.db());
    // PostgreSQL needs template0 to make a database whose encoding differs from the default
    // template's.
    QVERIFY(create.exec(
        QStringLiteral("CREATE DATABASE latin ENCODING 'LATIN1' LC_COLLATE 'C' LC_CTYPE 'C' TEMPLATE template0")));
    target.name = QStringLiteral("latin");
    // open() itself fails, with a message naming the URL, the encoding and how to make the
    // database, before any reading is stored.
    const auto latin = ReadingStore::open(target, QStringLiteral("latin"));
    QVERIFY(!latin);
    QCOMPARE(QString::fromStdString(latin.error()),
             QStringLiteral("postgresql://127.0.0.1:%1/latin is encoded in LATIN1, which cannot hold every "
                            "station's name: make it with ENCODING 'UTF8'")
                 .arg(target.port));
}

void CollectorTest::markFollowsLinks()
{
    WorkDir dir;
    DatabaseTarget target;
    target.path = dir.file(QStringLiteral("net.sqlite"));
    auto store = ReadingStore::open(target, QStringLiteral("s"));
    QVERIFY(store);
    // Four instants one minute apart.
    const double t1 = kEvening, t2 = t1 + 60, t3 = t2 + 60, t4 = t3 + 60;
    using Marks = std::map<std::string, double>;
    // The first names no reading before it; the third names one not yet stored.
    auto moved = (*store)->store({{"a", published(t1, 20)}, {"a", published(t3, 20, t2)}}, {}, t4);
    QVERIFY(moved);
    // The result lists only stations whose mark moved, each with its new value. The reading at t3
    // is stored, but the mark waits at t1 for the missing t2.
    QCOMPARE(*moved, (Marks{{"a", t1}}));
    // The gap closes: the mark runs on over the third, stored before.
    moved = (*store)->store({{"a", published(t2, 20, t1)}}, {}, t4);
    QVERIFY(moved);
    // t2 links to t1 and t3 links to t2, so the mark runs from t1 through t2 to t3.
    QCOMPARE(*moved, (Marks{{"a", t3}}));
    // Delivered again: the mark stays.
    moved = (*store)->store({{"a", published(t2, 20, t1)}}, {}, t4);
    QVERIFY(moved);
    // An empty map means no mark moved; the repeated row is neither stored twice nor counted.
    QCOMPARE(*moved, Marks());
    // A new store (a restarted collector) reads the mark from the database.
    store = ReadingStore::open(target, QStringLiteral("s2"));
    QVERIFY(store);
    moved = (*store)->store({{"a", published(t4, 20, t3)}}, {}, t4);
    QVERIFY(moved);
    QCOMPARE(*moved, (Marks{{"a", t4}}));
    const auto station = (*store)->station("a");
    QVERIFY(station && *station);
    // The station's stored mark is read back from the new store.
    QCOMPARE((*station)->stored, std::optional<double>(t4));
}

// A reading sent in a station's name whose link names an instant the station never had
// is passed over once a later reading follows on from the mark.
void CollectorTest::forgedLinkHoldsNothingBack()
{
    WorkDir dir;
    DatabaseTarget target;
    target.path = dir.file(QStringLiteral("net.sqlite"));
    auto store = ReadingStore::open(target, QStringLiteral("s"));
    QVERIFY(store);
    const double t1 = kEvening, t2 = t1 + 60, t3 = t2 + 60, t4 = t3 + 60, t5 = t4 + 60;
    using Marks = std::map<std::string, double>;
    // The first reading, naming none, sets the mark.
    auto moved = (*store)->store({{"a", published(t1, 20)}}, {}, t5);
    QVERIFY(moved);
    QCOMPARE(*moved, (Marks{{"a", t1}}));
    // Forged between the mark and the station's next reading, in the same batch.
    moved = (*store)->store({{"a", published(t1 + 30, 20, t1 + 10)}, {"a", published(t2, 20, t1)}}, {}, t5);
    QVERIFY(moved);
    // The forged reading at t1 + 30 names t1 + 10, which was never stored. It stays stored but is
    // passed over, and the mark follows t2's link to t1.
    QCOMPARE(*moved, (Marks{{"a", t2}}));
    // Forged ahead of a real gap (t3 lost on its way, t4 stored): the gap closes, and
    // the mark runs past the forged one to t4.
    moved = (*store)->store({{"a", published(t4, 20, t3)}, {"a", published(t3 + 30, 20, t3 + 10)}}, {}, t5);
    QVERIFY(moved);
    // t4 names the missing t3, so nothing moves yet, and the forged reading between them links to
    // nothing.
    QCOMPARE(*moved, Marks());
    moved = (*store)->store({{"a", published(t3, 20, t2)}}, {}, t5);
    QVERIFY(moved);
    // t3 closes the gap; the chain t2, t3, t4 moves the mark to t4 past the forged reading at t3 +
    // 30.
    QCOMPARE(*moved, (Marks{{"a", t4}}));
    // The same from a store that knows nothing yet (a restarted collector): a forged
    // reading stored right after the mark, then the station's next one.
    moved = (*store)->store({{"a", published(t4 + 20, 20, t4 + 10)}}, {}, t5);
    QVERIFY(moved);
    // The forged reading is stored, but its link to t4 + 10 names nothing, so the mark stays at
    // t4.
    QCOMPARE(*moved, Marks());
    store = ReadingStore::open(target, QStringLiteral("s2"));
    QVERIFY(store);
    moved = (*store)->store({{"a", published(t5, 20, t4)}}, {}, t5);
    QVERIFY(moved);
    // The new store reads mark t4 from the database and follows t5's link past the forged row to
    // t5.
    QCOMPARE(*moved, (Marks{{"a", t5}}));
}

void CollectorTest::schemaUpgraded()
{
    // Builds a version 1 database by hand and lets open() upgrade it.
    WorkDir dir;
    DatabaseTarget target;
    target.path = dir.file(QStringLiteral("old.sqlite"));
    {
        // The first version's schema, as an earlier collector made it, with one reading.
        Database database(target);
        QSqlQuery query(database.db());
        for (const char *statement :
             {"CREATE TABLE schema_version (version INTEGER NOT NULL)", "INSERT INTO schema_version VALUES (1)",
              "CREATE TABLE readings (instrument_id TEXT NOT NULL, utc_ms BIGINT NOT NULL, local_time TEXT NOT "
              "NULL, "
              "mpsas DOUBLE PRECISION NOT NULL, nelm DOUBLE PRECISION NOT NULL, temperature DOUBLE PRECISION NOT "
              "NULL, "
              "counts BIGINT, frequency BIGINT, latitude DOUBLE PRECISION, longitude DOUBLE PRECISION, "
              "elevation DOUBLE PRECISION, PRIMARY KEY (instrument_id, utc_ms))",
              "CREATE TABLE stations (instrument_id TEXT PRIMARY KEY, last_seen_ms BIGINT, latest_utc_ms BIGINT, "
              "latest_mpsas DOUBLE PRECISION, latitude DOUBLE PRECISION, longitude DOUBLE PRECISION, "
              "elevation DOUBLE PRECISION, status TEXT NOT NULL DEFAULT '')",
              "INSERT INTO readings VALUES ('a', 1710016805000, 'x', 20, 6, 10, NULL, NULL, NULL, NULL, NULL)"})
            QVERIFY2(query.exec(QLatin1String(statement)), qPrintable(query.lastError().text()));
    }
    // Opening upgrades the schema to version 2; the old row is kept.
    auto store = ReadingStore::open(target, QStringLiteral("s"));
    QVERIFY2(store, store ? "" : store.error().c_str());
    QCOMPARE((*store)->schemaVersion().value(), 2);
    // The new reading links to the old row at kEvening, which is the 1710016805000 in the INSERT
    // above.
    QVERIFY((*store)->store({{"a", published(kEvening + 60, 20, kEvening)}}, {}, kEvening));
    Database database(target);
    QCOMPARE(database.readings(), (QStringList{QStringLiteral("a 2024-03-09T20:40:05.000"),
                                               QStringLiteral("a 2024-03-09T20:41:05.000")}));
    // A schema newer than the program's is left alone.
    QSqlQuery query(database.db());
    // A version number above the program's own makes the next open fail with the message checked
    // below.
    QVERIFY(query.exec(QStringLiteral("UPDATE schema_version SET version = 3")));
    store = ReadingStore::open(target, QStringLiteral("s2"));
    QVERIFY(!store);
    QVERIFY2(QString::fromStdString(store.error())
                 .endsWith(u"the schema's version is 3, newer than this program's (2)"),
             store.error().c_str());
}

void CollectorTest::usage_data()
{
    // Exit code 2 is expected for each argument error and 1 for a failure after the arguments are
    // accepted, here opening the database.
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("firstLine");
    QTest::newRow("no broker") << QStringList{} << 2
                               << "duskel_collector: --mqtt mqtt://HOST[:PORT]/PREFIX is needed";
    QTest::newRow("wildcard")
        << QStringList{QStringLiteral("--mqtt"), QStringLiteral("mqtt://127.0.0.1/net/+")} << 2
        << "duskel_collector: --mqtt: \"mqtt://127.0.0.1/net/+\" names no topic to publish to "
           "(mqtt://HOST/TOPIC, no + or #)";
    QTest::newRow("bad database") << QStringList{QStringLiteral("--mqtt"), QStringLiteral("mqtt://127.0.0.1/net"),
                                                 QStringLiteral("--db"), QStringLiteral("mysql://h/d")}
                                  << 2
                                  << "duskel_collector: --db: \"mysql://h/d\" is neither sqlite:PATH nor "
                                     "postgresql://HOST[:PORT]/DBNAME";
    QTest::newRow("password in URL") << QStringList{QStringLiteral("--mqtt"),
                                                    QStringLiteral("mqtt://127.0.0.1/net"), QStringLiteral("--db"),
                                                    QStringLiteral("postgresql://u:pw@h/d")}
                                     << 2
                                     << "duskel_collector: --db: credentials go in the INI file (db_user, "
                                        "db_password), not in the URL";
    QTest::newRow("night without export")
        << QStringList{QStringLiteral("--night"), QStringLiteral("2024-03-09")} << 2
        << "duskel_collector: --export ID and --night YYYY-MM-DD go together";
    QTest::newRow("bad night") << QStringList{QStringLiteral("--export"), QStringLiteral("a"),
                                              QStringLiteral("--night"), QStringLiteral("2024-3-9")}
                               << 2 << "duskel_collector: --night: \"2024-3-9\" is no date YYYY-MM-DD";
    // 2023 is no leap year, so the 29th of February is no date even though its form is right.
    QTest::newRow("night not in the calendar")
        << QStringList{QStringLiteral("--export"), QStringLiteral("a"), QStringLiteral("--night"),
                       QStringLiteral("2023-02-29")}
        << 2 << "duskel_collector: --night: \"2023-02-29\" is no date YYYY-MM-DD";
    QTest::newRow("night signed") << QStringList{QStringLiteral("--export"), QStringLiteral("a"),
                                                 QStringLiteral("--night"), QStringLiteral("+024-03-09")}
                                  << 2 << "duskel_collector: --night: \"+024-03-09\" is no date YYYY-MM-DD";
    // /proc does not allow a file to be created there, so the SQLite open fails.
    QTest::newRow("database unwritable")
        << QStringList{QStringLiteral("--mqtt"), QStringLiteral("mqtt://127.0.0.1/net"), QStringLiteral("--db"),
                       QStringLiteral("sqlite:/proc/x/y")}
        << 1 << "Opening the database failed: cannot open sqlite:/proc/x/y";
}

// Each row runs the collector binary in a fresh work directory. Only the start of its error output
// is compared.
void CollectorTest::usage()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, firstLine);
    WorkDir dir;
    QProcess process;
    process.setWorkingDirectory(dir.path());
    process.start(kCollector, arguments);
    QVERIFY(process.waitForFinished(limitMs(10000)));
    QCOMPARE(process.exitCode(), exitCode);
    const QString errors = QString::fromUtf8(process.readAllStandardError());
    // The whole error text goes into the failure message when the first line differs.
    QVERIFY2(errors.startsWith(firstLine), qPrintable(errors));
}

// The "utc" and "after" of every reading on net/st-1 the watcher has had, in order.
std::vector<std::pair<QString, QString>> readingsSeen(const MqttClient &watcher)
{
    // Only messages on the reading topic are parsed, not its /status or /stored topics. A missing
    // "after" becomes the empty text.
    std::vector<std::pair<QString, QString>> seen;
    for (const MqttClient::Message &m : watcher.messages("net/st-1")) {
        const QJsonObject o = QJsonDocument::fromJson(m.payload).object();
        seen.emplace_back(o.value(u"utc").toString(), o.value(u"after").toString());
    }
    return seen;
}

// Never within a test: the only readings sent again are those a reconnect or a new
// run of the collector asks for.
constexpr int kNoStalledResend = 600000;

// Checks that a confirming logger keeps every reading until a stored mark covers it.
void CollectorTest::confirmingLoggerKeepsUntilMarked()
{
    WorkDir dir;
    const quint16 port = freeLoopbackPort();
    // The broker runs on a free loopback port, with the work directory as its place for files.
    Broker broker(port, dir.path());
    QVERIFY(broker.start());
    // A session the broker keeps: what the station sends again while the watcher is
    // still away after a restart of the broker is delivered when it is back.
    MqttClient watcher(port, {"net/st-1"}, "duskel-test-watcher");
    QVERIFY(watcher.subscribed());
    std::vector<Station> stations;
    // Six readings. A confirmation wait of kNoStalledResend means nothing is sent again just for
    // lack of a confirmation, so every repeat seen here comes from a reconnect or a mark.
    stations.push_back(startStation(dir, QStringLiteral("st-1"), port, 6, QString(), QString(), kNoStalledResend));
    QVERIFY(QTest::qWaitFor([&] { return readingsSeen(watcher).size() >= 6; }, limitMs(10000)));
    QVERIFY(watcher.caughtUp("net/st-1"));
    // Each names the one before it; the first, with no mark known, none.
    auto seen = readingsSeen(watcher);
    // Exactly six once caught up: nothing was sent twice before the restart.
    QCOMPARE(seen.size(), std::size_t(6));
    QCOMPARE(seen[0].second, QString());
    for (std::size_t i = 1; i < 6; ++i)
        QCOMPARE(seen[i].second, seen[i - 1].first);
    // Nothing is confirmed: after a reconnect all six go again.
    broker.stop();
    QVERIFY(broker.start());
    QVERIFY(QTest::qWaitFor([&] { return readingsSeen(watcher).size() >= 12; }, limitMs(10000)));
    QVERIFY(watcher.caughtUp("net/st-1"));
    seen = readingsSeen(watcher);
    QCOMPARE(seen.size(), std::size_t(12));
    // The resent first reading is the same, its utc and after included.
    QCOMPARE(seen[6], seen[0]);
    // A collector's run confirms the first three: the rest is sent again at once, the
    // fourth naming the mark.
    MqttClient collector(port, {});
    // The mark is the third reading's utc; run r1 is a new run to the station.
    const QString mark = seen[2].first;
    collector.publish("net/st-1/stored", QStringLiteral("{\"utc\":\"%1\",\"run\":\"r1\"}").arg(mark).toUtf8(),
                      true);
    QVERIFY(collector.allAcknowledged());
    QVERIFY(QTest::qWaitFor([&] { return readingsSeen(watcher).size() >= 15; }, limitMs(10000)));
    QVERIFY(watcher.caughtUp("net/st-1"));
    seen = readingsSeen(watcher);
    QCOMPARE(seen.size(), std::size_t(15));
    // Readings 4 to 6 come again at once, as indexes 12 to 14.
    QCOMPARE(seen[12].first, seen[3].first);
    QCOMPARE(seen[14].first, seen[5].first);
    // And after a reconnect only what lies past the mark.
    broker.stop();
    QVERIFY(broker.start());
    QVERIFY(QTest::qWaitFor([&] { return readingsSeen(watcher).size() >= 18; }, limitMs(10000)));
    QVERIFY(watcher.caughtUp("net/st-1"));
    seen = readingsSeen(watcher);
    QCOMPARE(seen.size(), std::size_t(18));
    // After this restart, only the three past the mark are sent: 15 + 3 = 18.
    QCOMPARE(seen[15].first, seen[3].first);
    // The first reading resent names the mark as the one before it.
    QCOMPARE(seen[15].second, mark);
    QVERIFY(stations[0].logger->stoppedCleanly());
}

// Anyone who can reach the broker can write a station's mark: one past the station's
// own clock confirms nothing, so a forged one drops nothing from the spool.
void CollectorTest::markAheadOfTheStationIgnored()
{
    WorkDir dir;
    const quint16 port = freeLoopbackPort();
    Broker broker(port, dir.path());
    QVERIFY(broker.start());
    MqttClient watcher(port, {"net/st-1"}, "duskel-test-watcher");
    QVERIFY(watcher.subscribed());
    std::vector<Station> stations;
    stations.push_back(startStation(dir, QStringLiteral("st-1"), port, 6, QString(), QString(), kNoStalledResend));
    QVERIFY(QTest::qWaitFor([&] { return readingsSeen(watcher).size() >= 6; }, limitMs(10000)));
    MqttClient forger(port, {});
    // A mark far past the station's own clock, kept by the broker; it confirms none of the six.
    forger.publish("net/st-1/stored", "{\"utc\":\"2099-01-01T00:00:00.000Z\",\"run\":\"forged\"}", true);
    // Then a mark of a new run from before every reading, which the station takes after
    // the forged one: it sends all six again, past the mark it holds, not the forged one.
    const QString before = QStringLiteral("2000-01-01T00:00:00.000Z");
    // Published without keeping, so after a broker restart only the forged mark is delivered
    // again.
    forger.publish("net/st-1/stored", QStringLiteral("{\"utc\":\"%1\",\"run\":\"r1\"}").arg(before).toUtf8());
    QVERIFY(forger.allAcknowledged());
    QVERIFY(QTest::qWaitFor([&] { return readingsSeen(watcher).size() >= 12; }, limitMs(10000)));
    QVERIFY(watcher.caughtUp("net/st-1"));
    auto seen = readingsSeen(watcher);
    QCOMPARE(seen.size(), std::size_t(12));
    // The first reading resent names the r1 mark, not the forged one.
    QCOMPARE(seen[6].second, before);
    for (std::size_t i = 0; i < 6; ++i)
        QCOMPARE(seen[6 + i].first, seen[i].first);
    // Still unconfirmed after a reconnect, where the forged mark comes again, retained.
    broker.stop();
    QVERIFY(broker.start());
    QVERIFY(QTest::qWaitFor([&] { return readingsSeen(watcher).size() >= 18; }, limitMs(10000)));
    QVERIFY(watcher.caughtUp("net/st-1"));
    seen = readingsSeen(watcher);
    QCOMPARE(seen.size(), std::size_t(18));
    // The forged mark, delivered again after the restart, still drops nothing: the same six
    // follow, linked as before.
    for (std::size_t i = 0; i < 6; ++i)
        QCOMPARE(seen[12 + i], seen[6 + i]);
    QVERIFY(stations[0].logger->stoppedCleanly());
}

void CollectorTest::killedAtRandomLosesNothing()
{
    WorkDir dir;
    const quint16 port = freeLoopbackPort();
    // The third argument lets clients in without a password. In Mosquitto, max_queued_messages 0
    // removes the bound on messages queued for a client that is away, so nothing waiting for the
    // collector is dropped while it is down.
    Broker broker(port, dir.path(), true, QStringLiteral("max_queued_messages 0"));
    QVERIFY(broker.start());
    DatabaseTarget target;
    target.path = dir.file(QStringLiteral("net.sqlite"));
    // Every collector run uses the same arguments, and so the same INI and client_id c1.
    const QStringList arguments{QStringLiteral("--mqtt"),   QStringLiteral("mqtt://127.0.0.1:%1/net").arg(port),
                                QStringLiteral("--db"),     QStringLiteral("sqlite:") + target.path,
                                QStringLiteral("--config"), collectorConfig(dir, QStringLiteral("c1"))};
    constexpr int kReadings = 80;
    std::vector<Station> stations;
    stations.push_back(startStation(dir, QStringLiteral("st-1"), port, kReadings));
    stations.push_back(startStation(dir, QStringLiteral("st-2"), port, kReadings));
    // Killed at any moment: starting, storing, between a batch's acknowledgement and its
    // commit, while stations send again.
    QRandomGenerator random(20240309);
    // Twenty runs, each killed with SIGKILL after 20 to 399 ms.
    for (int trial = 0; trial < 20; ++trial) {
        LoggerProcess collector(kCollector, arguments, dir.path());
        QTest::qWait(int(random.bounded(20, 400))); // a moment chosen at random, no event's stand-in
        collector.stop(SIGKILL);
    }
    // The last run is left to finish the work, with 30 s to store all 160 rows (2 x 80).
    LoggerProcess collector(kCollector, arguments, dir.path());
    Database database(target);
    QStringList expected, stored;
    const bool complete = allStored(database, stations, kReadings, 30000, expected, stored);
    QCOMPARE(stored, expected);
    QVERIFY(complete);
    QCOMPARE(expected.size(), 2 * kReadings);
    for (Station &station : stations)
        QVERIFY(station.logger->stoppedCleanly());
    QVERIFY(collector.stoppedCleanly());
}

void CollectorTest::refusedByTheBrokerToldOnce()
{
    WorkDir dir;
    const quint16 port = freeLoopbackPort();
    // Anonymous clients are refused and no password file is set, so the collector's u/p is always
    // turned away.
    Broker broker(port, dir.path(), false);
    QVERIFY(broker.start());
    LoggerProcess collector(
        kCollector,
        {QStringLiteral("--mqtt"), QStringLiteral("mqtt://127.0.0.1:%1/net").arg(port), QStringLiteral("--db"),
         QStringLiteral("sqlite:") + dir.file(QStringLiteral("n.sqlite")), QStringLiteral("--config"),
         collectorConfig(dir, QStringLiteral("c1"), QStringLiteral("mqtt_user=u\nmqtt_password=p\n"))},
        dir.path());
    // Five refusals in the broker's log show that the collector has tried again several times
    // within its 100 to 400 ms retry bounds.
    QVERIFY(QTest::qWaitFor([&] { return broker.logged(QStringLiteral("not authorised")) >= 5; }, limitMs(10000)));
    QVERIFY(collector.stoppedCleanly());
    const QStringList lines = collector.errorLines().filter(QStringLiteral("MQTT"));
    // All those tries give one MQTT line in the collector's output.
    QCOMPARE(lines.size(), 1);
    QVERIFY2(lines[0].endsWith(u"the broker refused the connection: Connection Refused: not authorised."),
             qPrintable(lines[0]));
}

// A broker that stops answering leaves the connections open: only the keep-alive tells.
// The station and the collector each say so, once for all their tries while it lasts,
// and go on when it answers again.
void CollectorTest::frozenBrokerToldByTheKeepAlive()
{
    WorkDir dir;
    const quint16 port = freeLoopbackPort();
    Broker broker(port, dir.path());
    QVERIFY(broker.start());
    DatabaseTarget target;
    target.path = dir.file(QStringLiteral("net.sqlite"));
    // libmosquitto's shortest: it asks after 5 s of silence and gives up 5 s later.
    const QString keepAlive = QStringLiteral("mqtt_keep_alive_ms=5000\n");
    LoggerProcess collector(kCollector,
                            {QStringLiteral("--mqtt"), QStringLiteral("mqtt://127.0.0.1:%1/net").arg(port),
                             QStringLiteral("--db"), QStringLiteral("sqlite:") + target.path,
                             QStringLiteral("--config"), collectorConfig(dir, QStringLiteral("c1"), keepAlive)},
                            dir.path());
    // 1000 readings keep the station reading through the whole test. The keep-alive goes into its
    // [timing] section, while the collector has it in [collector].
    Station station = startStation(dir, QStringLiteral("st-1"), port, 1000, QString(), keepAlive);
    Database database(target);
    // A stored reading shows that both the collector and the station are connected before the
    // broker freezes.
    QVERIFY(QTest::qWaitFor([&] { return !database.readings().isEmpty(); }, limitMs(10000)));
    broker.freeze();
    const QString cause =
        QStringLiteral(" went away (the broker did not answer within the keep-alive time of 5 s)");
    const QString collectorLine = QStringLiteral("MQTT: mqtt://127.0.0.1:%1/net").arg(port) + cause;
    const QString stationLine = QStringLiteral("MQTT: mqtt://127.0.0.1:%1/net/st-1").arg(port) + cause +
                                "; readings are kept in the spool";
    // 20 s covers the 5 s of silence, the 5 s wait for an answer and some slack for each client.
    QVERIFY2(QTest::qWaitFor(
                 [&] {
                     return collector.errors().contains(collectorLine) &&
                            station.logger->errors().contains(stationLine);
                 },
                 limitMs(20000)),
             qPrintable(collector.errors() + station.logger->errors()));
    broker.thaw();
    QVERIFY2(QTest::qWaitFor(
                 [&] {
                     // Once thawed, the collector reconnects and the station sends what it kept.
                     return collector.errors().contains(u"MQTT: connected to") &&
                            station.logger->errors().contains(u"readings sent from the spool");
                 },
                 limitMs(10000)),
             qPrintable(collector.errors() + station.logger->errors()));
    QVERIFY(station.logger->stoppedCleanly());
    QVERIFY(collector.stoppedCleanly());
    // Each output has exactly one "went away" line, however many tries the frozen time took, and
    // it ends with that client's own expected text.
    for (auto [lines, expected] : {std::pair{collector.errorLines(), collectorLine},
                                   std::pair{station.logger->errorLines(), stationLine}}) {
        const QStringList away = lines.filter(QStringLiteral("went away"));
        QCOMPARE(away.size(), 1);
        QVERIFY2(away[0].endsWith(u' ' + expected), qPrintable(away[0]));
    }
}

void CollectorTest::badMessagesAndFloodsOverTheBroker()
{
    WorkDir dir;
    const quint16 port = freeLoopbackPort();
    Broker broker(port, dir.path());
    QVERIFY(broker.start());
    DatabaseTarget target;
    target.path = dir.file(QStringLiteral("net.sqlite"));
    // A burst of 20 and 0.001 a second mean the flood station gets 20 readings stored and none
    // regained for the rest of the test.
    LoggerProcess collector(
        kCollector,
        {QStringLiteral("--mqtt"), QStringLiteral("mqtt://127.0.0.1:%1/net").arg(port), QStringLiteral("--db"),
         QStringLiteral("sqlite:") + target.path, QStringLiteral("--config"),
         collectorConfig(dir, QStringLiteral("c1"), QStringLiteral("flood_burst=20\nflood_rate=0.001\n"))},
        dir.path());
    Database database(target);
    QVERIFY2(receiving(collector), qPrintable(collector.errors()));
    MqttClient publisher(port, {});
    // The invalid JSON, the 5000-byte message and the reading of "other" are the three refusals
    // counted for station bad.
    publisher.publish("net/bad", "{not json");
    publisher.publish("net/bad", QByteArray(5000, ' '));
    publisher.publish("net/bad", readingAt(1, "other"));
    // The 201-character name and the name starting with a byte order mark are the two refusals
    // counted under "(no station)".
    publisher.publish("net/" + QByteArray(201, 'x'), readingAt(2, "bad")); // no station's name
    publisher.publish("net/bad", readingAt(3, "bad"));
    publisher.publish(QByteArray("net/\xef\xbb\xbf") + "calm", readingAt(59, "")); // "calm" once Qt has it
    for (int i = 0; i < 50; ++i)
        publisher.publish("net/flood", readingAt(i, "flood"));
    for (int i = 0; i < 5; ++i)
        publisher.publish("net/calm", readingAt(i, "calm"));
    // Taken last, as it was sent last: once it is stored, every message before it has
    // been stored or refused.
    publisher.publish("net/calm", readingAt(58, "calm"));
    QVERIFY(publisher.allAcknowledged());
    QVERIFY(QTest::qWaitFor(
        [&] { return database.readings().contains(QStringLiteral("calm 2024-03-09T20:58:05.000")); },
        limitMs(10000)));
    const QStringList rows = database.readings();
    // 27 rows: six of calm (minutes 0 to 4 and 58), 20 of flood and bad's one valid reading.
    QCOMPARE(rows.size(), 27);
    QCOMPARE(rows.filter(QRegularExpression(QStringLiteral("^calm "))).size(), 6);
    QCOMPARE(rows.filter(QRegularExpression(QStringLiteral("^flood "))).size(), 20);
    QCOMPARE(rows.filter(QRegularExpression(QStringLiteral("^bad "))),
             QStringList{QStringLiteral("bad 2024-03-09T20:03:05.000")});
    QVERIFY(collector.stoppedCleanly());
    const QString errors = collector.errors();
    // The flood is announced once, with its configured burst and rate.
    QCOMPARE(
        errors.count(QStringLiteral("station \"flood\" floods: more than 20 readings at once or 0.001 a second")),
        1);
    // What came within the first loop is told at once, the rest a minute later or, here,
    // at the end: every refusal counted once, in two lines at most for each station.
    const auto refused = [&errors](const QString &station) {
        // The name is escaped because "(no station)" holds brackets. Every line for the station
        // adds its count, and the last line's reason is kept.
        const QRegularExpression line(
            QStringLiteral("station \"%1\": (\\d+) messages? refused, (.*); not stored\n")
                .arg(QRegularExpression::escape(station)));
        int count = 0, lines = 0;
        QString last;
        for (auto match = line.globalMatch(errors); match.hasNext();) {
            const auto m = match.next();
            count += m.captured(1).toInt();
            last = m.captured(2);
            ++lines;
        }
        return std::tuple{count, lines, last};
    };
    const auto [bad, badLines, badLast] = refused(QStringLiteral("bad"));
    QCOMPARE(bad, 3);
    QVERIFY(badLines <= 2);
    QVERIFY2(badLast.endsWith(QStringLiteral("the instrument ID of another station")), qPrintable(errors));
    const auto [flood, floodLines, floodLast] = refused(QStringLiteral("flood"));
    // 30 flood refusals: 50 sent minus the 20 stored.
    QCOMPARE(flood, 30);
    QVERIFY(floodLines <= 2);
    QVERIFY2(floodLast.endsWith(QStringLiteral("a flood")), qPrintable(errors));
    QCOMPARE(std::get<0>(refused(QStringLiteral("(no station)"))), 2);
}

// A database that answers but refuses a reading (here a rule of its own) holds back
// that reading alone, not every station's; one that refuses every reading holds all.
void CollectorTest::readingTheDatabaseRefusesHeldBack()
{
    WorkDir dir;
    const quint16 port = freeLoopbackPort();
    Broker broker(port, dir.path());
    QVERIFY(broker.start());
    DatabaseTarget target;
    target.path = dir.file(QStringLiteral("net.sqlite"));
    // Opening a store once makes the schema, so the test can put triggers on its tables before the
    // collector runs.
    QVERIFY(ReadingStore::open(target, QStringLiteral("schema")));
    Database database(target);
    // A database that takes no write at all: every reading held as when it is away.
    const auto frozen = [&database](bool on) {
        QSqlQuery query(database.db());
        return on ? query.exec(QStringLiteral("CREATE TRIGGER frozen BEFORE UPDATE ON schema_version BEGIN "
                                              "SELECT RAISE(ABORT, 'frozen'); END"))
                  : query.exec(QStringLiteral("DROP TRIGGER frozen"));
    };
    // With every insert refused and writes frozen, the test expects "cannot store" and no "on its
    // own" line: every reading is held, none is singled out.
    QVERIFY(refuseReadingsWhere(database, "1"));
    QVERIFY(frozen(true));
    LoggerProcess collector(kCollector,
                            {QStringLiteral("--mqtt"), QStringLiteral("mqtt://127.0.0.1:%1/net").arg(port),
                             QStringLiteral("--db"), QStringLiteral("sqlite:") + target.path,
                             QStringLiteral("--config"), collectorConfig(dir, QStringLiteral("c1"))},
                            dir.path());
    QVERIFY2(receiving(collector), qPrintable(collector.errors()));
    MqttClient publisher(port, {});
    publisher.publish("net/a", readingAt(1, "a"));
    // Minute 2 at MPSAS 22 is the reading the later rule refuses; minute 5 is an ordinary one.
    publisher.publish("net/poison", readingAt(2, "poison", 22.0));
    publisher.publish("net/b", readingAt(3, "b"));
    publisher.publish("net/poison", readingAt(5, "poison"));
    QVERIFY(publisher.allAcknowledged());
    QVERIFY(QTest::qWaitFor([&] { return collector.errors().contains(QStringLiteral("cannot store")); },
                            limitMs(5000)));
    QCOMPARE(database.readings(), QStringList());
    QVERIFY(!collector.errors().contains(QStringLiteral("on its own")));
    // Every reading refused: all held, none given up. Then only the one.
    QVERIFY(frozen(false));
    // Only MPSAS above 21 is refused now, so the three others are stored and minute 2 is held back
    // alone.
    QVERIFY(refuseReadingsWhere(database, "NEW.mpsas > 21"));
    const QStringList taken{QStringLiteral("a 2024-03-09T20:01:05.000"),
                            QStringLiteral("b 2024-03-09T20:03:05.000"),
                            QStringLiteral("poison 2024-03-09T20:05:05.000")};
    QVERIFY2(QTest::qWaitFor([&] { return database.readings() == taken; }, limitMs(10000)),
             qPrintable(database.readings().join(u',') + collector.errors()));
    // The line follows the commit: waited for, not read at once.
    QVERIFY2(QTest::qWaitFor(
                 [&] {
                     // The line names the first refused reading of the station and its time.
                     return collector.errors().contains(QStringLiteral(
                         "the database refused 1 reading on its own (the first of station \"poison\" "
                         "at 2024-03-09T20:02:05.000Z: "));
                 },
                 limitMs(5000)),
             qPrintable(collector.errors()));
    QVERIFY(collector.errors().contains(QStringLiteral("refused by a rule of this database")));
    // The rule gone, the reading held back is stored with the next batch.
    QVERIFY(refuseReadingsWhere(database, "0"));
    publisher.publish("net/a", readingAt(6, "a"));
    QVERIFY(publisher.allAcknowledged());
    // Five rows: the three taken, the one held back and the new reading of a.
    QVERIFY2(QTest::qWaitFor([&] { return database.readings().size() == 5; }, limitMs(10000)),
             qPrintable(database.readings().join(u',') + collector.errors()));
    QVERIFY(database.readings().contains(QStringLiteral("poison 2024-03-09T20:02:05.000")));
    // A refused reading alone in its batch holds back no other that comes after it.
    QVERIFY(refuseReadingsWhere(database, "NEW.mpsas > 21"));
    // Minute 7 at MPSAS 22 is refused again, now alone in its batch.
    publisher.publish("net/poison", readingAt(7, "poison", 22.0));
    QVERIFY(publisher.allAcknowledged());
    QVERIFY2(QTest::qWaitFor(
                 [&] {
                     return collector.errors().contains(
                         QStringLiteral("the database refused 1 reading on its own (the first of station "
                                        "\"poison\" at 2024-03-09T20:07:05.000Z: "));
                 },
                 limitMs(10000)),
             qPrintable(collector.errors()));
    publisher.publish("net/a", readingAt(8, "a"));
    QVERIFY(publisher.allAcknowledged());
    // a's minute 8 is stored behind the refused one: six rows.
    QVERIFY(QTest::qWaitFor([&] { return database.readings().size() == 6; }, limitMs(10000)));
    QVERIFY(collector.stoppedCleanly());
    // At the end, the held reading of minute 7 is offered once more and still refused; the line
    // "held back (1 readings)" comes from minute 2 being stored earlier.
    QVERIFY2(collector.errors().contains(QStringLiteral("stored what was held back (1 readings)")),
             qPrintable(collector.errors()));
    QVERIFY(collector.errors().contains(QStringLiteral("1 readings the database refused are not stored")));
    // Six taken: a at 1, 6 and 8, b at 3, and poison at 5 and 2.
    QVERIFY(collector.errors().contains(QStringLiteral("took 6 readings in this run")));
}

// A station that waits for confirmations sends a refused reading again and again (its
// mark stays behind it): held back once, not once a copy, or the bound fills with copies
// and every station's storing stops. Before the collector ends, what it holds back is
// offered once more: the database may take it now.
void CollectorTest::readingHeldBackOnceAndOfferedAtTheEnd()
{
    WorkDir dir;
    const quint16 port = freeLoopbackPort();
    Broker broker(port, dir.path());
    QVERIFY(broker.start());
    DatabaseTarget target;
    target.path = dir.file(QStringLiteral("net.sqlite"));
    QVERIFY(ReadingStore::open(target, QStringLiteral("schema")));
    Database database(target);
    // Readings above MPSAS 21 are refused from the start.
    QVERIFY(refuseReadingsWhere(database, "NEW.mpsas > 21"));
    // No retry of what is held back while the test runs: only the end offers it.
    const QString config = dir.file(QStringLiteral("c1.ini"));
    writeFile(config, "[collector]\nclient_id=c1\ncommit_ms=50\nfirst_retry_ms=100\nlongest_retry_ms=600000\n");
    // Both collector runs use the same arguments.
    const QStringList arguments{QStringLiteral("--mqtt"),   QStringLiteral("mqtt://127.0.0.1:%1/net").arg(port),
                                QStringLiteral("--db"),     QStringLiteral("sqlite:") + target.path,
                                QStringLiteral("--config"), config};
    const QString poison = QStringLiteral("poison 2024-03-09T20:02:05.000");
    {
        LoggerProcess collector(kCollector, arguments, dir.path());
        QVERIFY2(receiving(collector), qPrintable(collector.errors()));
        MqttClient publisher(port, {});
        QStringList taken;
        // The same refused reading is published on each of three rounds, alongside a new reading
        // of a at minutes 10, 20 and 30.
        for (int minute = 1; minute <= 3; ++minute) {
            publisher.publish("net/poison", readingAt(2, "poison", 22.0)); // the same reading each time
            publisher.publish("net/a", readingAt(minute * 10, "a"));
            QVERIFY(publisher.allAcknowledged());
            taken << QStringLiteral("a 2024-03-09T20:%1:05.000").arg(minute * 10);
            QVERIFY2(QTest::qWaitFor([&] { return database.readings() == taken; }, limitMs(10000)),
                     qPrintable(database.readings().join(u',') + collector.errors()));
        }
        // The end offers the held reading once and it is still refused: one reading counted, not
        // one for each of its three copies.
        QVERIFY(collector.stoppedCleanly());
        QVERIFY2(collector.errors().contains(QStringLiteral(" 1 readings the database refused are not stored")),
                 qPrintable(collector.errors()));
        QVERIFY2(collector.errors().contains(QStringLiteral(" took 3 readings in this run")),
                 qPrintable(collector.errors()));
    }
    // The refused reading alone in its batch: the database still takes others.
    LoggerProcess collector(kCollector, arguments, dir.path());
    QVERIFY2(receiving(collector), qPrintable(collector.errors()));
    MqttClient publisher(port, {});
    const auto stored = [&](const QString &row) {
        return QTest::qWaitFor([&] { return database.readings().contains(row); }, limitMs(10000));
    };
    publisher.publish("net/a", readingAt(40, "a"));
    QVERIFY(publisher.allAcknowledged());
    QVERIFY2(stored(QStringLiteral("a 2024-03-09T20:40:05.000")), qPrintable(collector.errors()));
    publisher.publish("net/poison", readingAt(2, "poison", 22.0));
    QVERIFY(publisher.allAcknowledged());
    // Exactly one "on its own" line shows the refused reading stood alone in its batch.
    QVERIFY(QTest::qWaitFor([&] { return collector.errors().count(QStringLiteral("on its own")) == 1; },
                            limitMs(10000)));
    publisher.publish("net/a", readingAt(50, "a"));
    QVERIFY(publisher.allAcknowledged());
    QVERIFY2(stored(QStringLiteral("a 2024-03-09T20:50:05.000")), qPrintable(collector.errors()));
    QVERIFY(!database.readings().contains(poison));
    // The rule is dropped before stopping, so the end's last offer is taken.
    QVERIFY(refuseReadingsWhere(database, "0"));
    QVERIFY(collector.stoppedCleanly());
    QVERIFY2(database.readings().contains(poison),
             qPrintable(database.readings().join(u',') + collector.errors()));
    QVERIFY2(!collector.errors().contains(QStringLiteral("are not stored")), qPrintable(collector.errors()));
    QVERIFY2(collector.errors().contains(QStringLiteral("stored what was held back (1 readings)")),
             qPrintable(collector.errors()));
    // Three taken in this run: a at 40 and 50, and the held reading stored at the end.
    QVERIFY2(collector.errors().contains(QStringLiteral(" took 3 readings in this run")),
             qPrintable(collector.errors()));
}

void CollectorTest::postgresqlOutage()
{
    if (!PostgresCluster::available())
        QSKIP("PostgreSQL's initdb is not installed (scripts/test installs it)");
    WorkDir dir;
    PostgresCluster cluster(freeLoopbackPort());
    QVERIFY2(cluster.made(), qPrintable(cluster.failure()));
    QVERIFY2(cluster.start(), qPrintable(cluster.failure()));
    const quint16 port = freeLoopbackPort();
    Broker broker(port, dir.path(), true, QStringLiteral("max_queued_messages 0"));
    QVERIFY(broker.start());
    const DatabaseTarget target = postgresTarget(cluster);
    // Both passwords contain "Secret", so the check at the end covers the database's and the
    // broker's credentials alike.
    const QString secrets = QStringLiteral("db_user=duskel\ndb_password=Db-Secret-41\nmqtt_user=collector\n"
                                           "mqtt_password=Mq-Secret-42\n");
    LoggerProcess collector(kCollector,
                            {QStringLiteral("--mqtt"), QStringLiteral("mqtt://127.0.0.1:%1/net").arg(port),
                             QStringLiteral("--db"), postgresUrl(cluster), QStringLiteral("--config"),
                             collectorConfig(dir, QStringLiteral("c1"), secrets)},
                            dir.path());
    constexpr int kReadings = 60;
    std::vector<Station> stations;
    stations.push_back(startStation(dir, QStringLiteral("st-1"), port, kReadings));
    Database database(target);
    // Ten stored rows show that the collector writes before the cluster is stopped.
    QVERIFY(QTest::qWaitFor([&] { return database.readings().size() >= 10; }, limitMs(10000)));
    QVERIFY2(cluster.stop(), qPrintable(cluster.failure()));
    // The collector holds what comes meanwhile, and the station goes on reading.
    QVERIFY2(QTest::qWaitFor(
                 [&] {
                     return collector.errors().contains(
                         QStringLiteral("; they are held and the database tried again"));
                 },
                 limitMs(10000)),
             qPrintable(collector.errors()));
    // Five more rows from each station, at most 60, prove readings keep coming while the database
    // is away.
    QVERIFY(eachWroteMore(stations, 5, kReadings));
    QVERIFY2(cluster.start(), qPrintable(cluster.failure()));
    QStringList expected, stored;
    const bool complete = allStored(database, stations, kReadings, 30000, expected, stored);
    QCOMPARE(stored, expected);
    QVERIFY(complete);
    QVERIFY(collector.stoppedCleanly());
    const QString errors = collector.errors();
    QVERIFY2(errors.contains(QStringLiteral("; they are held and the database tried again")), qPrintable(errors));
    QVERIFY2(errors.contains(QStringLiteral("the database is back; stored what was held")), qPrintable(errors));
    // No password may appear in the output, whatever it reported.
    QVERIFY(!errors.contains(QStringLiteral("Secret")));
}

// Passwords with commas, read as their lines write them, log in: a logger's to a broker
// that wants one, and the collector's to that broker and to a PostgreSQL that wants one.
void CollectorTest::credentialsWithCommasLogIn()
{
    if (!PostgresCluster::available())
        QSKIP("PostgreSQL's initdb is not installed (scripts/test installs it)");
    WorkDir dir;
    // The cluster is made with this password and wants it at login; the comma tests how the lines
    // are read.
    PostgresCluster cluster(freeLoopbackPort(), QStringLiteral("abc, def"));
    QVERIFY2(cluster.made(), qPrintable(cluster.failure()));
    QVERIFY2(cluster.start(), qPrintable(cluster.failure()));
    DatabaseTarget target = postgresTarget(cluster);
    // The temporary Database tries with no password and must fail to open.
    QVERIFY2(!Database(target).db().isOpen(), "the cluster lets duskel in without the password");
    target.password = QStringLiteral("abc, def");
    const QString passwords = dir.file(QStringLiteral("broker.passwords"));
    // The station and the collector each log in as their own user with the same password
    // containing a comma.
    QVERIFY(Broker::writePasswordFile(passwords, {{QStringLiteral("st-1"), QStringLiteral("x,y")},
                                                  {QStringLiteral("collector"), QStringLiteral("x,y")}}));
    const quint16 port = freeLoopbackPort();
    // Anonymous clients are refused, so only the password file lets them in.
    Broker broker(port, dir.path(), false, QStringLiteral("password_file ") + passwords);
    QVERIFY(broker.start());
    LoggerProcess collector(
        kCollector,
        {QStringLiteral("--mqtt"), QStringLiteral("mqtt://127.0.0.1:%1/net").arg(port), QStringLiteral("--db"),
         postgresUrl(cluster), QStringLiteral("--config"),
         collectorConfig(dir, QStringLiteral("c1"),
                         QStringLiteral("db_user=duskel\ndb_password=abc, def\nmqtt_user=collector\n"
                                        "mqtt_password=x,y\n"))},
        dir.path());
    constexpr int kReadings = 5;
    std::vector<Station> stations;
    stations.push_back(startStation(dir, QStringLiteral("st-1"), port, kReadings,
                                    QStringLiteral("mqtt_user=st-1\nmqtt_password=x,y\n")));
    const Database database(target);
    QStringList expected, stored;
    const bool complete = allStored(database, stations, kReadings, 20000, expected, stored);
    QCOMPARE(stored, expected);
    QVERIFY(complete);
    QVERIFY(stations.front().logger->stoppedCleanly());
    QVERIFY(collector.stoppedCleanly());
    // Neither output may report a refusal, by the broker or by the database.
    for (const QString &errors : {stations.front().logger->errors(), collector.errors()})
        QVERIFY2(!errors.contains(u"refused"), qPrintable(errors));
}

void CollectorTest::twoCollectorsShareTheLoad()
{
    if (!PostgresCluster::available())
        QSKIP("PostgreSQL's initdb is not installed (scripts/test installs it)");
    WorkDir dir;
    PostgresCluster cluster(freeLoopbackPort());
    QVERIFY2(cluster.made(), qPrintable(cluster.failure()));
    QVERIFY2(cluster.start(), qPrintable(cluster.failure()));
    const quint16 port = freeLoopbackPort();
    Broker broker(port, dir.path(), true, QStringLiteral("max_queued_messages 0"));
    QVERIFY(broker.start());
    const DatabaseTarget target = postgresTarget(cluster);
    std::vector<std::unique_ptr<LoggerProcess>> collectors;
    for (const QString &name : {QStringLiteral("c1"), QStringLiteral("c2")}) {
        // Both collectors get share_group=net in their INI files, differing only by client_id.
        collectors.push_back(std::make_unique<LoggerProcess>(
            kCollector,
            QStringList{QStringLiteral("--mqtt"), QStringLiteral("mqtt://127.0.0.1:%1/net").arg(port),
                        QStringLiteral("--db"), postgresUrl(cluster), QStringLiteral("--config"),
                        collectorConfig(dir, name, QStringLiteral("db_user=duskel\nshare_group=net\n"))},
            dir.path()));
        // The first one makes the schema before the second opens it.
        QVERIFY2(receiving(*collectors.back()), qPrintable(collectors.back()->errors()));
    }
    constexpr int kReadings = 40;
    std::vector<Station> stations;
    // Three stations, 40 readings each.
    for (const char *id : {"st-1", "st-2", "st-3"})
        stations.push_back(startStation(dir, QLatin1String(id), port, kReadings));
    Database database(target);
    QStringList expected, stored;
    const bool complete = allStored(database, stations, kReadings, 30000, expected, stored);
    QCOMPARE(stored, expected);
    QVERIFY(complete);
    // Every station's mark reaches its newest reading, though each collector had only
    // some of the readings that link one to the next.
    const QString reached =
        QStringLiteral("SELECT count(*) FROM stations s WHERE s.stored_ms = "
                       "(SELECT max(utc_ms) FROM readings r WHERE r.instrument_id = s.instrument_id)");
    int marked = 0;
    const bool reachedAll = QTest::qWaitFor(
        [&] {
            QSqlQuery query(database.db());
            // marked keeps the last count, so a failure shows how many were reached.
            return query.exec(reached) && query.next() && (marked = query.value(0).toInt()) == 3;
        },
        limitMs(10000));
    QCOMPARE(marked, 3);
    QVERIFY(reachedAll);
    // Each took its share.
    for (auto &collector : collectors) {
        QVERIFY(collector->stoppedCleanly());
        // Each collector's final line reports more than zero readings taken.
        const QRegularExpressionMatch took =
            QRegularExpression(QStringLiteral("took (\\d+) readings in this run")).match(collector->errors());
        QVERIFY2(took.hasMatch() && took.captured(1).toInt() > 0, qPrintable(collector->errors()));
    }
}

void CollectorTest::exportReadsBackThroughChart()
{
    WorkDir dir;
    DatabaseTarget target;
    target.path = dir.file(QStringLiteral("net.sqlite"));
    // The night of 2024-03-09 at a station one hour east of UTC: from 11:00 UTC on the
    // 9th to 11:00 UTC on the 10th; one reading before it and one after.
    std::vector<StationReading> batch;
    // Each row has counts, frequency, a position and an elevation, so the header and the data
    // fields are all filled.
    const auto row = [](double t, double mpsas, const char *local) {
        PublishedReading p = published(t, mpsas);
        p.reading.counts = 22921;
        p.reading.frequency = 5;
        p.localTime = local;
        p.latitude = 52.25;
        p.longitude = -8.36;
        p.elevation = 120;
        return StationReading{"st-1", p};
    };
    // Times in UTC seconds. 1709982000 is 11:00:00 UTC, the night's first instant, and 1710068400
    // is a full day later, the first instant after it. The end is exclusive, so three rows are in
    // the night.
    batch.push_back(row(1709981999.0, 19.0, "2024-03-09T11:59:59.000+01:00")); // 10:59:59 UTC
    batch.push_back(row(1709982000.0, 19.5, "2024-03-09T12:00:00.000+01:00"));
    batch.push_back(row(kEvening, 21.25, "2024-03-09T21:40:05.000+01:00"));
    batch.push_back(row(1710068399.5, 20.0, "2024-03-10T11:59:59.500+01:00"));
    batch.push_back(row(1710068400.0, 18.0, "2024-03-10T12:00:00.000+01:00"));
    {
        auto store = ReadingStore::open(target, QStringLiteral("s"));
        QVERIFY(store);
        QVERIFY((*store)->store(batch, {}, kEvening));
    }
    QProcess exporter;
    exporter.setWorkingDirectory(dir.path());
    // The export alone needs no broker: --db, --export and --night are enough.
    exporter.start(kCollector,
                   {QStringLiteral("--db"), QStringLiteral("sqlite:") + target.path, QStringLiteral("--export"),
                    QStringLiteral("st-1"), QStringLiteral("--night"), QStringLiteral("2024-03-09")});
    QVERIFY(exporter.waitForFinished(limitMs(10000)));
    QCOMPARE(exporter.exitCode(), 0);
    // The default name joins the night's date and the station's ID.
    const QString file = dir.file(QStringLiteral("duskel_2024_03_09_st-1.dat"));
    const QList<QByteArray> lines = readAll(file).split('\n');
    // 35 header lines, three rows, and the empty text after the final newline.
    QCOMPARE(lines.size(), 35 + 3 + 1);
    QCOMPARE(lines[5], QByteArray("# Instrument ID: st-1\r"));
    QCOMPARE(lines[4], QByteArray("# Device type:\r"));
    QCOMPARE(lines[8], QByteArray("# Position (lat, lon, elev(m)): 52.25, -8.36, 120.0\r"));
    QCOMPARE(lines[9], QByteArray("# Local timezone:\r"));
    QCOMPARE(lines[15], QByteArray("# Measurement direction per channel:\r"));
    // Each row is UTC;local;temperature;counts;frequency;MPSAS, ending in CR, with the local time
    // taken from the stored text without its offset.
    QCOMPARE(lines[35], QByteArray("2024-03-09T11:00:00.000;2024-03-09T12:00:00.000;10.0;22921;5;19.50\r"));
    QCOMPARE(lines[36], QByteArray("2024-03-09T20:40:05.000;2024-03-09T21:40:05.000;10.0;22921;5;21.25\r"));
    QCOMPARE(lines[37], QByteArray("2024-03-10T10:59:59.500;2024-03-10T11:59:59.500;10.0;22921;5;20.00\r"));
    // The chart reads it at the offset its rows give: three rows of the one night, the
    // darkest the evening's, and no other night.
    QProcess chart;
    chart.start(kChart, {file, QStringLiteral("--summary")});
    QVERIFY(chart.waitForFinished(limitMs(10000)));
    const QString summary = QString::fromUtf8(chart.readAllStandardOutput() + chart.readAllStandardError());
    // The chart gives the night's first and last local times, from 12:00:00 to 11:59:59.
    QVERIFY2(summary.startsWith(
                 QStringLiteral("2024-03-09: 3 readings, 12:00:00 to 11:59:59, darkest 21.25 at 21:40:05,")),
             qPrintable(summary));
    // The multiline regex counts summary lines that start with a date: exactly one night.
    QCOMPARE(summary.count(QRegularExpression(QStringLiteral("^\\d{4}-\\d{2}-\\d{2}: "),
                                              QRegularExpression::MultilineOption)),
             1);
    // A night without readings is a failure of the work.
    exporter.start(kCollector,
                   {QStringLiteral("--db"), QStringLiteral("sqlite:") + target.path, QStringLiteral("--export"),
                    QStringLiteral("st-1"), QStringLiteral("--night"), QStringLiteral("2024-03-12")});
    QVERIFY(exporter.waitForFinished(limitMs(10000)));
    // A night with no readings exits with 1 and says so in one line.
    QCOMPARE(exporter.exitCode(), 1);
    QCOMPARE(QString::fromUtf8(exporter.readAllStandardError()),
             QStringLiteral("Exporting failed: no readings of \"st-1\" in the night of 2024-03-12\n"));
}

// The export in this process: the rows at the station's offset (+05:30), the
// process's own zone (Berlin) unchanged after it.
void CollectorTest::exportLeavesTheProcessZoneAlone()
{
    WorkDir dir;
    DatabaseTarget target;
    target.path = dir.file(QStringLiteral("net.sqlite"));
    auto store = ReadingStore::open(target, QStringLiteral("s"));
    QVERIFY(store);
    // The night of 2024-03-09 there runs from 06:30 UTC on the 9th to 06:30 UTC on the 10th.
    std::vector<StationReading> batch;
    // 1709965800 is 06:30 UTC, the night's start at +05:30. The second before it and the instant a
    // full day after fall outside, so one row is exported.
    for (const auto &[t, local] : {std::pair{1709965799.0, "2024-03-09T11:59:59.000+05:30"},
                                   std::pair{1709965800.0, "2024-03-09T12:00:00.000+05:30"},
                                   std::pair{1710052200.0, "2024-03-10T12:00:00.000+05:30"}}) {
        PublishedReading p = published(t, 20.0);
        p.localTime = local;
        batch.push_back({"st-5", p});
    }
    QVERIFY((*store)->store(batch, {}, kEvening));
    // The night is given both as text and as year, month and day, with an explicit output file.
    NightExport night{"st-5", "2024-03-09", 2024, 3, 9, dir.file(QStringLiteral("night.dat"))};
    const Status exported = exportNight(**store, night);
    QVERIFY2(exported, exported ? "" : exported.error().c_str());
    const QList<QByteArray> lines = readAll(night.output).split('\n');
    QCOMPARE(lines.size(), 35 + 1 + 1);
    // counts and frequency were never set, so their fields are empty.
    QCOMPARE(lines[35], QByteArray("2024-03-09T06:30:00.000;2024-03-09T12:00:00.000;10.0;;;20.00\r"));
    // Summer time in Berlin, two hours east, and the zone's name.
    QCOMPARE(utcOffsetAt(1719835200.0), 7200); // 2024-07-01T12:00:00Z
    // 06:30 UTC reads as 07:30 in Berlin in March, not as the station's 12:00.
    QCOMPARE(localTimeText(1709965800.0, "%H:%M"), std::string("07:30"));
    QCOMPARE(timeZoneLabel(), std::string("Europe/Berlin"));
    // Its own name when -o gives none: the night's date.
    night.output.clear();
    QVERIFY(exportNight(**store, night));
    QVERIFY(QFileInfo::exists(dir.file(QStringLiteral("duskel_2024_03_09_st-5.dat"))));
}

// A night across a change of clock: every reading of it, each at the offset its own
// local time shows, and none of the nights beside it.
void CollectorTest::exportAcrossAChangeOfClock_data()
{
    QTest::addColumn<QByteArray>("zone");
    QTest::addColumn<QDate>("night");
    QTest::addColumn<int>("hours"); // from local noon to local noon
    QTest::newRow("Berlin, autumn") << QByteArray("Europe/Berlin") << QDate(2026, 10, 24) << 25;
    QTest::newRow("Berlin, spring") << QByteArray("Europe/Berlin") << QDate(2026, 3, 28) << 23;
    QTest::newRow("New York, autumn") << QByteArray("America/New_York") << QDate(2026, 10, 31) << 25;
    QTest::newRow("New York, spring") << QByteArray("America/New_York") << QDate(2026, 3, 7) << 23;
}

void CollectorTest::exportAcrossAChangeOfClock()
{
    QFETCH(QByteArray, zone);
    QFETCH(QDate, night);
    QFETCH(int, hours);
    const QTimeZone where(zone);
    QVERIFY(where.isValid());
    // Local noon at the start and the end of the night, in the zone of the row.
    const double from = double(QDateTime(night, QTime(12, 0), where).toSecsSinceEpoch());
    const double until = double(QDateTime(night.addDays(1), QTime(12, 0), where).toSecsSinceEpoch());
    // Proves each row's night spans the clock change: 25 h in autumn, 23 h in spring.
    QCOMPARE(until - from, hours * 3600.0);
    WorkDir dir;
    DatabaseTarget target;
    target.path = dir.file(QStringLiteral("net.sqlite"));
    auto store = ReadingStore::open(target, QStringLiteral("s"));
    QVERIFY(store);
    // A reading every 10 minutes, from an hour before the night to an hour after it,
    // with its local time as the station wrote it.
    const auto localOf = [&where](double t) {
        // The local text in ISO form with milliseconds and its offset, as a station writes it.
        return QDateTime::fromSecsSinceEpoch(qint64(t), where).toString(Qt::ISODateWithMs);
    };
    std::vector<StationReading> batch;
    std::vector<double> inside;
    // A reading every 600 s from an hour before local noon to an hour after the next. Only those
    // in [from, until) are expected in the export.
    for (double t = from - 3600; t < until + 3600; t += 600) {
        PublishedReading p = published(t, 20.0);
        p.localTime = localOf(t).toStdString();
        batch.push_back({"st-z", p});
        if (t >= from && t < until)
            inside.push_back(t);
    }
    // "Now" is two hours past the night's end.
    QVERIFY((*store)->store(batch, {}, until + 7200));
    NightExport request{"st-z",      night.toString(Qt::ISODate).toStdString(), night.year(), night.month(),
                        night.day(), dir.file(QStringLiteral("night.dat"))};
    const Status exported = exportNight(**store, request);
    QVERIFY2(exported, exported ? "" : exported.error().c_str());

    QList<QByteArray> rows;
    // Header lines and blank lines are dropped; the rest is trimmed of its CR.
    for (const QByteArray &line : readAll(request.output).split('\n'))
        if (!line.isEmpty() && !line.startsWith('#'))
            rows << line.trimmed();
    // Six readings an hour across 23 or 25 hours.
    QCOMPARE(rows.size(), hours * 6);
    for (qsizetype i = 0; i < rows.size(); ++i) {
        const QByteArray utc = QDateTime::fromSecsSinceEpoch(qint64(inside[std::size_t(i)]), QTimeZone::utc())
                                   .toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"))
                                   .toUtf8();
        // left(23) keeps the date, time and milliseconds and drops the offset.
        const QByteArray local = localOf(inside[std::size_t(i)]).left(23).toUtf8(); // without the offset
        // The first 48 characters are the 23-character UTC time, a ';', the 23-character local
        // time and a ';'.
        QCOMPARE(rows[i].left(48), utc + ';' + local + ';');
    }
    // The chart reads the same instants back.
    const auto read = readDataFile(request.output);
    QVERIFY2(read, read ? "" : read.error().c_str());
    QCOMPARE(read->rows.size(), inside.size());
    for (std::size_t i = 0; i < inside.size(); ++i)
        QCOMPARE(read->rows[i].t0, inside[i]);
}

void CollectorTest::networkPage()
{
    WorkDir dir;
    DatabaseTarget target;
    target.path = dir.file(QStringLiteral("net.sqlite"));
    // A name that a page would run as script if it were not escaped.
    const std::string hostile = "<script>alert(1)</script>";
    {
        auto store = ReadingStore::open(target, QStringLiteral("s"));
        QVERIFY(store);
        std::vector<StationReading> batch;
        for (int i = 0; i < 10; ++i) {
            // st-1's MPSAS rises 0.1 a minute, so the newest of the ten readings is 20.9; the
            // hostile station reads 19.0 throughout.
            PublishedReading p = published(kEvening + 60.0 * i, 20.0 + i / 10.0);
            p.latitude = 52.25;
            p.longitude = -8.36;
            batch.push_back({"st-1", p});
            batch.push_back({hostile, published(kEvening + 60.0 * i, 19.0)});
        }
        QVERIFY((*store)->store(batch, {{"st-1", "online"}, {hostile, "offline"}}, kEvening + 600));
    }
    // Port 0 lets the system choose; port() gives the one taken. The routes read the database on
    // each request, as the later store shows.
    auto server = HttpServer::start(ListenAddress{QStringLiteral("127.0.0.1"), 0}, networkRoutes(target));
    QVERIFY2(server, server ? "" : server.error().c_str());
    const quint16 port = (*server)->port();
    const auto [status, page] = httpGet(port, "/");
    QCOMPARE(status, 200);
    // The hostile name appears only escaped.
    QVERIFY(page.contains("&lt;script&gt;alert(1)&lt;/script&gt;"));
    QVERIFY(!page.contains("<script>alert"));
    QVERIFY(page.contains("<td>20.90</td>")); // st-1's newest MPSAS
    // Both long silent (their newest reading is from 2024): both stand out.
    QCOMPARE(page.count("<tr class=\"silent\">"), 2);
    const auto [apiStatus, api] = httpGet(port, "/api/stations");
    QCOMPARE(apiStatus, 200);
    const QJsonArray stations = QJsonDocument::fromJson(api).array();
    QCOMPARE(stations.size(), 2);
    const QJsonObject first = stations[1].toObject(); // "st-1" sorts after "<"
    QCOMPARE(first.value(u"id").toString(), QStringLiteral("st-1"));
    QCOMPARE(first.value(u"status").toString(), QStringLiteral("online"));
    QCOMPARE(first.value(u"latest_mpsas").toDouble(), 20.9);
    // Readings at about 21:40 local time fall in the night of the same date, since a night runs
    // from local noon to local noon.
    QCOMPARE(first.value(u"last_night").toString(), QStringLiteral("2024-03-09"));
    QCOMPARE(first.value(u"last_night_darkest").toDouble(), 20.9);
    QCOMPARE(first.value(u"latitude").toDouble(), 52.25);
    const auto [nightsStatus, nights] = httpGet(port, "/api/station/st-1/nights");
    QCOMPARE(nightsStatus, 200);
    const QJsonArray list = QJsonDocument::fromJson(nights).object().value(u"nights").toArray();
    QCOMPARE(list.size(), 1);
    QCOMPARE(list[0].toObject().value(u"readings").toInt(), 10);
    // The hostile name, percent-encoded in the path, finds its station page.
    const auto [stationStatus, stationPage] = httpGet(port, "/station/%3Cscript%3Ealert(1)%3C%2Fscript%3E");
    QCOMPARE(stationStatus, 200);
    QVERIFY(stationPage.contains("<h1>&lt;script&gt;alert(1)&lt;/script&gt;</h1>"));
    const auto [chartStatus, chart] = httpGet(port, "/station/st-1/chart.png");
    QCOMPARE(chartStatus, 200);
    // Both images start with the PNG signature.
    QVERIFY(chart.startsWith("\x89PNG\r\n\x1a\n"));
    const auto [mapStatus, map] = httpGet(port, "/station/st-1/heatmap.png");
    QCOMPARE(mapStatus, 200);
    QVERIFY(map.startsWith("\x89PNG\r\n\x1a\n"));
    // An unknown station and an unknown API path each give 404.
    QCOMPARE(httpGet(port, "/station/nobody").first, 404);
    QCOMPARE(httpGet(port, "/api/station/st-1").first, 404);
    // A name or link with "%1" or "%3C" in it is shown as it is.
    QVERIFY(page.contains("<a href=\"/station/%3Cscript%3Ealert%281%29%3C%2Fscript%3E\">"));
    {
        auto store = ReadingStore::open(target, QStringLiteral("s2"));
        QVERIFY(store);
        // A station whose name holds "%1" added while the server runs.
        QVERIFY((*store)->store({{"n%1", published(kEvening, 19.5)}}, {}, kEvening + 600));
    }
    const auto [againStatus, again] = httpGet(port, "/");
    QCOMPARE(againStatus, 200);
    // % is encoded as %25 in the link and shown as it is in the text; "%10" anywhere would mean
    // the name had been filled in as a placeholder.
    QVERIFY2(again.contains("<a href=\"/station/n%251\">n%1</a>"), again.constData());
    QVERIFY(!again.contains("%10"));
    const auto [oddStatus, odd] = httpGet(port, "/station/n%251");
    QCOMPARE(oddStatus, 200);
    QVERIFY2(odd.contains("<h1>n%1</h1><p>1 readings in the last 30 nights.</p><img alt=\"Tonight\" "
                          "src=\"/station/n%251/chart.png\">"),
             odd.constData());
}

// The whole network at once: three stations through a broker restarted and a collector
// killed, stored once in PostgreSQL, shown on the page, exported and read back.
void CollectorTest::networkThroughRestartsAndKills()
{
    if (!PostgresCluster::available())
        QSKIP("PostgreSQL's initdb is not installed (scripts/test installs it)");
    WorkDir dir;
    PostgresCluster cluster(freeLoopbackPort());
    QVERIFY2(cluster.made(), qPrintable(cluster.failure()));
    QVERIFY2(cluster.start(), qPrintable(cluster.failure()));
    const quint16 port = freeLoopbackPort();
    Broker broker(port, dir.path(), true, QStringLiteral("max_queued_messages 0"));
    QVERIFY(broker.start());
    const DatabaseTarget target = postgresTarget(cluster);
    // The collector and every export get this URL; credentials come from their INI files.
    const QString database = postgresUrl(cluster);
    const quint16 httpPort = freeLoopbackPort();
    const QStringList arguments{QStringLiteral("--mqtt"),
                                QStringLiteral("mqtt://127.0.0.1:%1/net").arg(port),
                                QStringLiteral("--db"),
                                database,
                                QStringLiteral("--http"),
                                QString::number(httpPort),
                                QStringLiteral("--config"),
                                collectorConfig(dir, QStringLiteral("c1"), QStringLiteral("db_user=duskel\n"))};
    // Held by unique_ptr so the killed collector can be replaced by a new one with the same
    // arguments.
    auto collector = std::make_unique<LoggerProcess>(kCollector, arguments, dir.path());
    constexpr int kReadings = 60;
    const QStringList ids{QStringLiteral("st-1"), QStringLiteral("st-2"), QStringLiteral("st-3")};
    std::vector<Station> stations;
    for (const QString &id : ids)
        stations.push_back(startStation(dir, id, port, kReadings));
    Database db(target);
    // Fifteen stored rows before the broker goes down.
    QVERIFY(QTest::qWaitFor([&] { return db.readings().size() >= 15; }, limitMs(15000)));
    broker.stop();
    QVERIFY(eachWroteMore(stations, 3, kReadings)); // the stations' readings go on meanwhile
    QVERIFY(broker.start());
    // After the broker's restart, 15 more rows must be stored before the kill.
    const qsizetype beforeKill = db.readings().size();
    QVERIFY(QTest::qWaitFor([&] { return db.readings().size() >= beforeKill + 15; }, limitMs(15000)));
    // A negative result from stop() would mean the kill failed.
    QVERIFY(collector->stop(SIGKILL) >= 0);
    QVERIFY(eachWroteMore(stations, 3, kReadings));
    collector = std::make_unique<LoggerProcess>(kCollector, arguments, dir.path());
    QStringList expected, stored;
    // The new collector must bring all 180 rows (3 x 60) into the database.
    const bool complete = allStored(db, stations, kReadings, 30000, expected, stored);
    QCOMPARE(stored, expected);
    QVERIFY(complete);
    QCOMPARE(expected.size(), 3 * kReadings);

    const auto [status, page] = httpGet(httpPort, "/");
    QCOMPARE(status, 200);
    // The page is served by the collector's --http port.
    QVERIFY2(page.contains("<p>3 stations;"), page.constData());
    for (const QString &id : ids)
        QVERIFY2(page.contains(QStringLiteral("\">%1</a></td>").arg(id).toUtf8()), page.constData());

    // Each night a station wrote comes back from the database row for row, and the
    // chart reads the export as it reads the station's own file. A night runs from noon
    // to noon in the station's local time (the second field); a file started after
    // midnight bears the date of the morning it began, so its name need not be the night.
    const auto summaryOf = [](const QString &file) {
        QProcess chart;
        chart.start(kChart, {file, QStringLiteral("--summary")});
        return chart.waitForFinished(limitMs(10000)) && chart.exitCode() == 0
                   ? QString::fromUtf8(chart.readAllStandardOutput())
                   : QStringLiteral("failed: ") + QString::fromUtf8(chart.readAllStandardError());
    };
    // Each night's line of a summary, by its night.
    const auto nightLines = [](const QString &summary) {
        std::map<QString, QString> lines;
        static const QRegularExpression night(QStringLiteral("^(\\d{4}-\\d{2}-\\d{2}): "));
        for (const QString &line : summary.split(u'\n'))
            if (const QRegularExpressionMatch m = night.match(line); m.hasMatch())
                lines[m.captured(1)] = line;
        return lines;
    };
    int nights = 0;
    for (const Station &station : stations) {
        std::map<QString, QList<QByteArray>> rowsOfNight;
        std::map<QString, QString> ownLines;
        for (const QFileInfo &own : QDir(station.folder).entryInfoList({QStringLiteral("*.dat")}, QDir::Files)) {
            for (const QByteArray &line : readAll(own.filePath()).split('\n')) {
                if (line.trimmed().isEmpty() || line.startsWith('#'))
                    continue;
                const QDateTime local = QDateTime::fromString(QString::fromLatin1(line.split(';').value(1)),
                                                              QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
                QVERIFY2(local.isValid(), line.constData());
                // The night is the date of the local time moved back twelve hours: a local 01:30
                // becomes 13:30 of the day before, and a local 12:00 becomes 00:00 of the same
                // day.
                rowsOfNight[local.addSecs(-12 * 3600).date().toString(Qt::ISODate)] << line.trimmed();
            }
            // merge leaves a night already taken from an earlier file untouched.
            ownLines.merge(nightLines(summaryOf(own.filePath())));
        }
        QVERIFY(!rowsOfNight.empty());
        for (const auto &[night, rows] : rowsOfNight) {
            // One export file for each station and night.
            const QString exported = dir.file(station.id + u'-' + night + QStringLiteral(".dat"));
            QProcess exporter;
            // The "export" INI gives db_user; rewriting it for every export is harmless.
            exporter.start(kCollector,
                           {QStringLiteral("--db"), database, QStringLiteral("--config"),
                            collectorConfig(dir, QStringLiteral("export"), QStringLiteral("db_user=duskel\n")),
                            QStringLiteral("--export"), station.id, QStringLiteral("--night"), night,
                            QStringLiteral("-o"), exported});
            QVERIFY(exporter.waitForFinished(limitMs(10000)));
            QVERIFY2(exporter.exitCode() == 0, exporter.readAllStandardError().constData());
            QList<QByteArray> back;
            for (const QByteArray &line : readAll(exported).split('\n'))
                if (!line.trimmed().isEmpty() && !line.startsWith('#'))
                    back << line.trimmed();
            // The export must give back exactly the rows the station wrote for that night, in
            // order.
            QCOMPARE(back, rows);
            const auto lines = nightLines(summaryOf(exported));
            QCOMPARE(lines.size(), std::size_t(1));
            QVERIFY2(
                lines.begin()->second.startsWith(QStringLiteral("%1: %2 readings, ").arg(night).arg(rows.size())),
                qPrintable(lines.begin()->second));
            // The chart's line for the export equals its line for the station's own files.
            QCOMPARE(lines.begin()->second, ownLines[night]);
            ++nights;
        }
    }
    // At least one night for each of the three stations.
    QVERIFY(nights >= 3);
    for (Station &station : stations)
        QVERIFY(station.logger->stoppedCleanly());
    QVERIFY(collector->stoppedCleanly());
}

// Gives the test binary a main that runs every slot of CollectorTest. The moc output is included
// because the class with Q_OBJECT is defined in this file.
QTEST_MAIN(CollectorTest)
#include "tst_collector.moc"
