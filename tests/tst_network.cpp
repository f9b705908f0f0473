// SPDX-License-Identifier: GPL-3.0-or-later
// Meters on the network, over loopback only: the network link against a simulated
// network meter, the window and the logger reading one, and the logger sharing a USB
// meter with other programs through --serve.

#include "exact_compare.h"

#include "core/local_time.h"
#include "logger/meter_server.h"
#include "meter/meter_address.h"
#include "meter/network_link.h"
#include "meter/serial_link.h"
#include "meter/take_reading.h"
#include "simmeter/sim_meter.h"
#include "simmeter/tcp_sim_meter.h"
#include "window_support.h"

#include <QComboBox>
#include <QLineEdit>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

using namespace duskel;
using namespace duskel::test;
using namespace std::chrono_literals;

namespace {

ReadTimings shortTimings() { return ReadTimings{20ms, 400ms, 1000ms}; }

// A client of a shared meter: one request at a time, the answer line back.
QByteArray ask(QTcpSocket &client, const QByteArray &request, int timeoutMs = 3000)
{
    client.write(request);
    client.waitForBytesWritten(limitMs(1000));
    QDeadlineTimer deadline(limitMs(timeoutMs));
    while (!client.canReadLine() && !deadline.hasExpired()) {
        if (!client.waitForReadyRead(int(std::max<qint64>(1, deadline.remainingTime()))))
            break;
    }
    return client.canReadLine() ? client.readLine() : QByteArray();
}

bool closedByPeer(QTcpSocket &client, int timeoutMs = 3000)
{
    QDeadlineTimer deadline(limitMs(timeoutMs));
    while (client.state() == QAbstractSocket::ConnectedState && !deadline.hasExpired())
        client.waitForReadyRead(50);
    return client.state() != QAbstractSocket::ConnectedState;
}

// A client of the shared meter silent for silenceMs is closed.
QString writeConfig(const WorkDir &dir, const QString &logger, int replyTimeoutMs = 500,
                    const QString &moreTimings = {}, int silenceMs = 400)
{
    const QString name = dir.file(QStringLiteral("logger.conf"));
    writeFile(name, ("[logger]\n" + logger +
                     "\n[timing]\nreply_wait_ms=20\nreply_timeout_ms=" + QString::number(replyTimeoutMs) +
                     "\nsettle_ms=0\ncheck_ms=20\nfirst_retry_ms=50\nlongest_retry_ms=200\nline_quiet_ms=20\n"
                     "client_silence_ms=" +
                     QString::number(silenceMs) + "\n" + moreTimings)
                        .toUtf8());
    return name;
}

// A loopback port that takes no connection: its listening socket's queue is full with
// one that is never accepted, so that a further connect waits unanswered.
class UnansweredPort {
public:
    UnansweredPort()
    {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in where{};
        where.sin_family = AF_INET;
        where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof where;
        if (::bind(listener_, reinterpret_cast<sockaddr *>(&where), size) != 0 || ::listen(listener_, 0) != 0)
            qFatal("cannot listen on loopback");
        ::getsockname(listener_, reinterpret_cast<sockaddr *>(&where), &size);
        port_ = ntohs(where.sin_port);
        for (int i = 0; i < 2; ++i) {
            fillers_.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
            ::connect(fillers_.back(), reinterpret_cast<sockaddr *>(&where), size);
        }
        // The first one fills the queue once the kernel has answered it.
        pollfd first{fillers_.front(), POLLOUT, 0};
        ::poll(&first, 1, limitMs(5000));
    }
    ~UnansweredPort()
    {
        for (const int fd : fillers_)
            ::close(fd);
        ::close(listener_);
    }
    UnansweredPort(const UnansweredPort &) = delete;
    UnansweredPort &operator=(const UnansweredPort &) = delete;

    quint16 port() const { return port_; }
    // Whether a connect is still unanswered after span, as it must be for the test.
    bool holdsAConnectFor(std::chrono::milliseconds span) const
    {
        const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in where{};
        where.sin_family = AF_INET;
        where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        where.sin_port = htons(port_);
        const bool waiting =
            ::connect(probe, reinterpret_cast<sockaddr *>(&where), sizeof where) != 0 && errno == EINPROGRESS;
        pollfd connected{probe, POLLOUT, 0};
        const bool unanswered = waiting && ::poll(&connected, 1, int(span.count())) == 0;
        ::close(probe);
        return unanswered;
    }

private:
    int listener_ = -1;
    quint16 port_ = 0;
    std::vector<int> fillers_;
};

// How many events the lines with marker tell of: one each, or the count a line of
// several gives ("(N such in the last ...)").
int eventsIn(const QStringList &lines, const QString &marker)
{
    static const QRegularExpression counted(QStringLiteral("\\((\\d+) such in the last \\d+ m?s\\)$"));
    int events = 0;
    for (const QString &line : lines) {
        if (!line.contains(marker))
            continue;
        const auto match = counted.match(line);
        events += match.hasMatch() ? match.captured(1).toInt() : 1;
    }
    return events;
}

// The request number a reply line or a row carries (MPSAS 20 + k / 100).
int numberOf(const QString &text)
{
    static const QRegularExpression mpsas(QStringLiteral("(20\\.\\d\\d)"));
    const auto match = mpsas.match(text);
    return match.hasMatch() ? int(std::lround((match.captured(1).toDouble() - 20.0) * 100)) : -1;
}

const QString kLogger = QStringLiteral(DUSKEL_LOGGER_BINARY);

// How late the simulated meter may note a request's arrival on a busy machine, in seconds.
constexpr double kArrivalJitter = 0.008;

} // namespace

class NetworkTest : public QObject {
    Q_OBJECT
private slots:
    void names_data();
    void names();
    void meterList();
    void readingOverTcp_data();
    void readingOverTcp();
    void meterFaults();
    void windowReadsANetworkMeter();
    void loggerReadsANetworkMeter();
    void sharingOneMeter();
    void forbiddenRequestNeverReachesTheMeter();
    void serverBounds();
    void simulatedReplyDelay_data();
    void simulatedReplyDelay();
    void clientsLeaveTheReadingsOnTime();
    void oneRequestWaitsForEachClient_data();
    void oneRequestWaitsForEachClient();
    void refusalsAreCounted_data();
    void refusalsAreCounted();
    void stopWithinASecond_data();
    void stopWithinASecond();
};

void NetworkTest::names_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("host"); // empty: refused
    QTest::addColumn<int>("port");
    QTest::newRow("name, default port") << "tcp://meter.local"
                                        << "meter.local" << 10001;
    QTest::newRow("IPv4 and port") << "tcp://10.0.0.7:10002"
                                   << "10.0.0.7" << 10002;
    QTest::newRow("IPv6 in brackets") << "tcp://[::1]:4000"
                                      << "::1" << 4000;
    QTest::newRow("IPv6, default port") << "tcp://[fe80::1]"
                                        << "fe80::1" << 10001;
    QTest::newRow("IPv6 without brackets") << "tcp://::1"
                                           << "" << 0;
    QTest::newRow("no host") << "tcp://:10001"
                             << "" << 0;
    QTest::newRow("port 0") << "tcp://meter:0"
                            << "" << 0;
    QTest::newRow("port too large") << "tcp://meter:70000"
                                    << "" << 0;
    QTest::newRow("a path") << "tcp://meter/x"
                            << "" << 0;
    QTest::newRow("not tcp") << "udp://meter"
                             << "" << 0;
    QTest::newRow("IPv6 mapped IPv4") << "tcp://[::ffff:10.0.0.7]:10002"
                                      << "::ffff:10.0.0.7" << 10002;
    QTest::newRow("name in capitals") << "tcp://Meter.Local"
                                      << "meter.local" << 10001; // as DNS compares them
    QTest::newRow("underscore in name") << "tcp://sky_meter:4000"
                                        << "sky_meter" << 4000;
    QTest::newRow("highest port") << "tcp://meter:65535"
                                  << "meter" << 65535;
    QTest::newRow("colon, no port") << "tcp://meter:"
                                    << "" << 0;
    QTest::newRow("IPv6, colon, no port") << "tcp://[::1]:"
                                          << "" << 0;
    QTest::newRow("signed port") << "tcp://meter:+4000"
                                 << "" << 0;
    QTest::newRow("user") << "tcp://admin@meter"
                          << "" << 0;
    QTest::newRow("query") << "tcp://meter?x=1"
                           << "" << 0;
    QTest::newRow("fragment") << "tcp://meter#x"
                              << "" << 0;
    QTest::newRow("space in name") << "tcp://bad host"
                                   << "" << 0;
    QTest::newRow("not IPv6 in brackets") << "tcp://[10.0.0.7]"
                                          << "" << 0;
    QTest::newRow("unclosed bracket") << "tcp://[::1:4000"
                                      << "" << 0;
    QTest::newRow("after the bracket") << "tcp://[::1]x"
                                       << "" << 0;
    QTest::newRow("no host at all") << "tcp://"
                                    << "" << 0;
}

void NetworkTest::names()
{
    QFETCH(QString, name);
    QFETCH(QString, host);
    QFETCH(int, port);
    const auto parsed = parseNetworkName(name);
    QCOMPARE(parsed.has_value(), !host.isEmpty());
    if (parsed) {
        QCOMPARE(parsed->host, host);
        QCOMPARE(int(parsed->port), port);
    }
}

void NetworkTest::meterList()
{
    const MeterList list = parseMeterList("# the club's meters\n\ntcp://10.0.0.7\n  tcp://[::1]:4000  \n"
                                          "/dev/ttyUSB0\ntcp://bad host\n");
    QCOMPARE(list.names, (QStringList{"tcp://10.0.0.7", "tcp://[::1]:4000"}));
    QCOMPARE(list.skipped.size(), std::size_t(2));
    QCOMPARE(QString::fromStdString(list.skipped[0]),
             QStringLiteral("line 5: \"/dev/ttyUSB0\" is no network meter (tcp://HOST or tcp://HOST:PORT)"));
}

void NetworkTest::readingOverTcp_data()
{
    QTest::addColumn<QString>("address");
    QTest::newRow("IPv4") << "127.0.0.1";
    QTest::newRow("IPv6") << "::1";
}

// A connection for each reading, closed at its end, so other clients get their turn.
void NetworkTest::readingOverTcp()
{
    QFETCH(QString, address);
    TcpSimMeter meter(numberedReplies(), address);
    NetworkLink link(*parseNetworkName(meter.name()));
    QVERIFY(link.check().ok());
    for (int k = 1; k <= 2; ++k) {
        const auto taken = takeReading(link, shortTimings(), wallClockNow);
        QVERIFY2(taken.ok(), taken.ok() ? "" : taken.error().c_str());
        QCOMPARE_EXACT(taken->reading.mpsas, 20.0 + k / 100.0);
        QCOMPARE(taken->reading.frequency.value_or(-1), 5915);
    }
    QTRY_COMPARE_WITH_TIMEOUT(meter.connectionCount(), 3, limitMs(5000)); // the check, then one per reading
    // Another client is served at once: this link holds no connection between readings.
    QTcpSocket other;
    other.connectToHost(address, meter.port());
    QVERIFY(other.waitForConnected(limitMs(2000)));
    QVERIFY(ask(other, "rx\r").startsWith("r, 20.03m"));
}

void NetworkTest::meterFaults()
{
    const quint16 closed = freeLoopbackPort();
    NetworkLink refusing(NetworkAddress{QStringLiteral("127.0.0.1"), closed});
    const auto refused = takeReading(refusing, shortTimings(), wallClockNow);
    QCOMPARE(QString::fromStdString(refused.error()),
             QStringLiteral("cannot connect to tcp://127.0.0.1:%1: Connection refused").arg(closed));

    TcpSimMeter silent([](int) { return SimReply{QByteArray(), 0ms}; });
    NetworkLink quiet(*parseNetworkName(silent.name()));
    const auto nothing = takeReading(quiet, shortTimings(), wallClockNow);
    QCOMPARE(QString::fromStdString(nothing.error()), QStringLiteral("no reply from the meter"));

    TcpSimMeter hanging(numberedReplies());
    hanging.hangUpAfterNextAnswer(10);
    NetworkLink cut(*parseNetworkName(hanging.name()));
    const auto halfReply = takeReading(cut, shortTimings(), wallClockNow);
    QCOMPARE(
        QString::fromStdString(halfReply.error()),
        QStringLiteral("cannot read from %1: the meter closed the connection in mid-reply").arg(hanging.name()));
    // The next reading connects afresh and works.
    QVERIFY(takeReading(cut, shortTimings(), wallClockNow).ok());
}

void NetworkTest::windowReadsANetworkMeter()
{
    WorkDir dir;
    TcpSimMeter meter(numberedReplies());
    writeFile(dir.file(QStringLiteral("duskel_meters.txt")),
              ("# network meters\n" + meter.name() + "\nnot a meter\n").toUtf8());
    writeFile(dir.file(QStringLiteral("duskel_config.txt")),
              (meter.name() + "\n115200\n./\nFalse\n1.0\nFalse\nFalse\n").toUtf8());
    StderrCapture errors;
    MainWindow window(QStringList{QStringLiteral("/dev/ttyS0")}, fastTimings());
    QCOMPARE(errors.text(),
             QStringLiteral("Reading the list of network meters failed: duskel_meters.txt: line 3: "
                            "\"not a meter\" is no network meter (tcp://HOST or tcp://HOST:PORT)\n"));
    auto *ports = control<QComboBox>(window, "TCombobox1");
    QCOMPARE(ports->count(), 2);
    QCOMPARE(ports->itemText(1), meter.name());   // after the serial ports
    QCOMPARE(ports->currentText(), meter.name()); // chosen by the settings file
    click(window, "Button1");
    QCOMPARE(stateOf(window), kReadyState);
    click(window, "Button2");
    QCOMPARE(control<QLineEdit>(window, "Entry3")->text(), QStringLiteral("20.01"));
    QCOMPARE(meter.connectionCount(), 2);
    QVERIFY(window.close());
    QVERIFY(readAll(dir.file(QStringLiteral("duskel_config.txt"))).startsWith(meter.name().toUtf8() + "\n"));

    // A network meter that is gone: Init says so, and the controls stay as they were.
    QString goneName;
    {
        TcpSimMeter gone(numberedReplies());
        goneName = gone.name();
    }
    writeFile(dir.file(QStringLiteral("duskel_meters.txt")), goneName.toUtf8() + "\n");
    MainWindow again(QStringList{}, fastTimings());
    control<QComboBox>(again, "TCombobox1")->setCurrentIndex(0);
    StderrCapture initErrors;
    click(again, "Button1");
    QCOMPARE(initErrors.text(),
             QStringLiteral("Init failed: cannot connect to %1: Connection refused\n").arg(goneName));
    QCOMPARE(stateOf(again), kStartState);
}

void NetworkTest::loggerReadsANetworkMeter()
{
    WorkDir dir;
    TcpSimMeter meter(numberedReplies());
    const QString config =
        writeConfig(dir, QStringLiteral("port=%1\ninterval=0.002\nspeed=300").arg(meter.name()));
    LoggerProcess logger(
        kLogger, {QStringLiteral("--config"), config, QStringLiteral("--new-file-after-midnight")}, dir.path());
    QTRY_VERIFY_WITH_TIMEOUT(rowsIn(dir.path()).size() >= 3, limitMs(10000));
    QVERIFY(logger.stoppedCleanly());
    const QStringList rows = rowsIn(dir.path());
    for (int i = 0; i < rows.size(); ++i)
        QCOMPARE(numberOf(rows[i]), i + 1);
    QVERIFY(meter.connectionCount() >= rows.size());
    QCOMPARE(logger.errors().count(u'\n'), 1); // the start line only; the speed is ignored without a word
}

// Two clients and the logger on one USB meter: each answer goes to the one who asked,
// every request is answered once, and the logger's rows go on unbroken.
void NetworkTest::sharingOneMeter()
{
    WorkDir dir;
    SimMeter meter(numberedReplies());
    const quint16 port = freeLoopbackPort();
    const QString config = writeConfig(dir, QStringLiteral("port=%1\ninterval=0.004").arg(meter.devicePath()));
    LoggerProcess logger(kLogger,
                         {QStringLiteral("--config"), config, QStringLiteral("--new-file-after-midnight"),
                          QStringLiteral("--serve"), QString::number(port)},
                         dir.path());
    QTRY_VERIFY_WITH_TIMEOUT(rowsIn(dir.path()).size() >= 1, limitMs(10000));
    QTcpSocket first, second;
    first.connectToHost(QHostAddress::LocalHost, port);
    second.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(first.waitForConnected(limitMs(2000)) && second.waitForConnected(limitMs(2000)));
    QList<int> answered;
    for (int i = 0; i < 5; ++i) {
        for (QTcpSocket *client : {&first, &second}) {
            const QByteArray answer = ask(*client, "rx\r");
            QVERIFY2(answer.startsWith("r, 20.") && answer.endsWith("012.5C\r\n"), answer.constData());
            answered << numberOf(QString::fromLatin1(answer));
        }
    }
    QCOMPARE(ask(first, "ix\r"), QByteArray("i,00000004,00000006,00000061,00004475\r\n"));
    const int rowsBefore = int(rowsIn(dir.path()).size());
    QTRY_VERIFY_WITH_TIMEOUT(rowsIn(dir.path()).size() >= rowsBefore + 2, limitMs(10000));
    QVERIFY(logger.stoppedCleanly());
    const QStringList rows = rowsIn(dir.path());
    QList<int> logged;
    for (const QString &row : rows) {
        QVERIFY2(QRegularExpression(
                     QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d 20\\.\\d\\d  5\\.\\d\\d 12\\.5$"))
                     .match(row)
                     .hasMatch(),
                 qPrintable(row));
        logged << numberOf(row);
    }
    // Every request the meter saw went to exactly one asker.
    QList<int> all = answered + logged;
    std::sort(all.begin(), all.end());
    QVERIFY(meter.requestCount() - all.size() <= 1); // at most the one abandoned at the stop
    for (int i = 1; i < all.size(); ++i)
        QVERIFY(all[i] > all[i - 1]);
    QVERIFY(std::is_sorted(logged.begin(), logged.end()));
    QVERIFY(logger.errors().startsWith(u"duskel_logger 0.1.0: "));
    QVERIFY(logger.errors().contains(QStringLiteral("sharing the meter on 127.0.0.1:%1").arg(port)));
}

void NetworkTest::forbiddenRequestNeverReachesTheMeter()
{
    WorkDir dir;
    SimMeter meter(numberedReplies());
    const quint16 port = freeLoopbackPort();
    const QString config = writeConfig(dir, QStringLiteral("port=%1\ninterval=1").arg(meter.devicePath()));
    LoggerProcess logger(
        kLogger,
        {QStringLiteral("--config"), config, QStringLiteral("--serve"), QStringLiteral("127.0.0.1:%1").arg(port)},
        dir.path());
    QTRY_VERIFY_WITH_TIMEOUT(meter.requestCount() >= 1, limitMs(10000));
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(client.waitForConnected(limitMs(2000)));
    client.write("zcal5x\r");
    // Answered with nothing: the next request's answer is the first line that comes.
    QVERIFY(ask(client, "rx\r").startsWith("r, 20."));
    QTRY_VERIFY_WITH_TIMEOUT(logger.errors().contains(u"Serving: refused the request \"zcal5x\" from 127.0.0.1:"),
                             limitMs(5000));
    QVERIFY(logger.stoppedCleanly());
    QVERIFY(!meter.received().contains("zcal"));
    QVERIFY(meter.received().startsWith("rx\r"));
}

void NetworkTest::serverBounds()
{
    WorkDir dir;
    SimMeter meter(numberedReplies());
    const quint16 port = freeLoopbackPort();
    // Silence ends a client after 0.4 s (60 s in service), times the scale: the eight
    // clients below are not silent that long before the ninth comes.
    const int silence = limitMs(400);
    const QString config =
        writeConfig(dir, QStringLiteral("port=%1\ninterval=1").arg(meter.devicePath()), 500, {}, silence);
    LoggerProcess logger(kLogger,
                         {QStringLiteral("--config"), config, QStringLiteral("--serve"), QString::number(port)},
                         dir.path());
    QTRY_VERIFY_WITH_TIMEOUT(meter.requestCount() >= 1, limitMs(10000));

    // Eight clients at once, not nine.
    std::vector<std::unique_ptr<QTcpSocket>> clients;
    for (int i = 0; i < 9; ++i) {
        clients.push_back(std::make_unique<QTcpSocket>());
        clients.back()->connectToHost(QHostAddress::LocalHost, port);
        QVERIFY(clients.back()->waitForConnected(limitMs(2000)));
    }
    QVERIFY(closedByPeer(*clients.back()));
    QVERIFY(ask(*clients.front(), "rx\r").startsWith("r, 20."));
    clients.clear();
    // The server sees them go: it has closed its end of each.
    QTRY_COMPARE_WITH_TIMEOUT(serverSockets(port).held, 0, limitMs(5000));

    // A request line longer than 64 bytes closes that connection.
    QTcpSocket talker;
    talker.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(talker.waitForConnected(limitMs(2000)));
    talker.write(QByteArray(65, 'r'));
    QVERIFY(closedByPeer(talker));

    // So does silence.
    QTcpSocket silent;
    silent.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(silent.waitForConnected(limitMs(2000)));
    QVERIFY(closedByPeer(silent, 3400));
    QVERIFY(logger.stoppedCleanly());
    const QString errors = logger.errors();
    QCOMPARE(errors.count(u"Serving: refused a client from 127.0.0.1:"), 1);
    QVERIFY(errors.contains(u"it sent a request line longer than 64 bytes"));
    QVERIFY(errors.contains(u"it was silent too long"));
}

void NetworkTest::simulatedReplyDelay_data()
{
    QTest::addColumn<bool>("network");
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("answerStart");
    QTest::newRow("USB, a reading") << false << QByteArray("rx\r") << QByteArray("r, 20.01m,");
    QTest::newRow("USB, the unit information") << false << QByteArray("ix\r") << QByteArray("i,00000004,");
    QTest::newRow("network, a reading") << true << QByteArray("rx\r") << QByteArray("r, 20.01m,");
    QTest::newRow("network, the calibration") << true << QByteArray("cx\r") << QByteArray("c,00000019.84m,");
}

// The simulated meters take as long as they are told to before each answer, as a real
// one takes the serial transfer's time.
void NetworkTest::simulatedReplyDelay()
{
    QFETCH(bool, network);
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, answerStart);
    constexpr auto kDelay = 200ms;
    SimMeter usb(numberedReplies());
    TcpSimMeter tcp(numberedReplies());
    usb.setReplyDelay(kDelay);
    tcp.setReplyDelay(kDelay);
    std::unique_ptr<MeterLink> link;
    if (network)
        link = std::make_unique<NetworkLink>(*parseNetworkName(tcp.name()));
    else
        link = std::move(SerialLink::open(usb.devicePath())).take();
    const auto sent = std::chrono::steady_clock::now();
    const auto answer = askMeter(*link, request.toStdString(), std::chrono::milliseconds(limitMs(3000)));
    const auto took = std::chrono::steady_clock::now() - sent;
    QVERIFY2(answer.ok() && answer->startsWith(answerStart), answer.ok() ? answer->constData() : "failed");
    QVERIFY2(took >= kDelay, qPrintable(QString::number(std::chrono::duration<double>(took).count())));
}

// Two clients that ask again the moment each answer comes, on a meter that takes 50 ms
// to answer, as a real one does: the scheduled readings stay on time, each late by at
// most the one client request under way when it was due.
void NetworkTest::clientsLeaveTheReadingsOnTime()
{
    WorkDir dir;
    SimMeter meter(numberedReplies());
    meter.setReplyDelay(50ms);
    const quint16 port = freeLoopbackPort();
    // Every 0.3 s; a reading takes the 50 ms of the meter (its fixed wait is 20 ms).
    const QString config = writeConfig(dir, QStringLiteral("port=%1\ninterval=0.005").arg(meter.devicePath()));
    LoggerProcess logger(kLogger,
                         {QStringLiteral("--config"), config, QStringLiteral("--new-file-after-midnight"),
                          QStringLiteral("--serve"), QString::number(port)},
                         dir.path());
    QTRY_VERIFY_WITH_TIMEOUT(rowsIn(dir.path()).size() >= 1, limitMs(10000));
    QTcpSocket first, second;
    int answers[2] = {0, 0};
    int index = 0;
    for (QTcpSocket *client : {&first, &second}) {
        client->connectToHost(QHostAddress::LocalHost, port);
        QVERIFY(client->waitForConnected(limitMs(2000)));
        connect(client, &QTcpSocket::readyRead, this, [client, &answers, index] {
            while (client->canReadLine()) {
                if (client->readLine().startsWith("r, 20."))
                    ++answers[index];
                client->write("rx\r");
            }
        });
        ++index;
    }
    const auto pollingFrom = SimMeter::Clock::now();
    first.write("rx\r");
    second.write("rx\r");
    // Polled until six readings were due meanwhile (ten intervals of 0.3 s on an idle
    // machine) and each client was answered five times.
    const auto rowsWhilePolling = [&] {
        const auto times = meter.requestTimes();
        int rows = 0;
        for (const QString &row : rowsIn(dir.path())) {
            const int k = numberOf(row);
            rows += k >= 1 && k <= int(times.size()) && times[std::size_t(k - 1)] > pollingFrom;
        }
        return rows;
    };
    QTRY_VERIFY_WITH_TIMEOUT(rowsWhilePolling() >= 6 && answers[0] >= 5 && answers[1] >= 5, limitMs(10000));
    const auto pollingTo = SimMeter::Clock::now();
    // Stopped while the clients' requests still wait: they do not hold the stop back.
    const double took = logger.stop();
    QVERIFY2(took >= 0 && took < limitSeconds(1.0), qPrintable(QString::number(took)));
    QCOMPARE(logger.process.exitCode(), 0);
    first.disconnect(this);
    second.disconnect(this);

    const auto times = meter.requestTimes();
    std::vector<SimMeter::Clock::time_point> scheduled; // the requests of the rows
    for (const QString &row : rowsIn(dir.path())) {
        const int k = numberOf(row);
        QVERIFY(k >= 1 && k <= int(times.size()));
        scheduled.push_back(times[std::size_t(k - 1)]);
    }
    const auto during = [&](SimMeter::Clock::time_point t) { return t > pollingFrom && t < pollingTo; };
    QVERIFY2(std::count_if(scheduled.begin(), scheduled.end(), during) >= 6,
             qPrintable(QString::number(std::count_if(scheduled.begin(), scheduled.end(), during))));
    for (std::size_t i = 1; i < scheduled.size(); ++i) {
        const auto gap = std::chrono::duration<double>(scheduled[i] - scheduled[i - 1]).count();
        // The interval, a check, and one client request of 50 ms, with room for a busy
        // machine; the meter notes an arrival up to a few milliseconds late.
        QVERIFY2(gap > 0.3 - kArrivalJitter && gap < 0.3 + limitSeconds(0.25), qPrintable(QString::number(gap)));
    }
    // And the clients were served between the readings.
    QVERIFY2(answers[0] >= 5 && answers[1] >= 5,
             qPrintable(QStringLiteral("%1 %2").arg(answers[0]).arg(answers[1])));
}

void NetworkTest::oneRequestWaitsForEachClient_data()
{
    QTest::addColumn<int>("delayMs");        // of every answer of the meter
    QTest::addColumn<QByteArray>("sent");    // at once, before any answer
    QTest::addColumn<bool>("answered");      // else closed, without an answer
    QTest::addColumn<QString>("closedLine"); // the end of the stderr line that says why
    // The silence allowed is 0.4 s here.
    QTest::newRow("an answer slower than the silence allowed") << 900 << QByteArray("rx\r") << true << QString();
    QTest::newRow("a CR LF line ending") << 50 << QByteArray("rx\r\n") << true << QString();
    QTest::newRow("a LF line ending") << 50 << QByteArray("ix\n") << true << QString();
    QTest::newRow("a second request before the answer")
        << 300 << QByteArray("rx\rrx\r") << false
        << QStringLiteral(": it sent more before the answer to its request");
    QTest::newRow("a flood before the answer")
        << 300 << (QByteArray("rx\r") + QByteArray(4 << 20, 'x')) << false
        << QStringLiteral(": it sent more before the answer to its request");
}

// A client has one request waiting, and nothing more: bytes beyond it close the client,
// so that what is held for it stays within a request line. The wait for its answer is
// no silence.
void NetworkTest::oneRequestWaitsForEachClient()
{
    QFETCH(int, delayMs);
    QFETCH(QByteArray, sent);
    QFETCH(bool, answered);
    QFETCH(QString, closedLine);
    WorkDir dir;
    SimMeter meter(numberedReplies());
    const quint16 port = freeLoopbackPort();
    const QString config = writeConfig(dir, QStringLiteral("port=%1\ninterval=1").arg(meter.devicePath()), 3000);
    LoggerProcess logger(kLogger,
                         {QStringLiteral("--config"), config, QStringLiteral("--serve"), QString::number(port)},
                         dir.path());
    QTRY_VERIFY_WITH_TIMEOUT(rowsIn(dir.path()).size() == 1, limitMs(10000));
    meter.setReplyDelay(std::chrono::milliseconds(delayMs));
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(client.waitForConnected(limitMs(2000)));
    const QByteArray answer = ask(client, sent, 3000);
    if (answered) {
        QVERIFY2(answer.startsWith(sent.startsWith("rx") ? "r, 20.02m," : "i,00000004,"), answer.constData());
        // Served again: the line ending did not count as a second request.
        meter.setReplyDelay(0ms);
        QVERIFY2(ask(client, "rx\r").startsWith(sent.startsWith("rx") ? "r, 20.03m," : "r, 20.02m,"),
                 "no second answer");
        QVERIFY(client.state() == QAbstractSocket::ConnectedState);
    } else {
        QCOMPARE(answer, QByteArray());
        QVERIFY(closedByPeer(client));
    }
    QVERIFY(logger.stoppedCleanly());
    const QStringList closed = logger.errorLines().filter(u"Serving: closed the connection");
    if (closedLine.isEmpty()) {
        QCOMPARE(closed, QStringList());
    } else {
        QCOMPARE(closed.size(), 1);
        QVERIFY2(closed.front().endsWith(closedLine), qPrintable(closed.front()));
    }
}

void NetworkTest::refusalsAreCounted_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("marker"); // in each line of that kind
    QTest::addColumn<int>("count");
    QTest::newRow("forbidden requests") << "request"
                                        << "Serving: refused the request \"zcal5x\" from" << 300;
    QTest::newRow("refused clients") << "client"
                                     << "Serving: refused a client from 127.0.0.1:" << 30;
    QTest::newRow("closed clients") << "long line"
                                    << "it sent a request line longer than 64 bytes" << 30;
}

// A flood of refusals writes one line at once and then one line a period (here 1 s)
// of each kind, with the count; none is lost, the last at the stop.
void NetworkTest::refusalsAreCounted()
{
    QFETCH(QString, kind);
    QFETCH(QString, marker);
    QFETCH(int, count);
    WorkDir dir;
    SimMeter meter(numberedReplies());
    const quint16 port = freeLoopbackPort();
    // No client is silent long enough here to be closed for it.
    const QString config = writeConfig(dir, QStringLiteral("port=%1\ninterval=1").arg(meter.devicePath()), 500,
                                       QStringLiteral("refusal_report_ms=1000\n"), 600000);
    LoggerProcess logger(kLogger,
                         {QStringLiteral("--config"), config, QStringLiteral("--serve"), QString::number(port)},
                         dir.path());
    QTRY_VERIFY_WITH_TIMEOUT(meter.requestCount() >= 1, limitMs(10000));
    std::vector<std::unique_ptr<QTcpSocket>> held;
    const auto connected = [port] {
        auto client = std::make_unique<QTcpSocket>();
        client->connectToHost(QHostAddress::LocalHost, port);
        return client->waitForConnected(limitMs(2000)) ? std::move(client) : nullptr;
    };
    if (kind == u"request") {
        held.push_back(connected());
        QVERIFY(held.back());
        QByteArray flood;
        for (int i = 0; i < count; ++i)
            flood += "zcal5x\r";
        held.back()->write(flood);
        QVERIFY(ask(*held.back(), "rx\r").startsWith("r, 20.")); // after all of them
    } else if (kind == u"client") {
        for (int i = 0; i < 8; ++i) {
            held.push_back(connected());
            QVERIFY(held.back());
        }
        QTRY_COMPARE_WITH_TIMEOUT(serverSockets(port).unaccepted, 0, limitMs(5000)); // all eight taken
        for (int i = 0; i < count; ++i) {
            const auto refused = connected();
            QVERIFY(refused && closedByPeer(*refused));
        }
    } else {
        for (int i = 0; i < count; ++i) {
            const auto talker = connected();
            QVERIFY(talker);
            talker->write(QByteArray(65, 'r'));
            QVERIFY(closedByPeer(*talker));
        }
    }
    // Each refusal was counted before its connection was closed or its answer came.
    QVERIFY(logger.stoppedCleanly());
    const QStringList lines = logger.errorLines().filter(marker);
    QCOMPARE(eventsIn(lines, marker), count);
    // The first at once and the rest in one or two lines, whatever the machine's pace.
    QVERIFY2(lines.size() >= 2 && lines.size() <= 3, qPrintable(lines.join(u'\n')));
}

void NetworkTest::stopWithinASecond_data()
{
    QTest::addColumn<QString>("place");
    QTest::newRow("a client's request on a silent meter") << "client";
    QTest::newRow("the unit information of a new standard file") << "identity";
    QTest::newRow("a connect that is not answered") << "connect";
    QTest::newRow("a hang-up") << "hang-up";
}

// However it waits for the meter, the logger ends within a second of SIGTERM (and of
// SIGHUP, which stops it the same way), with exit 0. The waits here are 30 s.
void NetworkTest::stopWithinASecond()
{
    QFETCH(QString, place);
    WorkDir dir;
    SimMeter meter([](int k) {
        return k == 1 ? numberedReplies()(k) : SimReply{QByteArray(), 0ms}; // silent after the first
    });
    if (place == u"identity") {
        meter.setResponder(numberedReplies());
        meter.setIdentityAnswers(QByteArray(), QByteArray());
    }
    UnansweredPort unanswered;
    if (place == u"connect")
        QVERIFY2(unanswered.holdsAConnectFor(300ms), "the kernel answered a connect to a full queue");
    const QString meterName =
        place == u"connect" ? QStringLiteral("tcp://127.0.0.1:%1").arg(unanswered.port()) : meter.devicePath();
    const quint16 port = freeLoopbackPort();
    const QString logger = QStringLiteral("port=%1\ninterval=1").arg(meterName) +
                           (place == u"identity" ? "\nlayout=standard\n[site]\ninstrument_id=test-1" : "");
    const QString config = writeConfig(dir, logger, 30000);
    QStringList arguments{QStringLiteral("--config"), config};
    if (place == u"client")
        arguments << QStringLiteral("--serve") << QString::number(port);
    LoggerProcess running(kLogger, arguments, dir.path());
    int signal = SIGTERM;
    if (place == u"client") {
        QTRY_VERIFY_WITH_TIMEOUT(rowsIn(dir.path()).size() == 1, limitMs(10000));
        QTcpSocket client;
        client.connectToHost(QHostAddress::LocalHost, port);
        QVERIFY(client.waitForConnected(limitMs(2000)));
        client.write("rx\r");
        QTRY_COMPARE_WITH_TIMEOUT(meter.requestCount(), 2, limitMs(5000));
    } else if (place == u"identity") {
        QTRY_VERIFY_WITH_TIMEOUT(meter.received().contains("ix\r"), limitMs(10000));
    } else if (place == u"connect") {
        QTRY_VERIFY_WITH_TIMEOUT(running.errors().startsWith(u"duskel_logger "), limitMs(10000));
    } else {
        QTRY_VERIFY_WITH_TIMEOUT(rowsIn(dir.path()).size() == 1, limitMs(10000));
        signal = SIGHUP;
    }
    // A span well into the wait that has begun, however slowly the logger runs; every
    // wait here is 30 s.
    QTest::qWait(limitMs(300));
    const double took = running.stop(signal);
    QVERIFY2(took >= 0 && took < limitSeconds(1.0), qPrintable(QString::number(took)));
    QCOMPARE(running.process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(running.process.exitCode(), 0);
}

QTEST_MAIN(NetworkTest)
#include "tst_network.moc"
