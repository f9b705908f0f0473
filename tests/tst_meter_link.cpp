// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/run_flag.h"
#include "meter/serial_link.h"
#include "meter/take_reading.h"
#include "simmeter/sim_meter.h"
#include "test_support.h"

#include <QSerialPort>
#include <QTest>

#include <atomic>
#include <thread>

using namespace duskel;
using namespace duskel::test;
using namespace std::chrono_literals;

namespace {

// Qt Test cases for SerialLink and takeReading, run against a SimMeter on a pseudo serial device.
// They show that the request goes out as exact bytes and that readLine returns one line per call,
// keeping the rest buffered. readLine returns an empty line rather than an error on time-out and
// keeps a flood without line feeds within kReadBufferBytes. takeReading ends at its time-outs or
// on a cleared RunFlag while a meter keeps talking, and failed opens, lost devices and busy ports
// are reported with the port name. kReply is one full meter line.
const QByteArray kReply = "r, 21.34m,0000005915Hz,0000000000c,0000000.000s, 012.5C\r\n";

// Stops the whole run with qFatal if the port cannot be opened, since every later step needs a
// link. take() moves the link out of the result.
std::unique_ptr<SerialLink> openLink(const SimMeter &meter)
{
    auto link = SerialLink::open(meter.devicePath());
    if (!link)
        qFatal("%s", link.error().c_str());
    return std::move(link).take();
}

} // namespace

class MeterLinkTest : public QObject {
    Q_OBJECT
private slots:
    void requestIsExactlyThreeBytes();
    void oneLinePerRead();
    void inputWaitingBeforeRequestComesFirst();
    void silentMeterTimesOut();
    void incompleteLineWaitsForNextRead();
    void floodWithoutLineFeedStaysBounded();
    void meterThatNeverStopsTalking_data();
    void meterThatNeverStopsTalking();
    void meterDisappearing();
    void openFailures();
    void speeds();
};

// QTRY waits for the meter's side to count the request before its bytes are compared. readLine
// then returns the whole line, "\r\n" included.
void MeterLinkTest::requestIsExactlyThreeBytes()
{
    SimMeter meter(SimMeter::always(kReply));
    auto link = openLink(meter);
    QVERIFY(link->sendRequest(kReadingRequest, 1s).ok());
    QTRY_COMPARE_WITH_TIMEOUT(meter.requestCount(), 1, limitMs(5000));
    QCOMPARE(meter.received(), QByteArray("rx\r"));
    const auto line = link->readLine(2s);
    QVERIFY(line.ok());
    QCOMPARE(*line, kReply);
}

// Both lines arrive in one reply. The second read works with a 0 ms wait because its line is
// already buffered.
void MeterLinkTest::oneLinePerRead()
{
    SimMeter meter(SimMeter::always("first,1m,1C\r\nsecond,2m,2C\r\n"));
    auto link = openLink(meter);
    QVERIFY(link->sendRequest(kReadingRequest, 1s).ok());
    QCOMPARE(*link->readLine(2s), QByteArray("first,1m,1C\r\n"));
    // The second line waits in the input for the next reading.
    QCOMPARE(*link->readLine(0ms), QByteArray("second,2m,2C\r\n"));
}

// A line sent before the request is still in the input when the reply comes, and readLine returns
// lines in arrival order. The stale line therefore comes first, and sending a request does not
// discard earlier input. The sleeps give the bytes time to arrive.
void MeterLinkTest::inputWaitingBeforeRequestComesFirst()
{
    SimMeter meter(SimMeter::always("fresh,2m,2C\n"));
    auto link = openLink(meter);
    meter.send("late,1m,1C\n");
    std::this_thread::sleep_for(50ms);
    QVERIFY(link->sendRequest(kReadingRequest, 1s).ok());
    std::this_thread::sleep_for(50ms);
    QCOMPARE(*link->readLine(1s), QByteArray("late,1m,1C\n"));
    QCOMPARE(*link->readLine(1s), QByteArray("fresh,2m,2C\n"));
}

// Silence is not a failure: the result is ok and empty after about the whole 200 ms (190 ms allows
// for timer slack) and well under 1 s.
void MeterLinkTest::silentMeterTimesOut()
{
    SimMeter meter([](int) { return SimReply{}; });
    auto link = openLink(meter);
    QVERIFY(link->sendRequest(kReadingRequest, 1s).ok());
    const auto started = std::chrono::steady_clock::now();
    const auto line = link->readLine(200ms);
    const auto waited = std::chrono::steady_clock::now() - started;
    QVERIFY(line.ok());
    QVERIFY(line->isEmpty());
    QVERIFY(waited >= 190ms);
    QVERIFY(waited < 1s);
}

// A partial line is not returned at the time-out. It is kept and joined with the rest when that
// arrives.
void MeterLinkTest::incompleteLineWaitsForNextRead()
{
    SimMeter meter(SimMeter::always("r,21.34m,"));
    auto link = openLink(meter);
    QVERIFY(link->sendRequest(kReadingRequest, 1s).ok());
    QVERIFY(link->readLine(150ms)->isEmpty());
    meter.send("12.5C\n");
    QCOMPARE(*link->readLine(1s), QByteArray("r,21.34m,12.5C\n"));
}

// The meter sends 1 MiB of 'x' with no line feed. readLine must return within the limit and with
// no more than kReadBufferBytes.
void MeterLinkTest::floodWithoutLineFeedStaysBounded()
{
    SimMeter meter([](int) { return SimReply{QByteArray(1 << 20, 'x'), 0ms}; });
    auto link = openLink(meter);
    QVERIFY(link->sendRequest(kReadingRequest, 1s).ok());
    const auto started = std::chrono::steady_clock::now();
    const auto line = link->readLine(500ms);
    QVERIFY(std::chrono::steady_clock::now() - started < std::chrono::milliseconds(limitMs(2000)));
    QVERIFY(line.ok());
    QVERIFY(line->size() <= SerialLink::kReadBufferBytes);
    // A proper line after the noise is still read: at most one line of the noise's
    // rest comes before it.
    meter.send("\nr,20m,1C\n");
    auto next = link->readLine(1s);
    QVERIFY(next.ok());
    // Leftover noise may come first as one line made of 'x' bytes and ended by the '\n' just sent,
    // so it is at most the buffer size plus one.
    if (*next != "r,20m,1C\n") {
        QVERIFY(next->size() <= SerialLink::kReadBufferBytes + 1);
        QVERIFY(next->endsWith('\n'));
        QCOMPARE(next->count('x'), next->size() - 1);
        next = link->readLine(1s);
        QVERIFY(next.ok());
    }
    QCOMPARE(*next, QByteArray("r,20m,1C\n"));
}

// In the first row the short time-out has to end the reading. In the second the 60 s time-out
// cannot, so only the cleared flag can.
void MeterLinkTest::meterThatNeverStopsTalking_data()
{
    QTest::addColumn<int>("replyTimeoutMs");
    QTest::addColumn<bool>("stopped"); // the run flag cleared once the request has come
    QTest::newRow("the reading's time-out") << limitMs(300) << false;
    QTest::newRow("a stop") << 60000 << true;
}

// Lines that are no reply keep coming, far longer than the reading may take: the
// reading ends at its time-out and the quiet wait's (no longer than another time-out), or soon after a stop, all
// the same.
void MeterLinkTest::meterThatNeverStopsTalking()
{
    QFETCH(int, replyTimeoutMs);
    QFETCH(bool, stopped);
    SimMeter meter([](int) { return SimReply{}; });
    auto link = openLink(meter);
    RunFlag keepGoing;
    keepGoing.set();
    // The bound below is built from this value's replyTimeout and lineQuiet.
    const ReadTimings timings{0ms, std::chrono::milliseconds(replyTimeoutMs), 1000ms,
                              std::chrono::milliseconds(limitMs(200))};
    // Lines that are no reply, until the reading has ended (bounded all the same).
    std::atomic<bool> talking = true;
    // The talker waits until the request has arrived, clears the flag for the stop row, then sends
    // 640 lines of 100 bytes (98 'x' plus CRLF), 64000 bytes, about every millisecond. It stops
    // once talking is false, or after 100000 rounds.
    std::thread talker([&] {
        QTRY_COMPARE_WITH_TIMEOUT(meter.requestCount(), 1, limitMs(5000));
        if (stopped)
            keepGoing.clear();
        const QByteArray lines = (QByteArray(98, 'x') + "\r\n").repeated(640);
        for (int i = 0; talking && i < 100000; ++i) {
            meter.send(lines);
            std::this_thread::sleep_for(1ms);
        }
    });
    const auto started = std::chrono::steady_clock::now();
    // The clock always returns 0. OwnAnswer and the shared flag are what the reading checks while
    // the lines keep coming.
    const auto taken = takeReading(*link, timings, [] { return 0.0; }, {ReplyRule::OwnAnswer, &keepGoing});
    const auto took = std::chrono::steady_clock::now() - started;
    // Clearing the flag before join lets the talker's loop end, so join does not wait out all its
    // rounds.
    talking = false;
    talker.join();
    QVERIFY(!taken.ok());
    // For example, with a 300 ms reply time-out and a 200 ms lineQuiet, the bound is 2·300 + 200 +
    // 500 = 1300 ms.
    const auto bound =
        stopped ? std::chrono::milliseconds(limitMs(1000))
                : 2 * timings.replyTimeout + timings.lineQuiet + std::chrono::milliseconds(limitMs(500));
    QVERIFY2(took < bound, qPrintable(QString::number(double(took.count()) / 1e9) +
                                      " s: " + QString::fromStdString(taken.error())));
    if (stopped)
        QCOMPARE(taken.error(), std::string("the reading was abandoned"));
    // The rest of the flood is taken off the line, so that the meter's writes end.
    do
        link->discardInput();
    while (!link->readLine(100ms)->isEmpty());
}

// Once the device is gone, either the send or the read may fail. Both paths must fail quickly and
// name the port.
void MeterLinkTest::meterDisappearing()
{
    SimMeter meter(SimMeter::always(kReply));
    auto link = openLink(meter);
    meter.disappear();
    const auto started = std::chrono::steady_clock::now();
    const Status sent = link->sendRequest(kReadingRequest, 500ms);
    // A failed send is turned into a failed line, so one check covers both ways of failing.
    const auto line = sent ? link->readLine(500ms) : Expected<QByteArray>(Failure{sent.error()});
    QVERIFY(std::chrono::steady_clock::now() - started < std::chrono::milliseconds(limitMs(2000)));
    // The lost line is reported, naming the port, and nothing hangs.
    QVERIFY(!line.ok());
    QVERIFY2(QString::fromStdString(line.error()).contains(meter.devicePath()), line.error().c_str());
}

// An empty name gives "no port chosen", the text the window prints after "Init failed: ". A
// missing device gives the path followed by ": " and a reason.
void MeterLinkTest::openFailures()
{
    const auto none = SerialLink::open(QString());
    QVERIFY(!none.ok());
    QCOMPARE(QString::fromStdString(none.error()), QStringLiteral("no port chosen"));

    const auto missing = SerialLink::open(QStringLiteral("/dev/ttyDUSKEL-missing"));
    QVERIFY(!missing.ok());
    QVERIFY2(QString::fromStdString(missing.error()).startsWith(u"cannot open /dev/ttyDUSKEL-missing: "),
             missing.error().c_str());

    // The port is granted to one connection at a time.
    SimMeter meter(SimMeter::always(kReply));
    auto first = openLink(meter);
    // While the first link holds the port, a second open is refused. Once the first link is
    // closed, opening works again.
    const auto second = SerialLink::open(meter.devicePath());
    QVERIFY(!second.ok());
    first->close();
    QVERIFY(SerialLink::open(meter.devicePath()).ok());
}

void MeterLinkTest::speeds()
{
    SimMeter meter(SimMeter::always(kReply));
    auto link = openLink(meter);
    // The link accepts rates beyond the window's list, such as 300, which is below the window's
    // lowest choice of 9600.
    for (int baud : {300, 9600, 115200, 256000})
        QVERIFY2(link->setBaudRate(baud).ok(), std::to_string(baud).c_str());
}

// These tests use no widgets, so they run without a GUI application.
QTEST_GUILESS_MAIN(MeterLinkTest)
#include "tst_meter_link.moc"
