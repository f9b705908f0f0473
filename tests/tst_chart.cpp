// SPDX-License-Identifier: GPL-3.0-or-later
#include "exact_compare.h"

#include "chart/chart_picture.h"
#include "chart/heat_map.h"
#include "chart/night_data.h"
#include "chart/reading_gaps.h"
#include "chartcommand/chart_command.h"
#include "core/decimal_number.h"
#include "core/local_time.h"
#include "core/nelm.h"
#include "core/number_text.h"
#include "core/plausible_values.h"
#include "datalog/data_file.h"
#include "datalog/data_file_reader.h"
#include "datalog/line_stream.h"
#include "datalog/merged_rows.h"
#include "datalog/standard_file.h"
#include "sky/sky_periods.h"
#include "test_support.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QTest>
#include <QTextStream>
#include <QXmlStreamReader>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

using namespace duskel;
using namespace duskel::chart;
using namespace duskel::test;

namespace {

// 22:00 on 9 March to 02:00 on 10 March, every 10 minutes; darkest at 00:30.
QByteArray acrossMidnight()
{
    // The header line of the plain, space-separated layout. Of its 25 rows, index 15 is the 00:30
    // row; its MPSAS of 21.62 is the largest, and readsBothLayouts and summary both rely on that.
    QByteArray text = "Date Time MPSAS NELM Temp(C)\n";
    // The rows are spelled in local clock time, so the instants they parse to depend on the
    // process zone that init sets to Berlin before each test.
    const char *rows[] = {
        "2024-03-09 22:00:00 20.10  5.56  6.0", "2024-03-09 22:10:00 20.40  5.73  5.8",
        "2024-03-09 22:20:00 20.70  5.92  5.6", "2024-03-09 22:30:00 20.90  6.05  5.4",
        "2024-03-09 22:40:00 21.00  6.12  5.3", "2024-03-09 22:50:00 21.10  6.18  5.2",
        "2024-03-09 23:00:00 21.20  6.24  5.1", "2024-03-09 23:10:00 21.25  6.27  5.0",
        "2024-03-09 23:20:00 21.30  6.30  4.9", "2024-03-09 23:30:00 21.35  6.32  4.8",
        "2024-03-09 23:40:00 21.40  6.35  4.7", "2024-03-09 23:50:00 21.45  6.38  4.6",
        "2024-03-10 00:00:00 21.50  6.38  4.5", "2024-03-10 00:10:00 21.55  6.41  4.4",
        "2024-03-10 00:20:00 21.58  6.43  4.3", "2024-03-10 00:30:00 21.62  6.45  4.2",
        "2024-03-10 00:40:00 21.57  6.42  4.1", "2024-03-10 00:50:00 21.50  6.38  4.0",
        "2024-03-10 01:00:00 21.45  6.36  3.9", "2024-03-10 01:10:00 21.40  6.35  3.8",
        "2024-03-10 01:20:00 21.30  6.30  3.7", "2024-03-10 01:30:00 21.20  6.24  3.6",
        "2024-03-10 01:40:00 21.10  6.18  3.5", "2024-03-10 01:50:00 21.00  6.12  3.4",
        "2024-03-10 02:00:00 20.90  6.05  3.3",
    };
    // Every row gets its own line ending, the last one included, so text appended later by
    // malformedRowsAreCounted or implausibleRowsAreSkipped starts on a fresh line.
    for (const char *row : rows)
        text += QByteArray(row) + '\n';
    return text;
}

// Every 5 minutes from 20:00 to 21:00, then nothing until 23:00 to 23:30.
QByteArray withGap()
{
    // The CSV layout has eight comma-separated columns, with the date written day first and
    // separated by dots.
    QByteArray text = "Date/Time,MPSAS,NELM,SerialNo,Protocol,Model,Feature,Temp(C)\n";
    // Writes one CSV row. Hour and minute are zero-padded to two digits and MPSAS is padded to
    // width 5 with two decimals. NELM, the four fixed fields and the temperature of 7.5 are the
    // same in every row.
    const auto add = [&text](int hour, int minute, double mpsas) {
        text += QStringLiteral("09.03.2024 %1:%2:00,%3, 6.00,00000001,00000004,00000003,00000028, 7.5\n")
                    .arg(hour, 2, 10, QLatin1Char('0'))
                    .arg(minute, 2, 10, QLatin1Char('0'))
                    .arg(mpsas, 5, 'f', 2)
                    .toLatin1();
    };
    // m runs 0, 5, ... 60, which gives 13 rows. At m = 60 the hour is 20 + 1 = 21 and the minute
    // is 0, so the run ends at 21:00 with MPSAS 19.60.
    for (int m = 0; m <= 60; m += 5)
        add(20 + m / 60, m % 60, 19.0 + m / 100.0);
    // Seven rows from 23:00 to 23:30 with MPSAS 21.00 to 21.30, which makes 20 rows in all. Four
    // of them fall on acrossMidnight's instants, which mergesInTimeOrder and summary count on.
    for (int m = 0; m <= 30; m += 5)
        add(23, m, 21.0 + m / 100.0);
    return text;
}

// The text form is handed to runChart as --lat/--lon. kBerlin holds the same numbers for the
// tests' own ephemeris, so the two must stay in step.
const QString kBerlinLat = QStringLiteral("52.52"), kBerlinLon = QStringLiteral("13.405");
const sky::Position kBerlin{52.52, 13.405};

// A plain data file of one reading every step minutes from the local start, with the
// values given.
QByteArray plainRows(double start, int stepMinutes, const std::vector<double> &mpsas)
{
    // A single header, followed by one row per value.
    QByteArray text = "Date Time MPSAS NELM Temp(C)\n";
    for (std::size_t i = 0; i < mpsas.size(); ++i) {
        // Row i lies i times stepMinutes minutes after start, formatted in the process's current
        // zone. Across a change of clock the step is kept in real time, so the clock times written
        // jump or repeat.
        text +=
            QByteArray::fromStdString(localTimeText(start + double(i) * stepMinutes * 60.0, "%Y-%m-%d %H:%M:%S"));
        // NELM and temperature are fixed at 6.30 and 5.0. MPSAS is padded to width 5, so 21.0
        // becomes "21.00" and 9.5 becomes " 9.50".
        text += QStringLiteral(" %1  6.30  5.0\n").arg(mpsas[i], 5, 'f', 2).toLatin1();
    }
    return text;
}

// A plain data file of nights in a row from the given day of March 2024, each with
// count readings ten minutes apart from the local hour, all of value.
QByteArray nightsOfMarch(int firstDay, int nights, int hour, int count, double value)
{
    // Only one header for the whole file, whatever the number of nights.
    QByteArray text = "Date Time MPSAS NELM Temp(C)\n";
    for (int night = 0; night < nights; ++night) {
        // Each night starts at the given hour of its own day, with count equal values ten minutes
        // apart.
        const QByteArray rows =
            plainRows(localInstant(2024, 3, firstDay + night, hour, 0, 0), 10, std::vector<double>(count, value));
        // Drops plainRows' own header line. A second header in the middle of a file is read as a
        // malformed row, as the "a file of the night twice" case of repeatedRowsAreDropped
        // expects.
        text += rows.mid(rows.indexOf('\n') + 1);
    }
    return text;
}

// Truncates the coordinates toward zero instead of rounding them, so x = 3.7 reads column 3.
// Callers that want the nearest column pass std::round themselves.
QColor pixel(const QImage &image, QPointF at) { return image.pixelColor(QPoint(int(at.x()), int(at.y()))); }

// Runs the command in-process, capturing standard output and standard error as strings.
int run(const QStringList &arguments, QString *out = nullptr, QString *err = nullptr)
{
    QString outText, errText;
    QTextStream outStream(&outText), errStream(&errText);
    // runChart's return value is the exit status. command_data expects 2 for bad arguments, 1 for
    // files that cannot be read or written, and 0 otherwise.
    const int status = runChart(arguments, outStream, errStream);
    // QTextStream buffers its writes, so without these flushes the captured strings could miss
    // their last text.
    outStream.flush();
    errStream.flush();
    // A null pointer lets a caller ignore that stream.
    if (out)
        *out = outText;
    if (err)
        *err = errText;
    return status;
}

// Whether a pixel of colour lies within radius of (x, y).
bool colourNear(const QImage &image, QPointF at, const QColor &colour, int radius = 3)
{
    // Scans a square of (2 * radius + 1) squared pixels, which is 49 pixels for the default radius
    // of 3, so an antialiased or slightly offset curve still matches.
    for (int dy = -radius; dy <= radius; ++dy) {
        for (int dx = -radius; dx <= radius; ++dx) {
            // Rounds to the nearest pixel, unlike pixel(), which truncates.
            const QPoint p(int(std::lround(at.x())) + dx, int(std::lround(at.y())) + dy);
            // Near the image's border, offsets that fall outside it are skipped, not read.
            if (!image.rect().contains(p))
                continue;
            const QColor c = image.pixelColor(p);
            // The colour matches when the absolute channel differences add up to less than 60. A
            // pixel off by 10 in each of red, green and blue sums to 30 and matches. Alpha is
            // ignored.
            if (std::abs(c.red() - colour.red()) + std::abs(c.green() - colour.green()) +
                    std::abs(c.blue() - colour.blue()) <
                60)
                return true;
        }
    }
    return false;
}

} // namespace

// Each private slot is a Qt Test function. A slot named with _data fills the rows of the function
// of the same name, and init runs before every function and every data row.
class ChartTest : public QObject {
    Q_OBJECT
private slots:
    // A standard file or --tz sets the process's zone: each test starts in Berlin's.
    void init() { QVERIFY(useTimeZone("Europe/Berlin")); }
    void readsBothLayouts();
    void clocksPutForward();
    void malformedRowsAreCounted();
    void notADataFile();
    void mergesInTimeOrder();
    void pictureAcrossMidnight();
    void gapIsDrawnAsGap();
    void denseCurvePassesEveryReading();
    void summary();
    void command_data();
    void emptyFileBesideANight_data();
    void emptyFileBesideANight();
    void command();
    void defaultOutputAndSvg();
    void nothingReadableWritesNothing();
    void rowsWrittenAreRowsRead_data();
    void rowsWrittenAreRowsRead();
    void standardFileOfAnotherStation();
    void standardTimeFractionIsDigitsOnly();
    void brokenStandardHeader_data();
    void brokenStandardHeader();
    void implausibleRowsAreSkipped();
    void longLinesAndEndlessInput();
    void largeInputInFlatMemory();
    void thousandsOfYearsStaySmall();
    void outputThatIsAnInputIsRefused_data();
    void outputThatIsAnInputIsRefused();
    void chartWrittenWholeOrNotAtAll_data();
    void chartWrittenWholeOrNotAtAll();
    void onlyARegularFileIsReplaced_data();
    void onlyARegularFileIsReplaced();
    void writtenThroughALinkToAFile();
    void svgTextsAreEscaped_data();
    void svgTextsAreEscaped();
    void plainNumbersReadAsTheGeneralReader();
    void twilightBandsBehindTheNight();
    void moonUpIsDrawnAndMarked();
    void positionFromTheStandardHeader();
    void clearOrCloudy_data();
    void clearOrCloudy();
    void clearSkyLevel_data();
    void clearSkyLevel();
    void skyKeyNamesEveryShading();
    void picturesNameTheirTimeZone_data();
    void picturesNameTheirTimeZone();
    void tickLabelsTellValuesApart_data();
    void tickLabelsTellValuesApart();
    void heatMapOfThreeNights();
    void longSpansBecomeAHeatMap();
    void heatMapOutlinesTheMoon();
    void filesOfAStationInSydney_data();
    void filesOfAStationInSydney();
    void sydneyPictureWhateverTheReadersZone();
    void filesOfSeveralZones();
    void unnamedZoneOfTheReadersComputer();
    void laxStandardHeaders_data();
    void laxStandardHeaders();
    void nightsByLocalNoon_data();
    void nightsByLocalNoon();
    void clockChangeInTheFile_data();
    void clockChangeInTheFile();
    void heatMapRowsByClockTime_data();
    void heatMapRowsByClockTime();
    void repeatedRowsAreDropped_data();
    void repeatedRowsAreDropped();
};

void ChartTest::readsBothLayouts()
{
    // parseDataFile reads bytes held in memory, while readDataFile reads a file by its path.
    // longLinesAndEndlessInput and laxStandardHeaders check that the two agree.
    const auto plain = parseDataFile(acrossMidnight());
    QVERIFY(plain.ok());
    // All 25 rows parse, with no row rejected.
    QCOMPARE(plain->rows.size(), std::size_t(25));
    QCOMPARE(plain->rows.front().t0, localInstant(2024, 3, 9, 22, 0, 0));
    QCOMPARE(plain->rows.back().t0, localInstant(2024, 3, 10, 2, 0, 0));
    // Index 15 is the 00:30 row. QCOMPARE on doubles is Qt's fuzzy comparison.
    QCOMPARE(plain->rows[15].mpsas, 21.62);
    QCOMPARE(plain->rows[15].nelm, 6.45);
    QCOMPARE(plain->rows[15].temp, 4.2);
    const auto csv = parseDataFile(withGap());
    QVERIFY(csv.ok());
    // The 13 rows of the first run plus the 7 of the second.
    QCOMPARE(csv->rows.size(), std::size_t(13 + 7));
    QCOMPARE(csv->rows.front().t0, localInstant(2024, 3, 9, 20, 0, 0));
    // The temperature field " 7.5" has a leading space and still reads as 7.5.
    QCOMPARE(csv->rows.front().temp, 7.5);
    QCOMPARE(csv->badRows, 0);
}

void ChartTest::clocksPutForward()
{
    // 31 March 2024 lost the hour from 02:00 to 03:00 in Berlin.
    const auto parsed = parseDataFile("Date Time MPSAS NELM Temp(C)\n"
                                      "2024-03-31 01:30:00 21.00  6.12  5.0\n"
                                      "2024-03-31 03:30:00 21.00  6.12  5.0\n"
                                      "2024-04-01 01:30:00 21.00  6.12  5.0\n");
    QVERIFY(parsed.ok());
    // Between 01:30 and 03:30 on the spring day only one hour passes, because the clock jumps from
    // 02:00 to 03:00. That gives 3600 s, not 7200 s.
    QCOMPARE(parsed->rows[1].t0 - parsed->rows[0].t0, 3600.0);
    // That same day has 23 hours, so 01:30 on the next day is 23 × 3600 s after 01:30.
    QCOMPARE(parsed->rows[2].t0 - parsed->rows[0].t0, 23 * 3600.0);
    // 03:30 is read in summer time, the same as localInstant gives for it.
    QCOMPARE(parsed->rows[1].t0, localInstant(2024, 3, 31, 3, 30, 0));
}

void ChartTest::malformedRowsAreCounted()
{
    QByteArray text = acrossMidnight();
    text.insert(text.indexOf('\n') + 1, "2024-03-09 21:50:00 20.00  5.4\n"); // line 2: cut short
    text += "2024-03-10 02:10:00 twenty 6.00 3.2\n";                         // not a number
    text += "2024-03-10 02:20:00 20.50  5.80  3.1  extra\n";                 // six words
    // A final line without a line ending is still a row. That makes 25 + 1 = 26 good rows against
    // three bad ones.
    text += "2024-03-10 02:30:00 20.40  5.73  3.0";                          // no line ending: fine
    const auto parsed = parseDataFile(text);
    QVERIFY(parsed.ok());
    QCOMPARE(parsed->rows.size(), std::size_t(26));
    QCOMPARE(parsed->badRows, 3);
    // The first bad line is counted in file order, not by which fault was found first.
    QCOMPARE(parsed->firstBadLine, 2);
}

void ChartTest::notADataFile()
{
    // Lines like those of a logger's configuration are no header of any layout, so the whole text
    // is refused instead of being counted as bad rows.
    QVERIFY(!parseDataFile("/dev/ttyUSB0\n115200\n./\n").ok());
    // An empty file is none of another kind: it holds no rows yet.
    const auto empty = parseDataFile({});
    QVERIFY(empty.ok());
    QVERIFY(empty->rows.empty());
    QCOMPARE(empty->badRows, 0);
}

void ChartTest::mergesInTimeOrder()
{
    // The two files overlap at four instants: 23:00, 23:10, 23:20 and 23:30.
    const auto late = parseDataFile(acrossMidnight());
    const auto early = parseDataFile(withGap());
    // The order of the list decides which row is kept at a shared instant: the first file's, so
    // acrossMidnight wins here.
    const MergedRows merged = mergeInTimeOrder({*late, *early});
    const std::vector<Reading> &rows = merged.rows;
    // Both files hold 23:00, 23:10, 23:20 and 23:30: the first file's rows are kept.
    QCOMPARE(rows.size(), std::size_t(25 + 20 - 4));
    // repeated holds one count per input file, in argument order: none dropped from the first file
    // and four from the second.
    QCOMPARE(merged.repeated, (std::vector<int>{0, 4}));
    // The merge sorts by t0 even though the second file's rows start earlier.
    QVERIFY(
        std::is_sorted(rows.begin(), rows.end(), [](const Reading &a, const Reading &b) { return a.t0 < b.t0; }));
    const auto at2300 = std::find_if(
        rows.begin(), rows.end(), [](const Reading &row) { return row.t0 == localInstant(2024, 3, 9, 23, 0, 0); });
    QVERIFY(at2300 != rows.end());
    // 21.20 is acrossMidnight's value at 23:00, while withGap holds 21.00 there. This shows the
    // first file's row is the one kept.
    QCOMPARE(at2300->mpsas, 21.20);
    // No second row at 23:00 follows the first.
    QVERIFY(std::next(at2300)->t0 > at2300->t0);
}

void ChartTest::pictureAcrossMidnight()
{
    // Relative names given to run are expected to land in dir, as the image loaded through
    // dir.file below shows.
    WorkDir dir;
    writeFile(dir.file(QStringLiteral("duskel_2024_03_09.dat")), acrossMidnight());
    // Without -o, the output name is the input's with .png in place of its extension, which the
    // load below relies on.
    QCOMPARE(run({QStringLiteral("duskel_2024_03_09.dat"), QStringLiteral("--width"), QStringLiteral("800"),
                  QStringLiteral("--height"), QStringLiteral("500")}),
             0);
    // The size passed with --width and --height must come through exactly.
    const QImage image(dir.file(QStringLiteral("duskel_2024_03_09.png")));
    QCOMPARE(image.size(), QSize(800, 500));

    const std::vector<Reading> rows = parseDataFile(acrossMidnight())->rows;
    // The geometry is rebuilt here from the same rows and size, so the test's coordinates match
    // the drawn ones only while ChartGeometry is what the renderer uses.
    const ChartGeometry g(rows, image.size());
    // Time runs left to right across midnight; each reading's curve passes where its values say.
    for (std::size_t i = 1; i < rows.size(); ++i)
        QVERIFY(g.x(rows[i].t0) > g.x(rows[i - 1].t0));
    for (const Reading &row : rows) {
        // Both curves must pass within 3 pixels of each reading. For NELM only the placement
        // inside the main panel is checked.
        QVERIFY(colourNear(image, {g.x(row.t0), g.mpsasY(row.mpsas)}, kMpsasColour));
        QVERIFY(colourNear(image, {g.x(row.t0), g.tempY(row.temp)}, kTempColour));
        QVERIFY(g.mainPanel().contains(QPointF(g.x(row.t0), g.nelmY(row.nelm))));
    }
    // The darkest reading is drawn highest.
    const auto darkest = std::max_element(rows.begin(), rows.end(),
                                          [](const Reading &a, const Reading &b) { return a.mpsas < b.mpsas; });
    // A larger MPSAS, a darker sky, lies higher, which is a smaller y. So no reading's y may be
    // above the darkest one's.
    for (const Reading &row : rows)
        QVERIFY(g.mpsasY(row.mpsas) >= g.mpsasY(darkest->mpsas));
    // In y-down coordinates the temperature panel starts below the main panel's bottom.
    QVERIFY(g.tempPanel().top() > g.mainPanel().bottom());
}

void ChartTest::gapIsDrawnAsGap()
{
    WorkDir dir;
    writeFile(dir.file(QStringLiteral("gap.csv")), withGap());
    // -o sets the output name.
    QCOMPARE(run({QStringLiteral("gap.csv"), QStringLiteral("-o"), QStringLiteral("gap.png")}), 0);
    const QImage image(dir.file(QStringLiteral("gap.png")));
    const std::vector<Reading> rows = parseDataFile(withGap())->rows;
    // With readings 300 s apart, the two-hour hole from 21:00 to 23:00 is far above the typical
    // interval, so the rows split into two runs.
    QCOMPARE(typicalInterval(rows), 300.0);
    const auto runs = unbrokenRuns(rows);
    QCOMPARE(runs.size(), std::size_t(2));
    // The first run holds indices 0 to 12, the 13 rows from 20:00 to 21:00, so the pair gives the
    // first and last index.
    QCOMPARE(runs[0], std::make_pair(std::size_t(0), std::size_t(12)));
    const ChartGeometry g(rows, image.size());
    // In the middle of the gap, no MPSAS curve crosses the column.
    const double middle = g.x(localInstant(2024, 3, 9, 22, 0, 0));
    // Walks down the column, 3 pixels in from the panel's top and bottom to stay off its frame.
    // Radius 0 checks only the pixel itself.
    for (int y = int(g.mainPanel().top()) + 3; y < int(g.mainPanel().bottom()) - 3; ++y)
        QVERIFY2(!colourNear(image, {middle, double(y)}, kMpsasColour, 0), qPrintable(QString::number(y)));
    // Row 3, at 20:15, is drawn. This shows the empty column is a gap and not a blank picture.
    QVERIFY(colourNear(image, {g.x(rows[3].t0), g.mpsasY(rows[3].mpsas)}, kMpsasColour));
}

// Many readings a pixel column are drawn as one bar a column: the curve still passes
// every reading, and through the columns between them.
void ChartTest::denseCurvePassesEveryReading()
{
    WorkDir dir;
    std::vector<double> mpsas;
    // 6000 readings give 100 minutes of data. The sine's period is about 2513 readings, so the
    // curve rises and falls between 17 and 21.
    for (int i = 0; i < 6000; ++i)
        mpsas.push_back(19.0 + 2.0 * std::sin(i / 400.0));
    QByteArray text = "Date Time MPSAS NELM Temp(C)\n";
    const double start = localInstant(2024, 3, 9, 22, 0, 0);
    for (std::size_t i = 0; i < mpsas.size(); ++i)
        text += QByteArray::fromStdString(localTimeText(start + double(i), "%Y-%m-%d %H:%M:%S")) +
                QStringLiteral(" %1  6.30  5.0\n").arg(mpsas[i], 5, 'f', 2).toLatin1();
    writeFile(dir.file(QStringLiteral("dense.dat")), text);
    QCOMPARE(run({QStringLiteral("dense.dat"), QStringLiteral("--width"), QStringLiteral("800"),
                  QStringLiteral("--height"), QStringLiteral("500")}),
             0);
    const QImage image(dir.file(QStringLiteral("dense.png")));
    const std::vector<Reading> rows = parseDataFile(text)->rows;
    const ChartGeometry g(rows, image.size());
    // Ensures the case really is dense: more than five readings a pixel column.
    QVERIFY(double(rows.size()) > 5 * g.mainPanel().width());
    // Every seventh reading is checked, within 1 pixel, which keeps the run short while still
    // covering every part of the curve.
    for (std::size_t i = 0; i < rows.size(); i += 7)
        QVERIFY2(colourNear(image, {g.x(rows[i].t0), g.mpsasY(rows[i].mpsas)}, kMpsasColour, 1),
                 qPrintable(QString::number(i)));
    // Away from the curve the panel is empty.
    QVERIFY(!colourNear(image, {g.x(rows[0].t0) + 10, g.mpsasY(20.9)}, kMpsasColour, 1));
}

void ChartTest::summary()
{
    WorkDir dir;
    writeFile(dir.file(QStringLiteral("a.dat")), acrossMidnight());
    writeFile(dir.file(QStringLiteral("b.csv")), withGap());
    QString out, err;
    // --summary writes one line a night to standard output instead of a picture. The merged night
    // holds 25 + 20 − 4 = 41 readings, from withGap's 20:00 to acrossMidnight's 02:00.
    QCOMPARE(run({QStringLiteral("--summary"), QStringLiteral("a.dat"), QStringLiteral("b.csv")}, &out, &err), 0);
    // The four instants both files hold count once, with a.dat's values.
    QCOMPARE(out, QStringLiteral("2024-03-09: 41 readings, 20:00:00 to 02:00:00, darkest 21.62 at 00:30:00, "
                                 "median 21.05, temperature 3.3 to 7.5 C\n"));
    // The dropped repeats are reported once, against the later file, and the status stays 0.
    QCOMPARE(err, QStringLiteral("duskel_chart: b.csv: skipped 4 rows of an instant already read\n"));
    QString nights;
    QByteArray next = acrossMidnight();
    // A reading on the following evening is past local noon, so it forms a second night and a
    // second line.
    next += "2024-03-10 21:00:00 19.00  4.77  8.0\n";
    writeFile(dir.file(QStringLiteral("c.dat")), next);
    QCOMPARE(run({QStringLiteral("--summary"), QStringLiteral("c.dat")}, &nights), 0);
    // Two line endings mean exactly two nights.
    QCOMPARE(nights.count(u'\n'), 2);
    QVERIFY(
        nights.endsWith(QStringLiteral("2024-03-10: 1 reading, 21:00:00 to 21:00:00, darkest 19.00 at 21:00:00, "
                                       "median 19.00, temperature 8.0 to 8.0 C\n")));
}

void ChartTest::command_data()
{
    // Each row gives the arguments, the expected exit status and the start of the expected
    // standard error.
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("message"); // beginning of the error output
    // No file at all is a usage error, status 2.
    QTest::newRow("no file") << QStringList{} << 2 << "duskel_chart: no data file given";
    QTest::newRow("unknown option") << QStringList{"--colour", "a.dat"} << 2
                                    << "duskel_chart: unknown option --colour";
    QTest::newRow("bad width") << QStringList{"a.dat", "--width", "wide"} << 2
                               << "duskel_chart: --width needs a whole number";
    QTest::newRow("bad clear sky") << QStringList{"a.dat", "--summary", "--clear-sky", "dark"} << 2
                                   << "duskel_chart: --clear-sky needs an MPSAS value from -5 to 30\n";
    QTest::newRow("clear sky out of bounds") << QStringList{"a.dat", "--summary", "--clear-sky", "31"} << 2
                                             << "duskel_chart: --clear-sky needs an MPSAS value from -5 to 30\n";
    QTest::newRow("-o without name") << QStringList{"a.dat", "-o"} << 2 << "duskel_chart: -o needs a file name";
    // A file that cannot be opened is status 1, not a usage error.
    QTest::newRow("missing file") << QStringList{"missing.dat"} << 1 << "duskel_chart: cannot open missing.dat";
    QTest::newRow("not a data file") << QStringList{"duskel_config.txt"} << 1
                                     << "duskel_chart: duskel_config.txt: not a data file";
    // A malformed row is reported but is not fatal: status 0, with the line number of the first
    // bad row.
    QTest::newRow("malformed row") << QStringList{"bad.dat"} << 0
                                   << "duskel_chart: bad.dat: skipped 1 malformed row, the first at line 3\n";
    QTest::newRow("unknown zone")
        << QStringList{"a.dat", "--tz", "Mars/Olympus"} << 2
        << "duskel_chart: --tz: Mars/Olympus is no time zone the system's database knows";
    QTest::newRow("--tz without zone") << QStringList{"a.dat", "--tz"} << 2
                                       << "duskel_chart: --tz needs the name of a time zone";
    // A full disk can leave a night's file empty: it holds no reading and spoils no other.
    QTest::newRow("empty file alone") << QStringList{"--summary", "empty.dat"} << 1
                                      << "duskel_chart: no reading could be read from empty.dat\n";
    // Help writes nothing to standard error. command then checks that standard output starts with
    // the usage line.
    QTest::newRow("help") << QStringList{"--help"} << 0 << "";
    // -h wins even with a data file given.
    QTest::newRow("-h") << QStringList{"-h", "a.dat"} << 0 << "";
    QTest::newRow("--lat without value")
        << QStringList{"a.dat", "--lat"} << 2 << "duskel_chart: --lat needs a number of degrees\n";
    QTest::newRow("--lat alone") << QStringList{"a.dat", "--lat", "52"} << 2
                                 << "duskel_chart: --lat and --lon go together\n";
    // 199 is just below the smallest height accepted.
    QTest::newRow("--height too small") << QStringList{"a.dat", "--height", "199"} << 2
                                        << "duskel_chart: --height needs a whole number from 200 to 20000\n";
    QTest::newRow("--output without name")
        << QStringList{"a.dat", "--output"} << 2 << "duskel_chart: --output needs a file name\n";
    QTest::newRow("unknown short option")
        << QStringList{"-x", "a.dat"} << 2 << "duskel_chart: unknown option -x\n";
    // The two kinds of picture cannot both be asked for.
    QTest::newRow("both kinds") << QStringList{"a.dat", "--nights", "--curve"} << 2
                                << "duskel_chart: --nights and --curve exclude each other\n";
}

void ChartTest::command()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, status);
    QFETCH(QString, message);
    WorkDir dir;
    writeFile(dir.file(QStringLiteral("a.dat")), acrossMidnight());
    // A file in the shape of a logger's configuration, to be refused as not a data file.
    writeFile(dir.file(QStringLiteral("duskel_config.txt")), "\n115200\n./\nFalse\n1.0\nFalse\nFalse\n");
    QByteArray bad = acrossMidnight();
    bad.insert(bad.indexOf('\n', bad.indexOf('\n') + 1) + 1, "garbage\n");
    writeFile(dir.file(QStringLiteral("bad.dat")), bad);
    // An empty file, used by the "empty file alone" row.
    writeFile(dir.file(QStringLiteral("empty.dat")), QByteArray());
    QString out, err;
    QCOMPARE(run(arguments, &out, &err), status);
    // An empty expected message means standard error must be empty; otherwise it must begin with
    // the message.
    QVERIFY2(message.isEmpty() ? err.isEmpty() : err.startsWith(message), qPrintable(err));
    // Only the help rows expect an empty message, and they must print the usage to standard
    // output.
    if (message.isEmpty())
        QVERIFY(out.startsWith(u"Usage: duskel_chart [options] FILE..."));
    // Every usage error also repeats the usage on standard error.
    if (status == 2)
        QVERIFY(err.contains(u"Usage: duskel_chart"));
}

// An empty file beside a night's changes neither its summary nor its chart.
void ChartTest::emptyFileBesideANight_data()
{
    // The content of empty.dat, given beside a.dat.
    QTest::addColumn<QByteArray>("other");
    QTest::addColumn<bool>("holdsNoRows"); // else it is refused, and so the run
    QTest::newRow("empty") << QByteArray() << true;
    QTest::newRow("plain header cut") << QByteArray("Date Ti") << true;
    // A complete plain header that ends in a lone carriage return still counts as a header cut
    // short.
    QTest::newRow("plain header without its line ending") << QByteArray("Date Time MPSAS NELM Temp(C)\r") << true;
    QTest::newRow("CSV header cut") << QByteArray("Date/Time,MPSAS,NE") << true;
    QTest::newRow("standard header cut")
        << QByteArray("# Definition of the community standard for skyglow observations 1.0\r\n"
                      "# URL: http://www.darksky.org/night-sky-conservation/248\r\n# Number of header li")
        << true;
    QTest::newRow("standard header's first line cut") << QByteArray("# Definition of the comm") << true;
    // A whole line that is no header of any layout is refused, not taken as an empty file.
    QTest::newRow("no header of ours") << QByteArray("Date Tim3\n") << false;
    // The standard header's first line followed at once by a data row is a broken file, not a
    // header still being written.
    QTest::newRow("a cut header and a row")
        << QByteArray("# Definition of the community standard for skyglow observations 1.0\r\n"
                      "2024-03-09T20:40:05.000;2024-03-09T21:40:05.000;12.5;;;21.34\r\n")
        << false;
}

// A file holding no rows yet (an empty one, or a header a full disk cut short) beside a
// night changes nothing of the night's summary or picture; anything else is refused.
void ChartTest::emptyFileBesideANight()
{
    QFETCH(QByteArray, other);
    QFETCH(bool, holdsNoRows);
    WorkDir dir;
    writeFile(dir.file(QStringLiteral("a.dat")), acrossMidnight());
    writeFile(dir.file(QStringLiteral("empty.dat")), other);
    QString alone, beside, err;
    // The baseline: a.dat's summary when given alone.
    QCOMPARE(run({QStringLiteral("--summary"), QStringLiteral("a.dat")}, &alone), 0);
    QVERIFY(alone.startsWith(u"2024-03-09: "));
    // empty.dat is given first, so it is read before the night. Content with no rows must give
    // status 0, and anything else status 1.
    QCOMPARE(
        run({QStringLiteral("--summary"), QStringLiteral("empty.dat"), QStringLiteral("a.dat")}, &beside, &err),
        holdsNoRows ? 0 : 1);
    if (!holdsNoRows) {
        // A refusal must name the file it refuses.
        QVERIFY2(err.contains(u"empty.dat: "), qPrintable(err));
        return;
    }
    // Content with no rows must not even raise a warning.
    QCOMPARE(err, QString());
    QCOMPARE(beside, alone);
    // The pictures are then compared byte for byte, so the empty file may change nothing of the
    // PNG, its title included.
    QCOMPARE(run({QStringLiteral("a.dat"), QStringLiteral("-o"), QStringLiteral("alone.png")}), 0);
    QCOMPARE(run({QStringLiteral("a.dat"), QStringLiteral("empty.dat"), QStringLiteral("-o"),
                  QStringLiteral("beside.png")}),
             0);
    QCOMPARE(readAll(dir.file(QStringLiteral("beside.png"))), readAll(dir.file(QStringLiteral("alone.png"))));
}

void ChartTest::defaultOutputAndSvg()
{
    WorkDir dir;
    // QDir() is the current directory. The write through dir.file just below expects logs to be
    // inside dir.
    QVERIFY(QDir().mkdir(QStringLiteral("logs")));
    writeFile(dir.file(QStringLiteral("logs/duskel_2024_03_09.csv")), withGap());
    // Without -o, the PNG lands beside its input inside logs, not in the current directory.
    QCOMPARE(run({QStringLiteral("logs/duskel_2024_03_09.csv")}), 0);
    QVERIFY(QFileInfo::exists(dir.file(QStringLiteral("logs/duskel_2024_03_09.png"))));
    // The .svg extension of -o picks SVG output, and --title puts its text into the file.
    QCOMPARE(run({QStringLiteral("logs/duskel_2024_03_09.csv"), QStringLiteral("-o"), QStringLiteral("night.svg"),
                  QStringLiteral("--title"), QStringLiteral("Rural site")}),
             0);
    const QByteArray svg = readAll(dir.file(QStringLiteral("night.svg")));
    QVERIFY(svg.contains("<svg"));
    QVERIFY(svg.contains("Rural site"));
}

void ChartTest::nothingReadableWritesNothing()
{
    WorkDir dir;
    // A header and one malformed line, so no reading at all.
    writeFile(dir.file(QStringLiteral("empty.dat")), "Date Time MPSAS NELM Temp(C)\nbroken\n");
    QString err;
    // endsWith leaves room for other lines before it, such as the malformed-row warning.
    QCOMPARE(run({QStringLiteral("empty.dat")}, nullptr, &err), 1);
    QVERIFY(err.endsWith(u"duskel_chart: no reading could be read from empty.dat\n"));
    // When nothing was read, no picture may be created.
    QVERIFY(!QFileInfo::exists(dir.file(QStringLiteral("empty.png"))));
}

void ChartTest::rowsWrittenAreRowsRead_data()
{
    QTest::addColumn<QString>("layout");
    QTest::newRow("plain") << "plain";
    QTest::newRow("CSV") << "csv";
    QTest::newRow("standard") << "standard";
}

// What the data file writer writes, the chart's reader reads back: the same instant
// and the written digits, for every row, across midnight and in both layouts.
void ChartTest::rowsWrittenAreRowsRead()
{
    QFETCH(QString, layout);
    // The layout picks both the writer used below and the name of the file read back.
    const bool csv = layout == u"csv", standard = layout == u"standard";
    WorkDir dir;
    // The start has a fractional second and lies just before 22:00, so the readings at +61 s and
    // +122 s fall in the following minutes.
    const double start = localInstant(2024, 3, 9, 21, 59, 30.75);
    // The values sit near rounding boundaries and at extremes, such as 9.999, 22.004999, −0.04 and
    // −79.9. Their expected read-back values are worked out below with fixedText and parseDecimal
    // instead of being written out.
    const std::vector<Reading> readings{
        {start, 21.345, 6.35, 12.5},        {start + 61, 9.999, 0.0, -0.04},
        {start + 122, 18.0, 3.3, -12.25},   {start + 3600, 22.004999, 7.12, 39.95},
        {start + 7200, -4.5, -20.0, -79.9},
    };
    const LogSettings settings{QStringLiteral("./"), csv ? Layout::Csv : Layout::Plain, true};
    SiteMetadata site;
    site.instrumentId = "test";
    for (const Reading &reading : readings) {
        // now is handed to save_reading as its clock and always returns the reading's own t0.
        const auto now = [&reading] { return reading.t0; };
        // The standard layout is written with saveStandardReading to the name standardFileName
        // gives. The other two go through save_reading with settings.
        QVERIFY(standard ? saveStandardReading(
                               reading, standardFileName(now(), QStringLiteral("./"), site.instrumentId, true),
                               site, MeterIdentity{})
                               .ok()
                         : save_reading(reading, settings, now).ok());
    }
    // All five readings are expected in the one file named for start.
    const auto read = readDataFile(
        standard ? standardFileName(start, QStringLiteral("./"), "test", true)
                 : data_file_name(start, QStringLiteral("./"), csv ? Layout::Csv : Layout::Plain, true));
    QVERIFY(read.ok());
    QCOMPARE(read->badRows, 0);
    // A row lost or duplicated by the round trip shows up here as a wrong count.
    QCOMPARE(read->rows.size(), readings.size());
    for (std::size_t i = 0; i < readings.size(); ++i) {
        const Reading &written = readings[i];
        const Reading &row = read->rows[i];
        // The standard file keeps milliseconds, and NELM follows from its MSAS.
        QVERIFY(std::abs(row.t0 - (standard ? std::floor(written.t0 * 1000) / 1000 : std::floor(written.t0))) <
                1e-6);
        // The expected MPSAS is the two-decimal text parsed back, so the reader must produce
        // exactly that double.
        QCOMPARE_EXACT(row.mpsas, *parseDecimal(fixedText(written.mpsas, 2, 0)));
        // For the standard layout the expected NELM is worked out from the MPSAS read back,
        // through mpsas2nelm rounded to two decimals, and not from the written NELM.
        QCOMPARE_EXACT(row.nelm, standard ? roundToTwoDecimals(*mpsas2nelm(row.mpsas))
                                          : *parseDecimal(fixedText(written.nelm, 2, 0)));
        // The temperature keeps one decimal.
        QCOMPARE_EXACT(row.temp, *parseDecimal(fixedText(written.temp, 1, 0)));
    }
}

// A standard file header of header lines, with the given column names and rows.
QByteArray standardFile(int headerLines, const QByteArray &names, const QList<QByteArray> &rows)
{
    // Builds a header in the community standard's shape with CRLF endings. The first three lines
    // are fixed, and the third gives the number of header lines.
    QByteArray text = "# Definition of the community standard for skyglow observations 1.0\r\n"
                      "# URL: http://www.darksky.org/NSBM/sdf1.0.pdf\r\n"
                      "# Number of header lines: " +
                      QByteArray::number(headerLines) + "\r\n";
    for (int line = 4; line <= headerLines - 3; ++line)
        text += "# Some header line " + QByteArray::number(line) + "\r\n";
    // names is written after "# " on its own line, the one the reader takes the column names from.
    text += "# " + names + "\r\n# the format line\r\n# END OF HEADER\r\n";
    for (const QByteArray &row : rows)
        text += row + "\r\n";
    return text;
}

// Another kind of photometer: eight fields, in another order, and a longer header.
void ChartTest::standardFileOfAnotherStation()
{
    WorkDir dir;
    writeFile(
        dir.file(QStringLiteral("other.dat")),
        standardFile(
            37,
            "MSAS, Sequence, UTC Date & Time, Zero point, Temperature, Local Date & Time, Sky temperature, Counts",
            {"21.50;1;2024-03-09T21:00:00.000;20.3;4.5;2024-03-09T22:00:00.000;-30.1;7",
             "21.62;2;2024-03-09T21:10:00.500;20.3;4.2;2024-03-09T22:10:00.500;-30.5;7",
             "21.62;3;2024-03-09T21:20:00.000;4.2;2024-03-09T22:20:00.000", // too few fields
             "21.58;4;2024-03-09T21:30:00.000;20.3;4.1;2024-03-09T22:30:00.000;-30.2;7"}));
    // The columns are read by name, so their order and the extra sky temperature, counts and zero
    // point do not matter.
    const auto read = readDataFile(dir.file(QStringLiteral("other.dat")));
    QVERIFY2(read.ok(), read.ok() ? "" : read.error().c_str());
    QCOMPARE(read->rows.size(), std::size_t(3));
    QCOMPARE(read->badRows, 1);
    QCOMPARE(read->firstBadLine, 40);
    QCOMPARE_EXACT(read->rows[1].mpsas, 21.62);
    QCOMPARE_EXACT(read->rows[1].temp, 4.2);
    // The fraction of a second, 0.5, is kept. In Berlin's winter offset the local and the UTC
    // column give the same instant here.
    QCOMPARE_EXACT(read->rows[1].t0, localInstant(2024, 3, 9, 22, 10, 0.5));
    // The file has no NELM column, so NELM comes from its MSAS.
    QCOMPARE_EXACT(read->rows[1].nelm, roundToTwoDecimals(*mpsas2nelm(21.62)));
    QString out;
    // Only the three good rows are summarised: 22:00 to 22:30, the darkest being 21.62 at 22:10.
    QCOMPARE(run({QStringLiteral("--summary"), QStringLiteral("other.dat")}, &out), 0);
    QCOMPARE(out, QStringLiteral("2024-03-09: 3 readings, 22:00:00 to 22:30:00, darkest 21.62 at 22:10:00, median "
                                 "21.58, temperature 4.1 to 4.5 C\n"));
}

// A time stamp's fraction of a second is digits: one with an exponent would move the
// row by any amount, even beyond every calendar.
void ChartTest::standardTimeFractionIsDigitsOnly()
{
    const auto read =
        parseDataFile(standardFile(35, "UTC Date & Time, Local Date & Time, Temperature, MSAS",
                                   {"2024-03-09T21:00:00.250;2024-03-09T22:00:00.250;4.5;21.50",
                                    "2024-03-09T21:10:00.5e3;2024-03-09T22:10:00.5e3;4.5;21.50",
                                    "2024-03-09T21:20:00.5E2;2024-03-09T22:20:00.000;4.5;21.50",
                                    "2024-03-09T21:30:00.5e300;2024-03-09T22:30:00.000;4.5;21.50",
                                    "2024-03-09T21:40:00.000;2024-03-09T22:40:00.5e300;4.5;21.50",
                                    "2024-03-09T21:50:00.1.2;2024-03-09T22:50:00.000;4.5;21.50",
                                    "2024-03-09T22:00:00.;2024-03-09T23:00:00.000;4.5;21.50",
                                    "2024-03-09T22:10:00.999999;2024-03-09T23:10:00.999999;4.5;21.50"}));
    QVERIFY2(read.ok(), read.ok() ? "" : read.error().c_str());
    QCOMPARE(read->badRows, 6);
    QCOMPARE(read->firstBadLine, 37);
    QCOMPARE(read->rows.size(), std::size_t(2));
    // 2024-03-09T21:00:00Z is 1710018000 s after the epoch (date -u -d ... +%s).
    QCOMPARE_EXACT(read->rows[0].t0, 1710018000.25);
    // 22:10 is 70 minutes, or 4200 s, after 21:00. Six fraction digits are kept as they are, not
    // cut to milliseconds.
    QCOMPARE_EXACT(read->rows[1].t0, 1710018000.0 + 4200.0 + 0.999999);
}

void ChartTest::brokenStandardHeader_data()
{
    // The six column names of a valid file, which each case below breaks in one way.
    const QByteArray names = "UTC Date & Time, Local Date & Time, Temperature, Counts, Frequency, MSAS";
    const QByteArray row = "2024-03-09T20:40:05.000;2024-03-09T21:40:05.000;12.5;20;22921;21.34";
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("message");
    // Each case starts from a valid 35-line file and corrupts one thing.
    QByteArray noCount = standardFile(35, names, {row});
    noCount.replace("# Number of header lines: 35", "# Number of lines: 35");
    QTest::newRow("no count") << noCount << "at line 3: no \"# Number of header lines: N\"";
    QByteArray uncommented = standardFile(35, names, {row});
    uncommented.replace("# Some header line 12", "Some header line 12");
    QTest::newRow("a line without #") << uncommented << "at line 12: a header line must start with \"#\"";
    QByteArray noEnd = standardFile(35, names, {row});
    noEnd.replace("# END OF HEADER", "# END");
    QTest::newRow("no end marker") << noEnd << "at line 35: \"# END OF HEADER\" expected";
    QTest::newRow("count too large") << standardFile(35, names, {row}).replace("lines: 35", "lines: 36")
                                     << "at line 36: a header line must start with \"#\"";
    QTest::newRow("no MSAS column") << standardFile(35, "UTC Date & Time, Local Date & Time, Temperature", {row})
                                    << "at line 33: the column names need";
    // A header cut short and nothing else is a file with no rows yet (see
    // emptyFileBesideANight); one that ends before the lines it says it has is broken.
    QTest::newRow("header shorter than it says")
        << standardFile(35, names, {}).replace("header lines: 35", "header lines: 40")
        << "the header ends early: the file has";
    // "Sky Temperature" does not count as the temperature column.
    QTest::newRow("a sky temperature only")
        << standardFile(35, "UTC Date & Time, Local Date & Time, Sky Temperature, Counts, Frequency, MSAS", {row})
        << "at line 33: the column names need";
    // The UTC column is required even where a local column is present.
    QTest::newRow("no UTC column") << standardFile(35, "Local Date & Time, Temperature, Counts, Frequency, MSAS",
                                                   {"2024-03-09T21:40:05.000;12.5;20;22921;21.34"})
                                   << "at line 33: the column names need \"UTC Date & Time\"";
    // Lines are bounded at 1024 bytes; the names line here is about 1170.
    QTest::newRow("column names over 1 KiB") << standardFile(35, names + ", " + QByteArray(1100, 'x'), {row})
                                             << "at line 33: the line is longer than 1024 bytes";
}

// A broken header is bad input, with the line that is wrong.
void ChartTest::brokenStandardHeader()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, message);
    WorkDir dir;
    writeFile(dir.file(QStringLiteral("b.dat")), content);
    QString err;
    // A broken header is status 1, for this file alone.
    QCOMPARE(run({QStringLiteral("b.dat")}, nullptr, &err), 1);
    // Exactly one line of error: the file's name, the kind of fault, then its line.
    QVERIFY2(err.startsWith(u"duskel_chart: b.dat: broken header of a community standard file ") &&
                 err.contains(message) && err.count(u'\n') == 1,
             qPrintable(err));
    // No picture may be written for a broken file.
    QVERIFY(!QFileInfo::exists(dir.file(QStringLiteral("b.png"))));
}

// Values no meter reports, and dates that do not exist, are damaged rows.
void ChartTest::implausibleRowsAreSkipped()
{
    QByteArray text = acrossMidnight();
    text += "2024-03-10 02:10:00 1e30  6.00  3.2\n";    // MPSAS
    text += "2024-03-10 02:20:00 -6.00  6.00  3.2\n";   // MPSAS below the bound
    text += "2024-03-10 02:30:00 21.00  9.00  3.2\n";   // NELM above what mpsas2nelm gives
    text += "2024-03-10 02:40:00 21.00  6.00  81.0\n";  // temperature
    text += "2024-02-30 02:50:00 21.00  6.00  3.2\n";   // no such day
    text += "2023-02-29 02:50:00 21.00  6.00  3.2\n";   // no leap year
    // Every value exactly at its bound is kept.
    text += "2024-02-29 03:00:00 30.00 -30.00 -80.0\n"; // every bound itself is fine
    const auto parsed = parseDataFile(text);
    QVERIFY(parsed.ok());
    // 25 + 1 = 26 rows are kept against 6 bad ones.
    QCOMPARE(parsed->rows.size(), std::size_t(26));
    QCOMPARE(parsed->badRows, 6);
    QCOMPARE(parsed->firstBadLine, 27);
    // Rows stay in file order, so the last accepted row comes last even though its instant is the
    // earliest.
    QCOMPARE(parsed->rows.back().t0, localInstant(2024, 2, 29, 3, 0, 0));
    // The merge sorts that row into a night of its own before the others. So the last of the two
    // summary lines is the night of acrossMidnight alone, unchanged by the damaged rows.
    const std::vector<QString> summary = summaryLines(mergeInTimeOrder({*parsed}).rows);
    QCOMPARE(summary.size(), std::size_t(2));
    QCOMPARE(summary.back(), summaryLines(parseDataFile(acrossMidnight())->rows).front());
}

void ChartTest::longLinesAndEndlessInput()
{
    WorkDir dir;
    QByteArray text = acrossMidnight();
    text.insert(text.indexOf('\n') + 1, QByteArray(5 * 1024 * 1024, '7') + '\n'); // one very long line
    writeFile(dir.file(QStringLiteral("long.dat")), text);
    const auto parsed = readDataFile(dir.file(QStringLiteral("long.dat")));
    QVERIFY(parsed.ok());
    QCOMPARE(parsed->rows.size(), std::size_t(25));
    QCOMPARE(parsed->badRows, 1);
    QCOMPARE(parsed->firstBadLine, 2);
    // The reader and the byte parser agree, also at a line of exactly the bound.
    QByteArray bounded = acrossMidnight() + QByteArray(int(kMaxLineBytes), ' ') + '\n' +
                         QByteArray(int(kMaxLineBytes) + 1, ' ') + '\n';
    writeFile(dir.file(QStringLiteral("bounded.dat")), bounded);
    const auto streamed = readDataFile(dir.file(QStringLiteral("bounded.dat")));
    QVERIFY(streamed.ok());
    QCOMPARE(streamed->badRows, 2);
    QCOMPARE(parseDataFile(bounded)->badRows, 2);

    // An endless device is no data file, and that is known at once.
    QString err;
    // /dev/zero never ends a line. The first line's bound makes the header check give up, so the
    // run stops with status 1 instead of reading forever.
    QCOMPARE(run({QStringLiteral("/dev/zero")}, nullptr, &err), 1);
    QCOMPARE(err, QStringLiteral("duskel_chart: /dev/zero: not a data file (its first line is no header of a data "
                                 "file)\n"));
}

// Returns the peak resident set size, which Linux reports in KiB.
long peakResidentKiB()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // The peak never falls, so a later reading minus an earlier one shows only growth above the
    // earlier peak.
    return usage.ru_maxrss;
}

// Blank lines by the tens of millions are counted, not kept.
void ChartTest::largeInputInFlatMemory()
{
    WorkDir dir;
    {
        // The inner scope closes the file, flushing it, before the run reads it.
        QFile file(dir.file(QStringLiteral("blank.dat")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(acrossMidnight());
        const QByteArray blanks(1024 * 1024, '\n');
        for (int i = 0; i < 4; ++i)
            QCOMPARE(file.write(blanks), blanks.size());
    }
    const long before = peakResidentKiB();
    QString err;
    QCOMPARE(run({QStringLiteral("--summary"), QStringLiteral("blank.dat")}, nullptr, &err), 0);
    QVERIFY2(err.startsWith(u"duskel_chart: blank.dat: skipped 4194304 malformed rows, the first at line 27"),
             qPrintable(err));
    // The peak may grow by less than 16 MiB, far below what keeping one entry per blank line would
    // take.
    QVERIFY2(peakResidentKiB() - before < 16 * 1024,
             qPrintable(QStringLiteral("peak grew by %1 KiB").arg(peakResidentKiB() - before)));
}

void ChartTest::thousandsOfYearsStaySmall()
{
    WorkDir dir;
    QByteArray text = "Date Time MPSAS NELM Temp(C)\n";
    // Years 1000 to 8994 in steps of 7, 1143 readings, each at 22:00 of the same day of its year,
    // spanning about 8000 years.
    for (int year = 1000; year <= 9000; year += 7)
        text += QStringLiteral("%1-03-09 22:00:00 %2  6.00  5.0\n")
                    .arg(year)
                    .arg(18.0 + year % 3, 5, 'f', 2)
                    .toLatin1();
    writeFile(dir.file(QStringLiteral("ages.dat")), text);
    QCOMPARE(run({QStringLiteral("ages.dat"), QStringLiteral("-o"), QStringLiteral("ages.svg")}), 0);
    // However long the span in time, the SVG must stay under 1 MiB.
    const qint64 size = QFileInfo(dir.file(QStringLiteral("ages.svg"))).size();
    QVERIFY2(size > 0 && size < 1024 * 1024, qPrintable(QString::number(size)));
}

void ChartTest::outputThatIsAnInputIsRefused_data()
{
    QTest::addColumn<QString>("output");
    QTest::newRow("same name") << "s.dat";
    // Each name below reaches s.dat another way: as given, through "./", absolute, by hard link or
    // by symbolic link.
    QTest::newRow("through ./") << "./s.dat";
    QTest::newRow("absolute") << "ABSOLUTE";
    QTest::newRow("hard link") << "hard.png";
    QTest::newRow("symbolic link") << "soft.svg";
    QTest::newRow("default name, a link") << "";
}

// Compared by device and inode: no name or link can make the chart overwrite its data.
void ChartTest::outputThatIsAnInputIsRefused()
{
    QFETCH(QString, output);
    WorkDir dir;
    const QByteArray data = acrossMidnight();
    // withGap moved a day earlier, so its rows share no instant with s.dat and form a night of
    // their own.
    const QByteArray other = withGap().replace("09.03.2024", "08.03.2024"); // a night of its own
    writeFile(dir.file(QStringLiteral("other.dat")), other);
    writeFile(dir.file(QStringLiteral("s.dat")), data);
    // soft.svg is a symbolic link to s.dat, and hard.png a second name of the same inode. ::link
    // resolves its names against the current directory, here dir.
    QVERIFY(QFile::link(dir.file(QStringLiteral("s.dat")), dir.file(QStringLiteral("soft.svg"))));
    QCOMPARE(::link("s.dat", "hard.png"), 0);
    QStringList arguments{QStringLiteral("other.dat"), QStringLiteral("s.dat")};
    if (output == u"ABSOLUTE")
        output = dir.file(QStringLiteral("s.dat"));
    // For the default name, s.dat is given first, so its default output s.png is used. That name
    // is made a link to other.dat, so writing it would overwrite the other input.
    if (output.isEmpty()) {
        arguments = QStringList{QStringLiteral("s.dat"), QStringLiteral("other.dat")};
        QVERIFY(QFile::link(dir.file(QStringLiteral("other.dat")), dir.file(QStringLiteral("s.png"))));
    } else {
        arguments << QStringLiteral("-o") << output;
    }
    QString err;
    // Refused as a usage error, status 2, before anything is written.
    QCOMPARE(run(arguments, nullptr, &err), 2);
    const QString input = output.isEmpty() ? QStringLiteral("other.dat") : QStringLiteral("s.dat");
    // The message names the output as given, or "./s.png" for the default, and the input it would
    // overwrite.
    QCOMPARE(err, QStringLiteral("duskel_chart: the output %1 is the data file %2; it is not overwritten\n")
                      .arg(output.isEmpty() ? QStringLiteral("./s.png") : output, input));
    // Neither input may have changed.
    QCOMPARE(readAll(dir.file(QStringLiteral("s.dat"))), data);
    QCOMPARE(readAll(dir.file(QStringLiteral("other.dat"))), other);
}

void ChartTest::chartWrittenWholeOrNotAtAll_data()
{
    QTest::addColumn<QString>("output");
    QTest::newRow("PNG") << "night.png";
    QTest::newRow("SVG") << "night.svg";
}

// On a full disk the old picture stays as it was and no cut file is left.
void ChartTest::chartWrittenWholeOrNotAtAll()
{
    QFETCH(QString, output);
    WorkDir dir;
    writeFile(dir.file(QStringLiteral("a.dat")), acrossMidnight());
    writeFile(dir.file(output), "the old picture");
    int status = -1;
    QString err;
    // The chart is expected to exceed 4096 bytes, so writing it fails with "File too large", the
    // error a file size limit raises.
    withFileSizeLimit(4096, [&] {
        status = run({QStringLiteral("a.dat"), QStringLiteral("-o"), output}, nullptr, &err);
    });
    QCOMPARE(status, 1);
    QVERIFY2(err.startsWith(QStringLiteral("duskel_chart: cannot write %1: ").arg(output)), qPrintable(err));
    QVERIFY2(err.endsWith(u"File too large\n"), qPrintable(err));
    // The old content must be there byte for byte.
    QCOMPARE(readAll(dir.file(output)), QByteArray("the old picture"));
    // Only a.dat and the output may be in dir, so no partial or temporary file is left.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files), (QStringList{QStringLiteral("a.dat"), output}));
    // With room it is written whole.
    QCOMPARE(run({QStringLiteral("a.dat"), QStringLiteral("-o"), output}), 0);
    const QByteArray written = readAll(dir.file(output));
    // A whole SVG ends with its closing tag, and a whole PNG decodes.
    QVERIFY(output.endsWith(u".svg") ? written.trimmed().endsWith("</svg>") : !QImage::fromData(written).isNull());
}

void ChartTest::onlyARegularFileIsReplaced_data()
{
    QTest::addColumn<QString>("what");
    QTest::addColumn<bool>("link");
    QTest::addColumn<QString>("message");
    // %1 is replaced by the output's name.
    const QString notRegular = QStringLiteral("%1 is not a regular file; it is left as it is");
    const QString linkTo =
        QStringLiteral("%1 is a symbolic link to something that is not a regular file; it is left as it is");
    QTest::newRow("FIFO") << "fifo" << false << notRegular;
    QTest::newRow("link to a FIFO") << "fifo" << true << linkTo;
    QTest::newRow("device") << "device" << false << notRegular;
    QTest::newRow("link to a device") << "device" << true << linkTo;
    QTest::newRow("folder") << "folder" << false << notRegular;
    // The link points at "nothing", which is never created.
    QTest::newRow("dangling link") << "nothing" << true
                                   << "%1 is a symbolic link to nothing (No such file or directory); it is left "
                                      "as it is";
}

// A device, a FIFO or a folder at the output's name, or behind a link there, is left
// exactly as it was: exit 2, one line, nothing written beside it.
void ChartTest::onlyARegularFileIsReplaced()
{
    QFETCH(QString, what);
    QFETCH(bool, link);
    QFETCH(QString, message);
    WorkDir dir;
    writeFile(dir.file(QStringLiteral("a.dat")), acrossMidnight());
    const QString node = dir.file(what);
    const QByteArray nodeName = QFile::encodeName(node);
    if (what == u"fifo") {
        // Mode 0600 keeps the FIFO to the owner.
        QCOMPARE(::mkfifo(nodeName.constData(), 0600), 0);
    } else if (what == u"device") {
        // A null device of its own, so that no run, however wrong, can touch /dev/null.
        if (::mknod(nodeName.constData(), S_IFCHR | 0600, makedev(1, 3)) != 0)
            QSKIP("making a device node needs root");
    } else if (what == u"folder") {
        QVERIFY(QDir().mkdir(node));
    }
    // With a link, the output is night.png, pointing at the node; otherwise the output is the node
    // itself.
    const QString output = link ? dir.file(QStringLiteral("night.png")) : node;
    if (link)
        QVERIFY(QFile::link(node, output));
    // lstat on the node itself, not on the link, records what must survive. For "nothing" it fails
    // and before stays zeroed.
    struct stat before {};
    ::lstat(nodeName.constData(), &before);

    QString err;
    QCOMPARE(run({QStringLiteral("a.dat"), QStringLiteral("-o"), output}, nullptr, &err), 2);
    QCOMPARE(err, "duskel_chart: " + message.arg(output) + "\n");
    struct stat after {};
    if (what == u"nothing") {
        // The dangling link's target must still not exist, so nothing was created through the
        // link.
        QVERIFY(::lstat(nodeName.constData(), &after) != 0);
    } else {
        QCOMPARE(::lstat(nodeName.constData(), &after), 0);
        // The same type, inode and device numbers show the node was neither replaced nor
        // recreated.
        QCOMPARE(after.st_mode, before.st_mode);
        QCOMPARE(after.st_ino, before.st_ino);
        QCOMPARE(after.st_rdev, before.st_rdev);
    }
    // A link must still be a link, and a non-link must not have become one.
    QCOMPARE(QFileInfo(output).isSymLink(), link);
    // The directory must hold a.dat, the output's name and, behind a link, the node. QDir::System
    // lists FIFOs, devices and broken links, so any extra file written beside them shows up.
    QStringList expected{QStringLiteral("a.dat"), QFileInfo(output).fileName()};
    if (link && what != u"nothing")
        expected << what;
    expected.sort();
    QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System, QDir::Name),
             expected);
}

// A link to a regular file: the file it points to takes the picture, the link stays.
void ChartTest::writtenThroughALinkToAFile()
{
    WorkDir dir;
    writeFile(dir.file(QStringLiteral("a.dat")), acrossMidnight());
    QVERIFY(QDir().mkdir(QStringLiteral("pictures")));
    writeFile(dir.file(QStringLiteral("pictures/night.png")), "the old picture");
    // latest.png is a symbolic link to pictures/night.png.
    QVERIFY(QFile::link(dir.file(QStringLiteral("pictures/night.png")), dir.file(QStringLiteral("latest.png"))));
    QCOMPARE(run({QStringLiteral("a.dat"), QStringLiteral("-o"), QStringLiteral("latest.png")}), 0);
    // The link itself is kept, not replaced by a regular file.
    QVERIFY(QFileInfo(dir.file(QStringLiteral("latest.png"))).isSymLink());
    // With no --width or --height, the picture is expected at 1200 by 700.
    QCOMPARE(QImage(dir.file(QStringLiteral("pictures/night.png"))).size(), QSize(1200, 700));
    // No other file is left beside the target.
    QCOMPARE(QDir(dir.file(QStringLiteral("pictures"))).entryList(QDir::Files), QStringList{"night.png"});
}

void ChartTest::svgTextsAreEscaped_data()
{
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("shown");
    QTest::newRow("ampersand and brackets") << "Rural & dark <site>"
                                            << "Rural & dark <site>";
    QTest::newRow("a script") << "</title><script>alert(1)</script>"
                              << "</title><script>alert(1)</script>";
    QTest::newRow("quotes") << "\"Bortle\" 'three'"
                            << "\"Bortle\" 'three'";
    // The control characters \x01, \x1b, \x7f and the tab are dropped, while the printable "[31m"
    // after the escape stays, which gives "dark[31m skynight".
    QTest::newRow("control characters") << "dark\x01\x1b[31m\x7f sky\tnight"
                                        << "dark[31m skynight";
}

// Every text of the chart reaches the SVG as text: the file is well-formed XML, its
// title is the given one without control characters, and nothing becomes markup.
void ChartTest::svgTextsAreEscaped()
{
    QFETCH(QString, title);
    QFETCH(QString, shown);
    WorkDir dir;
    writeFile(dir.file(QStringLiteral("a.dat")), acrossMidnight());
    QCOMPARE(run({QStringLiteral("a.dat"), QStringLiteral("-o"), QStringLiteral("t.svg"),
                  QStringLiteral("--title"), title}),
             0);
    // The whole SVG is parsed as XML. A title that broke out of its element would show as a script
    // element, an extra title or a parse error.
    QXmlStreamReader xml(readAll(dir.file(QStringLiteral("t.svg"))));
    QStringList titles, texts;
    while (!xml.atEnd()) {
        xml.readNext();
        if (xml.isStartElement()) {
            // Any script element fails the test at once.
            QVERIFY2(xml.name() != u"script", "a script element in the SVG");
            // readElementText with IncludeChildElements gathers all text inside the element, even
            // text split across children.
            if (xml.name() == u"title")
                titles << xml.readElementText(QXmlStreamReader::IncludeChildElements);
            else if (xml.name() == u"text")
                texts << xml.readElementText(QXmlStreamReader::IncludeChildElements).trimmed();
        }
    }
    QVERIFY2(!xml.hasError(), qPrintable(xml.errorString()));
    // There must be exactly one title element, holding exactly the cleaned title.
    QCOMPARE(titles, QStringList{shown});
    // The title must also be drawn as one of the text elements.
    QVERIFY2(texts.contains(shown), qPrintable(texts.join(u'|')));
}

// The plain layout's numbers are read on the spot when they are fixed-point, and by the
// general reader otherwise: either way the same double, or a malformed row.
void ChartTest::plainNumbersReadAsTheGeneralReader()
{
    // Fixed-point forms, forms with a sign, an exponent or leading zeros, and malformed ones. The
    // expected value of each comes from parseDecimal of the same text.
    const char *texts[] = {"21.34", "+21.34",           "-4.50",    "21.",    "0.5",
                           ".5",    "21.3400000000001", "2.134e1",  "21.3.4", "21.3x",
                           "-",     "1234567890123456", "0021.340", "--1",    "123456789012345678901234567890.5"};
    for (const char *text : texts) {
        const QByteArray file =
            QByteArray("Date Time MPSAS NELM Temp(C)\n2024-03-09 22:00:00 ") + text + "  6.00  5.0\n";
        const auto read = parseDataFile(file);
        QVERIFY(read.ok());
        const auto expected = parseDecimal(std::string_view(text));
        // A text that does not parse, or parses outside kMpsasBounds, must give no row at all.
        const bool plausible = expected && *expected >= kMpsasBounds.low && *expected <= kMpsasBounds.high;
        QCOMPARE(read->rows.size(), std::size_t(plausible ? 1 : 0));
        // When kept, the value must be exactly the double parseDecimal gives.
        if (plausible)
            QCOMPARE_EXACT(read->rows.front().mpsas, *expected);
    }
}

// Berlin on the new-moon evening of 9 March 2024: the bands stand where the sun
// crosses each level, and readings in twilight are marked.
void ChartTest::twilightBandsBehindTheNight()
{
    WorkDir dir;
    // 85 readings ten minutes apart run from 17:00 to 07:00 the next morning, through dusk, the
    // whole night and dawn.
    const double start = localInstant(2024, 3, 9, 17, 0, 0);
    writeFile(dir.file(QStringLiteral("night.dat")), plainRows(start, 10, std::vector<double>(85, 21.0)));
    QCOMPARE(run({QStringLiteral("night.dat"), QStringLiteral("--lat"), kBerlinLat, QStringLiteral("--lon"),
                  kBerlinLon}),
             0);
    const QImage image(dir.file(QStringLiteral("night.png")));
    const std::vector<Reading> rows = parseDataFile(readAll(dir.file(QStringLiteral("night.dat"))))->rows;
    // The third argument is true wherever the run had a position; skyKeyNamesEveryShading shows
    // that the key is empty without it.
    const ChartGeometry g(rows, image.size(), true);
    sky::Ephemeris sky(kBerlin);
    const auto bands = sky::twilightBands(sky, g.firstTime(), g.lastTime());
    QCOMPARE(bands.size(), std::size_t(9)); // day, three twilights, night, and back to day
    // Just inside each band's edges, above the curves, and away from the grid lines:
    // nothing covers the shading, no legend either.
    const double top = g.mainPanel().top() + 2;
    // Seconds of time one pixel column spans in the main panel.
    const double secondsPerPixel = (g.lastTime() - g.firstTime()) / g.mainPanel().width();
    const auto offTheGrid = [&](double x) {
        const double t = g.firstTime() + (x - g.mainPanel().left()) * secondsPerPixel;
        // Treats an x as clear of the grid when its time is more than 2.5 pixels from a whole
        // hour.
        return std::abs(t - std::round(t / 3600.0) * 3600.0) > 2.5 * secondsPerPixel;
    };
    for (const sky::PhaseBand &band : bands) {
        const double left = g.x(band.period.from), right = g.x(band.period.to);
        // Samples 3 and 6 pixels inside both edges. The bounds check drops samples of a band
        // narrower than that, where right − 6 could lie left of left.
        for (double x : {left + 3, left + 6, right - 3, right - 6}) {
            if (x > left && x < right && offTheGrid(x)) {
                // Three heights near the panel's top, above the flat curves at 21.0.
                for (double y : {top, top + 20, top + 40})
                    QCOMPARE(pixel(image, {x, y}), bandColour(band.phase));
            }
        }
    }
    // Readings before the end of astronomical twilight are marked, the ones after not.
    const double strip = std::ceil(g.mainPanel().bottom() - kMarkStripHeight) + 1;
    // The fifth band, after day and the three twilights, is the astronomical night.
    const double astronomicalNight = bands[4].period.from;
    QCOMPARE(bands[4].phase, sky::SunPhase::Night);
    for (const Reading &row : rows) {
        // Readings within 900 s of either edge of the night are skipped, where pixel rounding
        // could put a mark either way.
        if (std::abs(row.t0 - astronomicalNight) < 900 || std::abs(row.t0 - bands[4].period.to) < 900)
            continue;
        // Only readings before the night or after it are in twilight.
        const bool twilight = row.t0 < astronomicalNight || row.t0 > bands[4].period.to;
        QCOMPARE(pixel(image, {std::round(g.x(row.t0)), strip}) == kSunMarkColour, twilight);
    }
}

// Berlin at the full moon of 24 March 2024: the moon's altitude is drawn and every
// reading is marked as moonlit.
void ChartTest::moonUpIsDrawnAndMarked()
{
    WorkDir dir;
    // 25 readings from 22:00, every ten minutes, up to 02:00.
    const double start = localInstant(2024, 3, 24, 22, 0, 0);
    writeFile(dir.file(QStringLiteral("moon.dat")), plainRows(start, 10, std::vector<double>(25, 19.5)));
    QString out;
    QCOMPARE(run({QStringLiteral("moon.dat"), QStringLiteral("--lat"), kBerlinLat, QStringLiteral("--lon"),
                  kBerlinLon}),
             0);
    const QImage image(dir.file(QStringLiteral("moon.png")));
    const std::vector<Reading> rows = parseDataFile(readAll(dir.file(QStringLiteral("moon.dat"))))->rows;
    const ChartGeometry g(rows, image.size(), true);
    sky::Ephemeris sky(kBerlin);
    const QRectF main = g.mainPanel();
    // The middle of the mark strip, where the moon's mark is drawn.
    const double strip = std::ceil(main.bottom() - kMarkStripHeight) + kMarkStripHeight / 2 + 1;
    for (const Reading &row : rows) {
        QCOMPARE(pixel(image, {std::round(g.x(row.t0)), strip}), kMoonMarkColour);
        const double altitude = sky.moonAltitude(row.t0);
        // Guards the data itself: every reading must have the moon above 10 degrees.
        QVERIFY(altitude > 10);
        // The moon's altitude maps linearly from the panel's bottom at 0 degrees to its top at 90.
        QVERIFY2(colourNear(image, {g.x(row.t0), main.bottom() - altitude / 90.0 * main.height()}, kMoonColour),
                 qPrintable(QString::fromStdString(localTimeText(row.t0, "%H:%M"))));
    }
    // Without a position, no moon and no marks.
    QCOMPARE(run({QStringLiteral("moon.dat"), QStringLiteral("-o"), QStringLiteral("plain.png")}), 0);
    const QImage plain(dir.file(QStringLiteral("plain.png")));
    const ChartGeometry bare(rows, plain.size());
    // The bare picture's layout is computed again, because without a position its panels can stand
    // elsewhere.
    const double bareStrip = std::ceil(bare.mainPanel().bottom() - kMarkStripHeight) + kMarkStripHeight / 2 + 1;
    for (const Reading &row : rows)
        QVERIFY(pixel(plain, {std::round(bare.x(row.t0)), bareStrip}) != kMoonMarkColour);
}

void ChartTest::positionFromTheStandardHeader()
{
    WorkDir dir;
    SiteMetadata site;
    site.instrumentId = "berlin";
    site.latitude = "52.52";
    site.longitude = "13.405";
    const double start = localInstant(2024, 3, 9, 21, 0, 0);
    for (int i = 0; i < 20; ++i) {
        // The values alternate between 21.28 and 21.32, so each step is 0.04, giving a mean step
        // of 0.040 and a median of 21.30.
        const Reading reading{start + i * 300.0, 21.3 + (i % 2 ? 0.02 : -0.02), 6.3, 5.0};
        QVERIFY(saveStandardReading(reading,
                                    standardFileName(reading.t0, QStringLiteral("./"), site.instrumentId, false),
                                    site, MeterIdentity{})
                    .ok());
    }
    const QString file = standardFileName(start, QStringLiteral("./"), "berlin", false);
    const auto read = readDataFile(file);
    // The position comes from the header that saveStandardReading wrote from site's latitude and
    // longitude.
    QVERIFY(read->position.has_value());
    QCOMPARE(read->position->latitude, 52.52);
    QCOMPARE(read->position->longitude, 13.405);
    QString out;
    QCOMPARE(run({QStringLiteral("--summary"), file}, &out), 0);
    // A single night and no --clear-sky leave the clear-sky level unknown, so the verdict is
    // undecided.
    QVERIFY2(
        out.endsWith(QStringLiteral("; moonless astronomical night: 20 readings, darkest 21.32, median 21.30, "
                                    "mean step 0.040, clear-sky level unknown (10 nights or --clear-sky give it): "
                                    "undecided\n")),
        qPrintable(out));
    // The command line's position wins: at the North Cape in March the night is short
    // but dark, far south it is already morning twilight at 22:00 local.
    QCOMPARE(run({QStringLiteral("--summary"), QStringLiteral("--lat"), QStringLiteral("-45"),
                  QStringLiteral("--lon"), QStringLiteral("-170"), file},
                 &out),
             0);
    QVERIFY2(out.endsWith(QStringLiteral("; no reading in a moonless astronomical night\n")), qPrintable(out));
}

void ChartTest::clearOrCloudy_data()
{
    QTest::addColumn<std::vector<double>>("night");  // every 5 minutes from 21:00 on 9 March 2024
    QTest::addColumn<std::vector<double>>("others"); // other nights of March, each flat at its value
    QTest::addColumn<QString>("clearSky");           // --clear-sky, if any
    QTest::addColumn<QString>("expected");           // the line of 9 March
    std::vector<double> clear, cloudy, thin, bright, darkSite;
    // i runs 0 to 72, so 73 readings five minutes apart, from 21:00 to 03:00.
    for (int i = 0; i <= 72; ++i) {
        clear.push_back(i % 2 ? 21.32 : 21.28);      // the meter's noise only
        // Three readings at 21.30, then three at 20.70. In each cycle of six steps two are 0.60,
        // so the mean step is 1.20 / 6 = 0.200.
        cloudy.push_back(i % 6 < 3 ? 21.30 : 20.70); // a cloud every half hour
        // Thin cloud thickening and thinning by 0.01 a reading, between 20.60 and 20.80.
        const int phase = i % 40;
        // A triangle wave with period 40 rising from 20.60 to 20.80 and back, rounded to two
        // decimals, so every step is 0.01.
        thin.push_back(std::round((20.60 + 0.01 * (phase <= 20 ? phase : 40 - phase)) * 100.0) / 100.0);
        bright.push_back(i % 2 ? 17.82 : 17.78);   // clear, under a town's glow
        darkSite.push_back(i % 2 ? 21.82 : 21.78); // clear, far from towns
    }
    // Flat at 18.00, so the mean step is 0.
    const std::vector<double> overcast(73, 18.00); // a deck lit by towns, flat all night
    const std::vector<double> none;
    // 74 readings: the 73 of the night plus the twilight reading of 19:30, which is also the
    // darkest with 21.90. %1 is the whole night's median.
    const QString lineStart =
        QStringLiteral("2024-03-09: 74 readings, 19:30:00 to 03:00:00, darkest 21.90 at "
                       "19:30:00, median %1, temperature 5.0 to 5.0 C; moonless astronomical "
                       "night: 73 readings, ");
    const QString unknown =
        QStringLiteral("clear-sky level unknown (10 nights or --clear-sky give it): undecided");
    // The median of 21.28 is close to the given level of 21.30, so the night is judged clear.
    QTest::newRow("clear, against --clear-sky")
        << clear << none << "21.30"
        << lineStart.arg("21.30") + "darkest 21.32, median 21.28, mean step 0.040, clear-sky level 21.30: clear";
    QTest::newRow("clear, no level") << clear << none << ""
                                     << lineStart.arg("21.30") + "darkest 21.32, median 21.28, mean step 0.040, " +
                                            unknown;
    // Ten flat nights at 21.40 plus this one make eleven, and the level comes out as 21.40.
    QTest::newRow("clear, against ten nights")
        << clear << std::vector<double>(10, 21.40) << ""
        << lineStart.arg("21.30") + "darkest 21.32, median 21.28, mean step 0.040, clear-sky level 21.40: clear";
    // Without a level, the large steps alone make the night cloudy.
    QTest::newRow("passing clouds, by their steps alone")
        << cloudy << none << "" << lineStart.arg("21.30") + "darkest 21.30, median 21.30, mean step 0.200: cloudy";
    // The level of eleven nights is the darker of the darkest two.
    QTest::newRow("overcast, against ten clear nights")
        << overcast << std::vector<double>(10, 21.50) << ""
        << lineStart.arg("18.00") + "darkest 18.00, median 18.00, mean step 0.000, clear-sky level 21.50: cloudy";
    QTest::newRow("overcast, against --clear-sky")
        << overcast << none << "21.5"
        << lineStart.arg("18.00") + "darkest 18.00, median 18.00, mean step 0.000, clear-sky level 21.50: cloudy";
    // Eight other nights plus this one are nine, one too few for a level.
    QTest::newRow("overcast, nine nights are too few")
        << overcast << std::vector<double>(8, 21.50) << ""
        << lineStart.arg("18.00") + "darkest 18.00, median 18.00, mean step 0.000, " + unknown;
    // Steps of 0.01 are small, but the median of 20.71 lies far below the level of 21.50, so the
    // night is cloudy.
    QTest::newRow("thin slow cloud") << thin << std::vector<double>(10, 21.50) << ""
                                     << lineStart.arg("20.71") +
                                            "darkest 20.80, median 20.71, mean step 0.010, clear-sky level 21.50: "
                                            "cloudy";
    // The level is set by the town-lit nights at 18.00, so 17.78 counts as clear.
    QTest::newRow("clear at a town-lit site")
        << bright << std::vector<double>(10, 18.00) << ""
        << lineStart.arg("17.80") + "darkest 17.82, median 17.78, mean step 0.040, clear-sky level 18.00: clear";
    // Cloud over a site without towns darkens the sky: the level stops at the natural sky's.
    std::vector<double> darkOthers(3, 23.00);
    // Three cloudy nights at 23.00 and seven at 21.80. Against the eleven medians, the level would
    // stand above 22.00, but it is capped there, as clearSkyLevel_data's last row shows.
    darkOthers.insert(darkOthers.end(), 7, 21.80);
    QTest::newRow("clear at a dark site, with overcast nights darker")
        << darkSite << darkOthers << ""
        << lineStart.arg("21.80") + "darkest 21.82, median 21.78, mean step 0.040, clear-sky level 22.00: clear";
    // 0.55 below the level counts as cloudy, while 0.45 below it counts as clear in the next row,
    // so the margin lies between the two.
    QTest::newRow("just over the margin")
        << std::vector<double>(73, 20.95) << none << "21.50"
        << lineStart.arg("20.95") + "darkest 20.95, median 20.95, mean step 0.000, clear-sky level 21.50: cloudy";
    QTest::newRow("just within the margin")
        << std::vector<double>(73, 21.05) << none << "21.50"
        << lineStart.arg("21.05") + "darkest 21.05, median 21.05, mean step 0.000, clear-sky level 21.50: clear";
    // Six readings of the dark part, from 21:00 to 21:25, are too few for a verdict.
    QTest::newRow("too short to judge") << std::vector<double>(clear.begin(), clear.begin() + 6) << none << "21.30"
                                        << "2024-03-09: 7 readings, 19:30:00 to 21:25:00, darkest 21.90 at "
                                           "19:30:00, median 21.32, temperature 5.0 "
                                           "to 5.0 C; moonless astronomical night: 6 readings, darkest 21.32, "
                                           "median 21.30, too few to judge the sky";
    QTest::newRow("one reading in the dark") << std::vector<double>{21.30} << none << ""
                                             << "2024-03-09: 2 readings, 19:30:00 to 21:00:00, darkest 21.90 at "
                                                "19:30:00, median 21.60, temperature 5.0 to 5.0 C; moonless "
                                                "astronomical night: 1 reading, darkest 21.30, median 21.30, too "
                                                "few to judge the sky";
}

// The reading of 19:30, in astronomical twilight, counts for the night but not for its
// moonless astronomical part. The other nights stand on other evenings of March 2024,
// each from 21:00 to 03:00 with its dark time long enough to be judged.
void ChartTest::clearOrCloudy()
{
    QFETCH(std::vector<double>, night);
    QFETCH(std::vector<double>, others);
    QFETCH(QString, clearSky);
    QFETCH(QString, expected);
    WorkDir dir;
    // The 19:30 reading, in astronomical twilight. header is the length of the header line, used
    // to strip it from the blocks appended below.
    QByteArray text = plainRows(localInstant(2024, 3, 9, 19, 30, 0), 5, {21.90});
    const qsizetype header = text.indexOf('\n') + 1;
    // All plainRows headers have the same length, so mid(header) strips each one.
    text += plainRows(localInstant(2024, 3, 9, 21, 0, 0), 5, night).mid(header);
    // Up to twelve other evenings, skipping the 9th itself.
    const int days[] = {1, 2, 3, 4, 5, 6, 7, 8, 10, 11, 12, 13};
    QVERIFY(others.size() <= std::size(days));
    for (std::size_t i = 0; i < others.size(); ++i)
        text +=
            plainRows(localInstant(2024, 3, days[i], 21, 0, 0), 5, std::vector<double>(73, others[i])).mid(header);
    writeFile(dir.file(QStringLiteral("night.dat")), text);
    QStringList arguments{
        QStringLiteral("--summary"), QStringLiteral("--lat"), kBerlinLat, QStringLiteral("--lon"), kBerlinLon,
        QStringLiteral("night.dat")};
    if (!clearSky.isEmpty())
        arguments << QStringLiteral("--clear-sky") << clearSky;
    QString out;
    QCOMPARE(run(arguments, &out), 0);
    const QStringList lines = out.split(u'\n', Qt::SkipEmptyParts);
    // One summary line per night: this one plus each other.
    QCOMPARE(lines.size(), qsizetype(others.size() + 1));
    const auto ninth = std::find_if(lines.begin(), lines.end(),
                                    [](const QString &line) { return line.startsWith(u"2024-03-09: "); });
    QVERIFY(ninth != lines.end());
    QCOMPARE(*ninth, expected);
}

void ChartTest::clearSkyLevel_data()
{
    QTest::addColumn<std::vector<double>>("medians");
    QTest::addColumn<bool>("known");
    QTest::addColumn<double>("level");
    // Builds count values 0.05 apart from first, each rounded to two decimals so the comparisons
    // are not upset by floating-point drift.
    const auto from = [](double first, int count) {
        std::vector<double> values;
        for (int i = 0; i < count; ++i)
            values.push_back(std::round((first + 0.05 * i) * 100.0) / 100.0);
        return values;
    };
    // 20.00, 20.05, ...: the darkest of n is 20.00 + 0.05 (n - 1).
    QTest::newRow("nine nights: none") << from(20.0, 9) << false << 0.0;
    // The rank taken from the top is n / 10 rounded up: 10 and 11 nights give the darkest and the
    // second darkest, which are 20.45 and 20.45 because the eleventh adds 20.50. Twenty and
    // twenty-one give 20.90.
    QTest::newRow("ten nights: the darkest") << from(20.0, 10) << true << 20.45;
    QTest::newRow("eleven: the second darkest") << from(20.0, 11) << true << 20.45;
    QTest::newRow("twenty: the second darkest") << from(20.0, 20) << true << 20.90;
    QTest::newRow("twenty-one: the third darkest") << from(20.0, 21) << true << 20.90;
    // Eleven values in no order. Their darkest is 21.7, so the second darkest is 21.6.
    QTest::newRow("in any order") << std::vector<double>{21.1, 19.0, 21.7, 18.2, 21.4, 20.0,
                                                         21.6, 17.0, 21.5, 21.3, 21.2}
                                  << true << 21.6;
    // The darkest of these ten is 22.25, but the level stops at 22.0.
    QTest::newRow("no darker than the natural sky") << from(21.8, 10) << true << 22.0;
}

void ChartTest::clearSkyLevel()
{
    QFETCH(std::vector<double>, medians);
    QFETCH(bool, known);
    QFETCH(double, level);
    // Gives no value for fewer than ten medians.
    const std::optional<double> found = chart::clearSkyLevel(medians);
    QCOMPARE(found.has_value(), known);
    if (known)
        QCOMPARE_EXACT(*found, level);
}

// Every text of an SVG, trimmed, in the order drawn.
QStringList svgTexts(const QString &path)
{
    QXmlStreamReader xml(readAll(path));
    QStringList texts;
    while (!xml.atEnd()) {
        xml.readNext();
        if (xml.isStartElement() && xml.name() == u"text")
            texts << xml.readElementText(QXmlStreamReader::IncludeChildElements).trimmed();
    }
    return texts;
}

// Whether any pixel within area has colour, each channel within tolerance.
bool colourIn(const QImage &image, const QRectF &area, const QColor &colour, int tolerance = 0)
{
    // toAlignedRect covers every pixel the area touches, and the intersection keeps it inside the
    // image.
    const QRect pixels = area.toAlignedRect() & image.rect();
    for (int y = pixels.top(); y <= pixels.bottom(); ++y) {
        for (int x = pixels.left(); x <= pixels.right(); ++x) {
            const QColor c = image.pixelColor(x, y);
            // Each channel on its own must be within the tolerance, unlike colourNear's summed
            // difference.
            if (std::abs(c.red() - colour.red()) <= tolerance &&
                std::abs(c.green() - colour.green()) <= tolerance &&
                std::abs(c.blue() - colour.blue()) <= tolerance)
                return true;
        }
    }
    return false;
}

// Whether any pixel within area is as dark as text.
bool textIn(const QImage &image, const QRectF &area)
{
    const QRect pixels = area.toAlignedRect() & image.rect();
    for (int y = pixels.top(); y <= pixels.bottom(); ++y) {
        for (int x = pixels.left(); x <= pixels.right(); ++x) {
            // A lightness below 150 of 255 counts as text on the picture's light background.
            if (image.pixelColor(x, y).lightness() < 150)
                return true;
        }
    }
    return false;
}

// With a position, a key below the time axis names every shading, the moon's curve and
// both marks, with a swatch of each colour; without one there is no key.
void ChartTest::skyKeyNamesEveryShading()
{
    WorkDir dir;
    // 85 readings from 17:00 to 07:00 under a full moon, so every shading and both marks appear.
    writeFile(dir.file(QStringLiteral("night.dat")),
              plainRows(localInstant(2024, 3, 24, 17, 0, 0), 10, std::vector<double>(85, 19.5)));
    const QStringList where{QStringLiteral("--lat"), kBerlinLat, QStringLiteral("--lon"), kBerlinLon};
    // PNG and SVG with a position, then an SVG without one, to compare against.
    QCOMPARE(run(QStringList{QStringLiteral("night.dat")} + where), 0);
    QCOMPARE(
        run(QStringList{QStringLiteral("night.dat"), QStringLiteral("-o"), QStringLiteral("night.svg")} + where),
        0);
    QCOMPARE(run({QStringLiteral("night.dat"), QStringLiteral("-o"), QStringLiteral("plain.svg")}), 0);
    const QImage image(dir.file(QStringLiteral("night.png")));
    const ChartGeometry g(parseDataFile(readAll(dir.file(QStringLiteral("night.dat"))))->rows, image.size(), true);
    // The key sits under the time axis's title, with 1 pixel of slack; the title sits under the
    // temperature panel, and the key fits in the image.
    QVERIFY(g.skyKey().top() > g.timeAxisTitle().bottom() - 1);
    QVERIFY(g.timeAxisTitle().top() > g.tempPanel().bottom());
    QVERIFY(g.skyKey().bottom() <= image.height());
    for (const sky::SunPhase phase : {sky::SunPhase::Day, sky::SunPhase::Civil, sky::SunPhase::Nautical,
                                      sky::SunPhase::Astronomical, sky::SunPhase::Night})
        QVERIFY2(colourIn(image, g.skyKey(), bandColour(phase)), qPrintable(bandColour(phase).name()));
    QVERIFY(colourIn(image, g.skyKey(), kSunMarkColour));
    QVERIFY(colourIn(image, g.skyKey(), kMoonMarkColour));
    // A tolerance of 20 allows for the dashed line's smoothing.
    QVERIFY(colourIn(image, g.skyKey(), kMoonColour, 20)); // a dashed, smoothed line
    const QStringList keyTexts{"Day",
                               "Civil twilight",
                               "Nautical twilight",
                               "Astronomical twilight",
                               "Night",
                               "Moon's altitude, 0 to 90 degrees (100% lit)",
                               "Mark: sun above -18 degrees",
                               "Mark: moon up"};
    const QStringList texts = svgTexts(dir.file(QStringLiteral("night.svg")));
    const QStringList plain = svgTexts(dir.file(QStringLiteral("plain.svg")));
    // Each key text must appear in the SVG drawn with a position and in no SVG drawn without one.
    for (const QString &text : keyTexts) {
        QVERIFY2(texts.contains(text), qPrintable(text));
        QVERIFY2(!plain.contains(text), qPrintable(text));
    }
    // Without the flag, the geometry has no key.
    QVERIFY(ChartGeometry(parseDataFile(readAll(dir.file(QStringLiteral("night.dat"))))->rows, image.size())
                .skyKey()
                .isEmpty());
}

void ChartTest::picturesNameTheirTimeZone_data()
{
    QTest::addColumn<bool>("heatMap");
    QTest::addColumn<QString>("zone");
    QTest::newRow("night, Berlin") << false << "Europe/Berlin";
    QTest::newRow("night, Sydney") << false << "Australia/Sydney";
    QTest::newRow("heat map, Berlin") << true << "Europe/Berlin";
    QTest::newRow("heat map, Sydney") << true << "Australia/Sydney";
}

// The time axis names the zone its hours are in, in PNG and SVG alike.
void ChartTest::picturesNameTheirTimeZone()
{
    QFETCH(bool, heatMap);
    QFETCH(QString, zone);
    // Its destructor puts the zone back to Berlin even when a failed QCOMPARE returns from the
    // function early.
    struct ZoneBack {
        ~ZoneBack() { setTimeZone("Europe/Berlin"); }
    } zoneBack;
    setTimeZone(zone.toLatin1().constData());
    WorkDir dir;
    // Four nights, which the run draws as a heat map by default, as longSpansBecomeAHeatMap shows;
    // otherwise a single night's curve.
    const QByteArray text = heatMap ? nightsOfMarch(9, 4, 22, 12, 21) : acrossMidnight();
    writeFile(dir.file(QStringLiteral("n.dat")), text);
    QCOMPARE(run({QStringLiteral("n.dat"), QStringLiteral("-o"), QStringLiteral("n.svg")}), 0);
    QCOMPARE(run({QStringLiteral("n.dat"), QStringLiteral("-o"), QStringLiteral("n.png")}), 0);
    // The axis title the test expects, naming the zone the run was made in.
    const QString title = QStringLiteral("Local time, ") + zone;
    QVERIFY2(svgTexts(dir.file(QStringLiteral("n.svg"))).contains(title),
             qPrintable(svgTexts(dir.file(QStringLiteral("n.svg"))).join(u'|')));
    // In the PNG, text where the axis's title stands: under the time labels, or along
    // the hours to their left.
    const QImage image(dir.file(QStringLiteral("n.png")));
    const std::vector<Reading> rows = parseDataFile(text)->rows;
    if (heatMap) {
        const HeatMapGeometry g(nightSpan(rows), image.size());
        // On the heat map the title stands along the left edge, from x 4 to 24, across the plot's
        // vertical middle.
        QVERIFY(textIn(image,
                       QRectF(QPointF(4, g.plot().center().y() - 40), QPointF(24, g.plot().center().y() + 40))));
    } else {
        const ChartGeometry g(rows, image.size());
        QVERIFY(textIn(image, g.timeAxisTitle()));
    }
}

// The texts of an SVG drawn in colour that read as numbers, in the order drawn.
QStringList svgNumbers(const QString &path, const QColor &colour)
{
    QXmlStreamReader xml(readAll(path));
    QStringList numbers;
    while (!xml.atEnd()) {
        xml.readNext();
        if (!xml.isStartElement() || xml.name() != u"text")
            continue;
        // Only texts whose fill attribute is the colour's #rrggbb name are considered.
        const bool coloured = xml.attributes().value(QStringLiteral("fill")) == colour.name();
        const QString text = xml.readElementText(QXmlStreamReader::IncludeChildElements).trimmed();
        // Texts that do not parse as decimals, such as titles, are left out.
        if (coloured && parseDecimal(text.toStdString()))
            numbers << text;
    }
    return numbers;
}

void ChartTest::tickLabelsTellValuesApart_data()
{
    QTest::addColumn<double>("tempLow");
    QTest::addColumn<double>("tempHigh");
    QTest::addColumn<double>("mpsasLow");
    QTest::addColumn<double>("mpsasHigh");
    QTest::addColumn<QStringList>("tempLabels");
    QTest::addColumn<QStringList>("mpsasLabels");
    // The temperature's range is padded by 0.5 either side, MPSAS by 0.1.
    QTest::newRow("flat") << 10.0 << 10.0 << 21.30 << 21.30 << QStringList{"9.6", "9.8", "10.0", "10.2", "10.4"}
                          << QStringList{"21.20", "21.25", "21.30", "21.35", "21.40"};
    // Narrow ranges get coarser steps: 9.5 to 10.9 every 0.5, and 20.9 to 21.4 every 0.1.
    QTest::newRow("narrow") << 10.0 << 10.4 << 21.00 << 21.30 << QStringList{"9.5", "10.0", "10.5"}
                            << QStringList{"20.9", "21.0", "21.1", "21.2", "21.3", "21.4"};
    // Wide ranges drop the decimals for temperature and keep one for MPSAS, at steps of 2.
    QTest::newRow("wide") << 2.0 << 12.0 << 15.0 << 21.0 << QStringList{"2", "4", "6", "8", "10", "12"}
                          << QStringList{"16.0", "18.0", "20.0"};
    // Around zero, "-0.5" and "0.0" are labelled without a negative zero.
    QTest::newRow("around zero") << -0.2 << 0.2 << 10.0 << 10.0 << QStringList{"-0.5", "0.0", "0.5"}
                                 << QStringList{"9.90", "9.95", "10.00", "10.05", "10.10"};
}

void ChartTest::tickLabelsTellValuesApart()
{
    QFETCH(double, tempLow);
    QFETCH(double, tempHigh);
    QFETCH(double, mpsasLow);
    QFETCH(double, mpsasHigh);
    QFETCH(QStringList, tempLabels);
    QFETCH(QStringList, mpsasLabels);
    WorkDir dir;
    QByteArray text = "Date Time MPSAS NELM Temp(C)\n";
    const double start = localInstant(2024, 3, 9, 22, 0, 0);
    for (int i = 0; i <= 24; ++i) {
        // f runs from 0 to 1 over the 25 readings, so both values move linearly from low to high.
        const double f = i / 24.0;
        text += QByteArray::fromStdString(localTimeText(start + i * 600.0, "%Y-%m-%d %H:%M:%S")) +
                QStringLiteral(" %1  6.30 %2\n")
                    .arg(mpsasLow + (mpsasHigh - mpsasLow) * f, 5, 'f', 2)
                    .arg(tempLow + (tempHigh - tempLow) * f, 4, 'f', 1)
                    .toLatin1();
    }
    writeFile(dir.file(QStringLiteral("n.dat")), text);
    QCOMPARE(run({QStringLiteral("n.dat"), QStringLiteral("-o"), QStringLiteral("n.svg")}), 0);
    // The labels in the order drawn, which the lists expect rising.
    QCOMPARE(svgNumbers(dir.file(QStringLiteral("n.svg")), kTempColour), tempLabels);
    QCOMPARE(svgNumbers(dir.file(QStringLiteral("n.svg")), kMpsasColour), mpsasLabels);
}

// Three nights of readings every ten minutes from 20:00 to 04:00, each at its own
// brightness, the second with nothing from 23:00 to 01:00.
void ChartTest::heatMapOfThreeNights()
{
    WorkDir dir;
    QByteArray text = "Date Time MPSAS NELM Temp(C)\n";
    // Each night is flat at its own value.
    const double values[] = {21.0, 20.0, 19.0};
    for (int night = 0; night < 3; ++night) {
        // 49 readings ten minutes apart fill 20:00 to 04:00.
        std::vector<double> mpsas(49, values[night]);
        QByteArray rows = plainRows(localInstant(2024, 3, 9 + night, 20, 0, 0), 10, mpsas);
        rows = rows.mid(rows.indexOf('\n') + 1);
        // The second night loses every row whose time starts with 23: or 00:, a gap from 23:00 up
        // to 01:00. The space before the hour keeps the date from matching.
        if (night == 1) {
            const QList<QByteArray> lines = rows.split('\n');
            rows.clear();
            for (const QByteArray &line : lines) {
                // Splitting on line endings leaves an empty last item, which the isEmpty check
                // drops.
                if (!line.isEmpty() && !line.contains(" 23:") && !line.contains(" 00:"))
                    rows += line + '\n';
            }
        }
        text += rows;
    }
    writeFile(dir.file(QStringLiteral("season.dat")), text);
    QCOMPARE(run({QStringLiteral("--nights"), QStringLiteral("season.dat"), QStringLiteral("-o"),
                  QStringLiteral("season.png")}),
             0);
    const QImage image(dir.file(QStringLiteral("season.png")));
    const std::vector<Reading> rows = parseDataFile(text)->rows;
    const NightSpan nights = nightSpan(rows);
    QCOMPARE(nights.dates, (std::vector<QString>{"2024-03-09", "2024-03-10", "2024-03-11"}));
    // Offsets are counted from local noon, so 20:00 is 8 hours after it.
    QCOMPARE(nights.firstOffset, 8 * 3600.0); // 20:00
    // 17 hours after noon is 05:00, the hour after the last reading at 04:00.
    QCOMPARE(nights.lastOffset, 17 * 3600.0); // 05:00, the hour after the last reading
    const HeatMapGeometry g(nights, image.size());
    QCOMPARE(g.nights(), 3);
    // The colour range is taken from the readings, so its darkest end is the darkest reading,
    // 21.0.
    const ColourRange range = colourRange(rows);
    QCOMPARE(range.darkest, 21.0);
    const auto at = [&](int night, int hour, int minute) {
        // Maps a clock time to its offset from noon, with morning hours on the next day. 03:55 is
        // 3 + 12 = 15 hours 55 minutes.
        const double offset = (hour < 12 ? hour + 12 : hour - 12) * 3600.0 + minute * 60.0;
        // Samples the middle of the night's column.
        return pixel(image, {g.columnLeft(night) + g.columnWidth() / 2, g.y(offset)});
    };
    for (int night = 0; night < 3; ++night) {
        const QColor colour = heatColour(values[night], range);
        QCOMPARE(at(night, 20, 5), colour);
        QCOMPARE(at(night, 3, 55), colour);
        // Only the second night's gap stays blank.
        QCOMPARE(at(night, 0, 30), night == 1 ? kBlankColour : colour); // the gap stays blank
        // 04:30 lies after the last reading but before the picture ends at 05:00, so it is blank.
        QCOMPARE(at(night, 4, 30), kBlankColour);                       // after the last reading
    }
    // Darker skies are darker colours; the colour bar runs from the darkest at its top.
    QVERIFY(heatColour(21.0, range).lightness() < heatColour(20.0, range).lightness());
    QVERIFY(heatColour(20.0, range).lightness() < heatColour(19.0, range).lightness());
    const QRectF bar = g.colourBar();
    // The pixel row one below the bar's top has its centre 1.5 pixels into the bar, so its value
    // lies 1.5 / height of the range below the darkest end.
    QCOMPARE(pixel(image, {bar.center().x(), bar.top() + 1}),
             heatColour(range.darkest - 1.5 / bar.height() * (range.darkest - range.brightest), range));
    // Values past the bright end of the range all get that end's colour.
    QCOMPARE(heatColour(10.0, range), heatColour(15.0, range)); // brighter than the bar's end
}

void ChartTest::longSpansBecomeAHeatMap()
{
    WorkDir dir;
    // Four nights, each with 12 readings at 21.0 from 22:00.
    const QByteArray text = nightsOfMarch(9, 4, 22, 12, 21);
    writeFile(dir.file(QStringLiteral("four.dat")), text);
    QString err;
    QCOMPARE(run({QStringLiteral("four.dat")}, nullptr, &err), 0);
    // The note goes to standard error, and the status stays 0.
    QCOMPARE(err,
             QStringLiteral("duskel_chart: the readings span 4 nights; they are drawn as a heat map of nights "
                            "(--curve draws them as one curve)\n"));
    const QImage map(dir.file(QStringLiteral("four.png")));
    const HeatMapGeometry g(nightSpan(parseDataFile(text)->rows), map.size());
    // 10.5 hours after noon is 22:30 in the fourth column. The range of {21, 15} is the one the
    // test expects for data flat at 21.
    QCOMPARE(pixel(map, {g.columnLeft(3) + 2, g.y(10.5 * 3600)}), heatColour(21, {21, 15}));
    // --curve draws one curve instead, with no note.
    QCOMPARE(run({QStringLiteral("four.dat"), QStringLiteral("--curve"), QStringLiteral("-o"),
                  QStringLiteral("curve.png")},
                 nullptr, &err),
             0);
    QCOMPARE(err, QString());
    // The title names the nights' range.
    QCOMPARE(run({QStringLiteral("four.dat"), QStringLiteral("-o"), QStringLiteral("four.svg")}), 0);
    QVERIFY(readAll(dir.file(QStringLiteral("four.svg"))).contains("2024-03-09 to 2024-03-12"));
    // Asking for both kinds is a usage error, status 2.
    QCOMPARE(
        run({QStringLiteral("four.dat"), QStringLiteral("--curve"), QStringLiteral("--nights")}, nullptr, &err),
        2);
    QVERIFY(err.startsWith(u"duskel_chart: --nights and --curve exclude each other"));
}

// Three nights after the first quarter of 17 March 2024, the moon setting later each
// night: with the station's position, each column shows the outline where it sets.
void ChartTest::heatMapOutlinesTheMoon()
{
    WorkDir dir;
    // Three nights of 55 readings from 20:00 at 20.0: nine hours, up to 05:00.
    const QByteArray text = nightsOfMarch(18, 3, 20, 55, 20);
    writeFile(dir.file(QStringLiteral("moon.dat")), text);
    QCOMPARE(run({QStringLiteral("--nights"), QStringLiteral("moon.dat"), QStringLiteral("-o"),
                  QStringLiteral("plain.png")}),
             0);
    QCOMPARE(run({QStringLiteral("--nights"), QStringLiteral("moon.dat"), QStringLiteral("-o"),
                  QStringLiteral("moon.png"), QStringLiteral("--lat"), kBerlinLat, QStringLiteral("--lon"),
                  kBerlinLon}),
             0);
    const QImage plain(dir.file(QStringLiteral("plain.png"))), moon(dir.file(QStringLiteral("moon.png")));
    const NightSpan nights = nightSpan(parseDataFile(text)->rows);
    const HeatMapGeometry g(nights, moon.size());
    sky::Ephemeris sky(kBerlin);
    for (int night = 0; night < 3; ++night) {
        // The span of this night's column, in absolute time, from its noon plus the picture's
        // first and last offsets.
        const double from = nights.noons[night] + nights.firstOffset, to = nights.noons[night] + nights.lastOffset;
        // The moon's up-times within that span, found from its altitude against 0.
        const auto up = sky::periodsWhere([&sky](double t) { return sky.moonAltitude(t); }, 0.0, true, from, to);
        QCOMPARE(up.size(), std::size_t(1));
        QVERIFY(up.front().to < to); // it sets within the picture
        // The outline lies on the edge of the first ten minutes with the moon down.
        const int firstDown = int(std::ceil((up.front().to - from) / 600.0 - 0.5));
        const double edge = g.y(nights.firstOffset + firstDown * 600.0);
        const double x = g.columnLeft(night) + g.columnWidth() / 2;
        // The outline changes the pixel at the edge or the one above it.
        QVERIFY2(pixel(moon, {x, edge}) != pixel(plain, {x, edge}) ||
                     pixel(moon, {x, edge - 1}) != pixel(plain, {x, edge - 1}),
                 qPrintable(QString::number(night)));
        // 20 pixels below the edge the moon is down and both pictures agree.
        QCOMPARE(pixel(moon, {x, edge + 20}), pixel(plain, {x, edge + 20}));
        // Above the edge the moon is up: its tint lies over the colour, source over.
        const QColor under = pixel(plain, {x, edge - 20}), tinted = pixel(moon, {x, edge - 20});
        // Source-over blending per channel: tint × alpha + colour × (1 − alpha). With alpha 0.5, a
        // tint of 200 over 100 gives 150. One unit of slack allows for rounding.
        const double alpha = kMoonTintColour.alpha() / 255.0;
        const auto blend = [alpha](int tint, int colour) { return tint * alpha + colour * (1 - alpha); };
        QVERIFY2(std::abs(tinted.red() - blend(kMoonTintColour.red(), under.red())) <= 1 &&
                     std::abs(tinted.green() - blend(kMoonTintColour.green(), under.green())) <= 1 &&
                     std::abs(tinted.blue() - blend(kMoonTintColour.blue(), under.blue())) <= 1,
                 qPrintable(tinted.name() + u' ' + under.name()));
    }
    // The tint has its key, and only where it is drawn.
    QCOMPARE(run({QStringLiteral("--nights"), QStringLiteral("moon.dat"), QStringLiteral("-o"),
                  QStringLiteral("moon.svg"), QStringLiteral("--lat"), kBerlinLat, QStringLiteral("--lon"),
                  kBerlinLon}),
             0);
    QCOMPARE(run({QStringLiteral("--nights"), QStringLiteral("moon.dat"), QStringLiteral("-o"),
                  QStringLiteral("plain.svg")}),
             0);
    // The "Moon up" key is drawn only when the tint is.
    QVERIFY(svgTexts(dir.file(QStringLiteral("moon.svg"))).contains(u"Moon up"));
    QVERIFY(!svgTexts(dir.file(QStringLiteral("plain.svg"))).contains(u"Moon up"));
}

namespace {

// A night at a station in Sydney, 9 to 10 March 2024 (AEDT, UTC+11): every ten minutes
// from 21:00 to 04:20 local time (10:00 to 17:20 UTC), all in its moonless
// astronomical night (dusk ends near 20:50, dawn begins near 05:25, and the moon is
// new on the 10th), then two daytime readings at 14:00 and 14:10. As "YYYY-MM-DD",
// "HH:MM:SS" in UTC and local time, MPSAS and temperature.
struct StationRow {
    // The parts of one reading, as text.
    QString utcDate, utcTime, localDate, localTime;
    QByteArray mpsas, temp;
};
std::vector<StationRow> sydneyNight()
{
    std::vector<StationRow> rows;
    // The hour wraps at 24, so minute counts past midnight come out as 00:xx and later.
    const auto hhmm = [](int minutes) {
        return QStringLiteral("%1:%2:00")
            .arg(minutes / 60 % 24, 2, 10, QLatin1Char('0'))
            .arg(minutes % 60, 2, 10, QLatin1Char('0'));
    };
    for (int k = 0; k <= 44; ++k) {
        // UTC minutes run from 600 (10:00) to 1040 (17:20). Local time is UTC plus 11 hours, 21:00
        // to 28:20, which wraps to 04:20. The local date turns over from k = 18, at 00:00 local.
        const int utc = 10 * 60 + 10 * k, local = utc + 11 * 60;
        // MPSAS rises 0.02 a reading, from 20.00 to 20.88, and temperature falls 0.1, from 10.0 to
        // 5.6.
        rows.push_back({QStringLiteral("2024-03-09"), hhmm(utc), local < 24 * 60 ? "2024-03-09" : "2024-03-10",
                        hhmm(local), QByteArray::number(20.0 + 0.02 * k, 'f', 2),
                        QByteArray::number(10.0 - 0.1 * k, 'f', 1)});
    }
    // Two daytime readings: 03:00 and 03:10 UTC are 14:00 and 14:10 in Sydney.
    rows.push_back({"2024-03-10", "03:00:00", "2024-03-10", "14:00:00", "5.05", "30.0"});
    rows.push_back({"2024-03-10", "03:10:00", "2024-03-10", "14:10:00", "5.15", "30.5"});
    return rows;
}

QByteArray sydneyFile(const QString &layout, const QByteArray &zoneLine)
{
    const std::vector<StationRow> rows = sydneyNight();
    QByteArray text;
    // The plain layout carries local date and time only, with no UTC column or position.
    if (layout == u"plain") {
        text = "Date Time MPSAS NELM Temp(C)\n";
        for (const StationRow &row : rows)
            text +=
                (row.localDate + u' ' + row.localTime).toLatin1() + " " + row.mpsas + "  6.00  " + row.temp + "\n";
        return text;
    }
    if (layout == u"csv") {
        text = "Date/Time,MPSAS,NELM,SerialNo,Protocol,Model,Feature,Temp(C)\n";
        for (const StationRow &row : rows) {
            // Rewrites yyyy-mm-dd as dd.mm.yyyy by slicing out the day, month and year.
            const QString date =
                row.localDate.mid(8, 2) + u'.' + row.localDate.mid(5, 2) + u'.' + row.localDate.left(4);
            text += (date + u' ' + row.localTime).toLatin1() + "," + row.mpsas +
                    ", 6.00,00000001,00000004,00000003,00000028," + row.temp + "\n";
        }
        return text;
    }
    QList<QByteArray> lines;
    for (const StationRow &row : rows)
        lines << (row.utcDate + u'T' + row.utcTime + QStringLiteral(".000;") + row.localDate + u'T' +
                  row.localTime + QStringLiteral(".000;"))
                         .toLatin1() +
                     row.temp + ";20;22921;" + row.mpsas;
    text = standardFile(35, "UTC Date & Time, Local Date & Time, Temperature, Counts, Frequency, MSAS", lines);
    text.replace("# Some header line 9\r\n", "# Position (lat, lon, elev(m)): -33.87, 151.21, 40\r\n");
    text.replace("# Some header line 10\r\n", "# Local timezone:" + zoneLine + "\r\n");
    return text;
}

// The station's nights in its own time: the night of the 9th in its moonless
// astronomical night, the afternoon of the 10th in daylight.
const QString kSydneyNight = QStringLiteral(
    "2024-03-09: 45 readings, 21:00:00 to 04:20:00, darkest 20.88 at 04:20:00, median 20.44, temperature 5.6 "
    "to 10.0 C; moonless astronomical night: 45 readings, darkest 20.88, median 20.44");
// The median of 5.05 and 5.15 is 5.10.
const QString kSydneyAfternoon =
    QStringLiteral("2024-03-10: 2 readings, 14:00:00 to 14:10:00, darkest 5.15 at 14:10:00, median 5.10, "
                   "temperature 30.0 to 30.5 C; no reading in a moonless astronomical night");
// The same readings in UTC, by UTC noon: 10:00 to 11:50 on the 9th belong to the night
// of the 8th, the rest with the afternoon to the night of the 9th.
const QString kSydneyInUtc = QStringLiteral(
    "2024-03-09: 35 readings, 12:00:00 to 03:10:00, darkest 20.88 at 17:20:00, median 20.54, temperature 5.6 "
    "to 30.5 C; moonless astronomical night: 33 readings, darkest 20.88, median 20.56");

} // namespace

void ChartTest::filesOfAStationInSydney_data()
{
    // Each row gives the file's layout, its zone line, the zone of the computer reading it, extra
    // arguments, and the expected summary lines.
    QTest::addColumn<QString>("layout");
    QTest::addColumn<QByteArray>("zoneLine"); // a standard file's
    QTest::addColumn<QString>("readersZone");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QStringList>("expected"); // the beginning of each summary line
    const QStringList sydney{kSydneyNight, kSydneyAfternoon};
    const QStringList position{"--lat", "-33.87", "--lon", "151.21"};
    QTest::newRow("standard, read in Berlin")
        << "standard" << QByteArray(" Australia/Sydney") << "Europe/Berlin" << QStringList{} << sydney;
    QTest::newRow("standard, read in UTC")
        << "standard" << QByteArray(" Australia/Sydney") << "UTC" << QStringList{} << sydney;
    QTest::newRow("standard, read in New York")
        << "standard" << QByteArray(" Australia/Sydney") << "America/New_York" << QStringList{} << sydney;
    // Without a zone the database knows, the offset of the local column.
    QTest::newRow("standard, no zone named")
        << "standard" << QByteArray() << "Europe/Berlin" << QStringList{} << sydney;
    // "AEDT" names no zone of the database, so the local column's offset is used, as when no zone
    // is named.
    QTest::newRow("standard, an unknown zone")
        << "standard" << QByteArray(" AEDT") << "UTC" << QStringList{} << sydney;
    // --tz UTC overrides the file's zone. The 12 readings from 10:00 to 11:50 UTC come before UTC
    // noon and form a night of their own.
    QTest::newRow("standard, --tz wins")
        << "standard" << QByteArray(" Australia/Sydney") << "Europe/Berlin" << QStringList{"--tz", "UTC"}
        << QStringList{"2024-03-08: 12 readings, 10:00:00 to 11:50:00, darkest 20.22 at 11:50:00", kSydneyInUtc};
    // The plain and CSV layouts carry neither zone nor position, so --tz and --lat/--lon supply
    // them. The position is what the moonless-night part of each line needs.
    QTest::newRow("plain with --tz") << "plain" << QByteArray() << "Europe/Berlin"
                                     << QStringList{"--tz", "Australia/Sydney"} + position << sydney;
    QTest::newRow("CSV with --tz") << "csv" << QByteArray() << "UTC"
                                   << QStringList{"--tz", "Australia/Sydney"} + position << sydney;
}

// Instants come from the UTC column (or, for the layouts without one, from the zone
// --tz names), and the nights, times and summary are the station's whatever the
// reader's zone. Read in Berlin, the local column gave instants ten hours late: the
// afternoon fell in the moonless night and the night in daylight.
void ChartTest::filesOfAStationInSydney()
{
    QFETCH(QString, layout);
    QFETCH(QByteArray, zoneLine);
    QFETCH(QString, readersZone);
    QFETCH(QStringList, arguments);
    QFETCH(QStringList, expected);
    WorkDir dir;
    const QString name = layout == u"csv" ? QStringLiteral("sydney.csv") : QStringLiteral("sydney.dat");
    writeFile(dir.file(name), sydneyFile(layout, zoneLine));
    // The reader's zone is set only after the file is written and before the run.
    QVERIFY(useTimeZone(readersZone.toStdString()));
    QString out, err;
    QCOMPARE(run(QStringList{QStringLiteral("--summary")} + arguments + QStringList{name}, &out, &err), 0);
    QCOMPARE(err, QString());
    const QStringList lines = out.split(u'\n', Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), expected.size());
    for (qsizetype i = 0; i < lines.size(); ++i)
        QVERIFY2(lines[i].startsWith(expected[i]), qPrintable(lines[i]));
    if (layout == u"standard") {
        // 21:00 AEDT on the 9th is 10:00 UTC, 1709978400 by date(1).
        const auto read = parseDataFile(sydneyFile(layout, zoneLine));
        // The first row's instant comes from its UTC column, whatever the reader's zone.
        QCOMPARE(read->rows.front().t0, 1709978400.0);
        // The last row is 14:10 local on the 10th, which is 03:10 UTC: 17 hours and 10 minutes
        // after 10:00 UTC on the 9th.
        QCOMPARE(read->rows.back().t0, 1709978400.0 + 17 * 3600 + 600);
    }
}

// The picture is the same whichever zone reads the file.
void ChartTest::sydneyPictureWhateverTheReadersZone()
{
    WorkDir dir;
    writeFile(dir.file(QStringLiteral("sydney.dat")), sydneyFile(QStringLiteral("standard"), " Australia/Sydney"));
    // The same SVG drawn in two reader zones, compared byte for byte.
    QByteArray pictures[2];
    const char *zones[] = {"Europe/Berlin", "UTC"};
    for (int i = 0; i < 2; ++i) {
        QVERIFY(useTimeZone(zones[i]));
        QCOMPARE(run({QStringLiteral("sydney.dat"), QStringLiteral("-o"), QStringLiteral("sydney.svg")}), 0);
        pictures[i] = readAll(dir.file(QStringLiteral("sydney.svg")));
    }
    QVERIFY(!pictures[0].isEmpty());
    QVERIFY(pictures[0] == pictures[1]);
    // The title names the station's two nights.
    QVERIFY(pictures[0].contains("2024-03-09 to 2024-03-10"));
    // After the runs the process zone is the file's, as the runs set it.
    QCOMPARE(timeZoneLabel(), std::string("Australia/Sydney"));
}

// One zone a run: the first standard file's, said once when others differ; a plain
// file given with them is read in it.
void ChartTest::filesOfSeveralZones()
{
    WorkDir dir;
    writeFile(dir.file(QStringLiteral("sydney.dat")), sydneyFile(QStringLiteral("standard"), " Australia/Sydney"));
    // The Berlin file carries the same rows a month earlier, so its nights do not collide with
    // Sydney's.
    QByteArray berlin = sydneyFile(QStringLiteral("standard"), " Europe/Berlin");
    berlin.replace("2024-03-09T", "2024-02-09T").replace("2024-03-10T", "2024-02-10T");
    writeFile(dir.file(QStringLiteral("berlin.dat")), berlin);
    QByteArray unnamed = sydneyFile(QStringLiteral("standard"), "");
    // The file naming no zone is moved to January.
    unnamed.replace("2024-03-09T", "2024-01-09T").replace("2024-03-10T", "2024-01-10T");
    writeFile(dir.file(QStringLiteral("unnamed.dat")), unnamed);
    QByteArray plain = sydneyFile(QStringLiteral("plain"), "");
    // The plain file is moved to April.
    plain.replace("2024-03-", "2024-04-");
    writeFile(dir.file(QStringLiteral("plain.dat")), plain);
    QString out, err;
    QCOMPARE(run({QStringLiteral("--summary"), QStringLiteral("plain.dat"), QStringLiteral("sydney.dat"),
                  QStringLiteral("berlin.dat"), QStringLiteral("unnamed.dat")},
                 &out, &err),
             0);
    // The file that names no zone is of Sydney's: its offset, +11:00 in January, is
    // the one Sydney's zone gives.
    QCOMPARE(err, QStringLiteral("duskel_chart: the files are of more than one time zone (Australia/Sydney, "
                                 "Europe/Berlin); all are shown in Australia/Sydney, the first file's "
                                 "(--tz chooses another)\n"));
    const QStringList lines = out.split(u'\n', Qt::SkipEmptyParts);
    // Two lines per file, in time order: January's (unnamed.dat) first, then February's, March's,
    // and April's at indices 6 and 7.
    QCOMPARE(lines.size(), 8);
    // The plain file's night of 9 April in Sydney, after the end of daylight saving
    // time on 7 April: its local times are read as Sydney's.
    QVERIFY2(lines[6].startsWith(QStringLiteral("2024-04-09: 45 readings, 21:00:00 to 04:20:00")),
             qPrintable(lines[6]));
    // March's file, at index 4, keeps Sydney's own summary.
    QVERIFY2(lines[4].startsWith(kSydneyNight), qPrintable(lines[4]));
}

// The logger writes no zone line unless [site] names one: its files, read on a computer
// of the station's zone, are shown in that zone, summer time and all; read elsewhere,
// in the offset of their local column.
void ChartTest::unnamedZoneOfTheReadersComputer()
{
    WorkDir dir;
    SiteMetadata site;
    site.instrumentId = "home";
    QStringList files;
    // In Berlin, one winter evening at 21:00 and one summer evening at 23:00, three readings ten
    // minutes apart each.
    for (const double start : {localInstant(2024, 1, 9, 21, 0, 0), localInstant(2024, 7, 9, 23, 0, 0)}) {
        for (int i = 0; i < 3; ++i) {
            const Reading reading{start + i * 600.0, 20.0 + i / 10.0, 6.0, 5.0};
            QVERIFY(saveStandardReading(
                        reading, standardFileName(reading.t0, QStringLiteral("./"), site.instrumentId, false),
                        site, MeterIdentity{})
                        .ok());
        }
        files << standardFileName(start, QStringLiteral("./"), "home", false);
    }
    // The logger wrote the zone line empty.
    QVERIFY(readAll(files[0]).contains("# Local timezone:\r\n"));
    const QString winter =
        QStringLiteral("2024-01-09: 3 readings, 21:00:00 to 21:20:00, darkest 20.20 at 21:20:00, "
                       "median 20.10, temperature 5.0 to 5.0 C\n");
    const QString summer =
        QStringLiteral("2024-07-09: 3 readings, 23:00:00 to 23:20:00, darkest 20.20 at 23:20:00, "
                       "median 20.10, temperature 5.0 to 5.0 C\n");
    QString out, err;
    QCOMPARE(run(QStringList{QStringLiteral("--summary")} + files, &out, &err), 0);
    QCOMPARE(err, QString());
    QCOMPARE(out, winter + summer);
    // In New York the winter's +01:00 is no offset of the zone: the run keeps it.
    QVERIFY(useTimeZone("America/New_York"));
    QCOMPARE(run(QStringList{QStringLiteral("--summary")} + files, &out, &err), 0);
    QCOMPARE(out, winter + QString(summer).replace(QStringLiteral("23:"), QStringLiteral("22:")));
    QCOMPARE(timeZoneLabel(), std::string("UTC+01:00"));
    QCOMPARE(err, QStringLiteral("duskel_chart: the files are of more than one time zone (UTC+01:00, UTC+02:00); "
                                 "all are shown in UTC+01:00, the first file's (--tz chooses another)\n"));
}

void ChartTest::laxStandardHeaders_data()
{
    const QByteArray names = "UTC Date & Time, Local Date & Time, Temperature, Counts, Frequency, MSAS";
    // Two rows a minute apart, at 20:40:05 and 20:41:05 UTC.
    const QList<QByteArray> rows{"2024-03-09T20:40:05.000;2024-03-09T21:40:05.000;12.5;20;22921;21.34",
                                 "2024-03-09T20:41:05.000;2024-03-09T21:41:05.000;12.4;20;22921;21.35"};
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<double>("temp"); // of the first row
    QTest::newRow("35 lines") << standardFile(35, names, rows) << 12.5;
    // A station's own line before the end: the names stay on line 33.
    QByteArray own = standardFile(35, names, rows);
    own.replace("# END OF HEADER", "# Station note: roof sensor\r\n# END OF HEADER");
    // The count goes up to 36 to match the added line.
    own.replace("# Number of header lines: 35", "# Number of header lines: 36");
    QTest::newRow("36 lines, a line of its own") << own << 12.5;
    // The sky temperature is not taken; the enclosure temperature of 8.5 is.
    QTest::newRow("enclosure and sky temperature")
        << standardFile(35,
                        "UTC Date & Time, Local Date & Time, Sky Temperature, Enclosure Temperature, Counts, "
                        "Frequency, MSAS",
                        {"2024-03-09T20:40:05.000;2024-03-09T21:40:05.000;-31.5;8.5;20;22921;21.34",
                         "2024-03-09T20:41:05.000;2024-03-09T21:41:05.000;-31.4;8.4;20;22921;21.35"})
        << 8.5;
    // A UTF-8 byte order mark before the first line.
    QTest::newRow("byte order mark") << "\xEF\xBB\xBF" + standardFile(35, names, rows) << 12.5;
    // The header and rows must read the same whether lines end in CR, LF or CRLF.
    QTest::newRow("CR line endings") << standardFile(35, names, rows).replace("\r\n", "\r") << 12.5;
    QTest::newRow("LF line endings") << standardFile(35, names, rows).replace("\r\n", "\n") << 12.5;
}

void ChartTest::laxStandardHeaders()
{
    QFETCH(QByteArray, content);
    QFETCH(double, temp);
    // The in-memory parser and the file reader must give the same result.
    for (const bool streamed : {false, true}) {
        WorkDir dir;
        writeFile(dir.file(QStringLiteral("s.dat")), content);
        const auto read = streamed ? readDataFile(dir.file(QStringLiteral("s.dat"))) : parseDataFile(content);
        QVERIFY2(read.ok(), read.ok() ? "" : read.error().c_str());
        QCOMPARE(read->badRows, 0);
        QCOMPARE(read->rows.size(), std::size_t(2));
        QCOMPARE(read->rows[0].t0, 1710016805.0); // 2024-03-09T20:40:05Z by date(1)
        QCOMPARE(read->rows[0].temp, temp);
        QCOMPARE(read->rows[1].mpsas, 21.35);
    }
}

void ChartTest::nightsByLocalNoon_data()
{
    QTest::addColumn<QString>("zone");
    QTest::addColumn<QString>("day"); // of the change of clock
    QTest::addColumn<QString>("title");
    QTest::addColumn<QStringList>("nights");
    // Readings at 11:40, 11:50, 12:30 and 12:40 local time on the day the clocks change.
    QTest::newRow("Berlin, spring") << "Europe/Berlin"
                                    << "2024-03-31"
                                    << "2024-03-30 to 2024-03-31" << QStringList{"2024-03-30", "2024-03-31"};
    QTest::newRow("Berlin, autumn") << "Europe/Berlin"
                                    << "2024-10-27"
                                    << "2024-10-26 to 2024-10-27" << QStringList{"2024-10-26", "2024-10-27"};
    QTest::newRow("New York, spring") << "America/New_York"
                                      << "2024-03-10"
                                      << "2024-03-09 to 2024-03-10" << QStringList{"2024-03-09", "2024-03-10"};
    QTest::newRow("New York, autumn") << "America/New_York"
                                      << "2024-11-03"
                                      << "2024-11-02 to 2024-11-03" << QStringList{"2024-11-02", "2024-11-03"};
}

// A reading before local noon belongs to the night before, one after it to the night
// that begins: in the summary, the title and the heat map alike, also on the days the
// clocks change (t - 12 h put 12:30 CEST on 31 March into the night of the 30th).
void ChartTest::nightsByLocalNoon()
{
    QFETCH(QString, zone);
    QFETCH(QString, day);
    QFETCH(QString, title);
    QFETCH(QStringList, nights);
    QVERIFY(useTimeZone(zone.toStdString()));
    WorkDir dir;
    QByteArray text = "Date Time MPSAS NELM Temp(C)\n";
    // 11:40 and 11:50 come before noon, so they belong to the night before. 12:30 and 12:40 come
    // after it, so they belong to the night that begins.
    const char *rows[] = {" 11:40:00 10.00  0.00  15.0\n", " 11:50:00 10.10  0.00  15.0\n",
                          " 12:30:00 10.20  0.00  15.0\n", " 12:40:00 10.30  0.00  15.0\n"};
    for (const char *row : rows)
        text += day.toLatin1() + row;
    writeFile(dir.file(QStringLiteral("noon.dat")), text);
    QString out;
    QCOMPARE(run({QStringLiteral("--summary"), QStringLiteral("noon.dat")}, &out), 0);
    QCOMPARE(out, QStringLiteral("%1: 2 readings, 11:40:00 to 11:50:00, darkest 10.10 at 11:50:00, median 10.05, "
                                 "temperature 15.0 to 15.0 C\n"
                                 "%2: 2 readings, 12:30:00 to 12:40:00, darkest 10.30 at 12:40:00, median 10.25, "
                                 "temperature 15.0 to 15.0 C\n")
                      .arg(nights[0], nights[1]));
    QCOMPARE(run({QStringLiteral("noon.dat"), QStringLiteral("-o"), QStringLiteral("noon.svg")}), 0);
    // The title names both nights.
    QVERIFY(readAll(dir.file(QStringLiteral("noon.svg"))).contains(title.toLatin1()));
    std::vector<QString> dates;
    for (const QString &night : nights)
        dates.push_back(night);
    // The heat map's nights split at the same noon.
    QCOMPARE(nightSpan(parseDataFile(text)->rows).dates, dates);
}

void ChartTest::clockChangeInTheFile_data()
{
    QTest::addColumn<QString>("zone");
    QTest::addColumn<QString>("layout");
    QTest::addColumn<QString>("day");
    QTest::addColumn<QStringList>("times");  // local, in file order
    QTest::addColumn<double>("first");       // the first row's instant, by date(1)
    QTest::addColumn<QList<int>>("minutes"); // each row's minutes after it
    // Autumn: 01:30 to 01:50, then 02:00 to 02:50 twice, then 03:00. That is 3 + 12 + 1 = 16 rows,
    // each ten minutes after the one before, as everyTen's 0 to 150 says.
    QStringList autumn{"01:30", "01:40", "01:50"};
    for (const char *pass : {"first", "second"}) {
        // The loop variable is not used; the loop only runs twice.
        Q_UNUSED(pass);
        for (int m = 0; m < 60; m += 10)
            autumn << QStringLiteral("02:%1").arg(m, 2, 10, QLatin1Char('0'));
    }
    autumn << "03:00";
    QList<int> everyTen;
    // Sixteen offsets: 0, 10, ... 150 minutes.
    for (int i = 0; i < 16; ++i)
        everyTen << 10 * i;
    // 2024-10-27 01:30 CEST is 1729985400: the hour from 02:00 comes twice.
    QTest::newRow("Berlin, autumn, plain") << "Europe/Berlin"
                                           << "plain"
                                           << "2024-10-27" << autumn << 1729985400.0 << everyTen;
    QTest::newRow("Berlin, autumn, CSV") << "Europe/Berlin"
                                         << "csv"
                                         << "2024-10-27" << autumn << 1729985400.0 << everyTen;
    // Stopped at 02:20 CEST and started again at 02:10 CET: the time that goes back is
    // the second pass.
    QTest::newRow("Berlin, autumn, a pause") << "Europe/Berlin"
                                             << "plain"
                                             << "2024-10-27" << QStringList{"01:50", "02:20", "02:10", "02:30"}
                                             << 1729986600.0 << QList<int>{0, 30, 80, 100};
    // 2024-03-31 01:30 CET is 1711845000: the hour from 02:00 is skipped.
    QTest::newRow("Berlin, spring, plain")
        << "Europe/Berlin"
        << "plain"
        << "2024-03-31" << QStringList{"01:30", "01:40", "01:50", "03:00", "03:10"} << 1711845000.0
        << QList<int>{0, 10, 20, 30, 40};
    // 2024-03-10 01:30 EST is 1710052200.
    QTest::newRow("New York, spring, CSV")
        << "America/New_York"
        << "csv"
        << "2024-03-10" << QStringList{"01:30", "01:40", "01:50", "03:00", "03:10"} << 1710052200.0
        << QList<int>{0, 10, 20, 30, 40};
    // 2024-11-03 00:30 EDT is 1730608200: the hour from 01:00 comes twice.
    QStringList newYork{"00:30", "00:40", "00:50"};
    // New York's repeated hour is 01:00; it is written twice, as for Berlin.
    for (int pass = 0; pass < 2; ++pass) {
        for (int m = 0; m < 60; m += 10)
            newYork << QStringLiteral("01:%1").arg(m, 2, 10, QLatin1Char('0'));
    }
    newYork << "02:00";
    QTest::newRow("New York, autumn, plain") << "America/New_York"
                                             << "plain"
                                             << "2024-11-03" << newYork << 1730608200.0 << everyTen;
}

// The local times of a night across a change of clock are read as the instants they
// were written at: one reading every ten minutes stays so.
void ChartTest::clockChangeInTheFile()
{
    QFETCH(QString, zone);
    QFETCH(QString, layout);
    QFETCH(QString, day);
    QFETCH(QStringList, times);
    QFETCH(double, first);
    QFETCH(QList<int>, minutes);
    QVERIFY(useTimeZone(zone.toStdString()));
    const bool csv = layout == u"csv";
    QByteArray text =
        csv ? "Date/Time,MPSAS,NELM,SerialNo,Protocol,Model,Feature,Temp(C)\n" : "Date Time MPSAS NELM Temp(C)\n";
    const QString date = csv ? day.mid(8, 2) + u'.' + day.mid(5, 2) + u'.' + day.left(4) : day;
    for (const QString &time : times)
        text += (date + u' ' + time + QStringLiteral(":00")).toLatin1() +
                (csv ? ",21.00, 6.12,00000001,00000004,00000003,00000028, 5.0\n" : " 21.00  6.12  5.0\n");
    const auto read = parseDataFile(text);
    QVERIFY(read.ok());
    QCOMPARE(read->rows.size(), std::size_t(times.size()));
    // The instants must be equal exactly, not merely close.
    for (qsizetype i = 0; i < times.size(); ++i)
        QVERIFY2(read->rows[std::size_t(i)].t0 == first + minutes[i] * 60.0,
                 qPrintable(QStringLiteral("%1: %2").arg(times[i]).arg(read->rows[std::size_t(i)].t0 - first)));
}

void ChartTest::heatMapRowsByClockTime_data()
{
    QTest::addColumn<QString>("zone");
    QTest::addColumn<QString>("evening"); // of the night with the change
    QTest::addColumn<bool>("spring");     // the hour from 02:00 is lost (else, one comes twice)
    QTest::newRow("Berlin, spring") << "Europe/Berlin"
                                    << "2024-03-30" << true;
    QTest::newRow("Berlin, autumn") << "Europe/Berlin"
                                    << "2024-10-26" << false;
    QTest::newRow("New York, spring") << "America/New_York"
                                      << "2024-03-09" << true;
    QTest::newRow("New York, autumn") << "America/New_York"
                                      << "2024-11-02" << false;
}

// Two nights, the second with a change of clock, each read every ten minutes from 20:00
// to 06:00 local time, the sky a shade darker each clock hour: every reading lies in
// the row of its clock hour, and the picture ends at 07:00 for both.
void ChartTest::heatMapRowsByClockTime()
{
    QFETCH(QString, zone);
    QFETCH(QString, evening);
    QFETCH(bool, spring);
    QVERIFY(useTimeZone(zone.toStdString()));
    const QDate second = QDate::fromString(evening, Qt::ISODate), first = second.addDays(-1);
    // The value of a local clock hour: 20:00 is 16.0, 21:00 16.4 ... 06:00 20.0.
    const auto value = [](int hour) { return 16.0 + 0.4 * ((hour + 4) % 24); };
    QByteArray text = "Date Time MPSAS NELM Temp(C)\n";
    for (const QDate &night : {first, second}) {
        // 1200 to 1800 minutes is 20:00 to 06:00 the next day.
        for (int minutes = 20 * 60; minutes <= 30 * 60; minutes += 10) {
            const QDate date = minutes < 24 * 60 ? night : night.addDays(1);
            const int hour = minutes / 60 % 24;
            // Hour 2 does not exist on the night of the spring change, so it is left out.
            if (spring && night == second && hour == 2)
                continue;
            text += QStringLiteral("%1 %2:%3:00 %4  6.00  5.0\n")
                        .arg(date.toString(Qt::ISODate))
                        .arg(hour, 2, 10, QLatin1Char('0'))
                        .arg(minutes % 60, 2, 10, QLatin1Char('0'))
                        .arg(value(hour), 5, 'f', 2)
                        .toLatin1();
        }
    }
    // The autumn's repeated hour is in the file twice, once for each pass.
    WorkDir dir;
    writeFile(dir.file(QStringLiteral("change.dat")), text);
    QCOMPARE(run({QStringLiteral("--nights"), QStringLiteral("change.dat"), QStringLiteral("-o"),
                  QStringLiteral("change.png")}),
             0);
    const QImage image(dir.file(QStringLiteral("change.png")));
    const std::vector<Reading> rows = parseDataFile(text)->rows;
    const NightSpan nights = nightSpan(rows);
    QCOMPARE(nights.dates, (std::vector<QString>{first.toString(Qt::ISODate), evening}));
    QCOMPARE(nights.firstOffset, 8 * 3600.0); // 20:00
    // 19 hours after noon is 07:00, the hour after the last reading at 06:00, for both nights
    // alike.
    QCOMPARE(nights.lastOffset, 19 * 3600.0); // 07:00
    const HeatMapGeometry g(nights, image.size());
    const ColourRange range = colourRange(rows);
    for (int night = 0; night < 2; ++night) {
        // The sampled hours leave out 02:00, which is skipped or repeated, and 06:00, which ends
        // the data. Each is sampled at half past.
        for (int hour : {20, 23, 0, 1, 3, 4, 5}) {
            // (hour + 12) % 24 turns a clock hour into its offset from noon: 20:00 becomes 8 hours
            // and 03:00 becomes 15.
            const double offset = ((hour + 12) % 24) * 3600.0 + 30 * 60.0;
            QVERIFY2(pixel(image, {g.columnLeft(night) + g.columnWidth() / 2, g.y(offset)}) ==
                         heatColour(value(hour), range),
                     qPrintable(QStringLiteral("night %1, %2:30").arg(night).arg(hour)));
        }
    }
}

void ChartTest::repeatedRowsAreDropped_data()
{
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<QString>("skipped"); // the line on standard error
    // Given twice, the second copy's 74 rows all repeat instants already read.
    QTest::newRow("a night given twice")
        << QStringList{"night.dat", "night.dat"}
        << "duskel_chart: night.dat: skipped 74 rows of an instant already read\n";
    // copy.dat is read first, so the repeats are reported against night.dat.
    QTest::newRow("a copy in the glob") << QStringList{"copy.dat", "night.dat"}
                                        << "duskel_chart: night.dat: skipped 74 rows of an instant already read\n";
    // The second header is a malformed row.
    QTest::newRow("a file of the night twice")
        << QStringList{"twice.dat"}
        << "duskel_chart: twice.dat: skipped 1 malformed row, the first at line 76, and 74 rows of an instant "
           "already read\n";
}

// Rows read twice made every step between consecutive readings 0: a cloudy night was
// judged clear. Each instant counts once, and the repeats are counted.
void ChartTest::repeatedRowsAreDropped()
{
    QFETCH(QStringList, files);
    QFETCH(QString, skipped);
    WorkDir dir;
    std::vector<double> cloudy;
    // The same cloud pattern as in clearOrCloudy: steps of 0.60 every third reading.
    for (int i = 0; i <= 72; ++i)
        cloudy.push_back(i % 6 < 3 ? 21.30 : 20.70);
    QByteArray text = plainRows(localInstant(2024, 3, 9, 19, 30, 0), 5, {21.90});
    // At this point text holds only the first block, so text.indexOf finds the length of its
    // header, which the second block's header shares.
    text += plainRows(localInstant(2024, 3, 9, 21, 0, 0), 5, cloudy).mid(text.indexOf('\n') + 1);
    writeFile(dir.file(QStringLiteral("night.dat")), text);
    writeFile(dir.file(QStringLiteral("copy.dat")), text);
    writeFile(dir.file(QStringLiteral("twice.dat")), text + text);
    const QStringList position{QStringLiteral("--summary"), QStringLiteral("--lat"), kBerlinLat,
                               QStringLiteral("--lon"), kBerlinLon};
    QString once, out, err;
    QCOMPARE(run(position + QStringList{QStringLiteral("night.dat")}, &once, &err), 0);
    QCOMPARE(err, QString());
    // The baseline from a single copy must be judged cloudy.
    QVERIFY2(once.startsWith(u"2024-03-09: 74 readings,") && once.contains(u"cloudy"), qPrintable(once));
    QCOMPARE(run(position + files, &out, &err), 0);
    // With repeats dropped, the summary is the same as for a single copy.
    QCOMPARE(out, once);
    QCOMPARE(err, skipped);
}

// QTEST_MAIN supplies main(). The moc include is needed because a Q_OBJECT class is declared in
// this .cpp file.
QTEST_MAIN(ChartTest)
#include "tst_chart.moc"
