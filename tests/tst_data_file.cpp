// SPDX-License-Identifier: GPL-3.0-or-later
#include "chart/night_data.h"
#include "core/local_time.h"
#include "datalog/data_file.h"
#include "datalog/data_file_reader.h"
#include "datalog/layout.h"
#include "datalog/merged_rows.h"
#include "datalog/standard_file.h"
#include "simmeter/sim_meter.h"
#include "window_support.h"

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

using namespace duskel;
using namespace duskel::test;

namespace {

// Header line that every CSV-layout file starts with. Files are compared with it byte for byte, so
// any change to the writer's header has to be made here too. Its prefixes serve as the cut headers
// in emptyOrCutHeaderStartsAnew_data.
const QByteArray kCsvHeader = "Date/Time,MPSAS,NELM,SerialNo,Protocol,Model,Feature,Temp(C)\n";
// Header of the plain layout. Besides the byte-for-byte comparisons, fileChoice and
// clocksPutForward write it only so that a file of that name exists. fullDiskThroughTheWindow
// sizes its limit from its length.
const QByteArray kPlainHeader = "Date Time MPSAS NELM Temp(C)\n";

// Saves one reading as if the clock read moment, because the clock lambda handed to save_reading
// returns it. The file is chosen by that moment, while the row is stamped with the reading's own
// t0. path is glued to the file name as given, and midnight defaults to false.
Status saveAt(double moment, const Reading &reading, const QString &path, bool csv, bool midnight = false)
{
    return save_reading(reading, LogSettings{path, csv ? Layout::Csv : Layout::Plain, midnight},
                        [moment] { return moment; });
}

Reading readingAt(double t0) { return Reading{t0, 21.0, 6.12, 5.3}; }

// Lists files and folders alike, leaving out "." and "..". A folder that is created or left behind
// is caught by the comparisons as well. The names come back in QDir's default order, by name.
QStringList filesIn(const QString &folder)
{
    return QDir(folder).entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot);
}

} // namespace

// Each _data slot fills rows for the slot of the same name, which takes its columns with QFETCH.
class DataFileTest : public QObject {
    Q_OBJECT
private slots:
    // Fixes the zone for localInstant, the file names and the row stamps, whatever the machine's
    // setting. The clock change that clocksPutForward relies on belongs to this zone.
    void initTestCase() { setTimeZone("Europe/Berlin"); }
    void layoutTable();
    void standardCountsAreCarriedAlong();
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
    void emptyOrCutHeaderStartsAnew_data();
    void emptyOrCutHeaderStartsAnew();
    void rowAfterUnterminatedLineStandsAlone();
    void failures_data();
    void failures();
    void failedWriteKeepsEarlierRows();
    void fullDiskNamesTheCause();
    void fullDiskAtEveryByte_data();
    void fullDiskAtEveryByte();
    void savedThroughTheWindow();
    void failedSaveThroughTheWindow();
    void fullDiskThroughTheWindow();
};

// Two readings of one night, the second after midnight. Both are expected in the single file named
// by the evening's date, since that file exists by the time the second is written.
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

// Each reading is written 5.2 seconds after it was taken, so the writing moment and the reading's
// time differ, as they do on a live meter.
void DataFileTest::exampleNight()
{
    QFETCH(bool, csv);
    QFETCH(QByteArray, content);
    WorkDir dir;
    // The fraction .9 is dropped, not rounded: 22:15:04.9 is stamped 22:15:04.
    const double first = localInstant(2024, 3, 9, 22, 15, 4.9); // stamped 22:15:04
    const double second = localInstant(2024, 3, 10, 3, 40, 12.0);
    QVERIFY(saveAt(first + 5.2, Reading{first, 21.0, 6.12, 5.3}, QStringLiteral("./"), csv).ok());
    QVERIFY(saveAt(second + 5.2, Reading{second, 19.87, 5.41, -12.5}, QStringLiteral("./"), csv).ok());
    // At 03:40 the night's file from the evening before exists and it is before noon, so the
    // second row joins it. Only one file may be in the folder.
    const QString name = csv ? QStringLiteral("duskel_2024_03_09.csv") : QStringLiteral("duskel_2024_03_09.dat");
    QCOMPARE(filesIn(dir.path()), QStringList{name});
    QCOMPARE(readAll(dir.file(name)), content);
}

// Each row checks the number formats. MPSAS and NELM get two decimals and temperature one, all
// padded on the left to a minimum width and never cut. 0.25 and 105.25 are exact ties and come out
// as 0.2 and 105.2. 2.675 is held just below itself and comes out as 2.67. -0.04 keeps its sign as
// -0.0.
void DataFileTest::rows_data()
{
    QTest::addColumn<double>("mpsas");
    QTest::addColumn<double>("nelm");
    QTest::addColumn<double>("temp");
    QTest::addColumn<QString>("plain");
    QTest::addColumn<QString>("csv");
    // The same fields stand between NELM and the temperature in every CSV row, whatever the
    // reading holds.
    const QString fixed = QStringLiteral(",00000001,00000004,00000003,00000028,");
    QTest::newRow("short numbers padded") << 8.5 << 4.21 << 0.25 << "2024-03-09 22:15:04  8.50  4.21  0.2"
                                          << " 8.50, 4.21" + fixed + " 0.2";
    QTest::newRow("long numbers whole") << 123.456 << -2.38 << 105.25 << "2024-03-09 22:15:04 123.46 -2.38 105.2"
                                        << "123.46,-2.38" + fixed + "105.2";
    QTest::newRow("negative zero") << 2.675 << 6.3 << -0.04 << "2024-03-09 22:15:04  2.67  6.30 -0.0"
                                   << " 2.67, 6.30" + fixed + "-0.0";
}

// row() only formats and writes nothing. The CSV form puts the date as day.month.year before the
// shared tail.
void DataFileTest::rows()
{
    QFETCH(double, mpsas);
    QFETCH(double, nelm);
    QFETCH(double, temp);
    QFETCH(QString, plain);
    QFETCH(QString, csv);
    const Reading reading{localInstant(2024, 3, 9, 22, 15, 4.9), mpsas, nelm, temp};
    QCOMPARE(QString::fromStdString(row(Layout::Plain, reading)), plain);
    QCOMPARE(QString::fromStdString(row(Layout::Csv, reading)), "09.03.2024 22:15:04," + csv);
    // Split at runs of blanks, every plain row has five words.
    QCOMPARE(plain.split(u' ', Qt::SkipEmptyParts).size(), 5);
}

// The rows pin the rule for choosing a file. From noon on, the day's file is used. Before noon,
// the file of the day before is used if it exists as a regular file of the same layout. midnight
// set to true sends rows after midnight to the new day's file. If both files exist before noon,
// the earlier one still wins.
void DataFileTest::fileChoice_data()
{
    QTest::addColumn<QStringList>("present");
    QTest::addColumn<int>("hour");
    QTest::addColumn<int>("minute");
    QTest::addColumn<int>("second");
    QTest::addColumn<bool>("midnight");
    QTest::addColumn<QString>("expected");
    // Every moment below falls on the 10th, so "before" is always the day before and "day" the day
    // itself.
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
        // A trailing slash marks a name to be made as a folder, relative to the current directory,
        // as the "./" prefix below is. That row shows a folder of the day before's name is not
        // taken as its file.
        if (name.endsWith(u'/'))
            QVERIFY(QDir().mkdir(name));
        else
            writeFile(dir.file(name), kPlainHeader);
    }
    const double moment = localInstant(2024, 3, 10, hour, minute, second);
    // data_file_name only builds the path, prefix first, and creates nothing. The check rests
    // solely on which files exist.
    QCOMPARE(data_file_name(moment, QStringLiteral("./"), Layout::Plain, midnight), "./" + expected);
}

// The expected names show the day before is found by going back 24 hours of elapsed time, not by
// calendar date. 00:30 on 1 April less 24 h is 23:30 on 30 March, because 31 March had only 23
// hours. 01:00 less 24 h is midnight starting 31 March.
void DataFileTest::clocksPutForward()
{
    // Clocks went forward at 02:00 on 31 March 2024, a day of 23 hours.
    WorkDir dir;
    writeFile(dir.file(QStringLiteral("duskel_2024_03_30.dat")), kPlainHeader);
    writeFile(dir.file(QStringLiteral("duskel_2024_03_31.dat")), kPlainHeader);
    QCOMPARE(data_file_name(localInstant(2024, 4, 1, 0, 30, 0), QStringLiteral("./"), Layout::Plain, false),
             QStringLiteral("./duskel_2024_03_30.dat"));
    QCOMPARE(data_file_name(localInstant(2024, 4, 1, 1, 0, 0), QStringLiteral("./"), Layout::Plain, false),
             QStringLiteral("./duskel_2024_03_31.dat"));
}

// The day before's file exists, so only the writing moment can decide against it.
void DataFileTest::momentOfWritingDecides()
{
    WorkDir dir;
    writeFile(dir.file(QStringLiteral("duskel_2024_03_09.dat")), kPlainHeader);
    // Sent before noon, written after it: the file of the day.
    QVERIFY(saveAt(localInstant(2024, 3, 10, 12, 0, 2), readingAt(localInstant(2024, 3, 10, 11, 59, 57)),
                   QStringLiteral("./"), false)
                .ok());
    // The day's file is new, so it gets the header before the row. The row keeps the reading's
    // stamp of 11:59:57.
    QCOMPARE(readAll(dir.file(QStringLiteral("duskel_2024_03_10.dat"))),
             kPlainHeader + "2024-03-10 11:59:57 21.00  6.12  5.3\n");

    // Sent at 23:59:57, written after midnight: stamped with the old date, filed by the new.
    const Reading late = readingAt(localInstant(2024, 3, 10, 23, 59, 57));
    // With midnight true the file follows the writing date, the 11th, while the row keeps the
    // 10th's stamp.
    QVERIFY(saveAt(localInstant(2024, 3, 11, 0, 0, 2), late, QStringLiteral("./"), false, true).ok());
    QCOMPARE(readAll(dir.file(QStringLiteral("duskel_2024_03_11.dat"))),
             kPlainHeader + "2024-03-10 23:59:57 21.00  6.12  5.3\n");
    // With midnight false the same row goes back to the 10th's file, which the first part created,
    // because 00:00:02 is before noon.
    QVERIFY(saveAt(localInstant(2024, 3, 11, 0, 0, 2), late, QStringLiteral("./"), false, false).ok());
    QVERIFY(readAll(dir.file(QStringLiteral("duskel_2024_03_10.dat")))
                .endsWith("2024-03-10 23:59:57 21.00  6.12  5.3\n"));
}

// No file of the 9th exists, so the early hours start the day's file too, and the later ones
// follow it. The result is one file with header plus four rows, five line endings.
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

// The day-before lookup is made per layout. A plain file of the evening does not draw a CSV row
// into it.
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
    // Back in the plain layout, the same 02:00 reading finds the evening's .dat file, which ends
    // with header plus two rows.
    QVERIFY(saveAt(night, readingAt(night), QStringLiteral("./"), false).ok());
    QCOMPARE(readAll(dir.file(QStringLiteral("duskel_2024_03_09.dat"))).count('\n'), 3);
}

// The folder is a raw prefix. Without a slash the name is glued to it. With one the file goes into
// the folder, which has to exist beforehand.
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

// Each row holds the file's content before one plain or CSV save of 22:00 on the 9th and the
// content expected after it.
void DataFileTest::emptyOrCutHeaderStartsAnew_data()
{
    QTest::addColumn<bool>("csv");
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<QByteArray>("after");
    const QByteArray plainRow = "2024-03-09 22:00:00 21.00  6.12  5.3\n";
    const QByteArray csvRow = "09.03.2024 22:00:00,21.00, 6.12,00000001,00000004,00000003,00000028, 5.3\n";
    QTest::newRow("empty") << false << QByteArray() << kPlainHeader + plainRow;
    QTest::newRow("empty CSV") << true << QByteArray() << kCsvHeader + csvRow;
    QTest::newRow("header cut in a word") << false << QByteArray("Date Ti") << kPlainHeader + plainRow;
    QTest::newRow("CSV header cut") << true << QByteArray("Date/Time,MPSAS,NE") << kCsvHeader + csvRow;
    // Even the full header without its line ending counts as cut, and is replaced rather than
    // closed off.
    QTest::newRow("header without its line ending")
        << false << QByteArray("Date Time MPSAS NELM Temp(C)") << kPlainHeader + plainRow;
    // A file that holds a row, or is no header of this layout, is never written anew.
    QTest::newRow("whole header") << false << kPlainHeader << kPlainHeader + plainRow;
    QTest::newRow("rows without a header") << false << QByteArray("2024-03-09 21:00:00 20.00  5.40 39.4\n")
                                           << "2024-03-09 21:00:00 20.00  5.40 39.4\n" + plainRow;
    // A partial header of the other layout is not recognised as a header. It is treated like any
    // unterminated line: closed with the marker, with the row after it.
    QTest::newRow("the other layout's header cut")
        << false << QByteArray("Date/Time,MP") << "Date/Time,MP (cut short)\n" + plainRow;
}

// A file that exists but is empty, or holds only part of its header line (a first write
// cut short), is written anew: header first, so that the chart can read the night.
void DataFileTest::emptyOrCutHeaderStartsAnew()
{
    QFETCH(bool, csv);
    QFETCH(QByteArray, before);
    QFETCH(QByteArray, after);
    WorkDir dir;
    const QString name =
        dir.file(csv ? QStringLiteral("duskel_2024_03_09.csv") : QStringLiteral("duskel_2024_03_09.dat"));
    // The file exists with this content before the save, possibly empty.
    writeFile(name, before);
    const double t = localInstant(2024, 3, 9, 22, 0, 0);
    QVERIFY(saveAt(t, readingAt(t), QStringLiteral("./"), csv).ok());
    QCOMPARE(readAll(name), after);
}

// A line left without its line ending by a crash or an older version is marked, so
// that the chart counts it as malformed instead of reading its cut digits ("3" for 39.4).
void DataFileTest::rowAfterUnterminatedLineStandsAlone()
{
    WorkDir dir;
    const QByteArray cut = kPlainHeader + "2024-03-09 21:00:00 20.00  5.40 3";
    writeFile(dir.file(QStringLiteral("duskel_2024_03_09.dat")), cut);
    const double t = localInstant(2024, 3, 9, 22, 0, 0);
    QVERIFY(saveAt(t, readingAt(t), QStringLiteral("./"), false).ok());
    const QByteArray written = readAll(dir.file(QStringLiteral("duskel_2024_03_09.dat")));
    // The cut line is ended with " (cut short)" and a line ending. The new row then stands on a
    // line of its own instead of continuing "3".
    QCOMPARE(written, cut + " (cut short)\n2024-03-09 22:00:00 21.00  6.12  5.3\n");
    const auto parsed = parseDataFile(written);
    QVERIFY(parsed.ok());
    QCOMPARE(parsed->badRows, 1);
    QCOMPARE(parsed->firstBadLine, 2);
    QCOMPARE(parsed->rows.size(), std::size_t(1));
    // The new row reads back whole, its temperature unaffected by the cut line before it.
    QCOMPARE(parsed->rows[0].temp, 5.3);
}

// Messages are compared as prefixes. The first carries the system's error text after the path,
// while the second is checked only up to the path.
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
    // Made for every row. The first row must leave it untouched, and the second uses it as the
    // obstacle.
    QVERIFY(QDir().mkpath(QStringLiteral("blocked/duskel_2024_03_09.dat")));
    const QStringList before = filesIn(dir.path());
    const double t = localInstant(2024, 3, 9, 22, 0, 0);
    const Status saved = saveAt(t, readingAt(t), path, false);
    QVERIFY(!saved.ok());
    QVERIFY2(QString::fromStdString(saved.error()).startsWith(message), saved.error().c_str());
    // A failed save leaves the folder as it was, creating and removing nothing.
    QCOMPARE(filesIn(dir.path()), before);
    // The missing data folder is not created on the way.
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
    // Ten bytes past the saved size lets only the start of the next row fit. The write fails
    // partway through the row.
    withFileSizeLimit(earlier.size() + 10,
                      [&] { failed = saveAt(t + 60, readingAt(t + 60), QStringLiteral("./"), false); });
    QVERIFY(!failed.ok());
    // The message names the path as given and the system's cause of the failed write.
    QCOMPARE(QString::fromStdString(failed.error()),
             QStringLiteral("cannot write ./duskel_2024_03_09.dat: File too large"));
    // The ten bytes of the row that did fit are taken back.
    QCOMPARE(readAll(name), earlier);

    // With room again, the next row follows the earlier ones.
    QVERIFY(saveAt(t + 120, readingAt(t + 120), QStringLiteral("./"), false).ok());
    // t + 120 is stamped 22:02:00. The row follows the earlier content directly, with no marker
    // and no leftover bytes.
    QCOMPARE(readAll(name), earlier + "2024-03-09 22:02:00 21.00  6.12  5.3\n");
}

// A real full file system: the cause is named, earlier rows stay.
void DataFileTest::fullDiskNamesTheCause()
{
    // A 16 KiB file system of its own lets the disk fill for real. Without the rights to mount it,
    // the test is skipped rather than failed.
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
    // One row a minute until a save fails, with a cap of 400. before holds the file as it stood
    // just before the failing save.
    for (; minute < 400 && failed.ok(); ++minute) {
        before = readAll(folder + QStringLiteral("duskel_2024_03_09.dat"));
        failed = saveAt(t + 60 * minute, readingAt(t + 60 * minute), folder, false);
    }
    // minute < 400 shows that a save failed before the cap.
    QVERIFY(minute > 1 && minute < 400);
    QCOMPARE(QString::fromStdString(failed.error()),
             QStringLiteral("cannot write %1duskel_2024_03_09.dat: No space left on device").arg(folder));
    // The part of the row that did fit is taken back; the chart reads every row.
    QCOMPARE(readAll(folder + QStringLiteral("duskel_2024_03_09.dat")), before);
    QVERIFY(before.startsWith(earlier));
    const auto parsed = parseDataFile(before);
    QVERIFY(parsed.ok());
    QCOMPARE(parsed->badRows, 0);
    // The first row plus each successful one. If the save at minute 3 fails, minute ends at 4, and
    // the file holds the rows of minutes 0, 1 and 2, three rows.
    QCOMPARE(parsed->rows.size(), std::size_t(minute - 1));
}

// One row per layout. The standard layout goes through its own writer and name.
void DataFileTest::fullDiskAtEveryByte_data()
{
    QTest::addColumn<QString>("layout");
    QTest::newRow("plain") << "plain";
    QTest::newRow("CSV") << "csv";
    QTest::newRow("standard") << "standard";
}

// The disk fills up at every byte of a night's file in turn, from its first: whatever
// the byte, the file is afterwards either missing or one that the chart reads, holding
// exactly the readings reported as saved; and with room again the next one goes in.
void DataFileTest::fullDiskAtEveryByte()
{
    QFETCH(QString, layout);
    WorkDir dir;
    const double start = localInstant(2024, 3, 9, 22, 0, 0);
    // The last two values are the counts and frequency, which only the standard layout writes out.
    const std::vector<Reading> readings{{start, 21.34, 6.3, 39.4, 20, 22921},
                                        {start + 60, 19.87, 5.41, -12.5, 7, 5},
                                        {start + 120, 8.5, 4.21, 0.2, 1, 2},
                                        {start + 180, 22.01, 7.12, 9.9, 3, 4}};
    // Writes each reading 5 seconds after its time. The standard layout names its file from the
    // site's instrument id and carries fixed meter identity strings; the others go through
    // save_reading.
    const auto save = [&](const Reading &reading) {
        const auto now = [&reading] { return reading.t0 + 5; };
        if (layout == u"standard") {
            SiteMetadata site;
            site.instrumentId = "station";
            return saveStandardReading(
                reading, standardFileName(now(), QStringLiteral("./"), site.instrumentId, false), site,
                MeterIdentity{"i,00000004,00000006,00000061,00004475", "r, 21.34m", "c,1", "4475", "4-6-61"});
        }
        return save_reading(
            reading, LogSettings{QStringLiteral("./"), layout == u"csv" ? Layout::Csv : Layout::Plain, false},
            now);
    };
    const QString name = layout == u"standard" ? QStringLiteral("duskel_2024_03_09_station.dat")
                         : layout == u"csv"    ? QStringLiteral("duskel_2024_03_09.csv")
                                               : QStringLiteral("duskel_2024_03_09.dat");
    // Holds exactly these readings, and the chart reads them back.
    const auto holds = [&](const std::vector<Reading> &saved) {
        const QByteArray content = readAll(name);
        const auto parsed = parseDataFile(content);
        if (!parsed || parsed->badRows != 0 || parsed->rows.size() != saved.size())
            return false;
        for (std::size_t i = 0; i < saved.size(); ++i) {
            const Reading &row = parsed->rows[i];
            if (row.t0 != saved[i].t0 || row.mpsas != saved[i].mpsas || row.temp != saved[i].temp)
                return false;
            // Only the standard file keeps the counts and the frequency.
            const bool kept = layout == u"standard";
            // For the plain and CSV layouts, counts and frequency must read back as empty.
            if (row.counts != (kept ? saved[i].counts : std::nullopt) ||
                row.frequency != (kept ? saved[i].frequency : std::nullopt))
                return false;
        }
        return true;
    };

    // The whole file, written with room, tells how far the limit has to go.
    for (const Reading &reading : readings)
        QVERIFY(save(reading).ok());
    QVERIFY(holds(readings));
    // Size of the full four-row file. The limits below run up to it, so every byte of it is once
    // the first that does not fit.
    const long wholeSize = long(readAll(name).size());
    // Each limit starts with no file.
    QVERIFY(QFile::remove(name));

    // At limit 0 nothing fits, and at wholeSize everything does. Every cut point between them is
    // tried once.
    for (long limit = 0; limit <= wholeSize; ++limit) {
        std::vector<Reading> saved;
        // Every reading is tried even after a failure. saved records exactly those reported as
        // saved.
        withFileSizeLimit(limit, [&] {
            for (const Reading &reading : readings) {
                if (save(reading).ok())
                    saved.push_back(reading);
            }
        });
        // With nothing saved, no file may remain, not even a partial header.
        if (saved.empty())
            QVERIFY2(!QFileInfo::exists(name), qPrintable(QString::number(limit)));
        else
            QVERIFY2(holds(saved), qPrintable(QString::number(limit)));
        // With the limit lifted, a fifth reading must go in and read back after whatever the cut
        // left.
        const Reading later{start + 240, 20.5, 5.0, 3.9};
        QVERIFY(save(later).ok());
        saved.push_back(later);
        QVERIFY2(holds(saved), qPrintable(QString::number(limit)));
        // Removed so the next limit starts again from no file.
        QVERIFY(QFile::remove(name));
    }
}

void DataFileTest::savedThroughTheWindow()
{
    WorkDir dir;
    // The simulated meter gives this reply to every request.
    SimMeter meter(SimMeter::always("r, 21.34m,0000005915Hz,0000000000c,0000000.000s, 012.5C\r\n"));
    MainWindow window({meter.devicePath()}, fastTimings());
    initOn(window, meter.devicePath());
    control<QCheckBox>(window, "Checkbutton1")->setChecked(true);
    click(window, "Button2");
    // The file name is computed from the wall clock after the click, by the same rule the save
    // used.
    const QString name = data_file_name(wallClockNow(), QStringLiteral("./"), Layout::Plain, false);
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
    // Captures what the window prints to standard error during the click that follows.
    StderrCapture errors;
    click(window, "Button2");
    // The window prefixes save_reading's message with "Read failed: ".
    QVERIFY2(errors.text().startsWith(u"Read failed: cannot create missing/duskel_"), qPrintable(errors.text()));
    // The values stay shown, nothing is created, and the next reading can be taken.
    QCOMPARE(control<QLineEdit>(window, "Entry3")->text(), QStringLiteral("21.34"));
    // Only the configuration file is there. The missing folder is not created.
    QCOMPARE(filesIn(dir.path()), QStringList{QStringLiteral("duskel_config.txt")});
    // After the failure Button2 is still enabled.
    QVERIFY(control<QPushButton>(window, "Button2")->isEnabled());
}

// The window's save takes the same way: a full disk is one report line and no file.
void DataFileTest::fullDiskThroughTheWindow()
{
    WorkDir dir;
    SimMeter meter(SimMeter::always("r, 21.34m,0000005915Hz,0000000000c,0000000.000s, 039.4C\r\n"));
    MainWindow window({meter.devicePath()}, fastTimings());
    initOn(window, meter.devicePath());
    control<QCheckBox>(window, "Checkbutton1")->setChecked(true);
    const QString name = data_file_name(wallClockNow(), QStringLiteral("./"), Layout::Plain, false);
    {
        StderrCapture errors;
        // The header fits, but the 37-byte row ("YYYY-MM-DD HH:MM:SS 21.34  6.30 39.4" and its
        // line ending) does not fit in the 23 bytes after it.
        withFileSizeLimit(kPlainHeader.size() + 23, [&] { click(window, "Button2"); });
        // Exactly one report line, naming the same path and cause that save_reading gives.
        QCOMPARE(errors.text(), QStringLiteral("Read failed: cannot write %1: File too large\n").arg(name));
    }
    // The header written before the failed row is taken back with it.
    QVERIFY(!QFileInfo::exists(name));
    click(window, "Button2");
    const QByteArray content = readAll(name);
    QVERIFY2(content.startsWith(kPlainHeader), content.constData());
    // With room again, a new file holds the header and one row.
    QCOMPARE(content.count('\n'), 2);
    QVERIFY(content.endsWith(" 21.34  6.30 39.4\n"));
}

// QTEST_MAIN rather than the GUI-less form, since the window tests build widgets.
QTEST_MAIN(DataFileTest)
// Each layout is found by the name --layout gives it, and factsOf finds its own row.
void DataFileTest::layoutTable()
{
    // factsOf must hand back the table's own entry, not a copy. Each name must lead back to its
    // layout.
    QCOMPARE(layouts().size(), std::size_t(3));
    for (const LayoutFacts &facts : layouts()) {
        QCOMPARE(&factsOf(facts.layout), &facts);
        QCOMPARE(layoutNamed(facts.name), std::optional<Layout>(facts.layout));
    }
    QCOMPARE(QString::fromLatin1(layoutName(Layout::Plain)), "plain");
    QCOMPARE(QString::fromLatin1(layoutName(Layout::Csv)), "csv");
    QCOMPARE(QString::fromLatin1(layoutName(Layout::Standard)), "standard");
    QCOMPARE(QString::fromLatin1(extension(Layout::Plain)), ".dat");
    QCOMPARE(QString::fromLatin1(extension(Layout::Csv)), ".csv");
    QCOMPARE(QString::fromLatin1(extension(Layout::Standard)), ".dat");
    // Names are matched exactly, so a different case, an unknown name or an empty one gives no
    // layout.
    QVERIFY(!layoutNamed("Plain"));
    QVERIFY(!layoutNamed("xml"));
    QVERIFY(!layoutNamed(""));
}

// A standard file's counts and frequency go along with its rows where they are whole
// numbers; a field that holds none (empty, as the writer leaves it for a reply without
// them) leaves the row as it is.
void DataFileTest::standardCountsAreCarriedAlong()
{
    // Lines starting with "#" are header lines, and lines end in CR LF. The three rows hold whole
    // counts and frequency, empty fields, and " 7x " with 1.5, which are not whole numbers.
    const QByteArray text = "# Definition of the community standard for skyglow observations 1.0\r\n"
                            "# URL: http://www.darksky.org/NSBM/sdf1.0.pdf\r\n"
                            "# Number of header lines: 7\r\n"
                            "# Instrument ID: station-1\r\n"
                            "# UTC Date & Time, Local Date & Time, Temperature, Counts, Frequency, MSAS\r\n"
                            "# YYYY-MM-DDTHH:mm:ss.fff;YYYY-MM-DDTHH:mm:ss.fff;Celsius;number;Hz;mag/arcsec^2\r\n"
                            "# END OF HEADER\r\n"
                            "2024-03-09T21:00:00.000;2024-03-09T22:00:00.000;4.5;20;22921;21.50\r\n"
                            "2024-03-09T21:01:00.000;2024-03-09T22:01:00.000;4.5;;;21.51\r\n"
                            "2024-03-09T21:02:00.000;2024-03-09T22:02:00.000;4.5; 7x ;1.5;21.52\r\n";
    const auto parsed = parseDataFile(text);
    QVERIFY2(parsed.ok(), parsed ? "" : parsed.error().c_str());
    // Fields that are empty or not whole do not make a row bad. Only the two fields are dropped.
    QCOMPARE(parsed->badRows, 0);
    QCOMPARE(parsed->rows.size(), std::size_t(3));
    QCOMPARE(parsed->rows[0].counts, std::optional<long long>(20));
    QCOMPARE(parsed->rows[0].frequency, std::optional<long long>(22921));
    QCOMPARE(parsed->rows[0].t0, 1710018000.0); // 2024-03-09T21:00:00Z by date(1)
    QCOMPARE(parsed->rows[1].counts, std::nullopt);
    QCOMPARE(parsed->rows[1].frequency, std::nullopt);
    QCOMPARE(parsed->rows[2].counts, std::nullopt);
    QCOMPARE(parsed->rows[2].frequency, std::nullopt);
    // The third row's other fields are still read, here its MPSAS.
    QCOMPARE(parsed->rows[2].mpsas, 21.52);
}

#include "tst_data_file.moc"
