// SPDX-License-Identifier: GPL-3.0-or-later
#include "exact_compare.h"

#include "chart/chart_command.h"
#include "chart/chart_picture.h"
#include "chart/heat_map.h"
#include "chart/night_data.h"
#include "core/decimal_number.h"
#include "core/local_time.h"
#include "core/nelm.h"
#include "core/number_text.h"
#include "datalog/data_file.h"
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
    QByteArray text = "Date Time MPSAS NELM Temp(C)\n";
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
    for (const char *row : rows)
        text += QByteArray(row) + '\n';
    return text;
}

// Every 5 minutes from 20:00 to 21:00, then nothing until 23:00 to 23:30.
QByteArray withGap()
{
    QByteArray text = "Date/Time,MPSAS,NELM,SerialNo,Protocol,Model,Feature,Temp(C)\n";
    const auto add = [&text](int hour, int minute, double mpsas) {
        text += QStringLiteral("09.03.2024 %1:%2:00,%3, 6.00,00000001,00000004,00000003,00000028, 7.5\n")
                    .arg(hour, 2, 10, QLatin1Char('0'))
                    .arg(minute, 2, 10, QLatin1Char('0'))
                    .arg(mpsas, 5, 'f', 2)
                    .toLatin1();
    };
    for (int m = 0; m <= 60; m += 5)
        add(20 + m / 60, m % 60, 19.0 + m / 100.0);
    for (int m = 0; m <= 30; m += 5)
        add(23, m, 21.0 + m / 100.0);
    return text;
}

const QString kBerlinLat = QStringLiteral("52.52"), kBerlinLon = QStringLiteral("13.405");
const sky::Position kBerlin{52.52, 13.405};

// A plain data file of one reading every step minutes from the local start, with the
// values given.
QByteArray plainRows(double start, int stepMinutes, const std::vector<double> &mpsas)
{
    QByteArray text = "Date Time MPSAS NELM Temp(C)\n";
    for (std::size_t i = 0; i < mpsas.size(); ++i) {
        text +=
            QByteArray::fromStdString(localTimeText(start + double(i) * stepMinutes * 60.0, "%Y-%m-%d %H:%M:%S"));
        text += QStringLiteral(" %1  6.30  5.0\n").arg(mpsas[i], 5, 'f', 2).toLatin1();
    }
    return text;
}

// A plain data file of nights in a row from the given day of March 2024, each with
// count readings ten minutes apart from the local hour, all of value.
QByteArray nightsOfMarch(int firstDay, int nights, int hour, int count, double value)
{
    QByteArray text = "Date Time MPSAS NELM Temp(C)\n";
    for (int night = 0; night < nights; ++night) {
        const QByteArray rows =
            plainRows(localInstant(2024, 3, firstDay + night, hour, 0, 0), 10, std::vector<double>(count, value));
        text += rows.mid(rows.indexOf('\n') + 1);
    }
    return text;
}

QColor pixel(const QImage &image, QPointF at) { return image.pixelColor(QPoint(int(at.x()), int(at.y()))); }

int run(const QStringList &arguments, QString *out = nullptr, QString *err = nullptr)
{
    QString outText, errText;
    QTextStream outStream(&outText), errStream(&errText);
    const int status = runChart(arguments, outStream, errStream);
    outStream.flush();
    errStream.flush();
    if (out)
        *out = outText;
    if (err)
        *err = errText;
    return status;
}

// Whether a pixel of colour lies within radius of (x, y).
bool colourNear(const QImage &image, QPointF at, const QColor &colour, int radius = 3)
{
    for (int dy = -radius; dy <= radius; ++dy) {
        for (int dx = -radius; dx <= radius; ++dx) {
            const QPoint p(int(std::lround(at.x())) + dx, int(std::lround(at.y())) + dy);
            if (!image.rect().contains(p))
                continue;
            const QColor c = image.pixelColor(p);
            if (std::abs(c.red() - colour.red()) + std::abs(c.green() - colour.green()) +
                    std::abs(c.blue() - colour.blue()) <
                60)
                return true;
        }
    }
    return false;
}

} // namespace

class ChartTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { setTimeZone("Europe/Berlin"); }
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
    void command();
    void defaultOutputAndSvg();
    void nothingReadableWritesNothing();
    void rowsWrittenAreRowsRead_data();
    void rowsWrittenAreRowsRead();
    void standardFileOfAnotherStation();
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
    void heatMapOfThreeNights();
    void longSpansBecomeAHeatMap();
    void heatMapOutlinesTheMoon();
};

void ChartTest::readsBothLayouts()
{
    const auto plain = parseDataFile(acrossMidnight());
    QVERIFY(plain.ok());
    QCOMPARE(plain->rows.size(), std::size_t(25));
    QCOMPARE(plain->rows.front().t, localInstant(2024, 3, 9, 22, 0, 0));
    QCOMPARE(plain->rows.back().t, localInstant(2024, 3, 10, 2, 0, 0));
    QCOMPARE(plain->rows[15].mpsas, 21.62);
    QCOMPARE(plain->rows[15].nelm, 6.45);
    QCOMPARE(plain->rows[15].temp, 4.2);
    const auto csv = parseDataFile(withGap());
    QVERIFY(csv.ok());
    QCOMPARE(csv->rows.size(), std::size_t(13 + 7));
    QCOMPARE(csv->rows.front().t, localInstant(2024, 3, 9, 20, 0, 0));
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
    QCOMPARE(parsed->rows[1].t - parsed->rows[0].t, 3600.0);
    QCOMPARE(parsed->rows[2].t - parsed->rows[0].t, 23 * 3600.0);
    QCOMPARE(parsed->rows[1].t, localInstant(2024, 3, 31, 3, 30, 0));
}

void ChartTest::malformedRowsAreCounted()
{
    QByteArray text = acrossMidnight();
    text.insert(text.indexOf('\n') + 1, "2024-03-09 21:50:00 20.00  5.4\n"); // line 2: cut short
    text += "2024-03-10 02:10:00 twenty 6.00 3.2\n";                         // not a number
    text += "2024-03-10 02:20:00 20.50  5.80  3.1  extra\n";                 // six words
    text += "2024-03-10 02:30:00 20.40  5.73  3.0";                          // no line ending: fine
    const auto parsed = parseDataFile(text);
    QVERIFY(parsed.ok());
    QCOMPARE(parsed->rows.size(), std::size_t(26));
    QCOMPARE(parsed->badRows, 3);
    QCOMPARE(parsed->firstBadLine, 2);
}

void ChartTest::notADataFile()
{
    QVERIFY(!parseDataFile("/dev/ttyUSB0\n115200\n./\n").ok());
    QVERIFY(!parseDataFile({}).ok());
}

void ChartTest::mergesInTimeOrder()
{
    const auto late = parseDataFile(acrossMidnight());
    const auto early = parseDataFile(withGap());
    const std::vector<Row> rows = mergeInTimeOrder({*late, *early});
    QCOMPARE(rows.size(), std::size_t(45));
    QVERIFY(std::is_sorted(rows.begin(), rows.end(), [](const Row &a, const Row &b) { return a.t < b.t; }));
}

void ChartTest::pictureAcrossMidnight()
{
    WorkDir dir;
    writeFile(dir.file(QStringLiteral("duskel_2024_03_09.dat")), acrossMidnight());
    QCOMPARE(run({QStringLiteral("duskel_2024_03_09.dat"), QStringLiteral("--width"), QStringLiteral("800"),
                  QStringLiteral("--height"), QStringLiteral("500")}),
             0);
    const QImage image(dir.file(QStringLiteral("duskel_2024_03_09.png")));
    QCOMPARE(image.size(), QSize(800, 500));

    const std::vector<Row> rows = parseDataFile(acrossMidnight())->rows;
    const ChartGeometry g(rows, image.size());
    // Time runs left to right across midnight; each reading's curve passes where its values say.
    for (std::size_t i = 1; i < rows.size(); ++i)
        QVERIFY(g.x(rows[i].t) > g.x(rows[i - 1].t));
    for (const Row &row : rows) {
        QVERIFY(colourNear(image, {g.x(row.t), g.mpsasY(row.mpsas)}, kMpsasColour));
        QVERIFY(colourNear(image, {g.x(row.t), g.tempY(row.temp)}, kTempColour));
        QVERIFY(g.mainPanel().contains(QPointF(g.x(row.t), g.nelmY(row.nelm))));
    }
    // The darkest reading is drawn highest.
    const auto darkest =
        std::max_element(rows.begin(), rows.end(), [](const Row &a, const Row &b) { return a.mpsas < b.mpsas; });
    for (const Row &row : rows)
        QVERIFY(g.mpsasY(row.mpsas) >= g.mpsasY(darkest->mpsas));
    QVERIFY(g.tempPanel().top() > g.mainPanel().bottom());
}

void ChartTest::gapIsDrawnAsGap()
{
    WorkDir dir;
    writeFile(dir.file(QStringLiteral("gap.csv")), withGap());
    QCOMPARE(run({QStringLiteral("gap.csv"), QStringLiteral("-o"), QStringLiteral("gap.png")}), 0);
    const QImage image(dir.file(QStringLiteral("gap.png")));
    const std::vector<Row> rows = parseDataFile(withGap())->rows;
    QCOMPARE(typicalInterval(rows), 300.0);
    const auto runs = unbrokenRuns(rows);
    QCOMPARE(runs.size(), std::size_t(2));
    QCOMPARE(runs[0], std::make_pair(std::size_t(0), std::size_t(12)));
    const ChartGeometry g(rows, image.size());
    // In the middle of the gap, no MPSAS curve crosses the column.
    const double middle = g.x(localInstant(2024, 3, 9, 22, 0, 0));
    for (int y = int(g.mainPanel().top()) + 3; y < int(g.mainPanel().bottom()) - 3; ++y)
        QVERIFY2(!colourNear(image, {middle, double(y)}, kMpsasColour, 0), qPrintable(QString::number(y)));
    QVERIFY(colourNear(image, {g.x(rows[3].t), g.mpsasY(rows[3].mpsas)}, kMpsasColour));
}

// Many readings a pixel column are drawn as one bar a column: the curve still passes
// every reading, and through the columns between them.
void ChartTest::denseCurvePassesEveryReading()
{
    WorkDir dir;
    std::vector<double> mpsas;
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
    const std::vector<Row> rows = parseDataFile(text)->rows;
    const ChartGeometry g(rows, image.size());
    QVERIFY(double(rows.size()) > 5 * g.mainPanel().width());
    for (std::size_t i = 0; i < rows.size(); i += 7)
        QVERIFY2(colourNear(image, {g.x(rows[i].t), g.mpsasY(rows[i].mpsas)}, kMpsasColour, 1),
                 qPrintable(QString::number(i)));
    // Away from the curve the panel is empty.
    QVERIFY(!colourNear(image, {g.x(rows[0].t) + 10, g.mpsasY(20.9)}, kMpsasColour, 1));
}

void ChartTest::summary()
{
    WorkDir dir;
    writeFile(dir.file(QStringLiteral("a.dat")), acrossMidnight());
    writeFile(dir.file(QStringLiteral("b.csv")), withGap());
    QString out;
    QCOMPARE(run({QStringLiteral("--summary"), QStringLiteral("a.dat"), QStringLiteral("b.csv")}, &out), 0);
    QCOMPARE(out, QStringLiteral("2024-03-09: 45 readings, 20:00:00 to 02:00:00, darkest 21.62 at 00:30:00, "
                                 "median 21.10, temperature 3.3 to 7.5 C\n"));
    QString nights;
    QByteArray next = acrossMidnight();
    next += "2024-03-10 21:00:00 19.00  4.77  8.0\n";
    writeFile(dir.file(QStringLiteral("c.dat")), next);
    QCOMPARE(run({QStringLiteral("--summary"), QStringLiteral("c.dat")}, &nights), 0);
    QCOMPARE(nights.count(u'\n'), 2);
    QVERIFY(
        nights.endsWith(QStringLiteral("2024-03-10: 1 readings, 21:00:00 to 21:00:00, darkest 19.00 at 21:00:00, "
                                       "median 19.00, temperature 8.0 to 8.0 C\n")));
}

void ChartTest::command_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("message"); // beginning of the error output
    QTest::newRow("no file") << QStringList{} << 2 << "duskel_chart: no data file given";
    QTest::newRow("unknown option") << QStringList{"--colour", "a.dat"} << 2
                                    << "duskel_chart: unknown option --colour";
    QTest::newRow("bad width") << QStringList{"a.dat", "--width", "wide"} << 2
                               << "duskel_chart: --width needs a whole number";
    QTest::newRow("-o without name") << QStringList{"a.dat", "-o"} << 2 << "duskel_chart: -o needs a file name";
    QTest::newRow("missing file") << QStringList{"missing.dat"} << 1 << "duskel_chart: cannot open missing.dat";
    QTest::newRow("not a data file") << QStringList{"duskel_config.txt"} << 1
                                     << "duskel_chart: duskel_config.txt: not a data file";
    QTest::newRow("malformed row") << QStringList{"bad.dat"} << 0
                                   << "duskel_chart: bad.dat: skipped 1 malformed row, the first at line 3\n";
    QTest::newRow("help") << QStringList{"--help"} << 0 << "";
}

void ChartTest::command()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, status);
    QFETCH(QString, message);
    WorkDir dir;
    writeFile(dir.file(QStringLiteral("a.dat")), acrossMidnight());
    writeFile(dir.file(QStringLiteral("duskel_config.txt")), "\n115200\n./\nFalse\n1.0\nFalse\nFalse\n");
    QByteArray bad = acrossMidnight();
    bad.insert(bad.indexOf('\n', bad.indexOf('\n') + 1) + 1, "garbage\n");
    writeFile(dir.file(QStringLiteral("bad.dat")), bad);
    QString out, err;
    QCOMPARE(run(arguments, &out, &err), status);
    QVERIFY2(message.isEmpty() ? err.isEmpty() : err.startsWith(message), qPrintable(err));
    if (message.isEmpty())
        QVERIFY(out.startsWith(u"Usage: duskel_chart FILE..."));
    if (status == 2)
        QVERIFY(err.contains(u"Usage: duskel_chart"));
}

void ChartTest::defaultOutputAndSvg()
{
    WorkDir dir;
    QVERIFY(QDir().mkdir(QStringLiteral("logs")));
    writeFile(dir.file(QStringLiteral("logs/duskel_2024_03_09.csv")), withGap());
    QCOMPARE(run({QStringLiteral("logs/duskel_2024_03_09.csv")}), 0);
    QVERIFY(QFileInfo::exists(dir.file(QStringLiteral("logs/duskel_2024_03_09.png"))));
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
    writeFile(dir.file(QStringLiteral("empty.dat")), "Date Time MPSAS NELM Temp(C)\nbroken\n");
    QString err;
    QCOMPARE(run({QStringLiteral("empty.dat")}, nullptr, &err), 1);
    QVERIFY(err.endsWith(u"duskel_chart: no reading could be read from empty.dat\n"));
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
    const bool csv = layout == u"csv", standard = layout == u"standard";
    WorkDir dir;
    const double start = localInstant(2024, 3, 9, 21, 59, 30.75);
    const std::vector<Reading> readings{
        {start, 21.345, 6.35, 12.5},        {start + 61, 9.999, 0.0, -0.04},
        {start + 122, 18.0, 3.3, -12.25},   {start + 3600, 22.004999, 7.12, 39.95},
        {start + 7200, -4.5, -20.0, -79.9},
    };
    const LogSettings settings{QStringLiteral("./"), csv, true};
    SiteMetadata site;
    site.instrumentId = "test";
    for (const Reading &reading : readings) {
        const auto now = [&reading] { return reading.t0; };
        QVERIFY(standard ? saveStandardReading(
                               reading, QStringLiteral("./"), true, site, [] { return MeterIdentity{}; }, now)
                               .ok()
                         : save_reading(reading, settings, now).ok());
    }
    const auto read = readDataFile(standard ? standardFileName(start, QStringLiteral("./"), "test", true)
                                            : data_file_name(start, QStringLiteral("./"), csv, true));
    QVERIFY(read.ok());
    QCOMPARE(read->badRows, 0);
    QCOMPARE(read->rows.size(), readings.size());
    for (std::size_t i = 0; i < readings.size(); ++i) {
        const Reading &written = readings[i];
        const Row &row = read->rows[i];
        // The standard file keeps milliseconds, and NELM follows from its MSAS.
        QVERIFY(std::abs(row.t - (standard ? std::floor(written.t0 * 1000) / 1000 : std::floor(written.t0))) <
                1e-6);
        QCOMPARE_EXACT(row.mpsas, *parseDecimal(fixedText(written.mpsas, 2, 0)));
        QCOMPARE_EXACT(row.nelm, standard ? roundToTwoDecimals(*mpsas2nelm(row.mpsas))
                                          : *parseDecimal(fixedText(written.nelm, 2, 0)));
        QCOMPARE_EXACT(row.temp, *parseDecimal(fixedText(written.temp, 1, 0)));
    }
}

// A standard file header of header lines, with the given column names and rows.
QByteArray standardFile(int headerLines, const QByteArray &names, const QList<QByteArray> &rows)
{
    QByteArray text = "# Definition of the community standard for skyglow observations 1.0\r\n"
                      "# URL: http://www.darksky.org/NSBM/sdf1.0.pdf\r\n"
                      "# Number of header lines: " +
                      QByteArray::number(headerLines) + "\r\n";
    for (int line = 4; line <= headerLines - 3; ++line)
        text += "# Some header line " + QByteArray::number(line) + "\r\n";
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
             "21.62;2;2024-03-09T21:10:00.000;20.3;4.2;2024-03-09T22:10:00.500;-30.5;7",
             "21.62;3;2024-03-09T21:20:00.000;4.2;2024-03-09T22:20:00.000", // too few fields
             "21.58;4;2024-03-09T21:30:00.000;20.3;4.1;2024-03-09T22:30:00.000;-30.2;7"}));
    const auto read = readDataFile(dir.file(QStringLiteral("other.dat")));
    QVERIFY2(read.ok(), read.ok() ? "" : read.error().c_str());
    QCOMPARE(read->rows.size(), std::size_t(3));
    QCOMPARE(read->badRows, 1);
    QCOMPARE(read->firstBadLine, 40);
    QCOMPARE_EXACT(read->rows[1].mpsas, 21.62);
    QCOMPARE_EXACT(read->rows[1].temp, 4.2);
    QCOMPARE_EXACT(read->rows[1].t, localInstant(2024, 3, 9, 22, 10, 0.5));
    QCOMPARE_EXACT(read->rows[1].nelm, roundToTwoDecimals(*mpsas2nelm(21.62)));
    QString out;
    QCOMPARE(run({QStringLiteral("--summary"), QStringLiteral("other.dat")}, &out), 0);
    QCOMPARE(out, QStringLiteral("2024-03-09: 3 readings, 22:00:00 to 22:30:00, darkest 21.62 at 22:10:00, median "
                                 "21.58, temperature 4.1 to 4.5 C\n"));
}

void ChartTest::brokenStandardHeader_data()
{
    const QByteArray names = "UTC Date & Time, Local Date & Time, Temperature, Counts, Frequency, MSAS";
    const QByteArray row = "2024-03-09T20:40:05.000;2024-03-09T21:40:05.000;12.5;20;22921;21.34";
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("message");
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
    QTest::newRow("header cut short") << standardFile(35, names, {}).left(300)
                                      << "the header ends early: the file has";
}

// A broken header is bad input, with the line that is wrong.
void ChartTest::brokenStandardHeader()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, message);
    WorkDir dir;
    writeFile(dir.file(QStringLiteral("b.dat")), content);
    QString err;
    QCOMPARE(run({QStringLiteral("b.dat")}, nullptr, &err), 1);
    QVERIFY2(err.startsWith(u"duskel_chart: b.dat: broken header of a community standard file ") &&
                 err.contains(message) && err.count(u'\n') == 1,
             qPrintable(err));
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
    text += "2024-02-29 03:00:00 30.00 -30.00 -80.0\n"; // every bound itself is fine
    const auto parsed = parseDataFile(text);
    QVERIFY(parsed.ok());
    QCOMPARE(parsed->rows.size(), std::size_t(26));
    QCOMPARE(parsed->badRows, 6);
    QCOMPARE(parsed->firstBadLine, 27);
    QCOMPARE(parsed->rows.back().t, localInstant(2024, 2, 29, 3, 0, 0));
    const std::vector<QString> summary = summaryLines(mergeInTimeOrder({*parsed}));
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
    QCOMPARE(run({QStringLiteral("/dev/zero")}, nullptr, &err), 1);
    QCOMPARE(err, QStringLiteral("duskel_chart: /dev/zero: not a data file (its first line is no header of a data "
                                 "file)\n"));
}

long peakResidentKiB()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Blank lines by the tens of millions are counted, not kept.
void ChartTest::largeInputInFlatMemory()
{
    WorkDir dir;
    {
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
    QVERIFY2(peakResidentKiB() - before < 16 * 1024,
             qPrintable(QStringLiteral("peak grew by %1 KiB").arg(peakResidentKiB() - before)));
}

void ChartTest::thousandsOfYearsStaySmall()
{
    WorkDir dir;
    QByteArray text = "Date Time MPSAS NELM Temp(C)\n";
    for (int year = 1000; year <= 9000; year += 7)
        text += QStringLiteral("%1-03-09 22:00:00 %2  6.00  5.0\n")
                    .arg(year)
                    .arg(18.0 + year % 3, 5, 'f', 2)
                    .toLatin1();
    writeFile(dir.file(QStringLiteral("ages.dat")), text);
    QCOMPARE(run({QStringLiteral("ages.dat"), QStringLiteral("-o"), QStringLiteral("ages.svg")}), 0);
    const qint64 size = QFileInfo(dir.file(QStringLiteral("ages.svg"))).size();
    QVERIFY2(size > 0 && size < 1024 * 1024, qPrintable(QString::number(size)));
}

void ChartTest::outputThatIsAnInputIsRefused_data()
{
    QTest::addColumn<QString>("output");
    QTest::newRow("same name") << "s.dat";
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
    writeFile(dir.file(QStringLiteral("other.dat")), withGap());
    writeFile(dir.file(QStringLiteral("s.dat")), data);
    QVERIFY(QFile::link(dir.file(QStringLiteral("s.dat")), dir.file(QStringLiteral("soft.svg"))));
    QCOMPARE(::link("s.dat", "hard.png"), 0);
    QStringList arguments{QStringLiteral("other.dat"), QStringLiteral("s.dat")};
    if (output == u"ABSOLUTE")
        output = dir.file(QStringLiteral("s.dat"));
    if (output.isEmpty()) {
        arguments = QStringList{QStringLiteral("s.dat"), QStringLiteral("other.dat")};
        QVERIFY(QFile::link(dir.file(QStringLiteral("other.dat")), dir.file(QStringLiteral("s.png"))));
    } else {
        arguments << QStringLiteral("-o") << output;
    }
    QString err;
    QCOMPARE(run(arguments, nullptr, &err), 2);
    const QString input = output.isEmpty() ? QStringLiteral("other.dat") : QStringLiteral("s.dat");
    QCOMPARE(err, QStringLiteral("duskel_chart: the output %1 is the data file %2; it is not overwritten\n")
                      .arg(output.isEmpty() ? QStringLiteral("./s.png") : output, input));
    QCOMPARE(readAll(dir.file(QStringLiteral("s.dat"))), data);
    QCOMPARE(readAll(dir.file(QStringLiteral("other.dat"))), withGap());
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
    withFileSizeLimit(4096, [&] {
        status = run({QStringLiteral("a.dat"), QStringLiteral("-o"), output}, nullptr, &err);
    });
    QCOMPARE(status, 1);
    QVERIFY2(err.startsWith(QStringLiteral("duskel_chart: cannot write %1: ").arg(output)), qPrintable(err));
    QVERIFY2(err.endsWith(u"File too large\n"), qPrintable(err));
    QCOMPARE(readAll(dir.file(output)), QByteArray("the old picture"));
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files), (QStringList{QStringLiteral("a.dat"), output}));
    // With room it is written whole.
    QCOMPARE(run({QStringLiteral("a.dat"), QStringLiteral("-o"), output}), 0);
    const QByteArray written = readAll(dir.file(output));
    QVERIFY(output.endsWith(u".svg") ? written.trimmed().endsWith("</svg>") : !QImage::fromData(written).isNull());
}

void ChartTest::onlyARegularFileIsReplaced_data()
{
    QTest::addColumn<QString>("what");
    QTest::addColumn<bool>("link");
    QTest::addColumn<QString>("message");
    const QString notRegular = QStringLiteral("%1 is not a regular file; it is left as it is");
    const QString linkTo =
        QStringLiteral("%1 is a symbolic link to something that is not a regular file; it is left as it is");
    QTest::newRow("FIFO") << "fifo" << false << notRegular;
    QTest::newRow("link to a FIFO") << "fifo" << true << linkTo;
    QTest::newRow("device") << "device" << false << notRegular;
    QTest::newRow("link to a device") << "device" << true << linkTo;
    QTest::newRow("folder") << "folder" << false << notRegular;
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
        QCOMPARE(::mkfifo(nodeName.constData(), 0600), 0);
    } else if (what == u"device") {
        // A null device of its own, so that no run, however wrong, can touch /dev/null.
        if (::mknod(nodeName.constData(), S_IFCHR | 0600, makedev(1, 3)) != 0)
            QSKIP("making a device node needs root");
    } else if (what == u"folder") {
        QVERIFY(QDir().mkdir(node));
    }
    const QString output = link ? dir.file(QStringLiteral("night.png")) : node;
    if (link)
        QVERIFY(QFile::link(node, output));
    struct stat before {};
    ::lstat(nodeName.constData(), &before);

    QString err;
    QCOMPARE(run({QStringLiteral("a.dat"), QStringLiteral("-o"), output}, nullptr, &err), 2);
    QCOMPARE(err, "duskel_chart: " + message.arg(output) + "\n");
    struct stat after {};
    if (what == u"nothing") {
        QVERIFY(::lstat(nodeName.constData(), &after) != 0);
    } else {
        QCOMPARE(::lstat(nodeName.constData(), &after), 0);
        QCOMPARE(after.st_mode, before.st_mode);
        QCOMPARE(after.st_ino, before.st_ino);
        QCOMPARE(after.st_rdev, before.st_rdev);
    }
    QCOMPARE(QFileInfo(output).isSymLink(), link);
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
    QVERIFY(QFile::link(dir.file(QStringLiteral("pictures/night.png")), dir.file(QStringLiteral("latest.png"))));
    QCOMPARE(run({QStringLiteral("a.dat"), QStringLiteral("-o"), QStringLiteral("latest.png")}), 0);
    QVERIFY(QFileInfo(dir.file(QStringLiteral("latest.png"))).isSymLink());
    QCOMPARE(QImage(dir.file(QStringLiteral("pictures/night.png"))).size(), QSize(1200, 700));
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
    QXmlStreamReader xml(readAll(dir.file(QStringLiteral("t.svg"))));
    QStringList titles, texts;
    while (!xml.atEnd()) {
        xml.readNext();
        if (xml.isStartElement()) {
            QVERIFY2(xml.name() != u"script", "a script element in the SVG");
            if (xml.name() == u"title")
                titles << xml.readElementText(QXmlStreamReader::IncludeChildElements);
            else if (xml.name() == u"text")
                texts << xml.readElementText(QXmlStreamReader::IncludeChildElements).trimmed();
        }
    }
    QVERIFY2(!xml.hasError(), qPrintable(xml.errorString()));
    QCOMPARE(titles, QStringList{shown});
    QVERIFY2(texts.contains(shown), qPrintable(texts.join(u'|')));
}

// The plain layout's numbers are read on the spot when they are fixed-point, and by the
// general reader otherwise: either way the same double, or a malformed row.
void ChartTest::plainNumbersReadAsTheGeneralReader()
{
    const char *texts[] = {"21.34", "+21.34",           "-4.50",    "21.",    "0.5",
                           ".5",    "21.3400000000001", "2.134e1",  "21.3.4", "21.3x",
                           "-",     "1234567890123456", "0021.340", "--1",    "123456789012345678901234567890.5"};
    for (const char *text : texts) {
        const QByteArray file =
            QByteArray("Date Time MPSAS NELM Temp(C)\n2024-03-09 22:00:00 ") + text + "  6.00  5.0\n";
        const auto read = parseDataFile(file);
        QVERIFY(read.ok());
        const auto expected = parseDecimal(std::string_view(text));
        const bool plausible = expected && *expected >= kMpsasBounds.low && *expected <= kMpsasBounds.high;
        QCOMPARE(read->rows.size(), std::size_t(plausible ? 1 : 0));
        if (plausible)
            QCOMPARE_EXACT(read->rows.front().mpsas, *expected);
    }
}

// Berlin on the new-moon evening of 9 March 2024: the bands stand where the sun
// crosses each level, and readings in twilight are marked.
void ChartTest::twilightBandsBehindTheNight()
{
    WorkDir dir;
    const double start = localInstant(2024, 3, 9, 17, 0, 0);
    writeFile(dir.file(QStringLiteral("night.dat")), plainRows(start, 10, std::vector<double>(85, 21.0)));
    QCOMPARE(run({QStringLiteral("night.dat"), QStringLiteral("--lat"), kBerlinLat, QStringLiteral("--lon"),
                  kBerlinLon}),
             0);
    const QImage image(dir.file(QStringLiteral("night.png")));
    const std::vector<Row> rows = parseDataFile(readAll(dir.file(QStringLiteral("night.dat"))))->rows;
    const ChartGeometry g(rows, image.size());
    sky::Ephemeris sky(kBerlin);
    const auto bands = sky::twilightBands(sky, g.firstTime(), g.lastTime());
    QCOMPARE(bands.size(), std::size_t(9)); // day, three twilights, night, and back to day
    // Just inside each band's edges, above the legend and the curves, and away from
    // the grid lines of the full hours.
    const double top = g.mainPanel().top() + 2;
    const double secondsPerPixel = (g.lastTime() - g.firstTime()) / g.mainPanel().width();
    const auto offTheGrid = [&](double x) {
        const double t = g.firstTime() + (x - g.mainPanel().left()) * secondsPerPixel;
        return std::abs(t - std::round(t / 3600.0) * 3600.0) > 2.5 * secondsPerPixel;
    };
    for (const sky::PhaseBand &band : bands) {
        const double left = g.x(band.period.from), right = g.x(band.period.to);
        for (double x : {left + 3, left + 6, right - 3, right - 6}) {
            if (x > left && x < right && offTheGrid(x))
                QCOMPARE(pixel(image, {x, top}), bandColour(band.phase));
        }
    }
    // Readings before the end of astronomical twilight are marked, the ones after not.
    const double strip = std::ceil(g.mainPanel().bottom() - kMarkStripHeight) + 1;
    const double astronomicalNight = bands[4].period.from;
    QCOMPARE(bands[4].phase, sky::SunPhase::Night);
    for (const Row &row : rows) {
        if (std::abs(row.t - astronomicalNight) < 900 || std::abs(row.t - bands[4].period.to) < 900)
            continue;
        const bool twilight = row.t < astronomicalNight || row.t > bands[4].period.to;
        QCOMPARE(pixel(image, {std::round(g.x(row.t)), strip}) == kSunMarkColour, twilight);
    }
}

// Berlin at the full moon of 24 March 2024: the moon's altitude is drawn and every
// reading is marked as moonlit.
void ChartTest::moonUpIsDrawnAndMarked()
{
    WorkDir dir;
    const double start = localInstant(2024, 3, 24, 22, 0, 0);
    writeFile(dir.file(QStringLiteral("moon.dat")), plainRows(start, 10, std::vector<double>(25, 19.5)));
    QString out;
    QCOMPARE(run({QStringLiteral("moon.dat"), QStringLiteral("--lat"), kBerlinLat, QStringLiteral("--lon"),
                  kBerlinLon}),
             0);
    const QImage image(dir.file(QStringLiteral("moon.png")));
    const std::vector<Row> rows = parseDataFile(readAll(dir.file(QStringLiteral("moon.dat"))))->rows;
    const ChartGeometry g(rows, image.size());
    sky::Ephemeris sky(kBerlin);
    const QRectF main = g.mainPanel();
    const double strip = std::ceil(main.bottom() - kMarkStripHeight) + kMarkStripHeight / 2 + 1;
    for (const Row &row : rows) {
        QCOMPARE(pixel(image, {std::round(g.x(row.t)), strip}), kMoonMarkColour);
        const double altitude = sky.moonAltitude(row.t);
        QVERIFY(altitude > 10);
        QVERIFY2(colourNear(image, {g.x(row.t), main.bottom() - altitude / 90.0 * main.height()}, kMoonColour),
                 qPrintable(QString::fromStdString(localTimeText(row.t, "%H:%M"))));
    }
    // Without a position, no moon and no marks.
    QCOMPARE(run({QStringLiteral("moon.dat"), QStringLiteral("-o"), QStringLiteral("plain.png")}), 0);
    const QImage plain(dir.file(QStringLiteral("plain.png")));
    for (const Row &row : rows)
        QVERIFY(pixel(plain, {std::round(g.x(row.t)), strip}) != kMoonMarkColour);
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
        const Reading reading{start + i * 300.0, 21.3 + (i % 2 ? 0.02 : -0.02), 6.3, 5.0};
        QVERIFY(saveStandardReading(
                    reading, QStringLiteral("./"), false, site, [] { return MeterIdentity{}; },
                    [&reading] { return reading.t0; })
                    .ok());
    }
    const QString file = standardFileName(start, QStringLiteral("./"), "berlin", false);
    const auto read = readDataFile(file);
    QVERIFY(read->position.has_value());
    QCOMPARE(read->position->latitude, 52.52);
    QCOMPARE(read->position->longitude, 13.405);
    QString out;
    QCOMPARE(run({QStringLiteral("--summary"), file}, &out), 0);
    QVERIFY2(
        out.endsWith(QStringLiteral("; moonless astronomical night: 20 readings, darkest 21.32, median 21.30, "
                                    "mean step 0.040: clear\n")),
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
    QTest::addColumn<std::vector<double>>("night"); // every 5 minutes from 21:00 on 9 March 2024
    QTest::addColumn<QString>("expected");
    std::vector<double> clear, cloudy;
    for (int i = 0; i <= 72; ++i) {
        clear.push_back(i % 2 ? 21.32 : 21.28);      // the meter's noise only
        cloudy.push_back(i % 6 < 3 ? 21.30 : 20.70); // a cloud every half hour
    }
    QTest::newRow("clear") << clear
                           << "2024-03-09: 74 readings, 19:30:00 to 03:00:00, darkest 21.90 at 19:30:00, median "
                              "21.30, temperature 5.0 to 5.0 C; moonless astronomical night: 73 readings, darkest "
                              "21.32, median 21.28, mean step 0.040: clear\n";
    QTest::newRow("cloudy")
        << cloudy
        << "2024-03-09: 74 readings, 19:30:00 to 03:00:00, darkest 21.90 at 19:30:00, median "
           "21.30, temperature 5.0 to 5.0 C; moonless astronomical night: 73 readings, darkest "
           "21.30, median 21.30, mean step 0.200: cloudy\n";
    QTest::newRow("too short to judge") << std::vector<double>(clear.begin(), clear.begin() + 6)
                                        << "2024-03-09: 7 readings, 19:30:00 to 21:25:00, darkest 21.90 at "
                                           "19:30:00, median 21.32, temperature 5.0 "
                                           "to 5.0 C; moonless astronomical night: 6 readings, darkest 21.32, "
                                           "median 21.30, too few to judge the sky\n";
}

// The reading of 19:30, in astronomical twilight, counts for the night but not for its
// moonless astronomical part.
void ChartTest::clearOrCloudy()
{
    QFETCH(std::vector<double>, night);
    QFETCH(QString, expected);
    WorkDir dir;
    QByteArray text = plainRows(localInstant(2024, 3, 9, 19, 30, 0), 5, {21.90});
    text += plainRows(localInstant(2024, 3, 9, 21, 0, 0), 5, night).mid(text.indexOf('\n') + 1);
    writeFile(dir.file(QStringLiteral("night.dat")), text);
    QString out;
    QCOMPARE(run({QStringLiteral("--summary"), QStringLiteral("--lat"), kBerlinLat, QStringLiteral("--lon"),
                  kBerlinLon, QStringLiteral("night.dat")},
                 &out),
             0);
    QCOMPARE(out, expected);
}

// Three nights of readings every ten minutes from 20:00 to 04:00, each at its own
// brightness, the second with nothing from 23:00 to 01:00.
void ChartTest::heatMapOfThreeNights()
{
    WorkDir dir;
    QByteArray text = "Date Time MPSAS NELM Temp(C)\n";
    const double values[] = {21.0, 20.0, 19.0};
    for (int night = 0; night < 3; ++night) {
        std::vector<double> mpsas(49, values[night]);
        QByteArray rows = plainRows(localInstant(2024, 3, 9 + night, 20, 0, 0), 10, mpsas);
        rows = rows.mid(rows.indexOf('\n') + 1);
        if (night == 1) {
            const QList<QByteArray> lines = rows.split('\n');
            rows.clear();
            for (const QByteArray &line : lines) {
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
    const std::vector<Row> rows = parseDataFile(text)->rows;
    const NightSpan nights = nightSpan(rows);
    QCOMPARE(nights.dates, (std::vector<QString>{"2024-03-09", "2024-03-10", "2024-03-11"}));
    QCOMPARE(nights.firstOffset, 8 * 3600.0); // 20:00
    QCOMPARE(nights.lastOffset, 17 * 3600.0); // 05:00, the hour after the last reading
    const HeatMapGeometry g(nights, image.size());
    QCOMPARE(g.nights(), 3);
    const ColourRange range = colourRange(rows);
    QCOMPARE(range.darkest, 21.0);
    const auto at = [&](int night, int hour, int minute) {
        const double offset = (hour < 12 ? hour + 12 : hour - 12) * 3600.0 + minute * 60.0;
        return pixel(image, {g.columnLeft(night) + g.columnWidth() / 2, g.y(offset)});
    };
    for (int night = 0; night < 3; ++night) {
        const QColor colour = heatColour(values[night], range);
        QCOMPARE(at(night, 20, 5), colour);
        QCOMPARE(at(night, 3, 55), colour);
        QCOMPARE(at(night, 0, 30), night == 1 ? kBlankColour : colour); // the gap stays blank
        QCOMPARE(at(night, 4, 30), kBlankColour);                       // after the last reading
    }
    // Darker skies are darker colours; the colour bar runs from the darkest at its top.
    QVERIFY(heatColour(21.0, range).lightness() < heatColour(20.0, range).lightness());
    QVERIFY(heatColour(20.0, range).lightness() < heatColour(19.0, range).lightness());
    const QRectF bar = g.colourBar();
    QCOMPARE(pixel(image, {bar.center().x(), bar.top() + 1}),
             heatColour(range.darkest - 1.5 / bar.height() * (range.darkest - range.brightest), range));
    QCOMPARE(heatColour(10.0, range), heatColour(15.0, range)); // brighter than the bar's end
}

void ChartTest::longSpansBecomeAHeatMap()
{
    WorkDir dir;
    const QByteArray text = nightsOfMarch(9, 4, 22, 12, 21);
    writeFile(dir.file(QStringLiteral("four.dat")), text);
    QString err;
    QCOMPARE(run({QStringLiteral("four.dat")}, nullptr, &err), 0);
    QCOMPARE(err,
             QStringLiteral("duskel_chart: the readings span 4 nights; they are drawn as a heat map of nights "
                            "(--curve draws them as one curve)\n"));
    const QImage map(dir.file(QStringLiteral("four.png")));
    const HeatMapGeometry g(nightSpan(parseDataFile(text)->rows), map.size());
    QCOMPARE(pixel(map, {g.columnLeft(3) + 2, g.y(10.5 * 3600)}), heatColour(21, {21, 15}));
    QCOMPARE(run({QStringLiteral("four.dat"), QStringLiteral("--curve"), QStringLiteral("-o"),
                  QStringLiteral("curve.png")},
                 nullptr, &err),
             0);
    QCOMPARE(err, QString());
    // The title names the nights' range.
    QCOMPARE(run({QStringLiteral("four.dat"), QStringLiteral("-o"), QStringLiteral("four.svg")}), 0);
    QVERIFY(readAll(dir.file(QStringLiteral("four.svg"))).contains("2024-03-09 to 2024-03-12"));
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
        const double from = nights.noons[night] + nights.firstOffset, to = nights.noons[night] + nights.lastOffset;
        const auto up = sky::periodsWhere([&sky](double t) { return sky.moonAltitude(t); }, 0.0, true, from, to);
        QCOMPARE(up.size(), std::size_t(1));
        QVERIFY(up.front().to < to); // it sets within the picture
        // The outline lies on the edge of the first ten minutes with the moon down.
        const int firstDown = int(std::ceil((up.front().to - from) / 600.0 - 0.5));
        const double edge = g.y(nights.firstOffset + firstDown * 600.0);
        const double x = g.columnLeft(night) + g.columnWidth() / 2;
        QVERIFY2(pixel(moon, {x, edge}) != pixel(plain, {x, edge}) ||
                     pixel(moon, {x, edge - 1}) != pixel(plain, {x, edge - 1}),
                 qPrintable(QString::number(night)));
        QCOMPARE(pixel(moon, {x, edge + 20}), pixel(plain, {x, edge + 20}));
        QCOMPARE(pixel(moon, {x, edge - 20}), pixel(plain, {x, edge - 20}));
    }
}

QTEST_MAIN(ChartTest)
#include "tst_chart.moc"
