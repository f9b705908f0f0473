#include "chart/chart_command.h"
#include "chart/chart_picture.h"
#include "chart/night_data.h"
#include "test_support.h"

#include <QImage>
#include <QTest>
#include <QTextStream>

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
                    std::abs(c.blue() - colour.blue()) < 60)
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
    void summary();
    void command_data();
    void command();
    void defaultOutputAndSvg();
    void nothingReadableWritesNothing();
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
    text.insert(text.indexOf('\n') + 1, "2024-03-09 21:50:00 20.00  5.4\n");    // line 2: cut short
    text += "2024-03-10 02:10:00 twenty 6.00 3.2\n";                           // not a number
    text += "2024-03-10 02:20:00 20.50  5.80  3.1  extra\n";                   // six words
    text += "2024-03-10 02:30:00 20.40  5.73  3.0";                             // no line ending: fine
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
    const auto darkest = std::max_element(rows.begin(), rows.end(), [](const Row &a, const Row &b) { return a.mpsas < b.mpsas; });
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
    QVERIFY(nights.endsWith(QStringLiteral("2024-03-10: 1 readings, 21:00:00 to 21:00:00, darkest 19.00 at 21:00:00, "
                                           "median 19.00, temperature 8.0 to 8.0 C\n")));
}

void ChartTest::command_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("message"); // beginning of the error output
    QTest::newRow("no file") << QStringList{} << 2 << "duskel_chart: no data file given";
    QTest::newRow("unknown option") << QStringList{"--colour", "a.dat"} << 2 << "duskel_chart: unknown option --colour";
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

QTEST_MAIN(ChartTest)
#include "tst_chart.moc"
