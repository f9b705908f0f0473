// SPDX-License-Identifier: GPL-3.0-or-later
// The station publishing to a real Mosquitto broker that the test starts and stops on
// a free loopback port; a libmosquitto subscriber in this process sees what arrives.

#include "core/reading_json.h"
#include "mqtt_client.h"
#include "publish/mqtt_target.h"
#include "publish/spool.h"
#include "simmeter/sim_meter.h"
#include "test_support.h"

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <sys/stat.h>

#include <csignal>

using namespace duskel;
using namespace duskel::test;
using namespace std::chrono_literals;

namespace {

// Follows TOPIC/# with a session the broker keeps, so that nothing sent while it was
// away from the broker is missed.
class Subscriber : public MqttClient {
public:
    Subscriber(quint16 port, const QByteArray &topic, const char *id = "duskel-test-subscriber")
        : MqttClient(port, {topic + "/#"}, id)
    {
    }
};

QString writeConfig(const WorkDir &dir, const QString &logger)
{
    const QString name = dir.file(QStringLiteral("logger.conf"));
    writeFile(name, ("[logger]\n" + logger +
                     "\nnew_file_after_midnight=true\n[site]\ninstrument_id=test-1\nlatitude=52.2533\n"
                     "longitude=-8.3605\n[timing]\nreply_wait_ms=20\nreply_timeout_ms=500\nsettle_ms=0\ncheck_ms="
                     "20\nline_quiet_ms=20\n"
                     "first_retry_ms=50\nlongest_retry_ms=200\nmqtt_first_retry_ms=100\n")
                        .toUtf8());
    return name;
}

QStringList mpsasOfMessages(const std::vector<MqttClient::Message> &messages)
{
    QStringList values;
    for (const auto &m : messages)
        values << QString::number(QJsonDocument::fromJson(m.payload).object().value(u"mpsas").toDouble(), 'f', 2);
    return values;
}

const QString kLogger = QStringLiteral(DUSKEL_LOGGER_BINARY);

// A spooled reading that tells itself apart by its MPSAS, 19.01 for k = 1.
QByteArray spooled(int k)
{
    return QStringLiteral("{\"mpsas\":19.%1,\"utc\":\"2024-03-09T20:%1:00.000Z\"}")
        .arg(k, 2, 10, QLatin1Char('0'))
        .toUtf8();
}

QByteArray spooledLines(int from, int to)
{
    QByteArray text;
    for (int k = from; k <= to; ++k)
        text += spooled(k) + '\n';
    return text;
}

QList<QByteArray> readingsIn(Spool &spool)
{
    QList<QByteArray> readings;
    for (std::size_t i = spool.first(); i < spool.end(); ++i) {
        const auto reading = spool.at(i);
        if (!reading)
            qFatal("%s", reading.error().c_str());
        readings << *reading;
    }
    return readings;
}

QList<QByteArray> spooledList(std::initializer_list<int> ks)
{
    QList<QByteArray> list;
    for (int k : ks)
        list << spooled(k);
    return list;
}

// Every payload is one JSON object: none is two readings run together, or damage.
bool allJsonObjects(const std::vector<MqttClient::Message> &messages)
{
    return std::all_of(messages.begin(), messages.end(), [](const MqttClient::Message &m) {
        QJsonParseError error{};
        return QJsonDocument::fromJson(m.payload, &error).isObject() && error.error == QJsonParseError::NoError;
    });
}

const QString kSpoolName = QStringLiteral("duskel_mqtt.spool");

} // namespace

class MqttTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        if (QStandardPaths::findExecutable(QStringLiteral("mosquitto"),
                                           {QStringLiteral("/usr/sbin"), QStringLiteral("/usr/bin")})
                .isEmpty())
            QSKIP("mosquitto is not installed (scripts/test installs it)");
    }
    void readingAsJson_data();
    void readingAsJson();
    void urls_data();
    void urls();
    void refusedTopics_data();
    void refusedTopics();
    void readingsArrive();
    void brokerAwayAndBack();
    void spoolFullAndKeptAcrossRuns();
    void credentialsRefused();
    void spoolDamage_data();
    void spoolDamage();
    void spoolOverBound();
    void spoolFileBounded();
    void spoolAppendCut();
    void spoolRewriteFails();
    void countWrittenAtClose();
    void spoolReplaced_data();
    void spoolReplaced();
    void spoolWrittenOverInPlace();
    void damagedSpoolPublished_data();
    void damagedSpoolPublished();
    void fullSpoolStarts();
    void unwritableSpoolStillPublishes();
    void unwritableCountToldOnce();
    void spoolNotAFile_data();
    void spoolNotAFile();
    void strayLinesNeverBecomeReadings();
};

// The payload as a whole, byte for byte: its keys in order, the times in UTC and in the
// station's local time with its offset, the fraction cut to the millisecond.
void MqttTest::readingAsJson_data()
{
    QTest::addColumn<double>("t");
    QTest::addColumn<bool>("withSite");
    QTest::addColumn<QByteArray>("json");
    QTest::newRow("winter, with the site")
        << 1710016805.25 << true
        << QByteArray(
               "{\"counts\":0,\"elevation\":80,\"frequency\":5915,\"instrument_id\":\"cork-hill\",\"latitude\":"
               "52.2533,\"local\":\"2024-03-09T21:40:05.250+01:00\",\"longitude\":-8.3605,\"mpsas\":21.34,"
               "\"nelm\":6.3,\"temperature\":12.5,\"utc\":\"2024-03-09T20:40:05.250Z\"}");
    QTest::newRow("summer, no site, a fraction cut")
        << 1718998805.9995 << false
        << QByteArray(
               "{\"counts\":0,\"frequency\":5915,\"local\":\"2024-06-21T21:40:05.999+02:00\",\"mpsas\":21.34,"
               "\"nelm\":6.3,\"temperature\":12.5,\"utc\":\"2024-06-21T19:40:05.999Z\"}");
}

void MqttTest::readingAsJson()
{
    QFETCH(double, t);
    QFETCH(bool, withSite);
    QFETCH(QByteArray, json);
    setTimeZone("Europe/Berlin");
    SiteMetadata site;
    if (withSite) {
        site.instrumentId = "cork-hill";
        site.latitude = "52.2533";
        site.longitude = "-8.3605";
        site.elevation = "80";
    }
    QCOMPARE(readingJson(Reading{t, 21.34, 6.3, 12.5, 0, 5915}, site), json);
}

void MqttTest::urls_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("shown");   // empty: refused
    QTest::addColumn<QString>("problem"); // what the refusal names
    QTest::newRow("plain") << "mqtt://broker.example/sky/cork"
                           << "mqtt://broker.example:1883/sky/cork"
                           << "";
    QTest::newRow("TLS, port") << "mqtts://10.0.0.2:8884/sky"
                               << "mqtts://10.0.0.2:8884/sky"
                               << "";
    QTest::newRow("TLS default port") << "mqtts://broker/a/b/c"
                                      << "mqtts://broker:8883/a/b/c"
                                      << "";
    QTest::newRow("IPv6") << "mqtt://[::1]:1884/sky"
                          << "mqtt://[::1]:1884/sky"
                          << "";
    QTest::newRow("not ASCII") << "mqtt://broker/himmel/k%C3%B6ln"
                               << QString::fromUtf8("mqtt://broker:1883/himmel/köln") << "";
    QTest::newRow("no topic") << "mqtt://broker"
                              << ""
                              << "names no topic";
    QTest::newRow("wildcard #") << "mqtt://broker/sky/#"
                                << ""
                                << "no + or #";
    QTest::newRow("wildcard +") << "mqtt://broker/sky/+/cork"
                                << ""
                                << "no + or #";
    QTest::newRow("wildcard +, encoded") << "mqtt://broker/sky/%2B"
                                         << ""
                                         << "no + or #";
    QTest::newRow("wildcard, encoded") << "mqtt://broker/sky/%23"
                                       << ""
                                       << "no + or #";
    QTest::newRow("NUL") << "mqtt://broker/sky%00evil"
                         << ""
                         << "holds a NUL character (%00)";
    // The library refuses to publish to these: the station would never publish, and not say why.
    QTest::newRow("line feed") << "mqtt://broker/sky%0Aevil"
                               << ""
                               << "is not UTF-8 or holds a control character";
    QTest::newRow("DEL") << "mqtt://broker/sky%7F"
                         << ""
                         << "is not UTF-8 or holds a control character";
    QTest::newRow("C1 control") << "mqtt://broker/sky%C2%80"
                                << ""
                                << "is not UTF-8 or holds a control character";
    // Read as U+FFFD, these would name one and the same other topic.
    QTest::newRow("no UTF-8") << "mqtt://broker/sky%FF"
                              << ""
                              << "is not UTF-8 or holds a control character";
    QTest::newRow("a surrogate") << "mqtt://broker/sky%ED%A0%80"
                                 << ""
                                 << "is not UTF-8 or holds a control character";
    QTest::newRow("cut UTF-8") << "mqtt://broker/k%C3"
                               << ""
                               << "is not UTF-8 or holds a control character";
    QTest::newRow("credentials in the URL") << "mqtt://user:pw@broker/sky"
                                            << ""
                                            << "credentials go in the INI file";
    QTest::newRow("other scheme") << "http://broker/sky"
                                  << ""
                                  << "is no mqtt://";
    // 65,535 bytes at most with "/latest" (7 bytes) added; counted in UTF-8 bytes.
    const QString longest = QString(65526, u'a') + QString::fromUtf8("ö");
    QTest::newRow("longest topic") << "mqtt://broker/" + longest << "mqtt://broker:1883/" + longest << "";
    QTest::newRow("a byte too long") << "mqtt://broker/a" + longest << ""
                                     << "the topic is 65529 bytes long; MQTT allows 65535 with \"/latest\" added";
}

void MqttTest::urls()
{
    QFETCH(QString, url);
    QFETCH(QString, shown);
    QFETCH(QString, problem);
    const auto target = parseMqttUrl(url);
    QCOMPARE(target.ok(), !shown.isEmpty());
    if (target) {
        QCOMPARE(mqttUrlText(*target), shown);
    } else {
        QVERIFY(!QString::fromStdString(target.error()).contains(u"pw@"));
        QVERIFY2(QString::fromStdString(target.error()).contains(problem), target.error().c_str());
    }
}

// A topic that cannot be published to stops the logger at its start: bad usage.
void MqttTest::refusedTopics_data()
{
    QTest::addColumn<QString>("topic");
    QTest::addColumn<QString>("message");
    QTest::newRow("NUL") << "sky%00evil"
                         << "duskel_logger: --mqtt: the topic of \"mqtt://127.0.0.1:1/sky%00evil\" holds a NUL "
                            "character (%00)\n";
    QTest::newRow("too long") << QString(65529, u't')
                              << "duskel_logger: --mqtt: the topic is 65529 bytes long; MQTT allows 65535 with "
                                 "\"/latest\" added\n";
    QTest::newRow("control character")
        << "sky%0Aevil"
        << "duskel_logger: --mqtt: the topic of \"mqtt://127.0.0.1:1/sky%0Aevil\" is not "
           "UTF-8 or holds a control character (%01 to %1F, %7F to %C2%9F)\n";
    QTest::newRow("wildcard") << "sky/+"
                              << "duskel_logger: --mqtt: \"mqtt://127.0.0.1:1/sky/+\" names no topic to publish "
                                 "to (mqtt://HOST/TOPIC, no + or #)\n";
}

void MqttTest::refusedTopics()
{
    QFETCH(QString, topic);
    QFETCH(QString, message);
    WorkDir dir;
    LoggerProcess logger(
        kLogger,
        {QStringLiteral("--port"), QStringLiteral("x"), QStringLiteral("--mqtt"), "mqtt://127.0.0.1:1/" + topic},
        dir.path());
    QVERIFY(logger.process.waitForFinished(limitMs(10000)));
    QCOMPARE(logger.process.exitCode(), 2);
    const QString errors = logger.errors();
    QCOMPARE(errors.left(errors.indexOf(u'\n') + 1), message);
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList{});
}

void MqttTest::readingsArrive()
{
    WorkDir dir;
    const quint16 port = freeLoopbackPort();
    Broker broker(port, dir.path());
    QVERIFY(broker.start());
    Subscriber subscriber(port, "sky/test");
    QVERIFY(subscriber.subscribed());
    SimMeter meter(numberedReplies());
    const QString config = writeConfig(dir, QStringLiteral("port=%1\ninterval=0.002").arg(meter.devicePath()));
    LoggerProcess logger(kLogger,
                         {QStringLiteral("--config"), config, QStringLiteral("--mqtt"),
                          QStringLiteral("mqtt://127.0.0.1:%1/sky/test").arg(port)},
                         dir.path());
    QTRY_VERIFY_WITH_TIMEOUT(subscriber.messages("sky/test").size() >= 3, limitMs(10000));
    const auto first = QJsonDocument::fromJson(subscriber.messages("sky/test").front().payload).object();
    QVERIFY(first.value(u"utc").toString().endsWith(u'Z'));
    QVERIFY(
        QRegularExpression(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}[+-]\\d\\d:\\d\\d$"))
            .match(first.value(u"local").toString())
            .hasMatch());
    QCOMPARE(first.value(u"mpsas").toDouble(), 20.01);
    QCOMPARE(first.value(u"nelm").toDouble(), 5.5);
    QCOMPARE(first.value(u"temperature").toDouble(), 12.5);
    QCOMPARE(first.value(u"counts").toInt(), 0);
    QCOMPARE(first.value(u"frequency").toInt(), 5915);
    QCOMPARE(first.value(u"instrument_id").toString(), QStringLiteral("test-1"));
    QCOMPARE(first.value(u"latitude").toDouble(), 52.2533);
    QCOMPARE(first.keys().size(), 10); // no elevation given

    // A newcomer gets the retained latest reading and the state at once.
    QTRY_VERIFY_WITH_TIMEOUT(subscriber.messages("sky/test/status").size() >= 1, limitMs(5000));
    QCOMPARE(subscriber.messages("sky/test/status").back().payload, QByteArray("online"));
    {
        Subscriber late(port, "sky/test", "duskel-test-late");
        QTRY_VERIFY_WITH_TIMEOUT(
            !late.messages("sky/test/latest").empty() && !late.messages("sky/test/status").empty(), limitMs(5000));
        QVERIFY(late.messages("sky/test/latest").front().retained);
        QVERIFY(late.messages("sky/test/latest").front().payload.startsWith("{\"counts\":0,"));
        QCOMPARE(late.messages("sky/test/status").front().payload, QByteArray("online"));
    }
    // A station that dies says "offline" through its last will.
    QVERIFY(logger.stop(SIGKILL) >= 0);
    QTRY_VERIFY_WITH_TIMEOUT(subscriber.messages("sky/test/status").back().payload == "offline", limitMs(10000));
    // Every row it wrote was published, in order, but for the newest: killed, it may not
    // have sent them, and they wait in the spool for the next run.
    QVERIFY(subscriber.caughtUp("sky/test"));
    const QStringList sent = mpsasOfMessages(subscriber.messages("sky/test"));
    const QStringList rows = mpsasOfRows(rowsIn(dir.path()));
    QCOMPARE(sent, rows.mid(0, sent.size()));
    const QList<QByteArray> spool = readAll(dir.file(QStringLiteral("duskel_mqtt.spool"))).split('\n');
    const int done = readAll(dir.file(QStringLiteral("duskel_mqtt.spool.done"))).trimmed().toInt();
    // At least those: the count of lines done with may lag (they would go out twice).
    QVERIFY(int(spool.size()) - 1 - done >= int(rows.size() - sent.size()));
    QVERIFY(done <= int(sent.size()));
}

// The broker stopped for a few readings and started again: every reading arrives, once
// and in order, and the data files go on meanwhile.
void MqttTest::brokerAwayAndBack()
{
    WorkDir dir;
    const quint16 port = freeLoopbackPort();
    Broker broker(port, dir.path());
    QVERIFY(broker.start());
    Subscriber subscriber(port, "sky/away", "duskel-test-away");
    QVERIFY(subscriber.subscribed());
    SimMeter meter(numberedReplies());
    const QString config = writeConfig(dir, QStringLiteral("port=%1\ninterval=0.003").arg(meter.devicePath()));
    LoggerProcess logger(kLogger,
                         {QStringLiteral("--config"), config, QStringLiteral("--mqtt"),
                          QStringLiteral("mqtt://127.0.0.1:%1/sky/away").arg(port)},
                         dir.path());
    QTRY_VERIFY_WITH_TIMEOUT(subscriber.messages("sky/away").size() >= 2, limitMs(10000));
    broker.stop();
    const int rowsAtStop = int(rowsIn(dir.path()).size());
    QTRY_VERIFY_WITH_TIMEOUT(rowsIn(dir.path()).size() >= rowsAtStop + 4, limitMs(10000)); // readings go on
    QTRY_VERIFY_WITH_TIMEOUT(logger.errors().contains(u"went away"), limitMs(5000));
    QVERIFY(broker.start());
    QTRY_VERIFY_WITH_TIMEOUT(logger.errors().contains(u"readings sent from the spool"), limitMs(15000));
    QVERIFY(logger.stoppedCleanly());
    const QStringList rows = mpsasOfRows(rowsIn(dir.path()));
    QTRY_VERIFY_WITH_TIMEOUT(subscriber.messages("sky/away").size() >= std::size_t(rows.size()), limitMs(15000));
    QVERIFY(subscriber.caughtUp("sky/away"));
    QCOMPARE(mpsasOfMessages(subscriber.messages("sky/away")), rows);
    const QString errors = logger.errors();
    QVERIFY2(
        QRegularExpression(QStringLiteral("MQTT: mqtt://127\\.0\\.0\\.1:%1/sky/away is back; \\d+ readings sent "
                                          "from the spool\\n")
                               .arg(port))
            .match(errors)
            .hasMatch(),
        qPrintable(errors));
    QCOMPARE(errors.count(u"went away"), 1);
}

void MqttTest::spoolFullAndKeptAcrossRuns()
{
    WorkDir dir;
    const quint16 port = freeLoopbackPort(); // nothing listens there yet
    SimMeter meter(numberedReplies());
    const QString config = writeConfig(
        dir, QStringLiteral("port=%1\ninterval=0.002\nmqtt_spool_limit=3\nmqtt=mqtt://127.0.0.1:%2/sky/full")
                 .arg(meter.devicePath())
                 .arg(port));
    QStringList firstRows;
    {
        LoggerProcess logger(kLogger, {QStringLiteral("--config"), config}, dir.path());
        QTRY_VERIFY_WITH_TIMEOUT(rowsIn(dir.path()).size() >= 6, limitMs(10000));
        QVERIFY(logger.stoppedCleanly());
        QCOMPARE(logger.errors().count(u"the spool is full (3 readings); the oldest are dropped from now on"), 1);
        QCOMPARE(logger.errors().count(u"cannot connect to"), 1);
        firstRows = mpsasOfRows(rowsIn(dir.path()));
    }
    // Appended one line a reading; those dropped count as done at its front, and once
    // they are three (the bound) the file is written anew without them.
    QList<QByteArray> lines = readAll(dir.file(kSpoolName)).split('\n');
    QCOMPARE(lines.takeLast(), QByteArray());
    const int done = readAll(dir.file(kSpoolName + ".done")).trimmed().toInt();
    QVERIFY2(lines.size() <= 3 + 2 && lines.size() - done == 3, qPrintable(QString::number(lines.size())));
    QStringList kept;
    for (const QByteArray &line : lines.mid(done))
        kept << QString::number(QJsonDocument::fromJson(line).object().value(u"mpsas").toDouble(), 'f', 2);
    QCOMPARE(kept, firstRows.mid(firstRows.size() - 3));
    Broker broker(port, dir.path());
    QVERIFY(broker.start());
    Subscriber subscriber(port, "sky/full", "duskel-test-full");
    QVERIFY(subscriber.subscribed());
    LoggerProcess again(kLogger, {QStringLiteral("--config"), config}, dir.path());
    QTRY_VERIFY_WITH_TIMEOUT(subscriber.messages("sky/full").size() >= 4, limitMs(10000));
    QVERIFY(again.stoppedCleanly());
    // The newest three of the first run, then the second run's own.
    QCOMPARE(mpsasOfMessages(subscriber.messages("sky/full")).mid(0, 3), firstRows.mid(firstRows.size() - 3));
    QTRY_COMPARE_WITH_TIMEOUT(readAll(dir.file(QStringLiteral("duskel_mqtt.spool"))), QByteArray(), limitMs(5000));
}

// Refused credentials: one clear line, the readings still go to the files, and the
// password appears nowhere.
void MqttTest::credentialsRefused()
{
    WorkDir dir;
    const quint16 port = freeLoopbackPort();
    Broker broker(port, dir.path(), false);
    QVERIFY(broker.start());
    SimMeter meter(numberedReplies());
    const QString config =
        writeConfig(dir, QStringLiteral("port=%1\ninterval=0.002\nmqtt_user=station\n"
                                        "mqtt_password=S3cret-pw\nmqtt=mqtt://127.0.0.1:%2/sky/closed")
                             .arg(meter.devicePath())
                             .arg(port));
    LoggerProcess logger(kLogger, {QStringLiteral("--config"), config}, dir.path());
    QTRY_VERIFY_WITH_TIMEOUT(rowsIn(dir.path()).size() >= 5, limitMs(10000));
    QTRY_VERIFY_WITH_TIMEOUT(broker.logged(QStringLiteral("not authorised")) >= 3,
                             limitMs(10000)); // several attempts
    QVERIFY(logger.stoppedCleanly());
    const QString errors = logger.errors();
    QVERIFY2(errors.count(u"the broker refused the connection: ") == 1, qPrintable(errors));
    QVERIFY2(errors.contains(QStringLiteral("MQTT: mqtt://127.0.0.1:%1/sky/closed: the broker refused the "
                                            "connection: Connection Refused: not authorised.")
                                 .arg(port)),
             qPrintable(errors));
    QVERIFY(!errors.contains(u"S3cret"));
    QVERIFY(!QString::fromUtf8(logger.process.readAllStandardOutput()).contains(u"S3cret"));
}

// What a spool file holds, and what the spool then takes from it; a line that is no
// reading costs only itself, and the file is written anew without it.
void MqttTest::spoolDamage_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QByteArray>("done"); // the count file, when there is one
    QTest::addColumn<QList<QByteArray>>("readings");
    QTest::addColumn<int>("skipped");
    QTest::newRow("whole") << spooledLines(1, 3) << QByteArray() << spooledList({1, 2, 3}) << 0;
    QTest::newRow("cut last line") << spooledLines(1, 2) + spooled(3).left(20) << QByteArray()
                                   << spooledList({1, 2}) << 1;
    QTest::newRow("last line without its line ending")
        << spooledLines(1, 2) + spooled(3) << QByteArray() << spooledList({1, 2}) << 1;
    QTest::newRow("a long line in the middle")
        << spooledLines(1, 2) + QByteArray(70000, 'x') + '\n' + spooledLines(3, 4) << QByteArray()
        << spooledList({1, 2, 3, 4}) << 1;
    QTest::newRow("a long reading-like line")
        << spooled(1) + '\n' + "{\"a\":\"" + QByteArray(17000, 'y') + "\"}\n" + spooled(2) + '\n'
        << QByteArray() << spooledList({1, 2}) << 1;
    QTest::newRow("not JSON") << spooledLines(1, 1) + "hello\n\n[1,2]\n" + spooledLines(2, 2) << QByteArray()
                              << spooledList({1, 2}) << 3;
    QTest::newRow("two run together") << spooledLines(1, 1) + spooled(2).left(30) + spooledLines(3, 4)
                                      << QByteArray() << spooledList({1, 4}) << 1;
    QTest::newRow("object after object")
        << spooledLines(1, 1) + spooled(2) + spooledLines(3, 3) << QByteArray() << spooledList({1}) << 1;
    QTest::newRow("done with, then damage")
        << spooledLines(1, 2) + "oops\n" + spooledLines(3, 3) << QByteArray("2\n") << spooledList({3}) << 1;
    QTest::newRow("damage done with") << "oops\n" + spooledLines(1, 2) << QByteArray("1\n") << spooledList({1, 2})
                                      << 0;
}

void MqttTest::spoolDamage()
{
    QFETCH(QByteArray, file);
    QFETCH(QByteArray, done);
    QFETCH(QList<QByteArray>, readings);
    QFETCH(int, skipped);
    WorkDir dir;
    writeFile(dir.file(kSpoolName), file);
    if (!done.isEmpty())
        writeFile(dir.file(kSpoolName + ".done"), done);
    {
        Spool spool(dir.path(), 100);
        QCOMPARE(readingsIn(spool), readings);
        QCOMPARE(int(spool.load().skippedLines), skipped);
        QCOMPARE(spool.load().failures, std::vector<std::string>{});
    }
    // Whatever was damaged is gone now; a new reading starts a line of its own.
    if (skipped > 0)
        QCOMPARE(readAll(dir.file(kSpoolName)), readings.join('\n') + '\n');
    Spool again(dir.path(), 100);
    QCOMPARE(int(again.load().skippedLines), 0);
    QVERIFY(again.add(spooled(9)).kept);
    Spool third(dir.path(), 100);
    QCOMPARE(readingsIn(third), readings + spooledList({9}));
    QCOMPARE(int(third.load().skippedLines), 0);
}

// More than the bound in the file: the newest are kept, and that is written down.
void MqttTest::spoolOverBound()
{
    WorkDir dir;
    writeFile(dir.file(kSpoolName), spooledLines(1, 8));
    {
        Spool spool(dir.path(), 5);
        QCOMPARE(readingsIn(spool), spooledList({4, 5, 6, 7, 8}));
        QCOMPARE(spool.load().overBound, std::size_t(3));
    }
    Spool again(dir.path(), 100);
    QCOMPARE(readingsIn(again), spooledList({4, 5, 6, 7, 8}));
    QCOMPARE(again.load().overBound, std::size_t(0));
}

// A broker that never acknowledges: the readings kept stay at the bound, and so does
// the file, which is written anew once as many lines are done with as the bound.
void MqttTest::spoolFileBounded()
{
    WorkDir dir;
    Spool spool(dir.path(), 3);
    int firstDrops = 0;
    for (int k = 1; k <= 40; ++k) {
        const SpoolAdd added = spool.add(spooled(k));
        QVERIFY(added.kept);
        QCOMPARE(added.failure, std::string());
        firstDrops += added.firstDrop;
        const int lines = int(readAll(dir.file(kSpoolName)).count('\n'));
        QVERIFY2(lines <= 3 + 2, qPrintable(QString::number(lines)));
    }
    QCOMPARE(firstDrops, 1);
    QCOMPARE(readingsIn(spool), spooledList({38, 39, 40}));
    Spool again(dir.path(), 3);
    QCOMPARE(readingsIn(again), spooledList({38, 39, 40}));
    QCOMPARE(again.load().overBound, std::size_t(0));
}

// A write cut short by a full disk (here a file-size limit) is taken off again: the
// next reading is a line of its own, and the reading cut is not in the spool.
void MqttTest::spoolAppendCut()
{
    WorkDir dir;
    Spool spool(dir.path(), 100);
    QVERIFY(spool.add(spooled(1)).kept);
    const long size = long(readAll(dir.file(kSpoolName)).size());
    SpoolAdd cut;
    withFileSizeLimit(size + 10, [&] { cut = spool.add(spooled(2)); });
    QVERIFY(!cut.kept);
    QVERIFY2(QString::fromStdString(cut.failure).endsWith(u": File too large"), cut.failure.c_str());
    QCOMPARE(readAll(dir.file(kSpoolName)), spooledLines(1, 1));
    QVERIFY(spool.add(spooled(3)).kept);
    QCOMPARE(readingsIn(spool), spooledList({1, 3}));
    Spool again(dir.path(), 100);
    QCOMPARE(readingsIn(again), spooledList({1, 3}));
    QCOMPARE(int(again.load().skippedLines), 0);
}

// The file written anew fails part way (a file-size limit): the failure is told, the
// spool and its count stay as they were, and nothing half-written is left.
void MqttTest::spoolRewriteFails()
{
    WorkDir dir;
    Spool spool(dir.path(), 400);
    QList<QByteArray> all;
    for (int k = 0; k < 700; ++k) {
        all << QByteArray("{\"mpsas\":") + QByteArray::number(18 + k / 1000.0, 'f', 3) + '}';
        if (k == 400)
            QVERIFY(spool.doneBefore(300)); // the count goes to the disk: 300 >= its batch
        QVERIFY(spool.add(all.back()).kept);
    }
    QCOMPARE(readAll(dir.file(kSpoolName + ".done")), QByteArray("300\n"));
    const QByteArray before = readAll(dir.file(kSpoolName));
    QVERIFY(before.size() > 8000);
    Status rewritten;
    withFileSizeLimit(4000, [&] { rewritten = spool.doneBefore(400); }); // 400 done: due to be written anew
    QVERIFY(!rewritten);
    QVERIFY2(QString::fromStdString(rewritten.error()).endsWith(u"duskel_mqtt.spool: File too large"),
             rewritten.error().c_str());
    QCOMPARE(readAll(dir.file(kSpoolName)), before);
    QCOMPARE(readAll(dir.file(kSpoolName + ".done")), QByteArray("300\n"));
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden),
             (QStringList{kSpoolName, kSpoolName + ".done"}));
    QCOMPARE(readingsIn(spool), all.mid(400));
    Spool again(dir.path(), 1000);
    QCOMPARE(readingsIn(again), all.mid(300));
    // Once it can be written, the file is written anew.
    QVERIFY(spool.doneBefore(spool.end()));
    QCOMPARE(readAll(dir.file(kSpoolName)), QByteArray());
}

// The count may lag behind while the spool runs, but not after it is closed: a clean
// stop part way through sending a backlog sends none of it twice.
void MqttTest::countWrittenAtClose()
{
    WorkDir dir;
    {
        Spool spool(dir.path(), 100);
        for (int k = 1; k <= 10; ++k)
            QVERIFY(spool.add(spooled(k)).kept);
        QVERIFY(spool.doneBefore(spool.first() + 4));
    }
    QCOMPARE(readAll(dir.file(kSpoolName + ".done")), QByteArray("4\n"));
    Spool again(dir.path(), 100);
    QCOMPARE(readingsIn(again), spooledList({5, 6, 7, 8, 9, 10}));
}

// The file taken away or put in its place while the spool runs: what it held is told
// lost, and nothing is read from where the old file's readings were.
void MqttTest::spoolReplaced_data()
{
    QTest::addColumn<QByteArray>("replacement"); // null: removed
    QTest::addColumn<int>("cutTo");              // >= 0: cut in place to as many bytes instead
    QTest::addColumn<QList<QByteArray>>("afterRestart");
    QTest::newRow("removed") << QByteArray() << -1 << spooledList({3});
    QTest::newRow("emptied") << QByteArray("") << -1 << spooledList({3});
    QTest::newRow("another file") << "x\n" + spooledLines(7, 8) << -1 << spooledList({7, 8, 3});
    QTest::newRow("cut in place") << QByteArray() << 10 << spooledList({3});
}

void MqttTest::spoolReplaced()
{
    QFETCH(QByteArray, replacement);
    QFETCH(int, cutTo);
    QFETCH(QList<QByteArray>, afterRestart);
    WorkDir dir;
    Spool spool(dir.path(), 100);
    QVERIFY(spool.add(spooled(1)).kept && spool.add(spooled(2)).kept);
    QCOMPARE(readingsIn(spool), spooledList({1, 2}));
    if (cutTo >= 0)
        QVERIFY(QFile::resize(dir.file(kSpoolName), cutTo));
    else
        QVERIFY(QFile::remove(dir.file(kSpoolName)));
    if (!replacement.isNull())
        writeFile(dir.file(kSpoolName), replacement);
    const SpoolAdd added = spool.add(spooled(3));
    QVERIFY(added.kept);
    QCOMPARE(QString::fromStdString(added.failure),
             dir.file(kSpoolName) +
                 " was cut short or replaced by something else; the 2 readings in it are lost for "
                 "the broker");
    QCOMPARE(readingsIn(spool), spooledList({3}));
    Spool again(dir.path(), 100);
    QCOMPARE(readingsIn(again), afterRestart);
}

// Written over in place (the same file, as cp does): the readings it held are told
// lost once, and the spool goes on with the next, rather than stopping at the first.
void MqttTest::spoolWrittenOverInPlace()
{
    WorkDir dir;
    Spool spool(dir.path(), 100);
    QVERIFY(spool.add(spooled(1)).kept && spool.add(spooled(2)).kept);
    QFile file(dir.file(kSpoolName));
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    const QByteArray other = "x\n" + spooledLines(7, 8) + spooledLines(9, 9);
    QVERIFY(file.write(other) == other.size());
    file.close();
    const auto first = spool.at(spool.first());
    QVERIFY(!first);
    QCOMPARE(QString::fromStdString(first.error()),
             dir.file(kSpoolName) +
                 " was cut short or replaced by something else; the 2 readings in it are lost for the broker");
    QCOMPARE(spool.first(), spool.end());
    QVERIFY(spool.add(spooled(3)).kept);
    QCOMPARE(readingsIn(spool), spooledList({3}));
    Spool again(dir.path(), 100);
    QCOMPARE(readingsIn(again), spooledList({7, 8, 9, 3}));
}

// A damaged spool from an earlier run: every whole reading in it is published, once and
// in order before the new ones, and no payload is damage or two readings run together.
void MqttTest::damagedSpoolPublished_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QStringList>("published");
    QTest::addColumn<QString>("told");
    QTest::newRow("cut last line")
        << spooledLines(1, 2) + spooled(3).left(25) << QStringList{"19.01", "19.02"}
        << "MQTT: 1 line of %1 is no reading (damaged, or cut short by a crash or a full "
           "disk) and skipped\n";
    QTest::newRow("a long line in the middle")
        << spooledLines(1, 2) + QByteArray(100000, 'z') + '\n' + spooledLines(3, 4)
        << QStringList{"19.01", "19.02", "19.03", "19.04"}
        << "MQTT: 1 line of %1 is no reading (damaged, or cut short by a crash or a full disk) and skipped\n";
    QTest::newRow("not JSON") << spooledLines(1, 1) + "garbage\n\x01\x02\n" + spooledLines(2, 2)
                              << QStringList{"19.01", "19.02"}
                              << "MQTT: 2 lines of %1 are no reading (damaged, or cut short by a crash or a full "
                                 "disk) and skipped\n";
}

void MqttTest::damagedSpoolPublished()
{
    QFETCH(QByteArray, file);
    QFETCH(QStringList, published);
    QFETCH(QString, told);
    WorkDir dir;
    writeFile(dir.file(kSpoolName), file);
    const quint16 port = freeLoopbackPort();
    SimMeter meter(numberedReplies());
    const QString config =
        writeConfig(dir, QStringLiteral("port=%1\ninterval=0.003\nmqtt=mqtt://127.0.0.1:%2/sky/damaged")
                             .arg(meter.devicePath())
                             .arg(port));
    // A first run while the broker is away appends to the spool as it found it.
    QString errors;
    {
        LoggerProcess logger(kLogger, {QStringLiteral("--config"), config}, dir.path());
        QTRY_VERIFY_WITH_TIMEOUT(rowsIn(dir.path()).size() >= 2, limitMs(10000));
        QVERIFY(logger.stoppedCleanly());
        errors = logger.errors();
    }
    Broker broker(port, dir.path());
    QVERIFY(broker.start());
    Subscriber subscriber(port, "sky/damaged", "duskel-test-damaged");
    QVERIFY(subscriber.subscribed());
    const int firstRun = int(rowsIn(dir.path()).size());
    LoggerProcess again(kLogger, {QStringLiteral("--config"), config}, dir.path());
    QTRY_VERIFY_WITH_TIMEOUT(
        subscriber.messages("sky/damaged").size() >= std::size_t(published.size() + firstRun + 2), limitMs(10000));
    QVERIFY(again.stoppedCleanly());
    const QStringList rows = mpsasOfRows(rowsIn(dir.path()));
    QTRY_VERIFY_WITH_TIMEOUT(
        subscriber.messages("sky/damaged").size() >= std::size_t(published.size() + rows.size()), limitMs(10000));
    QVERIFY(subscriber.caughtUp("sky/damaged"));
    QVERIFY(allJsonObjects(subscriber.messages("sky/damaged")));
    QCOMPARE(mpsasOfMessages(subscriber.messages("sky/damaged")), published + rows);
    // Told once, by the run that found it; the next found the spool whole.
    errors += again.errors();
    const QString line = told.arg(QStringLiteral("./") + kSpoolName); // as the data folder is given
    QVERIFY2(errors.count(line) == 1 && errors.count(u"and skipped") + errors.count(u"more than its bound") == 1,
             qPrintable(errors));
}

// A spool over its bound of 100,000 readings, as a long outage leaves it: the logger
// cuts it to the bound, says so once, and takes its readings (it once ran out of
// memory maps there and aborted).
void MqttTest::fullSpoolStarts()
{
    WorkDir dir;
    {
        QFile file(dir.file(kSpoolName));
        QVERIFY(file.open(QIODevice::WriteOnly));
        QByteArray block;
        for (int i = 0; i < 1000; ++i)
            block += "{\"mpsas\":19.5}\n";
        for (int i = 0; i < 100; ++i)
            QCOMPARE(file.write(block), block.size());
        QCOMPARE(file.write(spooledLines(1, 10)), spooledLines(1, 10).size());
    }
    SimMeter meter(numberedReplies());
    const quint16 port = freeLoopbackPort(); // no broker
    const QString config =
        writeConfig(dir, QStringLiteral("port=%1\ninterval=0.003\nmqtt=mqtt://127.0.0.1:%2/sky/long")
                             .arg(meter.devicePath())
                             .arg(port));
    LoggerProcess logger(kLogger, {QStringLiteral("--config"), config}, dir.path());
    QTRY_VERIFY_WITH_TIMEOUT(rowsIn(dir.path()).size() >= 3, limitMs(20000));
    QVERIFY2(logger.stoppedCleanly(), qPrintable(logger.errors()));
    const QString errors = logger.errors();
    QVERIFY2(errors.count(u"MQTT: ./duskel_mqtt.spool held 100010 readings, more than its bound of 100000; the "
                          u"oldest 10 are dropped\n") == 1,
             qPrintable(errors));
    // Full: each new reading drops the oldest, and that is told once.
    QCOMPARE(errors.count(u"the spool is full (100000 readings); the oldest are dropped from now on"), 1);
    const int rows = int(rowsIn(dir.path()).size());
    Spool left(dir.path(), 100'000);
    QCOMPARE(left.end() - left.first(), std::size_t(100'000));
    QCOMPARE(*left.at(left.end() - std::size_t(rows) - 10), spooled(1));
}

// A spool that cannot be written (here a folder stands at its name): the readings are
// still published while the broker is connected, each at most once, and that is told
// once; and once more when the spool can be written again.
void MqttTest::unwritableSpoolStillPublishes()
{
    WorkDir dir;
    QVERIFY(QDir(dir.path()).mkdir(kSpoolName));
    const quint16 port = freeLoopbackPort();
    Broker broker(port, dir.path());
    QVERIFY(broker.start());
    Subscriber subscriber(port, "sky/nospool", "duskel-test-nospool");
    QVERIFY(subscriber.subscribed());
    SimMeter meter(numberedReplies());
    const QString config =
        writeConfig(dir, QStringLiteral("port=%1\ninterval=0.003\nmqtt=mqtt://127.0.0.1:%2/sky/nospool")
                             .arg(meter.devicePath())
                             .arg(port));
    LoggerProcess logger(kLogger, {QStringLiteral("--config"), config}, dir.path());
    QTRY_VERIFY_WITH_TIMEOUT(subscriber.messages("sky/nospool").size() >= 4, limitMs(10000));
    // The folder taken away, the spool is written again.
    QVERIFY(QDir(dir.path()).rmdir(kSpoolName));
    QTRY_VERIFY_WITH_TIMEOUT(logger.errors().contains(u"MQTT: readings are kept in the spool again\n"),
                             limitMs(10000));
    const std::size_t before = subscriber.messages("sky/nospool").size();
    QTRY_VERIFY_WITH_TIMEOUT(subscriber.messages("sky/nospool").size() >= before + 2, limitMs(10000));
    QVERIFY(logger.stoppedCleanly());
    QVERIFY(subscriber.caughtUp("sky/nospool"));
    const QStringList rows = mpsasOfRows(rowsIn(dir.path()));
    const QStringList sent = mpsasOfMessages(subscriber.messages("sky/nospool"));
    // Each once and in order; the first may have come before the connection, the last
    // after it was closed.
    QVERIFY2(sent.size() >= 4 && sent.size() >= rows.size() - 2 &&
                 rows.mid(int(rows.indexOf(sent.front())), sent.size()) == sent,
             qPrintable(sent.join(u' ') + " / " + rows.join(u' ')));
    const QString errors = logger.errors();
    QVERIFY2(errors.count(u"readings are not kept in the spool: ./duskel_mqtt.spool is not a regular file; it is "
                          u"left as it is") == 1,
             qPrintable(errors));
    QVERIFY2(errors.contains(u"each is published once if the broker is connected"), qPrintable(errors));
}

// The count of lines done with cannot be written (a folder at its name): every reading
// is still published once, and that failure is told once, not at every acknowledgement.
void MqttTest::unwritableCountToldOnce()
{
    WorkDir dir;
    QVERIFY(QDir(dir.path()).mkdir(kSpoolName + ".done"));
    const quint16 port = freeLoopbackPort();
    Broker broker(port, dir.path());
    QVERIFY(broker.start());
    Subscriber subscriber(port, "sky/nocount", "duskel-test-nocount");
    QVERIFY(subscriber.subscribed());
    SimMeter meter(numberedReplies());
    const QString config =
        writeConfig(dir, QStringLiteral("port=%1\ninterval=0.003\nmqtt=mqtt://127.0.0.1:%2/sky/nocount")
                             .arg(meter.devicePath())
                             .arg(port));
    LoggerProcess logger(kLogger, {QStringLiteral("--config"), config}, dir.path());
    QTRY_VERIFY_WITH_TIMEOUT(subscriber.messages("sky/nocount").size() >= 5, limitMs(10000));
    QVERIFY(logger.stoppedCleanly());
    const QStringList rows = mpsasOfRows(rowsIn(dir.path()));
    QTRY_VERIFY_WITH_TIMEOUT(subscriber.messages("sky/nocount").size() >= std::size_t(rows.size()),
                             limitMs(10000));
    QVERIFY(subscriber.caughtUp("sky/nocount"));
    QCOMPARE(mpsasOfMessages(subscriber.messages("sky/nocount")), rows);
    const QString errors = logger.errors();
    QVERIFY2(errors.count(u"MQTT: ./duskel_mqtt.spool.done is not a regular file; it is left as it is") == 1,
             qPrintable(errors));
}

// A FIFO or a link to a device at either name: the logger neither blocks on it at its
// start nor writes readings into it; the readings are published all the same, and the
// name is left as it was.
void MqttTest::spoolNotAFile_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("fifo");    // else a symbolic link to /dev/null
    QTest::addColumn<QString>("told"); // once
    QTest::addColumn<bool>("spooled"); // each reading goes through the spool, all in order
    QTest::newRow("FIFO for the spool")
        << kSpoolName << true
        << "MQTT: readings are not kept in the spool: ./duskel_mqtt.spool is not a "
           "regular file; it is left as it is; each is published once"
        << false;
    QTest::newRow("link to a device for the spool")
        << kSpoolName << false
        << "MQTT: readings are not kept in the spool: ./duskel_mqtt.spool is a symbolic link to something that is "
           "not a regular file; it is left as it is; each is published once"
        << false;
    QTest::newRow("FIFO for the count")
        << kSpoolName + ".done" << true
        << "MQTT: ./duskel_mqtt.spool.done is not a regular file; it is left as it is\n"
        << true;
}

void MqttTest::spoolNotAFile()
{
    QFETCH(QString, name);
    QFETCH(bool, fifo);
    QFETCH(QString, told);
    QFETCH(bool, spooled);
    WorkDir dir;
    const QByteArray path = QFile::encodeName(dir.file(name));
    if (fifo)
        QCOMPARE(::mkfifo(path.constData(), 0600), 0);
    else
        QVERIFY(QFile::link(QStringLiteral("/dev/null"), dir.file(name)));
    const quint16 port = freeLoopbackPort();
    Broker broker(port, dir.path());
    QVERIFY(broker.start());
    Subscriber subscriber(port, "sky/odd", "duskel-test-odd");
    QVERIFY(subscriber.subscribed());
    SimMeter meter(numberedReplies());
    const QString config =
        writeConfig(dir, QStringLiteral("port=%1\ninterval=0.003\nmqtt=mqtt://127.0.0.1:%2/sky/odd")
                             .arg(meter.devicePath())
                             .arg(port));
    LoggerProcess logger(kLogger, {QStringLiteral("--config"), config}, dir.path());
    QTRY_VERIFY_WITH_TIMEOUT(subscriber.messages("sky/odd").size() >= 4, limitMs(10000));
    QVERIFY(logger.stoppedCleanly());
    QVERIFY(subscriber.caughtUp("sky/odd"));
    const QStringList rows = mpsasOfRows(rowsIn(dir.path()));
    const QStringList sent = mpsasOfMessages(subscriber.messages("sky/odd"));
    if (spooled)
        QCOMPARE(sent, rows);
    else // each once and in order; the first may have come before the connection
        QVERIFY2(sent.size() >= rows.size() - 2 && rows.mid(int(rows.indexOf(sent.front())), sent.size()) == sent,
                 qPrintable(sent.join(u' ') + " / " + rows.join(u' ')));
    const QString errors = logger.errors();
    QVERIFY2(errors.count(told) == 1, qPrintable(errors));
    QVERIFY2(!errors.contains(u"QIODevice"), qPrintable(errors));
    struct stat left {};
    QCOMPARE(::lstat(path.constData(), &left), 0);
    QVERIFY(fifo ? S_ISFIFO(left.st_mode) : S_ISLNK(left.st_mode));
    if (!fifo)
        QCOMPARE(QFile::symLinkTarget(dir.file(name)), QStringLiteral("/dev/null"));
}

// A night of readings with lines the meter sends unasked: a reply-shaped line before or
// after a request's own reply fails that reading, and noise before it is passed over.
// No stray value ever becomes a row or a message, and every good reply does.
void MqttTest::strayLinesNeverBecomeReadings()
{
    WorkDir dir;
    const quint16 port = freeLoopbackPort();
    Broker broker(port, dir.path());
    QVERIFY(broker.start());
    MqttClient subscriber(port, {"sky/stray"});
    QVERIFY(subscriber.subscribed());
    const QByteArray stray = "r, 25.55m,0000000100Hz,0000000001c,0000000.000s,-030.0C\r\n";
    const auto strayBefore = [](int k) { return k % 3 == 0; };
    const auto strayAfter = [](int k) { return k % 5 == 0 && k % 3 != 0; };
    SimMeter meter([=, numbered = numberedReplies(40ms)](int k) {
        SimReply reply = numbered(k);
        if (strayBefore(k))
            reply.stray = stray, reply.strayDelay = 5ms;
        else if (strayAfter(k))
            reply.stray = stray, reply.strayDelay = 80ms;
        else if (k % 7 == 0)
            reply.stray = "\x01 noise\r\n", reply.strayDelay = 5ms;
        return reply;
    });
    // The quiet time after a reply outlasts the stray line that follows it.
    const QString config = dir.file(QStringLiteral("logger.conf"));
    writeFile(config, QStringLiteral("[logger]\nport=%1\ninterval=0.002\nnew_file_after_midnight=true\n"
                                     "mqtt=mqtt://127.0.0.1:%2/sky/stray\n[site]\ninstrument_id=test-1\n"
                                     "[timing]\nreply_wait_ms=20\nreply_timeout_ms=500\nsettle_ms=0\n"
                                     "check_ms=20\nline_quiet_ms=%3\nfirst_retry_ms=20\nlongest_retry_ms=20\n")
                          .arg(meter.devicePath())
                          .arg(port)
                          .arg(limitMs(200))
                          .toUtf8());
    LoggerProcess logger(kLogger, {QStringLiteral("--config"), config}, dir.path());
    QTRY_VERIFY_WITH_TIMEOUT(meter.requestCount() >= 16, limitMs(30000));
    QVERIFY(logger.stoppedCleanly());

    QStringList expected;
    int strays = 0;
    for (int k = 1; k <= meter.requestCount(); ++k) {
        if (strayBefore(k) || strayAfter(k))
            ++strays;
        else
            expected << QString::number(20.0 + k / 100.0, 'f', 2);
    }
    const QStringList rows = mpsasOfRows(rowsIn(dir.path()));
    // The stop may have cut the last reading short.
    QVERIFY2(rows.size() >= expected.size() - 1, qPrintable(rows.join(u' ')));
    QCOMPARE(rows, expected.mid(0, rows.size()));
    QTRY_VERIFY_WITH_TIMEOUT(subscriber.messages("sky/stray").size() >= std::size_t(rows.size()), limitMs(10000));
    QVERIFY(subscriber.caughtUp("sky/stray"));
    QCOMPARE(mpsasOfMessages(subscriber.messages("sky/stray")), rows);
    const QStringList failures = logger.errorLines().filter(QStringLiteral(" Reading failed: "));
    QVERIFY(failures.size() >= strays - 1 && failures.size() <= strays);
    for (const QString &failure : failures)
        QVERIFY2(failure.contains(u"Reading failed: 2 answers to one request: is the meter set to report by "
                                  u"itself? The first: \"r, 2"),
                 qPrintable(failure));
}

QTEST_GUILESS_MAIN(MqttTest)
#include "tst_mqtt.moc"
