// SPDX-License-Identifier: GPL-3.0-or-later
// The trend of years of nights: the filters at their edges, the fit against numpy, the
// recovery of a simulated sky's brightening and a meter's ageing, and the command's
// answers and refusals.

#include "exact_compare.h"

#include "chart/symmetric_inverse.h"
#include "chart/trend_analysis.h"
#include "chart/trend_report.h"
#include "chartcommand/chart_command.h"
#include "core/local_time.h"
#include "datalog/layout.h"
#include "datalog/standard_file.h"
#include "simmeter/sky_model.h"
#include "sky/ephemeris.h"
#include "test_support.h"

#include <QFile>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>
#include <QTextStream>

#include <array>
#include <cmath>
#include <functional>
#include <map>
#include <numeric>

using namespace duskel;
using namespace duskel::chart;
using namespace duskel::test;

namespace {

// Every filter off: a test turns on the one it looks at.
TrendFilters noFilters()
{
    // A default TrendFilters has all four of these optionals set: the tests that pass
    // TrendFilters{} expect sun, moon and cloud removals, and a Milky Way shift only once
    // galacticLatitude is reset. Resetting each one here empties it, so selectReadings applies
    // none of them.
    TrendFilters filters;
    filters.sunBelow.reset();
    filters.moonBelow.reset();
    filters.clearStep.reset();
    filters.galacticLatitude.reset();
    return filters;
}

// The simulated meter's readings from 2021 on: every minute in twilight (the sun from -12
// to -4 degrees), where the meter's ageing is read, and every four minutes in the night,
// which keeps years of them to a few seconds; rounded to two decimals as files hold them.
std::vector<Reading> simulatedYears(const SkyTrends &trends, double years, std::uint64_t seed = 3)
{
    // A fixed seed makes each call give the same readings. The coarse ephemeris only chooses which
    // instants are sampled.
    SkyModel model(seed, kSimulatedSite, trends);
    sky::Ephemeris sun(kSimulatedSite, sky::Ephemeris::Accuracy::Coarse);
    std::vector<Reading> rows;
    // Noon local time on 1 January 2021, so the loop starts in daylight and records nothing until
    // the sun is below -4 degrees.
    const double from = localHourInstant(2021, 1, 1, 12);
    // The step is chosen at the bottom of the loop from the altitude just computed, so the header
    // has no increment.
    for (double t = from; t < from + years * kSecondsPerYear;) {
        const double altitude = sun.sunAltitude(t);
        if (altitude < -4.0) {
            const SkyState state = model.measuredAt(t);
            // Rounding to two decimals: a model value of 21.4567 becomes 2145.67, rounds to 2146,
            // and is stored as 21.46.
            rows.push_back({t, std::round(state.mpsas * 100.0) / 100.0, 0.0, state.temp});
        }
        // Below -12 degrees the step is 240 s. Otherwise it is 60 s, which includes daylight,
        // where nothing is recorded.
        t += altitude < -12.0 ? 240.0 : 60.0;
    }
    return rows;
}

// A night's readings a minute apart from 22:00 local time, value alternating between
// level - swing and level + swing.
void addNight(std::vector<Reading> &rows, int year, int month, int day, int count, double level, double swing)
{
    // Reading i gets level - swing when i is even and level + swing when it is odd. With level
    // 21.5 and swing 0.01 that gives 21.49, 21.51, 21.49, ..., so each step between neighbours is
    // 2 * swing.
    const double from = localHourInstant(year, month, day, 22);
    for (int i = 0; i < count; ++i)
        rows.push_back({from + 60.0 * i, level + (i % 2 ? swing : -swing), 0.0, 5.0});
}

// Runs the chart command with its standard output and error captured as text, and returns its exit
// status.
int run(const QStringList &arguments, QString &out, QString &err)
{
    QTextStream outStream(&out), errStream(&err);
    const int status = runChart(arguments, outStream, errStream);
    // QTextStream buffers its writes, so both streams are flushed before the caller reads out and
    // err.
    outStream.flush();
    errStream.flush();
    return status;
}

// rows as community standard files of one station, a file a night, in folder.
QStringList writeStandardFiles(const std::vector<Reading> &rows, const QString &folder, const std::string &id,
                               const std::string &latitude = "52", const std::string &longitude = "12.5")
{
    // Only the instrument ID, the position and the timezone are filled in. The header built from
    // them is what lets the command find the station's position.
    SiteMetadata site;
    site.instrumentId = id;
    site.latitude = latitude;
    site.longitude = longitude;
    site.timezone = "Europe/Berlin";
    std::string header;
    for (const std::string &line : standardHeader(site, MeterIdentity{}))
        header += line + kStandardLineEnding;
    // The map is keyed by nightOf's text, so files are written in the order of those keys.
    // Readings keep their input order within a night.
    std::map<std::string, std::string> files;
    for (const Reading &row : rows) {
        // operator[] creates an empty text the first time a night is seen. The empty check below
        // then starts that night's file with the header.
        std::string &text = files[nightOf(row.t0)];
        if (text.empty())
            text = header;
        text += standardRow(row) + kStandardLineEnding;
    }
    QStringList paths;
    for (const auto &[night, text] : files) {
        // The name is night_id.dat. Two rows land in one file only when nightOf gives them the
        // same night.
        const QString path =
            folder + QStringLiteral("/%1_%2.dat").arg(QString::fromStdString(night), QString::fromStdString(id));
        writeFile(path, QByteArray::fromStdString(text));
        paths << path;
    }
    return paths;
}

} // namespace

// Each slot is a test. The _data slots feed rows to the slot of the same name through QFETCH.
class TrendTest : public QObject {
    Q_OBJECT
private slots:
    // Every local-time instant and night date below is computed in Berlin time. If the zone cannot
    // be set, the whole case fails here.
    void initTestCase() { QVERIFY(useTimeZone("Europe/Berlin")); }
    void skyFiltersAtTheirEdges_data();
    void skyFiltersAtTheirEdges();
    void clearSkyAtItsEdges_data();
    void clearSkyAtItsEdges();
    void steadyCloudIsTooBright();
    void longerIntervalKeepsItsNights();
    void fewClearReadingsMeetTheirOwnYear();
    void nightsNeedTheirReadings();
    void numbersAsNumpyGivesThem();
    void symmetricInverse();
    void recoversBrighteningAndAgeing();
    void ageingAloneIsTakenOff();
    void ageingSpansAChangeOfInterval();
    void milkyWayShiftsTheMonthsUnlessFiltered();
    void yearWithoutNightsIsReported();
    void commandAnswersInJson();
    void refusals_data();
    void refusals();
    void badUsage_data();
    void badUsage();
};

// Two readings 30 s apart on either side of a filter's edge, placed by libnova's own
// values: the filter keeps the one inside only.
void TrendTest::skyFiltersAtTheirEdges_data()
{
    QTest::addColumn<QString>("filter");
    QTest::newRow("sun below -18") << "sun";
    QTest::newRow("moon below -5") << "moon";
    QTest::newRow("zenith 20 degrees off the Milky Way") << "milky way";
}

void TrendTest::skyFiltersAtTheirEdges()
{
    QFETCH(QString, filter);
    const sky::Position site{52.0, 12.5};
    TrendFilters filters = noFilters();
    // inside is the exact predicate computed directly at t. The roughly predicate below only
    // locates each edge to within ten minutes.
    std::function<bool(double)> inside;
    if (filter == u"sun") {
        filters.sunBelow = -18.0;
        inside = [&](double t) { return sky::directSunAltitude(t, site) < -18.0; };
    } else if (filter == u"moon") {
        filters.moonBelow = -5.0;
        inside = [&](double t) { return sky::directMoonAltitude(t, site) < -5.0; };
    } else {
        filters.galacticLatitude = 20.0;
        inside = [&](double t) { return std::abs(sky::directZenithGalacticLatitude(t, site)) >= 20.0; };
    }
    // Every edge of two days, both ways: found with the interpolated sky every ten
    // minutes, then placed to a second with libnova's own values.
    sky::Ephemeris coarse(site);
    const std::function<bool(double)> roughly =
        filter == u"sun"    ? std::function<bool(double)>([&](double t) { return coarse.sunAltitude(t) < -18.0; })
        : filter == u"moon" ? std::function<bool(double)>([&](double t) { return coarse.moonAltitude(t) < -5.0; })
                            : std::function<bool(double)>(
                                  [&](double t) { return std::abs(coarse.zenithGalacticLatitude(t)) >= 20.0; });
    const double from = localHourInstant(2024, 3, 9, 12);
    int edges = 0;
    // A change between two samples 600 s apart means an edge lies between them.
    for (double t = from + 600.0; t < from + 2 * 86400.0; t += 600.0) {
        if (roughly(t) == roughly(t - 600.0))
            continue;
        // The bracket starts 900 s before t and ends 300 s after it, wider than the 600 s scan
        // step. The check that follows requires the exact predicate to flip somewhere inside it.
        double low = t - 900.0, high = t + 300.0;
        const bool lowInside = inside(low);
        QCOMPARE(inside(high), !lowInside);
        // Bisection keeps low on the side where inside equals lowInside, and stops once the
        // bracket is at most a second wide.
        while (high - low > 1.0) {
            const double middle = (low + high) / 2.0;
            (inside(middle) == lowInside ? low : high) = middle;
        }
        ++edges;
        // One reading sits 30 s before the bracket and one 30 s after it, so they lie clearly on
        // opposite sides of the exact edge.
        const std::vector<Reading> rows{{low - 30.0, 21.0, 0.0, 5.0}, {high + 30.0, 21.0, 0.0, 5.0}};
        QCOMPARE(inside(rows[0].t0), lowInside);
        QCOMPARE(inside(rows[1].t0), !lowInside);
        sky::Ephemeris sky(site);
        // A fresh ephemeris of default accuracy is used, separate from the coarse one that found
        // the edge.
        const Selection selection = selectReadings(rows, sky, filters);
        // Only the index of the reading inside the filter's range survives. It is 0 when the
        // earlier reading is the inside one.
        QCOMPARE(selection.kept, std::vector<std::size_t>{std::size_t(lowInside ? 0 : 1)});
        // Exactly one reading is counted as removed, by whichever of the three sky filters is on.
        const long long removed = selection.removed.sun + selection.removed.moon + selection.removed.milkyWay;
        QCOMPARE(removed, 1LL);
    }
    // Two days give at least two edges, so the loop cannot pass by finding none.
    QVERIFY(edges >= 2);
}

void TrendTest::clearSkyAtItsEdges_data()
{
    // The rows place the clear-sky edge between a step of 0.0599 and one of 0.0601 MPSAS. They
    // also require ten steps (eleven readings): ten readings, nine steps, are all removed.
    QTest::addColumn<double>("step");
    QTest::addColumn<int>("readings");
    QTest::addColumn<bool>("clear");
    QTest::newRow("steps just small enough") << 0.0599 << 61 << true;
    QTest::newRow("steps just too large") << 0.0601 << 61 << false;
    QTest::newRow("ten steps judge") << 0.02 << 11 << true;
    QTest::newRow("nine steps do not") << 0.02 << 10 << false;
}

// Readings a minute apart that step by the same amount each time.
void TrendTest::clearSkyAtItsEdges()
{
    QFETCH(double, step);
    QFETCH(int, readings);
    QFETCH(bool, clear);
    std::vector<Reading> rows;
    // A swing of half the step makes every neighbouring pair differ by exactly step.
    addNight(rows, 2024, 1, 10, readings, 21.0, step / 2.0);
    TrendFilters filters = noFilters();
    filters.clearStep = kClearNightMeanStep;
    sky::Ephemeris sky({52.0, 12.5});
    const Selection selection = selectReadings(rows, sky, filters);
    // A night is judged whole: either every reading is kept or every one is counted under clouds.
    QCOMPARE(selection.kept.size(), std::size_t(clear ? readings : 0));
    QCOMPARE(selection.removed.clouds, clear ? 0LL : (long long)readings);
}

// A steady night brighter than the nights around it by more than half a magnitude is
// cloud lit by the towns; one brighter by less is kept.
void TrendTest::steadyCloudIsTooBright()
{
    // Twelve nights at 21.5 set the level. The night at 20.95 is 0.55 brighter and is removed. The
    // one at 21.05 is 0.45 brighter and is kept.
    std::vector<Reading> rows;
    for (int day = 1; day <= 12; ++day)
        addNight(rows, 2024, 1, day, 30, 21.5, 0.01);
    addNight(rows, 2024, 1, 20, 30, 20.95, 0.01);
    addNight(rows, 2024, 1, 21, 30, 21.05, 0.01);
    TrendFilters filters = noFilters();
    filters.clearStep = kClearNightMeanStep;
    sky::Ephemeris sky({52.0, 12.5});
    const Selection selection = selectReadings(rows, sky, filters);
    // All 30 readings of the 20.95 night are removed, and nothing else.
    QCOMPARE(selection.removed.clouds, 30LL);
    // Thirteen nights are kept: the twelve at 21.5 and the one at 21.05.
    QCOMPARE(selection.kept.size(), std::size_t(13 * 30));
    // The removed night's values are 20.94 and 20.96. Every kept value, 21.04 at its closest, is
    // more than 0.02 from 20.95.
    for (const std::size_t i : selection.kept)
        QVERIFY(std::abs(rows[i].mpsas - 20.95) > 0.02);
}

// Three nights a minute apart, then one five minutes apart, as a station that changed
// its interval logs them: each night's steps are judged by its own interval, so that
// the later night keeps every reading with ten steps within half an hour (the fifth to
// the fifth last of its 73).
void TrendTest::longerIntervalKeepsItsNights()
{
    std::vector<Reading> rows;
    for (int day = 10; day <= 12; ++day)
        addNight(rows, 2024, 1, day, 61, 21.5, 0.01);
    // The fourth night has 73 readings 300 s apart, six hours in all.
    const double from = localHourInstant(2024, 1, 13, 22);
    for (int i = 0; i < 73; ++i)
        rows.push_back({from + 300.0 * i, 21.5 + (i % 2 ? 0.01 : -0.01), 0.0, 5.0});
    TrendFilters filters = noFilters();
    filters.clearStep = kClearNightMeanStep;
    sky::Ephemeris sky({52.0, 12.5});
    const Selection selection = selectReadings(rows, sky, filters);
    // Counting readings within 1800 s either side: index 4 reaches indexes 0 to 10, which is ten
    // steps. Index 3 reaches only 0 to 9, nine steps. So four readings at each end are cloud: 8 in
    // all.
    QCOMPARE(selection.removed.clouds, 8LL);
    // 3 * 61 one-minute readings plus the 73 - 8 = 65 judged by the five-minute interval.
    QCOMPARE(selection.kept.size(), std::size_t(3 * 61 + 65));
}

// A night with five clear readings only, too few for a median of its own, a year after
// nights 0.7 MPSAS darker: it is judged by the clear-sky level of its own year's nights.
// Its first five readings have only steady steps within half an hour, the later ones the
// step into the cloud that follows.
void TrendTest::fewClearReadingsMeetTheirOwnYear()
{
    std::vector<Reading> rows;
    for (int day = 1; day <= 12; ++day)
        addNight(rows, 2024, 1, day, 61, 21.5, 0.01);
    // The 2025 nights are 0.7 MPSAS brighter than 2024's. They are kept because they are set
    // against their own year, not the 21.5 of 2024.
    for (int day = 1; day <= 12; ++day)
        addNight(rows, 2025, 1, day, 61, 20.8, 0.01);
    const std::size_t steady = rows.size();
    // The night of the 20th starts with 35 steady readings, 22:00 to 22:34.
    addNight(rows, 2025, 1, 20, 35, 20.8, 0.01);
    // The cloud begins at 22:35, right after the 35th steady reading.
    const double cloud = localHourInstant(2025, 1, 20, 22) + 35 * 60.0;
    for (int i = 0; i < 30; ++i)
        rows.push_back({cloud + 60.0 * i, 19.0 + (i % 2 ? 3.0 : -3.0), 0.0, 5.0});
    TrendFilters filters = noFilters();
    filters.clearStep = kClearNightMeanStep;
    sky::Ephemeris sky({52.0, 12.5});
    const Selection selection = selectReadings(rows, sky, filters);
    // Expected: every index before the 20th's night, then its first five. Reading index 4 at 22:04
    // reaches 22:34, the last steady one, within half an hour. Reading index 5 at 22:05 already
    // reaches the first cloud reading at 22:35.
    std::vector<std::size_t> expected(steady + 5);
    std::iota(expected.begin(), expected.end(), std::size_t(0));
    QCOMPARE(selection.kept, expected);
}

void TrendTest::nightsNeedTheirReadings()
{
    std::vector<Reading> rows;
    addNight(rows, 2024, 1, 10, 20, 21.5, 0.0);
    addNight(rows, 2024, 1, 11, 19, 21.4, 0.0);
    std::vector<std::size_t> all(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i)
        all[i] = i;
    RemovedReadings removed;
    // A least count of 20: the night of the 10th has exactly 20 readings and the 11th has 19.
    const std::vector<NightValue> nights = nightValues(rows, all, 20, removed);
    // Only the 10th remains. Its date is the evening's date.
    QCOMPARE(nights.size(), std::size_t(1));
    QCOMPARE(dateText(nights.front().date), QStringLiteral("2024-01-10"));
    QCOMPARE(nights.front().readings, 20);
    // shortNights counts readings, 19, not the one night dropped.
    QCOMPARE(removed.shortNights, 19LL);
}

// Expected values from numpy (quantile, linalg.lstsq and the covariance of its fit).
void TrendTest::numbersAsNumpyGivesThem()
{
    // Linear interpolation between sorted values: at 0.1 the position is 0.4 of the way from 1 to
    // 2, giving 1.4. At 0.9 it is 3.6, giving 4 + 0.6 * 6 = 7.6.
    QCOMPARE(quantile({1, 2, 3, 4, 10}, 0.1), 1.4);
    // The input need not be sorted. The median of 10, 4, 3, 2, 1 is 3.
    QCOMPARE(quantile({10, 4, 3, 2, 1}, 0.5), 3.0);
    QCOMPARE(quantile({1, 2, 3, 4, 10}, 0.9), 7.6);

    // Sixty points 0.05 years apart. The model has offset 21.5, slope -0.03 a year, and annual
    // sine 0.1 and cosine 0.05. On top sits a repeating offset of 0.02 times a value from -2 to 2.
    std::vector<double> x, y;
    for (int i = 0; i < 60; ++i) {
        x.push_back(i * 0.05);
        y.push_back(21.5 - 0.03 * x.back() + 0.1 * std::sin(2 * M_PI * x.back()) +
                    0.05 * std::cos(2 * M_PI * x.back()) + 0.02 * ((i * 7) % 5 - 2));
    }
    // fitTrend returns an empty optional when no fit is made. The fitted terms and the slope's
    // error are checked to 1e-10.
    const auto fit = fitTrend(x, y);
    QVERIFY(fit);
    QVERIFY(std::abs(fit->offset - 21.497888973892042) < 1e-10);
    QVERIFY(std::abs(fit->slope - -0.028568795859000077) < 1e-10);
    QVERIFY(std::abs(fit->sine - 0.10045181336565429) < 1e-10);
    QVERIFY(std::abs(fit->cosine - 0.05007156020705459) < 1e-10);
    QVERIFY(std::abs(fit->slopeError - 0.004517653799077101) < 1e-10);
    QVERIFY(!fitTrend({0, 1, 2, 3, 4}, {1, 2, 3, 4, 5}));       // too few points
    QVERIFY(!fitTrend({1, 1, 1, 1, 1, 1}, {1, 2, 3, 4, 5, 6})); // one x fixes no slope

    // Slopes 1, 1, 1, 10, 14.5 and 28: their median is 5.5.
    QCOMPARE(theilSenSlope({0, 1, 2, 3}, {0, 1, 2, 30}).value_or(0), 5.5);
    // Both points share one x, so no pair gives a slope and no value is returned.
    QVERIFY(!theilSenSlope({2, 2}, {1, 3}));
    // 10^0.02 - 1: a sky 4.7 % brighter a year.
    QVERIFY(std::abs(radiancePercentPerYear(-0.05) - 4.712854805089961) < 1e-9);
    // A zero slope gives exactly zero per cent.
    QCOMPARE(radiancePercentPerYear(0.0), 0.0);
}

void TrendTest::symmetricInverse()
{
    // The 4 by 4 Hilbert matrix, ill-conditioned, and its inverse, whose entries are
    // known whole numbers.
    std::array<std::array<double, 4>, 4> hilbert{}, inverse{};
    // Hilbert entries are 1/(i+j+1), so the top left is 1 and the bottom right is 1/7.
    for (std::size_t i = 0; i < 4; ++i)
        for (std::size_t j = 0; j < 4; ++j)
            hilbert[i][j] = 1.0 / double(i + j + 1);
    const double known[4][4] = {
        {16, -120, 240, -140}, {-120, 1200, -2700, 1680}, {240, -2700, 6480, -4200}, {-140, 1680, -4200, 2800}};
    // invert reports success. Each entry must then match within a relative 1e-9 of the whole
    // number expected.
    QVERIFY(invert(hilbert, inverse));
    for (std::size_t i = 0; i < 4; ++i)
        for (std::size_t j = 0; j < 4; ++j)
            QVERIFY2(std::abs(inverse[i][j] - known[i][j]) < 1e-9 * std::abs(known[i][j]),
                     qPrintable(QStringLiteral("%1, %2: %3").arg(i).arg(j).arg(inverse[i][j], 0, 'g', 17)));

    // A zero on the diagonal takes a swap of rows.
    std::array<std::array<double, 3>, 3> swapped{}, swappedInverse{};
    swapped[0][1] = swapped[1][0] = 1.0;
    swapped[2][2] = 2.0;
    QVERIFY(invert(swapped, swappedInverse));
    // The inverse swaps the first two rows back and halves the 2, compared exactly.
    QCOMPARE(swappedInverse, (std::array<std::array<double, 3>, 3>{{{0, 1, 0}, {1, 0, 0}, {0, 0, 0.5}}}));

    // Singular is judged against the matrix's own size: sums of tiny values still invert.
    std::array<std::array<double, 2>, 2> tiny{{{2e-20, 1e-20}, {1e-20, 2e-20}}}, tinyInverse{};
    QVERIFY(invert(tiny, tinyInverse));
    // The determinant is 4e-40 - 1e-40 = 3e-40. The diagonal of the inverse is 2e-20 / 3e-40 =
    // 2e20/3 and the off-diagonal is -1e20/3, each checked to a relative 1e-12.
    QVERIFY(std::abs(tinyInverse[0][0] - 2e20 / 3) < 1e-12 * 2e20 / 3);
    QVERIFY(std::abs(tinyInverse[0][1] - -1e20 / 3) < 1e-12 * 1e20 / 3);
    std::array<std::array<double, 2>, 2> singular{{{1, 2}, {2, 4}}}, none{};
    // The second row is twice the first, so the matrix is singular and invert returns false.
    QVERIFY(!invert(singular, none));
}

void TrendTest::recoversBrighteningAndAgeing()
{
    // Five years with a sky brightening 0.05 MPSAS a year and a meter ageing 0.02 a year, with no
    // Milky Way term.
    const std::vector<Reading> rows = simulatedYears({0.05, 0.02, 0.0}, 5.0);
    // Default filters with the ageing correction on. Any refusal or missing ageing text is printed
    // when a check fails.
    const TrendReport report = analyseTrend(rows, kSimulatedSite, TrendFilters{}, true);
    QVERIFY2(report.refusal.empty(), report.refusal.c_str());
    QVERIFY2(report.ageingApplied, report.ageing.missing.c_str());
    // The meter reads 0.02 fainter each year of a sky 0.05 brighter.
    QVERIFY2(std::abs(report.raw->slope - -0.03) < 0.01, qPrintable(QString::number(report.raw->slope)));
    QVERIFY2(std::abs(report.ageing.fit->slope - 0.02) < 0.01,
             qPrintable(QString::number(report.ageing.fit->slope)));
    // The correction removes the ageing: -0.03 - 0.02 = -0.05.
    QVERIFY2(std::abs(report.corrected() - -0.05) < 0.01, qPrintable(QString::number(report.corrected())));
    QVERIFY(report.correctedError() > 0.0 && report.correctedError() < 0.01);
    // Theil–Sen is checked against the raw -0.03, not the corrected slope.
    QVERIFY(report.theilSen && std::abs(*report.theilSen - -0.03) < 0.015);
    QVERIFY(report.nights.size() >= kLeastNights);
    // Each default filter removes some readings from the simulated sky.
    QVERIFY(report.removed.sun > 0 && report.removed.moon > 0 && report.removed.clouds > 0);
}

void TrendTest::ageingAloneIsTakenOff()
{
    // Only ageing, 0.03 a year, with seed 5: the raw slope rises and the corrected one should be
    // near zero.
    const std::vector<Reading> rows = simulatedYears({0.0, 0.03, 0.0}, 5.0, 5);
    const TrendReport report = analyseTrend(rows, kSimulatedSite, TrendFilters{}, true);
    QVERIFY2(report.refusal.empty(), report.refusal.c_str());
    QVERIFY2(report.ageingApplied, report.ageing.missing.c_str());
    QVERIFY2(std::abs(report.raw->slope - 0.03) < 0.01, qPrintable(QString::number(report.raw->slope)));
    QVERIFY2(std::abs(report.corrected()) < 0.01, qPrintable(QString::number(report.corrected())));

    // Without the correction, corrected() equals the raw slope exactly. It also equals the raw
    // slope of the corrected run, so the raw fit does not depend on the ageing switch.
    const TrendReport uncorrected = analyseTrend(rows, kSimulatedSite, TrendFilters{}, false);
    QVERIFY(!uncorrected.ageingApplied);
    QCOMPARE_EXACT(uncorrected.corrected(), report.raw->slope);
}

// A year of twilight every 15 s, then a year every minute, as a station that changed its
// interval logs it: the twilights of both years count, and give the ageing.
void TrendTest::ageingSpansAChangeOfInterval()
{
    // Seed 7: the meter ages 0.02 a year and the sky does not change.
    SkyModel model(7, kSimulatedSite, SkyTrends{0.0, 0.02, 0.0});
    sky::Ephemeris sky(kSimulatedSite);
    std::vector<Reading> rows;
    const double from = localHourInstant(2021, 1, 1, 12);
    for (double t = from; t < from + 2.0 * kSecondsPerYear;) {
        const double altitude = sky.sunAltitude(t);
        // Only twilight, with the sun between -4 and -12 degrees, is stored.
        if (altitude < -4.0 && altitude > -12.0)
            rows.push_back({t, std::round(model.measuredAt(t).mpsas * 100.0) / 100.0, 0.0, 5.0});
        // Outside the wider band of -3 to -13 degrees the step is ten minutes. Inside it the step
        // is 15 s in the first year and 60 s in the second.
        t += altitude > -3.0 || altitude < -13.0 ? 600.0 : t < from + kSecondsPerYear ? 15.0 : 60.0;
    }
    // The whole two years go in with default filters, and from is passed along with them.
    const Ageing ageing = twilightAgeing(rows, sky, TrendFilters{}, from);
    QVERIFY2(ageing.fit, ageing.missing.c_str());
    QVERIFY2(std::abs(ageing.fit->slope - 0.02) < 0.01, qPrintable(QString::number(ageing.fit->slope)));
}

// The same sky with and without the Milky Way: its season shows in the monthly medians
// unless the zenith is kept away from it.
void TrendTest::milkyWayShiftsTheMonthsUnlessFiltered()
{
    // The same seed for both skies, so they differ only by the Milky Way term of 0.4.
    const std::vector<Reading> withMilkyWay = simulatedYears({0.0, 0.0, 0.4}, 1.0, 9);
    const std::vector<Reading> without = simulatedYears({0.0, 0.0, 0.0}, 1.0, 9);
    // The largest shift of a month's median between the two skies.
    const auto largestShift = [&](const TrendFilters &filters) {
        sky::Ephemeris sky(kSimulatedSite);
        std::map<std::pair<int, int>, double> months;
        // without must come first. Its medians fill the map, and the second pass replaces each
        // month's entry with the absolute difference.
        for (const auto *rows : {&without, &withMilkyWay}) {
            RemovedReadings removed;
            // Readings are filtered, then grouped into nights of at least 20 readings.
            const auto nights = nightValues(*rows, selectReadings(*rows, sky, filters).kept, 20, removed);
            for (const MonthValue &month : monthlyMedians(nights, 0.0))
                months[{month.year, month.month}] =
                    rows == &without ? month.median : std::abs(months[{month.year, month.month}] - month.median);
        }
        double largest = 0.0;
        for (const auto &[month, shift] : months)
            largest = std::max(largest, shift);
        // Returns the largest difference together with the number of months seen.
        return std::pair(largest, months.size());
    };
    // Default filters except the Milky Way one, compared with all defaults.
    TrendFilters off;
    off.galacticLatitude.reset();
    const auto [shiftOff, monthsOff] = largestShift(off);
    const auto [shiftOn, monthsOn] = largestShift(TrendFilters{});
    // At least five months in each run, so a low shift cannot come from few months.
    QVERIFY(monthsOff >= 5 && monthsOn >= 5);
    // Unfiltered, some month moves by more than 0.1 MPSAS. With the galactic latitude filter every
    // month stays within 0.03.
    QVERIFY2(shiftOff > 0.1, qPrintable(QString::number(shiftOff)));
    QVERIFY2(shiftOn < 0.03, qPrintable(QString::number(shiftOn)));
}

void TrendTest::yearWithoutNightsIsReported()
{
    std::vector<Reading> rows;
    for (const int year : {2021, 2023}) {
        // Days past January's end, up to 3 + 7 * 49 = 346, are relied on to roll into later dates.
        // That spreads 50 weekly nights over each year.
        for (int week = 0; week < 50; ++week)
            addNight(rows, year, 1, 3 + 7 * week, 25, 21.5 - 0.04 * (year - 2021), 0.01);
    }
    // No filters and no ageing correction: every reading counts.
    const TrendReport report = analyseTrend(rows, {52.0, 12.5}, noFilters(), false);
    QVERIFY2(report.refusal.empty(), report.refusal.c_str());
    QCOMPARE(report.yearsWithoutNights, std::vector<int>{2022});
    // 2 * 50 nights, none of them from 2022.
    QCOMPARE(report.nights.size(), std::size_t(100));
    QVERIFY(std::abs(report.raw->slope - -0.04) < 0.005);
    bool said = false;
    // The summary must contain this exact sentence for the empty year.
    for (const QString &line : trendSummary(report, noFilters(), false))
        said = said || line == u"no night of 2022 was kept";
    QVERIFY(said);
}

// Two simulated years in community standard files, whose header gives the position.
void TrendTest::commandAnswersInJson()
{
    const WorkDir dir;
    // Two years with seed 11, brightening 0.05 and ageing 0.02, written as a file a night.
    std::vector<Reading> rows = simulatedYears({0.05, 0.02, 0.0}, 2.0, 11);
    QStringList files = writeStandardFiles(rows, dir.path(), "sim-1");
    // A repeated row is dropped and said so.
    QFile first(files.front());
    QVERIFY(first.open(QIODevice::Append));
    first.write(QByteArray::fromStdString(standardRow(rows.front()) + kStandardLineEnding));
    first.close();
    QString out, err;
    // JSON goes to standard output, the nights' table to nights.csv, the picture to trend.png, and
    // the data files follow.
    const int status =
        run(QStringList{"--trend", "--json", "--csv", dir.file("nights.csv"), "-o", dir.file("trend.png")} + files,
            out, err);
    QVERIFY2(status == 0, qPrintable(err));
    QVERIFY(err.contains(QStringLiteral("skipped 1 row of an instant already read")));
    // Neither nan nor inf may appear in the text on standard error.
    QVERIFY(!err.contains(QStringLiteral("nan")) && !err.contains(QStringLiteral("inf")));
    QVERIFY(err.contains(QStringLiteral("corrected for the ageing")));
    const QJsonObject json = QJsonDocument::fromJson(out.toUtf8()).object();
    QStringList keys = json.keys();
    // The key lists are sorted before comparing, so only the set of names matters.
    QStringList expected{
        "nights",    "first_night",    "last_night",        "slope",           "slope_error",
        "ageing",    "ageing_error",   "corrected",         "corrected_error", "radiance_percent_per_year",
        "theil_sen", "natural_median", "natural_darkest10", "removed"};
    keys.sort();
    expected.sort();
    QCOMPARE(keys, expected);
    for (const QString &key : json.keys()) {
        if (json[key].isDouble())
            QVERIFY(std::isfinite(json[key].toDouble()));
    }
    // corrected is slope minus ageing to the last bit.
    QCOMPARE_EXACT(json["corrected"].toDouble(), json["slope"].toDouble() - json["ageing"].toDouble());
    QVERIFY(std::abs(json["corrected"].toDouble() - -0.05) < 0.01);
    QVERIFY(std::abs(json["ageing"].toDouble() - 0.02) < 0.01);
    // Radiance from magnitudes: (10^(-0.4 * corrected) - 1) * 100.
    QCOMPARE(json["radiance_percent_per_year"].toDouble(),
             (std::pow(10.0, -0.4 * json["corrected"].toDouble()) - 1.0) * 100.0);
    QCOMPARE(json["removed"].toObject().keys(),
             (QStringList{"clouds", "milky_way", "moon", "short_nights", "sun"}));
    const QList<QByteArray> csv = readAll(dir.file("nights.csv")).split('\n');
    // The table starts with this header, then has a row a night.
    QCOMPARE(csv.front(), QByteArray("night,median,p10,p90,readings"));
    QCOMPARE(csv.size() - 2, json["nights"].toInt()); // the header, and the empty text after the last line
    // The first eleven characters of the first row are the night's date and a comma, matching
    // first_night.
    QCOMPARE(csv[1].left(11), json["first_night"].toString().toUtf8() + ',');
    // The picture is written 1200 pixels wide.
    QVERIFY(QImage(dir.file("trend.png")).width() == 1200);
}

void TrendTest::refusals_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("message");
    QTest::newRow("too few nights") << "few" << 1
                                    << "duskel_chart: no trend is stated: 30 nights over 29 days: a trend needs "
                                       "at least 60 nights over a year";
    QTest::newRow("under a year") << "short" << 1
                                  << "duskel_chart: no trend is stated: 100 nights over 99 days: a trend needs at "
                                     "least 60 nights over a year";
    QTest::newRow("two instruments") << "two ids" << 1 << "the files are of two stations, ";
    QTest::newRow("two places") << "two places" << 1 << "(instrument a at 52.1, 12.5)";
    // The escape byte in the ID must come out as ? in the message.
    QTest::newRow("a terminal's escape in an instrument ID")
        << "two ids, one escaping" << 1 << "(instrument b?[2J at 52, 12.5)";
    // Longitudes 180 and -180 are one place, so only the short span refuses.
    QTest::newRow("one place either side of the date line")
        << "date line" << 1
        << "duskel_chart: no trend is stated: 100 nights over 99 days: a trend needs at least 60 nights over a "
           "year";
    QTest::newRow("no position") << "no position" << 2 << "duskel_chart: --trend needs the station's position";
    // Instants span 2023-01-01 22:00 to 2024-01-01 20:00, two hours short of a year. The night
    // dates span a full year, and the command accepts it.
    QTest::newRow("a year by the nights' dates, the last one early")
        << "year of dates" << 0 << "duskel_chart: 61 nights from 2023-01-01 to 2024-01-01; ";
    // The picture and the table name one file, once by its plain path and once through "/./".
    QTest::newRow("the picture as the table")
        << "one output" << 2 << "duskel_chart: the picture and --csv are one file";
}

void TrendTest::refusals()
{
    QFETCH(QString, kind);
    QFETCH(int, status);
    QFETCH(QString, message);
    const WorkDir dir;
    std::vector<Reading> rows;
    // Thirty nights for the too-few case and 100 otherwise, every night from 1 January 2024.
    const int nights = kind == u"few" ? 30 : 100;
    if (kind == u"year of dates") {
        // The last night's readings two hours earlier in the evening than the others'.
        for (int night = 0; night < 60; ++night)
            addNight(rows, 2023, 1, 1 + 6 * night, 25, 21.5, 0.0);
        for (int i = 0; i < 25; ++i)
            rows.push_back({localHourInstant(2024, 1, 1, 20) + 60.0 * i, 21.5, 0.0, 5.0});
    }
    // The "year of dates" rows were built above, so this loop is skipped for them.
    for (int night = 0; night < nights && kind != u"year of dates"; ++night)
        addNight(rows, 2024, 1, 1 + night, 25, 21.5, 0.0);
    // Every filter is off, so the refusals depend only on nights, stations and places.
    QStringList arguments{"--trend", "--sun-below",  "off", "--moon-below", "off", "--galactic-latitude",
                          "off",     "--clear-step", "off"};
    if (kind == u"no position") {
        // Plain layout carries no station position, so --trend must refuse with usage status 2.
        std::string text = headerLine(Layout::Plain) + "\n";
        for (const Reading &row : rows)
            text += duskel::row(Layout::Plain, row) + "\n";
        writeFile(dir.file("night.dat"), QByteArray::fromStdString(text));
        arguments << dir.file("night.dat");
    } else if (kind == u"one output") {
        arguments << "-o" << dir.file("trend.png") << "--csv" << dir.path() + QStringLiteral("/./trend.png")
                  << writeStandardFiles(rows, dir.path(), "a");
    } else if (kind == u"date line") {
        // The first night comes from longitude 180 and the rest from -180, under the same ID.
        arguments << writeStandardFiles({rows.begin(), rows.begin() + 25}, dir.path(), "a", "52", "180")
                  << writeStandardFiles({rows.begin() + 25, rows.end()}, dir.path(), "a", "52", "-180");
    } else if (kind.startsWith(u"two")) {
        // The first night is written as station a. The rest go to a (at latitude 52 against 52.1),
        // to b, or to b with a terminal escape.
        arguments << writeStandardFiles({rows.begin(), rows.begin() + 25}, dir.path(), "a",
                                        kind == u"two places" ? "52.1" : "52")
                  << writeStandardFiles({rows.begin() + 25, rows.end()}, dir.path(),
                                        kind == u"two places" ? "a"
                                        : kind == u"two ids"  ? "b"
                                                              : "b\x1b[2J");
    } else {
        arguments << writeStandardFiles(rows, dir.path(), "a");
    }
    QString out, err;
    QCOMPARE(run(arguments, out, err), status);
    QVERIFY2(err.contains(message), qPrintable(err));
    // No raw escape byte may reach standard error in any case.
    QVERIFY(!err.contains(u'\x1b'));
    // A refusal writes nothing to standard output.
    QVERIFY(out.isEmpty());
}

void TrendTest::badUsage_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("message");
    QTest::newRow("json alone") << QStringList{"--json"} << "--json goes with --trend";
    QTest::newRow("no-ageing alone") << QStringList{"--no-ageing"} << "--no-ageing goes with --trend";
    QTest::newRow("with a heat map") << QStringList{"--trend", "--nights"}
                                     << "--trend excludes --summary, --nights and --curve";
    QTest::newRow("sun no number") << QStringList{"--trend", "--sun-below", "low"}
                                   << "--sun-below needs degrees from -90 to 90, or off";
    QTest::newRow("moon too low") << QStringList{"--trend", "--moon-below", "-91"}
                                  << "--moon-below needs degrees from -90 to 90, or off";
    QTest::newRow("galactic latitude below 0") << QStringList{"--trend", "--galactic-latitude", "-1"}
                                               << "--galactic-latitude needs degrees from 0 to 90, or off";
    QTest::newRow("clear step too large")
        << QStringList{"--trend", "--clear-step", "6"} << "--clear-step needs MPSAS from 0 to 5, or off";
    QTest::newRow("no readings a night") << QStringList{"--trend", "--night-readings", "0"}
                                         << "--night-readings needs a whole number from 1 to 100000";
    QTest::newRow("csv without name") << QStringList{"--trend", "night.dat", "--csv"} << "--csv needs a file name";
}

void TrendTest::badUsage()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, message);
    QString out, err;
    // night.dat is appended unless --csv is last, so that case lacks a file name. night.dat is
    // never written, so each case must fail on its arguments alone.
    QCOMPARE(run(arguments + (arguments.back() == u"--csv" ? QStringList{} : QStringList{"night.dat"}), out, err),
             kExitBadUsage);
    // The message must be the whole first line, after the program's prefix.
    QVERIFY2(err.startsWith(QStringLiteral("duskel_chart: ") + message + u'\n'), qPrintable(err));
}

QTEST_MAIN(TrendTest)
#include "tst_trend.moc"
