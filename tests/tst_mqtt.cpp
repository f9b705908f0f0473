// SPDX-License-Identifier: GPL-3.0-or-later
// The station publishing to a real Mosquitto broker that the test starts and stops on
// a free loopback port; a libmosquitto subscriber in this process sees what arrives.

#include "publish/mqtt_target.h"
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

#include <mosquitto.h>

#include <csignal>
#include <mutex>

using namespace duskel;
using namespace duskel::test;
using namespace std::chrono_literals;

namespace {

class Broker {
public:
    Broker(quint16 port, const QString &folder, bool anonymous = true) : port_(port), folder_(folder)
    {
        QFile conf(QDir(folder).filePath(QStringLiteral("mosquitto.conf")));
        if (!conf.open(QIODevice::WriteOnly))
            qFatal("cannot write the broker's configuration");
        conf.write(QStringLiteral("listener %1 127.0.0.1\nallow_anonymous %2\npersistence true\n"
                                  "persistence_location %3/\nuser root\nlog_dest stderr\nlog_type error\n")
                       .arg(port)
                       .arg(anonymous ? QStringLiteral("true") : QStringLiteral("false"), folder)
                       .toUtf8());
    }
    ~Broker() { stop(); }
    bool start()
    {
        process_.setStandardErrorFile(QProcess::nullDevice());
        process_.setStandardOutputFile(QProcess::nullDevice());
        process_.start(QStringLiteral("mosquitto"),
                       {QStringLiteral("-c"), QDir(folder_).filePath(QStringLiteral("mosquitto.conf"))});
        if (!process_.waitForStarted(5000))
            return false;
        for (int i = 0; i < 100; ++i) {
            QTcpSocket probe;
            probe.connectToHost(QHostAddress::LocalHost, port_);
            if (probe.waitForConnected(100))
                return true;
            QTest::qWait(20);
        }
        return false;
    }
    void stop()
    {
        if (process_.state() == QProcess::NotRunning)
            return;
        process_.terminate();
        if (!process_.waitForFinished(5000)) {
            process_.kill();
            process_.waitForFinished();
        }
    }

private:
    quint16 port_;
    QString folder_;
    QProcess process_;
};

// Subscribes to TOPIC/# with a session the broker keeps, so that nothing sent while
// it was away from the broker is missed.
class Subscriber {
public:
    Subscriber(quint16 port, const QByteArray &topic, const char *id = "duskel-test-subscriber")
        : topic_(topic + "/#")
    {
        mosquitto_lib_init();
        client_ = mosquitto_new(id, false, this);
        mosquitto_connect_callback_set(client_, [](struct mosquitto *m, void *self, int rc) {
            if (rc == 0)
                mosquitto_subscribe(m, nullptr, static_cast<Subscriber *>(self)->topic_.constData(), 1);
        });
        mosquitto_message_callback_set(client_, [](struct mosquitto *, void *self, const mosquitto_message *m) {
            auto *s = static_cast<Subscriber *>(self);
            std::lock_guard lock(s->mutex_);
            s->messages_.push_back({QByteArray(m->topic),
                                    QByteArray(static_cast<const char *>(m->payload), m->payloadlen), m->retain});
        });
        mosquitto_reconnect_delay_set(client_, 1, 1, false);
        mosquitto_connect(client_, "127.0.0.1", port, 10);
        mosquitto_loop_start(client_);
    }
    ~Subscriber()
    {
        mosquitto_disconnect(client_);
        mosquitto_loop_stop(client_, true);
        mosquitto_destroy(client_);
    }
    struct Message {
        QByteArray topic, payload;
        bool retained;
    };
    std::vector<Message> messages(const QByteArray &topic) const
    {
        std::lock_guard lock(mutex_);
        std::vector<Message> on;
        for (const Message &m : messages_)
            if (m.topic == topic)
                on.push_back(m);
        return on;
    }

private:
    QByteArray topic_;
    struct mosquitto *client_ = nullptr;
    mutable std::mutex mutex_;
    std::vector<Message> messages_;
};

QString writeConfig(const WorkDir &dir, const QString &logger)
{
    const QString name = dir.file(QStringLiteral("logger.conf"));
    writeFile(name,
              ("[logger]\n" + logger +
               "\nnew_file_after_midnight=true\n[site]\ninstrument_id=test-1\nlatitude=52.2533\n"
               "longitude=-8.3605\n[timing]\nreply_wait_ms=20\nreply_timeout_ms=500\nsettle_ms=0\ncheck_ms=20\n"
               "first_retry_ms=50\nlongest_retry_ms=200\nmqtt_first_retry_ms=100\n")
                  .toUtf8());
    return name;
}

QStringList mpsasOfMessages(const std::vector<Subscriber::Message> &messages)
{
    QStringList values;
    for (const auto &m : messages)
        values << QString::number(QJsonDocument::fromJson(m.payload).object().value(u"mpsas").toDouble(), 'f', 2);
    return values;
}

const QString kLogger = QStringLiteral(DUSKEL_LOGGER_BINARY);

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
    void urls_data();
    void urls();
    void readingsArrive();
    void brokerAwayAndBack();
    void spoolFullAndKeptAcrossRuns();
    void credentialsRefused();
};

void MqttTest::urls_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("shown"); // empty: refused
    QTest::newRow("plain") << "mqtt://broker.example/sky/cork"
                           << "mqtt://broker.example:1883/sky/cork";
    QTest::newRow("TLS, port") << "mqtts://10.0.0.2:8884/sky"
                               << "mqtts://10.0.0.2:8884/sky";
    QTest::newRow("TLS default port") << "mqtts://broker/a/b/c"
                                      << "mqtts://broker:8883/a/b/c";
    QTest::newRow("IPv6") << "mqtt://[::1]:1884/sky"
                          << "mqtt://[::1]:1884/sky";
    QTest::newRow("no topic") << "mqtt://broker"
                              << "";
    QTest::newRow("wildcard") << "mqtt://broker/sky/#"
                              << "";
    QTest::newRow("credentials in the URL") << "mqtt://user:pw@broker/sky"
                                            << "";
    QTest::newRow("other scheme") << "http://broker/sky"
                                  << "";
}

void MqttTest::urls()
{
    QFETCH(QString, url);
    QFETCH(QString, shown);
    const auto target = parseMqttUrl(url);
    QCOMPARE(target.ok(), !shown.isEmpty());
    if (target)
        QCOMPARE(mqttUrlText(*target), shown);
    else
        QVERIFY(!QString::fromStdString(target.error()).contains(u"pw@"));
}

void MqttTest::readingsArrive()
{
    WorkDir dir;
    const quint16 port = freeLoopbackPort();
    Broker broker(port, dir.path());
    QVERIFY(broker.start());
    Subscriber subscriber(port, "sky/test");
    SimMeter meter(numberedReplies());
    const QString config = writeConfig(dir, QStringLiteral("port=%1\ninterval=0.002").arg(meter.devicePath()));
    LoggerProcess logger(kLogger,
                         {QStringLiteral("--config"), config, QStringLiteral("--mqtt"),
                          QStringLiteral("mqtt://127.0.0.1:%1/sky/test").arg(port)},
                         dir.path());
    QTRY_VERIFY_WITH_TIMEOUT(subscriber.messages("sky/test").size() >= 3, 10000);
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
    QTRY_VERIFY(subscriber.messages("sky/test/status").size() >= 1);
    QCOMPARE(subscriber.messages("sky/test/status").back().payload, QByteArray("online"));
    {
        Subscriber late(port, "sky/test", "duskel-test-late");
        QTRY_VERIFY(!late.messages("sky/test/latest").empty() && !late.messages("sky/test/status").empty());
        QVERIFY(late.messages("sky/test/latest").front().retained);
        QVERIFY(late.messages("sky/test/latest").front().payload.startsWith("{\"counts\":0,"));
        QCOMPARE(late.messages("sky/test/status").front().payload, QByteArray("online"));
    }
    // A station that dies says "offline" through its last will.
    QVERIFY(logger.stop(SIGKILL) >= 0);
    QTRY_VERIFY_WITH_TIMEOUT(subscriber.messages("sky/test/status").back().payload == "offline", 10000);
    // Every row it wrote was published, in order, but for the newest: killed, it may not
    // have sent them, and they wait in the spool for the next run.
    QTest::qWait(300);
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
    QTest::qWait(200);
    SimMeter meter(numberedReplies());
    const QString config = writeConfig(dir, QStringLiteral("port=%1\ninterval=0.003").arg(meter.devicePath()));
    LoggerProcess logger(kLogger,
                         {QStringLiteral("--config"), config, QStringLiteral("--mqtt"),
                          QStringLiteral("mqtt://127.0.0.1:%1/sky/away").arg(port)},
                         dir.path());
    QTRY_VERIFY_WITH_TIMEOUT(subscriber.messages("sky/away").size() >= 2, 10000);
    broker.stop();
    const int rowsAtStop = int(rowsIn(dir.path()).size());
    QTRY_VERIFY_WITH_TIMEOUT(rowsIn(dir.path()).size() >= rowsAtStop + 4, 10000); // readings go on
    QTRY_VERIFY(logger.errors().contains(u"went away"));
    QVERIFY(broker.start());
    QTRY_VERIFY_WITH_TIMEOUT(logger.errors().contains(u"readings sent from the spool"), 15000);
    QVERIFY(logger.stoppedCleanly());
    const QStringList rows = mpsasOfRows(rowsIn(dir.path()));
    QTRY_VERIFY_WITH_TIMEOUT(subscriber.messages("sky/away").size() >= std::size_t(rows.size()), 15000);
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
        QTRY_VERIFY_WITH_TIMEOUT(rowsIn(dir.path()).size() >= 6, 10000);
        QVERIFY(logger.stoppedCleanly());
        QCOMPARE(logger.errors().count(u"the spool is full (3 readings); the oldest are dropped from now on"), 1);
        QCOMPARE(logger.errors().count(u"cannot connect to"), 1);
        firstRows = mpsasOfRows(rowsIn(dir.path()));
    }
    // Appended one line a reading; the three dropped count as done at its front.
    const QList<QByteArray> spooled = readAll(dir.file(QStringLiteral("duskel_mqtt.spool"))).split('\n');
    QCOMPARE(spooled.size(), firstRows.size() + 1);
    QCOMPARE(readAll(dir.file(QStringLiteral("duskel_mqtt.spool.done"))),
             QByteArray::number(firstRows.size() - 3) + '\n');
    Broker broker(port, dir.path());
    QVERIFY(broker.start());
    Subscriber subscriber(port, "sky/full", "duskel-test-full");
    QTest::qWait(200);
    LoggerProcess again(kLogger, {QStringLiteral("--config"), config}, dir.path());
    QTRY_VERIFY_WITH_TIMEOUT(subscriber.messages("sky/full").size() >= 4, 10000);
    QVERIFY(again.stoppedCleanly());
    // The newest three of the first run, then the second run's own.
    QCOMPARE(mpsasOfMessages(subscriber.messages("sky/full")).mid(0, 3), firstRows.mid(firstRows.size() - 3));
    QTRY_COMPARE(readAll(dir.file(QStringLiteral("duskel_mqtt.spool"))), QByteArray());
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
    QTRY_VERIFY_WITH_TIMEOUT(rowsIn(dir.path()).size() >= 5, 10000);
    QTest::qWait(800); // several attempts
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

QTEST_GUILESS_MAIN(MqttTest)
#include "tst_mqtt.moc"
