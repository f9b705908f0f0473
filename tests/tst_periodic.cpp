// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/boot_clock_waiter.h"
#include "core/local_time.h"
#include "core/run_flag.h"
#include "core/stop_signals.h"
#include "datalog/data_file.h"
#include "periodic/read_loop.h"
#include "simmeter/sim_meter.h"
#include "window_support.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <thread>

using namespace duskel;
using namespace duskel::test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

const QString kReady = kReadyState;
const QString kPeriodic = kPeriodicState;

// How late the simulated meter may note a request's arrival, in seconds.
constexpr double kArrivalJitter = 0.008;

// A limit on how long something may take, through the time scale.
std::chrono::milliseconds limitSpan(int ms) { return std::chrono::milliseconds(limitMs(ms)); }

void readEvery(MainWindow &window, const QString &interval)
{
    control<QLineEdit>(window, "Entry2")->setText(interval);
    click(window, "Button3");
}

std::vector<double> gapsInSeconds(const std::vector<Clock::time_point> &times)
{
    std::vector<double> gaps;
    for (std::size_t i = 1; i < times.size(); ++i)
        gaps.push_back(std::chrono::duration<double>(times[i] - times[i - 1]).count());
    return gaps;
}

int rowCount(const QString &name) { return std::max(0, int(readAll(name).count('\n')) - 1); }

QString dayFile(bool csv, const QString &path = QStringLiteral("./"))
{
    return data_file_name(wallClockNow(), path, csv ? Layout::Csv : Layout::Plain, false);
}

// A window on its own simulated meter, in a fresh working directory, Init done.
struct Bench {
    explicit Bench(SimMeter::Responder responder, WindowTimings timings = fastTimings(),
                   std::function<double()> wallClock = {})
        : meter(std::move(responder)), window({meter.devicePath()}, timings, std::move(wallClock))
    {
        window.show();
        initOn(window, meter.devicePath());
    }
    WorkDir dir;
    SimMeter meter;
    MainWindow window;
};

} // namespace

class PeriodicTest : public QObject {
    Q_OBJECT
private slots:
    void init() { QTest::failOnWarning(QRegularExpression(QStringLiteral(".*"))); }
    void requestInstants_data();
    void requestInstants();
    void stopCutsAWaitShort();
    void stopEndsEveryWait();
    void servedWorkDuringAWait();
    void backToBack_data();
    void backToBack();
    void spacingOfALongerInterval();
    void stopBetweenReadings();
    void stopDuringReading();
    void secondReadEveryDoesNothing();
    void badInterval_data();
    void badInterval();
    void unparsableReplyEndsRun_data();
    void unparsableReplyEndsRun();
    void settingsChangeFromNextReading();
    void newFileAfterMidnightFromNextReading();
    void closeDuringReading();
    void terminationSignalDuringReading();
    void closeRightAfterReadEvery();
    void wallClockSetBack();
    void readAgainAfterRun();
    void realTimings();
};

void PeriodicTest::requestInstants_data()
{
    // Times in milliseconds from the previous request; the check is 100 ms.
    QTest::addColumn<int>("readingEnded");
    QTest::addColumn<double>("intervalSeconds");
    QTest::addColumn<int>("expected");
    QTest::newRow("back to back") << 30 << 0.0 << 130;
    QTest::newRow("negative interval") << 30 << -60.0 << 130;
    QTest::newRow("0.6 s") << 30 << 0.6 << 630;
    QTest::newRow("an instant exactly at the interval is not more than it") << 100 << 0.5 << 600;
    QTest::newRow("just past") << 100 << 0.4999 << 500;
    QTest::newRow("a reading longer than the interval") << 10000 << 1.0 << 10100;
    QTest::newRow("one minute") << 5030 << 60.0 << 60030;
}

// The instants at which a run's next request goes out, as the old ten-checks-a-second
// loop chose them.
void PeriodicTest::requestInstants()
{
    QFETCH(int, readingEnded);
    QFETCH(double, intervalSeconds);
    QFETCH(int, expected);
    const BootClock::time_point last(std::chrono::hours(1000));
    const auto next = nextRequestInstant(last, last + std::chrono::milliseconds(readingEnded),
                                         std::chrono::duration<double>(intervalSeconds), 100ms);
    QCOMPARE(std::chrono::duration_cast<std::chrono::microseconds>(next - last).count(), expected * 1000);
    // An interval beyond reach: never.
    QVERIFY(nextRequestInstant(last, last, std::chrono::duration<double>(1.5e18), 100ms) ==
            BootClock::time_point::max());
}

void PeriodicTest::stopCutsAWaitShort()
{
    RunFlag flag;
    const BootClockWaiter waiter(flag);
    QVERIFY(!waiter.sleepFor(1h)); // not set: no wait at all
    flag.set();
    const auto started = Clock::now();
    QVERIFY(waiter.sleepFor(50ms));
    QVERIFY(Clock::now() - started >= 50ms);
    std::thread stopper([&flag] {
        std::this_thread::sleep_for(50ms);
        flag.clear();
    });
    QVERIFY(!waiter.sleepUntil(BootClock::time_point::max()));
    stopper.join();
    QVERIFY(Clock::now() - started < limitSpan(1000));
    // A new run's first wait is not cut short by the old run's stop.
    flag.set();
    QVERIFY(waiter.sleepFor(20ms));
}

// One clear ends the waits of every thread that waits on the flag, each with a waiter
// of its own.
void PeriodicTest::stopEndsEveryWait()
{
    RunFlag flag;
    flag.set();
    std::atomic<int> ended{0};
    std::vector<std::thread> waiting;
    for (int i = 0; i < 2; ++i)
        waiting.emplace_back([&flag, &ended] {
            if (!BootClockWaiter(flag).sleepUntil(BootClock::time_point::max()))
                ++ended;
        });
    std::this_thread::sleep_for(50ms);
    const auto cleared = Clock::now();
    flag.clear();
    for (std::thread &thread : waiting)
        thread.join();
    QCOMPARE(ended.load(), 2);
    QVERIFY(Clock::now() - cleared < limitSpan(1000));
}

// Work that comes during a wait is done during it, on the waiting thread, one piece
// for each readiness, and the wait still ends at its instant, neither earlier nor later.
void PeriodicTest::servedWorkDuringAWait()
{
    RunFlag flag;
    flag.set();
    const BootClockWaiter waiter(flag);
    const int work = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE);
    QVERIFY(work >= 0);
    std::vector<Clock::time_point> served;
    const std::thread::id waitingThread = std::this_thread::get_id();
    bool onWaitingThread = true;
    const ServedWork serve{work, [&] {
                               std::uint64_t one = 0;
                               QCOMPARE(::read(work, &one, sizeof one), ssize_t(sizeof one));
                               onWaitingThread = onWaitingThread && std::this_thread::get_id() == waitingThread;
                               served.push_back(Clock::now());
                           }};
    const auto started = Clock::now();
    std::thread producer([work] {
        for (int i = 0; i < 3; ++i) {
            std::this_thread::sleep_for(40ms);
            const std::uint64_t one = 1;
            [[maybe_unused]] const ssize_t written = ::write(work, &one, sizeof one);
        }
    });
    // Long enough for the three pieces however slowly the producer runs.
    const auto wait = limitSpan(300);
    QVERIFY(waiter.sleepFor(wait, serve));
    const auto ended = Clock::now();
    producer.join();
    QCOMPARE(served.size(), std::size_t(3));
    QVERIFY(onWaitingThread);
    QVERIFY(served.front() - started >= 40ms && served.back() - started < wait);
    QVERIFY2(ended - started >= wait && ended - started < wait + limitSpan(300),
             std::to_string(std::chrono::duration<double>(ended - started).count()).c_str());
    // Without work given, a readiness of the same fd is left alone.
    const std::uint64_t one = 1;
    QCOMPARE(::write(work, &one, sizeof one), ssize_t(sizeof one));
    QVERIFY(waiter.sleepFor(30ms));
    QCOMPARE(served.size(), std::size_t(3));
    ::close(work);
}

void PeriodicTest::backToBack_data()
{
    QTest::addColumn<QString>("interval");
    QTest::newRow("zero") << "0";
    QTest::newRow("negative") << "-1";
    QTest::newRow("below one reading") << "0.0001";
}

void PeriodicTest::backToBack()
{
    QFETCH(QString, interval);
    Bench bench(numberedReplies());
    readEvery(bench.window, interval);
    QCOMPARE(stateOf(bench.window), kPeriodic);
    QTRY_VERIFY_WITH_TIMEOUT(bench.meter.requestCount() >= 5, limitMs(5000));
    click(bench.window, "Button4");
    QTRY_COMPARE_WITH_TIMEOUT(stateOf(bench.window), kReady, limitMs(5000));
    // Each request goes out one 100 ms check after the previous reading ended; a
    // reading here lasts the 30 ms wait and a little more. The meter notes each
    // arrival a few milliseconds late at worst.
    for (double gap : gapsInSeconds(bench.meter.requestTimes()))
        QVERIFY2(gap >= 0.130 - kArrivalJitter && gap < 0.130 + limitSeconds(0.070), std::to_string(gap).c_str());
}

void PeriodicTest::spacingOfALongerInterval()
{
    Bench bench(numberedReplies());
    readEvery(bench.window, QStringLiteral("0.01")); // 0.6 s
    QTRY_VERIFY_WITH_TIMEOUT(bench.meter.requestCount() >= 4, limitMs(5000));
    click(bench.window, "Button4");
    QTRY_COMPARE_WITH_TIMEOUT(stateOf(bench.window), kReady, limitMs(5000));
    for (double gap : gapsInSeconds(bench.meter.requestTimes()))
        QVERIFY2(gap > 0.6 - kArrivalJitter && gap < 0.6 + limitSeconds(0.130), std::to_string(gap).c_str());
}

void PeriodicTest::stopBetweenReadings()
{
    Bench bench(numberedReplies());
    readEvery(bench.window, QStringLiteral("1"));
    // Shown once the worker has handed the reading on: it waits now for the next, a
    // minute away.
    QTRY_COMPARE_WITH_TIMEOUT(control<QLineEdit>(bench.window, "Entry3")->text(), QStringLiteral("20.01"),
                              limitMs(5000));
    const auto pressed = Clock::now();
    click(bench.window, "Button4");
    QCOMPARE(stateOf(bench.window), kPeriodic); // Stop alone changes no control
    QTRY_COMPARE_WITH_TIMEOUT(stateOf(bench.window), kReady, limitMs(1000));
    QVERIFY(Clock::now() - pressed < limitSpan(150));
    QCOMPARE(bench.meter.requestCount(), 1);
}

void PeriodicTest::stopDuringReading()
{
    Bench bench(numberedReplies(250ms));
    control<QCheckBox>(bench.window, "Checkbutton1")->setChecked(true);
    readEvery(bench.window, QStringLiteral("0"));
    QTRY_COMPARE_WITH_TIMEOUT(bench.meter.requestCount(), 1, limitMs(5000));
    // Several presses act as one.
    click(bench.window, "Button4");
    click(bench.window, "Button4");
    click(bench.window, "Button4");
    QTRY_COMPARE_WITH_TIMEOUT(stateOf(bench.window), kReady, limitMs(2000));
    // The reading under way was completed, shown and logged; no further one began.
    QCOMPARE(control<QLineEdit>(bench.window, "Entry3")->text(), QStringLiteral("20.01"));
    QCOMPARE(rowCount(dayFile(false)), 1);
    QCOMPARE(bench.meter.requestCount(), 1);
}

void PeriodicTest::secondReadEveryDoesNothing()
{
    Bench bench(numberedReplies());
    readEvery(bench.window, QStringLiteral("1"));
    click(bench.window, "Button3");
    // A second run would read at once, beside the first or right after it: by the time
    // the first reading is shown and the run stopped, its request would have come.
    QTRY_COMPARE_WITH_TIMEOUT(control<QLineEdit>(bench.window, "Entry3")->text(), QStringLiteral("20.01"),
                              limitMs(5000));
    click(bench.window, "Button4");
    QTRY_COMPARE_WITH_TIMEOUT(stateOf(bench.window), kReady, limitMs(5000));
    QCOMPARE(bench.meter.requestCount(), 1);
    QCOMPARE(control<QLineEdit>(bench.window, "Entry3")->text(), QStringLiteral("20.01"));
}

void PeriodicTest::badInterval_data()
{
    QTest::addColumn<QString>("interval");
    QTest::newRow("empty") << "";
    QTest::newRow("word") << "often";
    QTest::newRow("decimal comma") << "0,5";
}

void PeriodicTest::badInterval()
{
    QFETCH(QString, interval);
    Bench bench(numberedReplies());
    StderrCapture errors;
    readEvery(bench.window, interval);
    QTRY_COMPARE_WITH_TIMEOUT(stateOf(bench.window), kReady, limitMs(5000));
    QCOMPARE(errors.text(), "Read every failed: the interval \"" + interval + "\" is not a number\n");
    QCOMPARE(bench.meter.requestCount(), 0);
}

void PeriodicTest::unparsableReplyEndsRun_data()
{
    QTest::addColumn<QByteArray>("reply"); // the third
    QTest::addColumn<QString>("message");  // the start of the stderr line
    QTest::newRow("garbage") << QByteArray("garbage\r\n") << "Read every failed: reply has fewer than two fields";
    // A value no meter measures is no reading, in the window as in the logger.
    QTest::newRow("MPSAS 1e300") << QByteArray("r, 1e300m,0000005915Hz,0000000000c,0000000.000s, 012.5C\r\n")
                                 << "Read every failed: MPSAS outside the plausible -5 to 30: \"r, 1e300m,";
    QTest::newRow("temperature 1e300")
        << QByteArray("r, 21.34m,0000005915Hz,0000000000c,0000000.000s, 1e300C\r\n")
        << "Read every failed: temperature outside the plausible -80 to 80 degrees C: \"r, 21.34m,";
}

void PeriodicTest::unparsableReplyEndsRun()
{
    QFETCH(QByteArray, reply);
    QFETCH(QString, message);
    Bench bench([reply](int k) { return k == 3 ? SimReply{reply, 0ms} : numberedReplies()(k); });
    control<QCheckBox>(bench.window, "Checkbutton1")->setChecked(true);
    StderrCapture errors;
    readEvery(bench.window, QStringLiteral("0"));
    QTRY_COMPARE_WITH_TIMEOUT(stateOf(bench.window), kReady, limitMs(3000));
    QVERIFY2(errors.text().startsWith(message), qPrintable(errors.text()));
    QCOMPARE(bench.meter.requestCount(), 3);
    const QList<QByteArray> lines = readAll(dayFile(false)).split('\n');
    QCOMPARE(lines.size(), 4); // header, two rows, and the empty text after the last line end
    QVERIFY(lines[1].contains(" 20.01 ") && lines[2].contains(" 20.02 "));
    QCOMPARE(control<QLineEdit>(bench.window, "Entry3")->text(), QStringLiteral("20.02"));
}

void PeriodicTest::settingsChangeFromNextReading()
{
    Bench bench(numberedReplies());
    auto *save = control<QCheckBox>(bench.window, "Checkbutton1");
    auto *csv = control<QCheckBox>(bench.window, "Checkbutton3");
    auto *midnight = control<QCheckBox>(bench.window, "Checkbutton2");
    save->setChecked(true);
    readEvery(bench.window, QStringLiteral("0"));
    // Each change is made in the pause after a reading has been logged.
    QTRY_COMPARE_WITH_TIMEOUT(rowCount(dayFile(false)), 1, limitMs(5000));
    csv->setChecked(true);
    QTRY_COMPARE_WITH_TIMEOUT(rowCount(dayFile(true)), 1, limitMs(5000));
    save->setChecked(false);
    QTRY_VERIFY_WITH_TIMEOUT(bench.meter.requestCount() >= 4, limitMs(5000));
    midnight->setChecked(true);
    save->setChecked(true);
    QTRY_COMPARE_WITH_TIMEOUT(rowCount(dayFile(true)), 2, limitMs(5000));
    click(bench.window, "Button4");
    QTRY_COMPARE_WITH_TIMEOUT(stateOf(bench.window), kReady, limitMs(5000));
    QCOMPARE(rowCount(dayFile(false)), 1);
    QVERIFY(readAll(dayFile(false)).contains(" 20.01 "));
    QVERIFY(readAll(dayFile(true)).contains(",20.02,"));
    QVERIFY(!readAll(dayFile(true)).contains(",20.03,"));
}

void PeriodicTest::newFileAfterMidnightFromNextReading()
{
    // Three in the morning, with the file of the evening before present.
    setTimeZone("Europe/Berlin");
    const double night = localInstant(2024, 3, 10, 3, 0, 0);
    Bench bench(numberedReplies(), fastTimings(), [night] { return night; });
    writeFile(bench.dir.file(QStringLiteral("duskel_2024_03_09.dat")), "Date Time MPSAS NELM Temp(C)\n");
    control<QCheckBox>(bench.window, "Checkbutton1")->setChecked(true);
    readEvery(bench.window, QStringLiteral("0"));
    QTRY_COMPARE_WITH_TIMEOUT(rowCount(bench.dir.file(QStringLiteral("duskel_2024_03_09.dat"))), 1, limitMs(5000));
    control<QCheckBox>(bench.window, "Checkbutton2")->setChecked(true);
    QTRY_COMPARE_WITH_TIMEOUT(rowCount(bench.dir.file(QStringLiteral("duskel_2024_03_10.dat"))), 1, limitMs(5000));
    click(bench.window, "Button4");
    QTRY_COMPARE_WITH_TIMEOUT(stateOf(bench.window), kReady, limitMs(5000));
    QCOMPARE(rowCount(bench.dir.file(QStringLiteral("duskel_2024_03_09.dat"))), 1);
    QVERIFY(
        readAll(bench.dir.file(QStringLiteral("duskel_2024_03_10.dat"))).contains("2024-03-10 03:00:00 20.02"));
}

void PeriodicTest::closeDuringReading()
{
    Bench bench(numberedReplies(300ms));
    control<QCheckBox>(bench.window, "Checkbutton1")->setChecked(true);
    readEvery(bench.window, QStringLiteral("0"));
    QTRY_COMPARE_WITH_TIMEOUT(bench.meter.requestCount(), 1, limitMs(5000));
    StderrCapture errors;
    QVERIFY(bench.window.close());
    QCOMPARE(errors.text(), QString());
    QCOMPARE(rowCount(dayFile(false)), 1);
    QCOMPARE(bench.meter.requestCount(), 1);
    QCOMPARE(readAll(bench.dir.file(QStringLiteral("duskel_config.txt"))).split('\n').at(3), QByteArray("True"));
}

// SIGTERM during a reading of a run closes the window as a close request does: the
// reading under way is logged and the settings are written.
void PeriodicTest::terminationSignalDuringReading()
{
    Bench bench(numberedReplies(300ms));
    StopSignals stopSignals([&bench](int) { bench.window.close(); });
    control<QCheckBox>(bench.window, "Checkbutton1")->setChecked(true);
    readEvery(bench.window, QStringLiteral("0"));
    QTRY_COMPARE_WITH_TIMEOUT(bench.meter.requestCount(), 1, limitMs(5000));
    QCOMPARE(::raise(SIGTERM), 0);
    QTRY_VERIFY_WITH_TIMEOUT(!bench.window.isVisible(), limitMs(5000));
    QCOMPARE(rowCount(dayFile(false)), 1);
    QCOMPARE(bench.meter.requestCount(), 1);
    QCOMPARE(readAll(bench.dir.file(QStringLiteral("duskel_config.txt"))).split('\n').at(3), QByteArray("True"));
}

void PeriodicTest::closeRightAfterReadEvery()
{
    Bench bench(numberedReplies());
    readEvery(bench.window, QStringLiteral("1"));
    const auto asked = Clock::now();
    QVERIFY(bench.window.close());
    QVERIFY(Clock::now() - asked < limitSpan(1000));
    QVERIFY(bench.meter.requestCount() <= 1);
    QVERIFY(QFileInfo::exists(bench.dir.file(QStringLiteral("duskel_config.txt"))));
}

void PeriodicTest::wallClockSetBack()
{
    // After the first reading the wall clock is set back an hour; the interval still
    // holds, as it is measured on the monotonic clock.
    std::atomic<int> calls{0};
    Bench bench(numberedReplies(), fastTimings(),
                [&calls] { return wallClockNow() - (calls++ > 0 ? 3600.0 : 0.0); });
    readEvery(bench.window, QStringLiteral("0.01"));
    QTRY_VERIFY_WITH_TIMEOUT(bench.meter.requestCount() >= 3, limitMs(3000));
    click(bench.window, "Button4");
    QTRY_COMPARE_WITH_TIMEOUT(stateOf(bench.window), kReady, limitMs(5000));
    for (double gap : gapsInSeconds(bench.meter.requestTimes()))
        QVERIFY2(gap > 0.6 - kArrivalJitter && gap < 0.6 + limitSeconds(0.130), std::to_string(gap).c_str());
}

void PeriodicTest::readAgainAfterRun()
{
    // The link comes back from the worker: Read, Init and a new run work after a run.
    Bench bench(numberedReplies());
    readEvery(bench.window, QStringLiteral("1"));
    QTRY_COMPARE_WITH_TIMEOUT(bench.meter.requestCount(), 1, limitMs(5000));
    click(bench.window, "Button4");
    QTRY_COMPARE_WITH_TIMEOUT(stateOf(bench.window), kReady, limitMs(5000));
    click(bench.window, "Button2");
    QCOMPARE(control<QLineEdit>(bench.window, "Entry3")->text(), QStringLiteral("20.02"));
    // A new run reads at once, however recently the last reading was.
    readEvery(bench.window, QStringLiteral("1"));
    QTRY_COMPARE_WITH_TIMEOUT(bench.meter.requestCount(), 3, limitMs(5000));
    click(bench.window, "Button4");
    QTRY_COMPARE_WITH_TIMEOUT(stateOf(bench.window), kReady, limitMs(5000));
    // Init on the same port fails while the link is open, so the link is in use here.
    StderrCapture errors;
    click(bench.window, "Button1");
    QVERIFY(errors.text().startsWith(QStringLiteral("Init failed: cannot open ") + bench.meter.devicePath()));
    QCOMPARE(stateOf(bench.window), kReady);
}

void PeriodicTest::realTimings()
{
    WindowTimings timings;
    timings.reading.replyTimeout = 2s;
    Bench bench(numberedReplies(), timings);
    readEvery(bench.window, QStringLiteral("0.1")); // 6 s
    QTRY_VERIFY_WITH_TIMEOUT(bench.meter.requestCount() >= 2, limitMs(9000));
    click(bench.window, "Button4");
    QTRY_COMPARE_WITH_TIMEOUT(stateOf(bench.window), kReady, limitMs(7000));
    const auto gaps = gapsInSeconds(bench.meter.requestTimes());
    QCOMPARE(gaps.size(), std::size_t(1));
    QVERIFY2(gaps[0] > 6.0 - kArrivalJitter && gaps[0] < 6.0 + limitSeconds(0.13),
             std::to_string(gaps[0]).c_str());
}

QTEST_MAIN(PeriodicTest)
#include "tst_periodic.moc"
