// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/local_time.h"
#include "datalog/data_file.h"
#include "simmeter/sim_meter.h"
#include "window_support.h"

#include <QCheckBox>
#include <QDir>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <unistd.h>

using namespace duskel;
using namespace duskel::test;
using namespace std::chrono_literals;

namespace {

// Reply k carries MPSAS 10 + (k mod 1000) / 100 and temperature (k mod 500) / 10 - 20.
double mpsasOf(int k) { return 10.0 + (k % 1000) / 100.0; }
double tempOf(int k) { return (k % 500) / 10.0 - 20.0; }
// Each reply is a reading line for request k, sent at once. For example, k = 1234 gives MPSAS
// 12.34 and temperature 3.4, which the zero-padded widths print as 12.34 and 003.4.
SimMeter::Responder countingReplies()
{
    return [](int k) {
        // MPSAS stays within 10.00 to 19.99 and temperature within -20.0 to 29.9, so the line is
        // far shorter than 96 bytes.
        char line[96];
        std::snprintf(line, sizeof line, "r, %05.2fm,0000005915Hz,0000000000c,0000000.000s, %05.1fC\r\n",
                      mpsasOf(k), tempOf(k));
        return SimReply{QByteArray(line), 0ms};
    };
}

// The tests take Button2 being enabled again as the sign that a run has ended.
bool ready(QWidget &window) { return control<QPushButton>(window, "Button2")->isEnabled(); }

// Both controls are set before Button3 is pressed, so the run starts with these values.
void startSavingRun(MainWindow &window)
{
    control<QCheckBox>(window, "Checkbutton1")->setChecked(true);
    control<QLineEdit>(window, "Entry2")->setText(QStringLiteral("0"));
    click(window, "Button3");
}

// Expects a header line and a final line ending. A header, two rows and a last newline split into
// four pieces, of which the two rows are kept.
QList<QByteArray> rowsOf(const QString &name)
{
    QList<QByteArray> lines = readAll(name).split('\n');
    lines.removeFirst(); // header
    lines.removeLast();  // the empty text after the last line ending
    return lines;
}

} // namespace

// QtTest runs the private slots in declaration order. Each test makes its own WorkDir, meter and
// window, so none depends on another.
class FaultTest : public QObject {
    Q_OBJECT
private slots:
    void meterDisappearsDuringRun();
    void dataFolderRemovedDuringRun();
    void soakOfTenThousandReadings();
};

// After two requests and two saved rows the meter vanishes. The run must then end by itself, write
// exactly one line to stderr, and keep the rows it had, in reply order.
void FaultTest::meterDisappearsDuringRun()
{
    WorkDir dir;
    SimMeter meter(countingReplies());
    MainWindow window({meter.devicePath()}, fastTimings());
    initOn(window, meter.devicePath());
    // The capture starts after initOn, so the one-line check below counts only what the run
    // writes.
    StderrCapture errors;
    startSavingRun(window);
    QTRY_VERIFY_WITH_TIMEOUT(meter.requestCount() >= 2, limitMs(5000));
    // This is the run's file in the working directory, named from the current wall-clock time.
    const QString file = data_file_name(wallClockNow(), QStringLiteral("./"), Layout::Plain, false);
    QTRY_VERIFY_WITH_TIMEOUT(rowsOf(file).size() >= 2, limitMs(5000));
    meter.disappear();
    QTRY_VERIFY_WITH_TIMEOUT(ready(window), limitMs(3000));
    QVERIFY2(errors.text().startsWith(u"Read every failed: ") && errors.text().count(u'\n') == 1,
             qPrintable(errors.text()));
    const QList<QByteArray> rows = rowsOf(file);
    // Row k must hold reply k's MPSAS as its third word, so no reply may be lost, doubled or
    // reordered before the meter went away.
    for (int k = 1; k <= rows.size(); ++k)
        QVERIFY(std::abs(rows[k - 1].simplified().split(' ').at(2).toDouble() - mpsasOf(k)) < 1e-9);
}

// The run saves into data/ as the config file says. Once its first file exists, the folder is
// deleted. The run must then stop with a failure naming the file it could not create, and must not
// make the folder again.
void FaultTest::dataFolderRemovedDuringRun()
{
    WorkDir dir;
    QVERIFY(QDir().mkdir(QStringLiteral("data")));
    // Written before the window is built, so the window starts with data/ as its folder.
    writeFile(dir.file(QStringLiteral("duskel_config.txt")), "\n115200\ndata/\nTrue\n0\nFalse\nFalse\n");
    SimMeter meter(countingReplies());
    QStringList ports{meter.devicePath()};
    MainWindow window(ports, fastTimings());
    initOn(window, meter.devicePath());
    StderrCapture errors;
    click(window, "Button3");
    QTRY_VERIFY_WITH_TIMEOUT(
        QFileInfo::exists(data_file_name(wallClockNow(), QStringLiteral("data/"), Layout::Plain, false)),
        limitMs(5000));
    // Removed only after the first file exists, so the failure comes from a later write, not from
    // the start of the run.
    QVERIFY(QDir(dir.file(QStringLiteral("data"))).removeRecursively());
    QTRY_VERIFY_WITH_TIMEOUT(ready(window), limitMs(3000));
    QVERIFY2(errors.text().startsWith(u"Read every failed: cannot create data/duskel_"),
             qPrintable(errors.text()));
    QVERIFY(!QFileInfo::exists(dir.file(QStringLiteral("data"))));
}

// Ten thousand quick readings: each request must give exactly one row with the right values.
// Outside AddressSanitizer, resident memory may grow by less than 2048 KiB between the 1000th
// request and the end.
void FaultTest::soakOfTenThousandReadings()
{
    constexpr int kReadings = 10000;
    WorkDir dir;
    SimMeter meter(countingReplies());
    WindowTimings timings = fastTimings();
    // No reply wait and a 1 ms check keep 10,000 readings inside the 300 s limit below.
    timings.reading.replyWait = 0ms;
    timings.loop.check = 1ms;
    MainWindow window({meter.devicePath()}, timings);
    initOn(window, meter.devicePath());
    control<QCheckBox>(window, "Checkbutton2")->setChecked(true); // one file, also past noon
    startSavingRun(window);

    // Memory is first read only after 1000 requests, so start-up allocations do not count as
    // growth.
    QTRY_VERIFY_WITH_TIMEOUT(meter.requestCount() >= 1000, limitMs(60000));
    const long residentEarly = residentKiB();
    QTRY_VERIFY_WITH_TIMEOUT(meter.requestCount() >= kReadings, limitMs(300000));
    // The run goes on until Button4 stops it, so more than kReadings requests may have been made.
    // That is why the rows are checked against requestCount, not kReadings.
    click(window, "Button4");
    QTRY_VERIFY_WITH_TIMEOUT(ready(window), limitMs(5000));
    const long residentLate = residentKiB();

    QStringList files = QDir(dir.path()).entryList({QStringLiteral("duskel_*.dat")}, QDir::Files);
    QVERIFY(files.size() >= 1 && files.size() <= 2); // two if the run passed midnight
    QList<QByteArray> rows;
    for (const QString &name : files)
        rows += rowsOf(dir.file(name));
    QCOMPARE(rows.size(), meter.requestCount());
    for (int k = 1; k <= rows.size(); ++k) {
        const QList<QByteArray> words = rows[k - 1].simplified().split(' ');
        // Five words a row: the third is MPSAS and the fifth the temperature, both from reply k.
        QCOMPARE(words.size(), 5);
        QVERIFY(std::abs(words[2].toDouble() - mpsasOf(k)) < 1e-9);
        QVERIFY(std::abs(words[4].toDouble() - tempOf(k)) < 1e-9);
    }
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer holds freed memory back on purpose; its leak check stands in.
    Q_UNUSED(residentEarly);
    Q_UNUSED(residentLate);
#else
    QVERIFY2(
        residentLate - residentEarly < 2048,
        qPrintable(
            QStringLiteral("resident memory grew from %1 KiB to %2 KiB").arg(residentEarly).arg(residentLate)));
#endif
}

QTEST_MAIN(FaultTest)
#include "tst_faults.moc"
