// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/local_time.h"
#include "datalog/data_file.h"
#include "datalog/row_layout.h"
#include "simmeter/sim_meter.h"
#include "test_support.h"

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

using namespace duskel;
using namespace duskel::test;

namespace {

const QByteArray kCsvHeader = "Date/Time,MPSAS,NELM,SerialNo,Protocol,Model,Feature,Temp(C)\n";
const QByteArray kPlainHeader = "Date Time MPSAS NELM Temp(C)\n";

Status saveAt(double moment, const Reading &reading, const QString &path, bool csv, bool midnight = false)
{
    return save_reading(reading, LogSettings{path, csv, midnight}, [moment] { return moment; });
}

Reading readingAt(double t0) { return Reading{t0, 21.0, 6.12, 5.3}; }

QStringList filesIn(const QString &folder)
{
    return QDir(folder).entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot);
}

} // namespace

class DataFileTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { setTimeZone("Europe/Berlin"); }
    void exampleNight_data();
    void exampleNight();
    void rows_data();
    void rows();
    void fileChoice_data();
    void fileChoice();
    void clocksPutForward();
    void momentOfWritingDecides();
    void dayFileFollowsAfterNoon();
    void switchingLayoutsMidNight();
    void pathIsAPlainPrefix();
    void existingEmptyFileGetsNoHeader();
    void rowAfterUnterminatedLineStandsAlone();
    void failures_data();
    void failures();
    void failedWriteKeepsEarlierRows();
    void fullDiskNamesTheCause();
    void savedThroughTheWindow();
    void failedSaveThroughTheWindow();
};

void DataFileTest::exampleNight_data()
{
    QTest::addColumn<bool>("csv");
    QTest::addColumn<QByteArray>("content");
    QTest::newRow("csv") << true
                         << kCsvHeader +
                                "09.03.2024 22:15:04,21.00, 6.12,00000001,00000004,00000003,00000028, 5.3\n"
                                "10.03.2024 03:40:12,19.87, 5.41,00000001,00000004,00000003,00000028,-12.5\n";
    QTest::newRow("plain") << false
                           << kPlainHeader + "2024-03-09 22:15:04 21.00  6.12  5.3\n"
                                             "2024-03-10 03:40:12 19.87  5.41 -12.5\n";
}

void DataFileTest::exampleNight()
{
    QFETCH(bool, csv);
    QFETCH(QByteArray, content);
    WorkDir dir;
    const double first = localInstant(2024, 3, 9, 22, 15, 4.9); // stamped 22:15:04
    const double second = localInstant(2024, 3, 10, 3, 40, 12.0);
    QVERIFY(saveAt(first + 5.2, Reading{first, 21.0, 6.12, 5.3}, QStringLiteral("./"), csv).ok());
    QVERIFY(saveAt(second + 5.2, Reading{second, 19.87, 5.41, -12.5}, QStringLiteral("./"), csv).ok());
    const QString name = csv ? QStringLiteral("duskel_2024_03_09.csv") : QStringLiteral("duskel_2024_03_09.dat");
    QCOMPARE(filesIn(dir.path()), QStringList{name});
    QCOMPARE(readAll(dir.file(name)), content);
}

void DataFileTest::rows_data()
{
    QTest::addColumn<double>("mpsas");
    QTest::addColumn<double>("nelm");
    QTest::addColumn<double>("temp");
    QTest::addColumn<QString>("plain");
    QTest::addColumn<QString>("csv");
    const QString fixed = QStringLiteral(",00000001,00000004,00000003,00000028,");
    QTest::newRow("short numbers padded") << 8.5 << 4.21 << 0.25 << "2024-03-09 22:15:04  8.50  4.21  0.2"
                                          << " 8.50, 4.21" + fixed + " 0.2";
    QTest::newRow("long numbers whole") << 123.456 << -2.38 << 105.25 << "2024-03-09 22:15:04 123.46 -2.38 105.2"
                                        << "123.46,-2.38" + fixed + "105.2";
    QTest::newRow("negative zero") << 2.675 << 6.3 << -0.04 << "2024-03-09 22:15:04  2.67  6.30 -0.0"
                                   << " 2.67, 6.30" + fixed + "-0.0";
}

void DataFileTest::rows()
{
    QFETCH(double, mpsas);
    QFETCH(double, nelm);
    QFETCH(double, temp);
    QFETCH(QString, plain);
    QFETCH(QString, csv);
    const Reading reading{localInstant(2024, 3, 9, 22, 15, 4.9), mpsas, nelm, temp};
    QCOMPARE(QString::fromStdString(row(LogLayout::Plain, reading)), plain);
    QCOMPARE(QString::fromStdString(row(LogLayout::Csv, reading)), "09.03.2024 22:15:04," + csv);
    // Split at runs of blanks, every plain row has five words.
    QCOMPARE(plain.split(u' ', Qt::SkipEmptyParts).size(), 5);
}

void DataFileTest::fileChoice_data()
{
    QTest::addColumn<QStringList>("present");
    QTest::addColumn<int>("hour");
    QTest::addColumn<int>("minute");
    QTest::addColumn<int>("second");
    QTest::addColumn<bool>("midnight");
    QTest::addColumn<QString>("expected");
    const QString day = QStringLiteral("duskel_2024_03_10.dat");
    const QString before = QStringLiteral("duskel_2024_03_09.dat");
    QTest::newRow("last second before noon") << QStringList{before} << 11 << 59 << 59 << false << before;
    QTest::newRow("noon") << QStringList{before} << 12 << 0 << 0 << false << day;
    QTest::newRow("after midnight") << QStringList{before} << 0 << 0 << 2 << false << before;
    QTest::newRow("new file after midnight") << QStringList{before} << 3 << 0 << 0 << true << day;
    QTest::newRow("no file of the day before") << QStringList{} << 3 << 0 << 0 << false << day;
    QTest::newRow("both exist before noon") << QStringList{before, day} << 9 << 0 << 0 << false << before;
    QTest::newRow("only the other layout before")
        << QStringList{QStringLiteral("duskel_2024_03_09.csv")} << 3 << 0 << 0 << false << day;
    QTest::newRow("a folder of that name does not count")
        << QStringList{before + u'/'} << 3 << 0 << 0 << false << day;
}

void DataFileTest::fileChoice()
{
    QFETCH(QStringList, present);
    QFETCH(int, hour);
    QFETCH(int, minute);
    QFETCH(int, second);
    QFETCH(bool, midnight);
    QFETCH(QString, expected);
    WorkDir dir;
    for (const QString &name : present) {
        if (name.endsWith(u'/'))
            QVERIFY(QDir().mkdir(name));
        else
            writeFile(dir.file(name), kPlainHeader);
    }
    const double moment = localInstant(2024, 3, 10, hour, minute, second);
    QCOMPARE(data_file_name(moment, QStringLiteral("./"), false, midnight), "./" + expected);
}

void DataFileTest::clocksPutForward()
{
    // Clocks went forward at 02:00 on 31 March 2024, a day of 23 hours.
    WorkDir dir;
    writeFile(dir.file(QStringLiteral("duskel_2024_03_30.dat")), kPlainHeader);
    writeFile(dir.file(QStringLiteral("duskel_2024_03_31.dat")), kPlainHeader);
    QCOMPARE(data_file_name(localInstant(2024, 4, 1, 0, 30, 0), QStringLiteral("./"), false, false),
             QStringLiteral("./duskel_2024_03_30.dat"));
    QCOMPARE(data_file_name(localInstant(2024, 4, 1, 1, 0, 0), QStringLiteral("./"), false, false),
             QStringLiteral("./duskel_2024_03_31.dat"));
}

void DataFileTest::momentOfWritingDecides()
{
    WorkDir dir;
    writeFile(dir.file(QStringLiteral("duskel_2024_03_09.dat")), kPlainHeader);
    // Sent before noon, written after it: the file of the day.
    QVERIFY(saveAt(localInstant(2024, 3, 10, 12, 0, 2), readingAt(localInstant(2024, 3, 10, 11, 59, 57)),
                   QStringLiteral("./"), false)
                .ok());
    QCOMPARE(readAll(dir.file(QStringLiteral("duskel_2024_03_10.dat"))),
             kPlainHeader + "2024-03-10 11:59:57 21.00  6.12  5.3\n");

    // Sent at 23:59:57, written after midnight: stamped with the old date, filed by the new.
    const Reading late = readingAt(localInstant(2024, 3, 10, 23, 59, 57));
    QVERIFY(saveAt(localInstant(2024, 3, 11, 0, 0, 2), late, QStringLiteral("./"), false, true).ok());
    QCOMPARE(readAll(dir.file(QStringLiteral("duskel_2024_03_11.dat"))),
             kPlainHeader + "2024-03-10 23:59:57 21.00  6.12  5.3\n");
    QVERIFY(saveAt(localInstant(2024, 3, 11, 0, 0, 2), late, QStringLiteral("./"), false, false).ok());
    QVERIFY(readAll(dir.file(QStringLiteral("duskel_2024_03_10.dat")))
                .endsWith("2024-03-10 23:59:57 21.00  6.12  5.3\n"));
}

void DataFileTest::dayFileFollowsAfterNoon()
{
    WorkDir dir;
    for (int hour : {3, 9, 13, 22}) {
        const double t = localInstant(2024, 3, 10, hour, 0, 0);
        QVERIFY(saveAt(t + 5, readingAt(t), QStringLiteral("./"), false).ok());
    }
    QCOMPARE(filesIn(dir.path()), QStringList{QStringLiteral("duskel_2024_03_10.dat")});
    QCOMPARE(readAll(dir.file(QStringLiteral("duskel_2024_03_10.dat"))).count('\n'), 5);
}

void DataFileTest::switchingLayoutsMidNight()
{
    WorkDir dir;
    const double evening = localInstant(2024, 3, 9, 22, 0, 0);
    const double night = localInstant(2024, 3, 10, 2, 0, 0);
    QVERIFY(saveAt(evening, readingAt(evening), QStringLiteral("./"), false).ok());
    QVERIFY(saveAt(night, readingAt(night), QStringLiteral("./"), true).ok());
    // No CSV file of the day before, so the CSV row starts the day's CSV file.
    QCOMPARE(readAll(dir.file(QStringLiteral("duskel_2024_03_10.csv"))),
             kCsvHeader + "10.03.2024 02:00:00,21.00, 6.12,00000001,00000004,00000003,00000028, 5.3\n");
    QVERIFY(saveAt(night, readingAt(night), QStringLiteral("./"), false).ok());
    QCOMPARE(readAll(dir.file(QStringLiteral("duskel_2024_03_09.dat"))).count('\n'), 3);
}

void DataFileTest::pathIsAPlainPrefix()
{
    WorkDir dir;
    const double t = localInstant(2024, 3, 9, 22, 0, 0);
    QVERIFY(saveAt(t, readingAt(t), QStringLiteral("data"), false).ok());
    QCOMPARE(filesIn(dir.path()), QStringList{QStringLiteral("dataduskel_2024_03_09.dat")});
    QVERIFY(QDir().mkdir(QStringLiteral("data")));
    QVERIFY(saveAt(t, readingAt(t), QStringLiteral("data/"), true).ok());
    QVERIFY(QFileInfo::exists(dir.file(QStringLiteral("data/duskel_2024_03_09.csv"))));
}

void DataFileTest::existingEmptyFileGetsNoHeader()
{
    WorkDir dir;
    writeFile(dir.file(QStringLiteral("duskel_2024_03_09.dat")), {});
    const double t = localInstant(2024, 3, 9, 22, 0, 0);
    QVERIFY(saveAt(t, readingAt(t), QStringLiteral("./"), false).ok());
    QCOMPARE(readAll(dir.file(QStringLiteral("duskel_2024_03_09.dat"))),
             QByteArray("2024-03-09 22:00:00 21.00  6.12  5.3\n"));
}

void DataFileTest::rowAfterUnterminatedLineStandsAlone()
{
    WorkDir dir;
    const QByteArray cut = kPlainHeader + "2024-03-09 21:00:00 20.00  5.4";
    writeFile(dir.file(QStringLiteral("duskel_2024_03_09.dat")), cut);
    const double t = localInstant(2024, 3, 9, 22, 0, 0);
    QVERIFY(saveAt(t, readingAt(t), QStringLiteral("./"), false).ok());
    QCOMPARE(readAll(dir.file(QStringLiteral("duskel_2024_03_09.dat"))),
             cut + "\n2024-03-09 22:00:00 21.00  6.12  5.3\n");
}

void DataFileTest::failures_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("message");
    QTest::newRow("missing folder") << "missing/"
                                    << "cannot create missing/duskel_2024_03_09.dat: No such file or directory";
    QTest::newRow("a folder where the file should be") << "blocked/"
                                                       << "cannot open blocked/duskel_2024_03_09.dat";
}

void DataFileTest::failures()
{
    QFETCH(QString, path);
    QFETCH(QString, message);
    WorkDir dir;
    QVERIFY(QDir().mkpath(QStringLiteral("blocked/duskel_2024_03_09.dat")));
    const QStringList before = filesIn(dir.path());
    const double t = localInstant(2024, 3, 9, 22, 0, 0);
    const Status saved = saveAt(t, readingAt(t), path, false);
    QVERIFY(!saved.ok());
    QVERIFY2(QString::fromStdString(saved.error()).startsWith(message), saved.error().c_str());
    QCOMPARE(filesIn(dir.path()), before);
    QVERIFY(!QFileInfo::exists(dir.file(QStringLiteral("missing"))));
}

void DataFileTest::failedWriteKeepsEarlierRows()
{
    WorkDir dir;
    const QString name = dir.file(QStringLiteral("duskel_2024_03_09.dat"));
    const double t = localInstant(2024, 3, 9, 22, 0, 0);
    QVERIFY(saveAt(t, readingAt(t), QStringLiteral("./"), false).ok());
    const QByteArray earlier = readAll(name);

    // A file-size limit a few bytes past the end stands in for a full disk.
    Status failed;
    withFileSizeLimit(earlier.size() + 10,
                      [&] { failed = saveAt(t + 60, readingAt(t + 60), QStringLiteral("./"), false); });
    QVERIFY(!failed.ok());
    QCOMPARE(QString::fromStdString(failed.error()),
             QStringLiteral("cannot write ./duskel_2024_03_09.dat: File too large"));
    const QByteArray after = readAll(name);
    QVERIFY(after.startsWith(earlier));
    QVERIFY(after.size() <= earlier.size() + 10);

    // With room again, the next row is whole and on a line of its own.
    QVERIFY(saveAt(t + 120, readingAt(t + 120), QStringLiteral("./"), false).ok());
    QVERIFY(readAll(name).endsWith("\n2024-03-09 22:02:00 21.00  6.12  5.3\n"));
}

// A real full file system: the cause is named, earlier rows stay.
void DataFileTest::fullDiskNamesTheCause()
{
    SmallFileSystem disk(16 * 1024);
    if (!disk.mounted())
        QSKIP("mounting a small tmpfs needs root");
    const QString folder = disk.path() + u'/';
    const double t = localInstant(2024, 3, 9, 22, 0, 0);
    QVERIFY(saveAt(t, readingAt(t), folder, false).ok());
    const QByteArray earlier = readAll(folder + QStringLiteral("duskel_2024_03_09.dat"));
    disk.fill();
    // The file's last page still takes rows; the first row past it fails.
    Status failed;
    int minute = 1;
    QByteArray before;
    for (; minute < 400 && failed.ok(); ++minute) {
        before = readAll(folder + QStringLiteral("duskel_2024_03_09.dat"));
        failed = saveAt(t + 60 * minute, readingAt(t + 60 * minute), folder, false);
    }
    QVERIFY(minute > 1 && minute < 400);
    QCOMPARE(QString::fromStdString(failed.error()),
             QStringLiteral("cannot write %1duskel_2024_03_09.dat: No space left on device").arg(folder));
    QVERIFY(readAll(folder + QStringLiteral("duskel_2024_03_09.dat")).startsWith(before));
    QVERIFY(before.startsWith(earlier));
}

void DataFileTest::savedThroughTheWindow()
{
    WorkDir dir;
    SimMeter meter(SimMeter::always("r, 21.34m,0000005915Hz,0000000000c,0000000.000s, 012.5C\r\n"));
    MainWindow window({meter.devicePath()}, fastTimings());
    initOn(window, meter.devicePath());
    control<QCheckBox>(window, "Checkbutton1")->setChecked(true);
    click(window, "Button2");
    const QString name = data_file_name(wallClockNow(), QStringLiteral("./"), false, false);
    const QByteArray content = readAll(name);
    QVERIFY2(content.startsWith(kPlainHeader), content.constData());
    const QList<QByteArray> words = content.split('\n').at(1).simplified().split(' ');
    QCOMPARE(words.size(), 5);
    QCOMPARE(words.mid(2), (QList<QByteArray>{"21.34", "6.30", "12.5"}));
}

void DataFileTest::failedSaveThroughTheWindow()
{
    WorkDir dir;
    SimMeter meter(SimMeter::always("r, 21.34m,17,3, 012.5C\r\n"));
    // Save to file on, into a data folder that does not exist.
    writeFile(dir.file(QStringLiteral("duskel_config.txt")),
              meter.devicePath().toUtf8() + "\n115200\nmissing/\nTrue\n1.0\nFalse\nFalse\n");
    MainWindow window({meter.devicePath()}, fastTimings());
    click(window, "Button1");
    StderrCapture errors;
    click(window, "Button2");
    QVERIFY2(errors.text().startsWith(u"Read failed: cannot create missing/duskel_"), qPrintable(errors.text()));
    // The values stay shown, nothing is created, and the next reading can be taken.
    QCOMPARE(control<QLineEdit>(window, "Entry3")->text(), QStringLiteral("21.34"));
    QCOMPARE(filesIn(dir.path()), QStringList{QStringLiteral("duskel_config.txt")});
    QVERIFY(control<QPushButton>(window, "Button2")->isEnabled());
}

QTEST_MAIN(DataFileTest)
#include "tst_data_file.moc"
