// SPDX-License-Identifier: GPL-3.0-or-later
#include "chart/night_data.h"
#include "core/local_time.h"
#include "datalog/data_file.h"
#include "datalog/data_file_reader.h"
#include "datalog/merged_rows.h"
#include "meter/reply.h"
#include "simmeter/sky_model.h"
#include "sky/sky_periods.h"
#include "window_support.h"

#include <QCheckBox>
#include <QDateTime>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

using namespace duskel;
using namespace duskel::test;

namespace {

double utc(int year, int month, int day, int hour, int minute = 0)
{
    return double(QDateTime(QDate(year, month, day), QTime(hour, minute), Qt::UTC).toSecsSinceEpoch());
}

// Seeds tried before a search gives up: a sky that finds no such night among them has
// lost its clouds' mix, which is a fault of its own.
constexpr std::uint64_t kSeedsTried = 1000;

// The first seed whose sky is clear all through [from, to]; the test binary stops when
// none is.
std::uint64_t clearSeed(double from, double to)
{
    for (std::uint64_t seed = 1; seed <= kSeedsTried; ++seed) {
        const SkyModel sky(seed);
        bool clear = true;
        for (double t = from; t <= to && clear; t += 300)
            clear = sky.cloudAt(t) == 0.0;
        if (clear)
            return seed;
    }
    qFatal("no seed of the first %llu gives a clear sky for the span",
           static_cast<unsigned long long>(kSeedsTried));
}

// The moments the sun stands at each altitude on the evening of 9 March 2024.
double sunAt(sky::Ephemeris &ephemeris, double altitude)
{
    return sky::periodsWhere([&](double t) { return ephemeris.sunAltitude(t); }, altitude, false,
                             utc(2024, 3, 9, 12), utc(2024, 3, 10, 0))
        .front()
        .from;
}

} // namespace

class SimulatorTest : public QObject {
    Q_OBJECT
private slots:
    void twilightAndNight();
    void moonlight();
    void cloudsComeAndGo();
    void seededSkyRepeats();
    void simulatedNightsAreJudged();
    void repliesParse();
    void readingsThroughTheWindow();
    void yearsChangeTheSkyAndTheMeter();
};

// A clear evening at the simulated site: daylight, then a sky darkening as the sun
// sinks, then the dark sky once twilight is over and the (new) moon is down.
void SimulatorTest::twilightAndNight()
{
    sky::Ephemeris ephemeris(kSimulatedSite);
    SkyModel sky(clearSeed(utc(2024, 3, 9, 12), utc(2024, 3, 10, 3)));
    QVERIFY(std::abs(sky.skyAt(utc(2024, 3, 9, 12)).mpsas - 8.0) < 0.01);
    double previous = 0;
    for (double altitude : {-1.0, -4.0, -8.0, -12.0, -16.0}) {
        const double mpsas = sky.skyAt(sunAt(ephemeris, altitude)).mpsas;
        QVERIFY2(mpsas > previous + 0.05, qPrintable(QString::number(mpsas)));
        previous = mpsas;
    }
    QVERIFY(sky.skyAt(sunAt(ephemeris, -8.0)).mpsas < 16.0);
    const double midnight = utc(2024, 3, 9, 23);
    QVERIFY(ephemeris.moonAltitude(midnight) < 0);
    const double dark = sky.skyAt(midnight).mpsas;
    QVERIFY2(dark > 21.4 && dark < 22.0, qPrintable(QString::number(dark)));
}

// The full moon of 24 March high in the sky, against the same hour a week later with
// the moon down.
void SimulatorTest::moonlight()
{
    sky::Ephemeris ephemeris(kSimulatedSite);
    const double fullMoon = utc(2024, 3, 24, 23), waning = utc(2024, 3, 31, 20, 30);
    QVERIFY(ephemeris.moonAltitude(fullMoon) > 30);
    QVERIFY(ephemeris.moonAltitude(waning) < 0);
    QVERIFY(ephemeris.sunAltitude(waning) < -18);
    SkyModel moonlit(clearSeed(fullMoon - 600, fullMoon + 600));
    SkyModel moonless(clearSeed(waning - 600, waning + 600));
    const double bright = moonlit.skyAt(fullMoon).mpsas, dark = moonless.skyAt(waning).mpsas;
    QVERIFY2(bright > 17.5 && bright < 19.0, qPrintable(QString::number(bright)));
    QVERIFY(dark - bright > 2.0);
}

// Over two months some nights are clear and some cloudy; clouds brighten the night sky.
void SimulatorTest::cloudsComeAndGo()
{
    const SkyModel sky(5);
    int cloudyNights = 0;
    for (int night = 0; night < 60; ++night) {
        bool cloudy = false;
        for (double t = utc(2024, 1, 1, 18) + night * 86400.0; t < utc(2024, 1, 2, 6) + night * 86400.0; t += 600)
            cloudy = cloudy || sky.cloudAt(t) > 0.0;
        cloudyNights += cloudy;
    }
    QVERIFY2(cloudyNights >= 15 && cloudyNights <= 45, qPrintable(QString::number(cloudyNights)));
    SkyModel model(5);
    for (double t = utc(2024, 1, 1, 22); t < utc(2024, 3, 1, 0); t += 86400.0) {
        if (model.cloudAt(t) > 0.8) {
            QVERIFY(model.skyAt(t).mpsas < 20.5);
            return;
        }
    }
    QFAIL("no thick cloud in two months");
}

void SimulatorTest::seededSkyRepeats()
{
    SkyModel a(42), b(42), c(43);
    bool differs = false;
    for (double t = utc(2024, 3, 9, 18); t < utc(2024, 3, 10, 6); t += 1800) {
        const QByteArray reply = a.replyAt(t);
        QCOMPARE(reply, b.replyAt(t));
        differs = differs || reply != c.replyAt(t);
    }
    QVERIFY(differs);
}

// A night of the simulated meter through the summary: a clear one is judged clear, a
// cloudy one cloudy.
void SimulatorTest::simulatedNightsAreJudged()
{
    const double from = utc(2024, 3, 9, 12), to = utc(2024, 3, 10, 12);
    sky::Ephemeris ephemeris(kSimulatedSite);
    const auto dark = sky::moonlessAstronomicalNight(ephemeris, from, to);
    const auto night = [&](SkyModel &model) {
        std::vector<Reading> rows;
        for (double t = from; t < to; t += 60) {
            const auto measured = parseReply(model.replyAt(t));
            rows.push_back({t, measured->mpsas, 0.0, measured->temp});
        }
        std::vector<const Reading *> pointers;
        for (const Reading &row : rows)
            pointers.push_back(&row);
        constexpr double kClearSky = 21.6; // the simulated site's clear moonless zenith
        return chart::darkNightOf(pointers, dark, kClearSky);
    };
    SkyModel clear(clearSeed(from, to));
    QCOMPARE(night(clear).verdict, chart::SkyVerdict::Clear);
    bool cloudyFound = false;
    for (std::uint64_t seed = 1; seed <= kSeedsTried && !cloudyFound; ++seed) {
        SkyModel model(seed);
        double cover = 0;
        for (const sky::Period &p : dark)
            for (double t = p.from; t < p.to; t += 600)
                cover += model.cloudAt(t);
        if (cover > 10) { // clouds for more than about two hours of the dark night
            QCOMPARE(night(model).verdict, chart::SkyVerdict::Cloudy);
            cloudyFound = true;
        }
    }
    QVERIFY2(cloudyFound, "no seed gives a cloudy night");
}

void SimulatorTest::repliesParse()
{
    SkyModel sky(7);
    const double night = utc(2024, 3, 9, 23);
    const QByteArray line = sky.replyAt(night);
    QVERIFY2(line.endsWith("C\r\n"), line.constData());
    QCOMPARE(line.count(','), 5);
    const auto parsed = parseReply(line);
    QVERIFY(parsed.ok());
    QVERIFY(std::abs(parsed->mpsas - sky.skyAt(night).mpsas) < 0.3);
    QVERIFY(std::abs(parsed->temp - sky.skyAt(night).temp) < 0.3);
}

void SimulatorTest::readingsThroughTheWindow()
{
    WorkDir dir;
    SimMeter meter(skyResponder());
    MainWindow window({meter.devicePath()}, fastTimings());
    window.show();
    initOn(window, meter.devicePath());
    control<QCheckBox>(window, "Checkbutton1")->setChecked(true);
    click(window, "Button2");
    QVERIFY(window.mpsasVar() >= 7.5 && window.mpsasVar() <= 22.0);
    control<QLineEdit>(window, "Entry2")->setText(QStringLiteral("0"));
    click(window, "Button3");
    QTRY_VERIFY_WITH_TIMEOUT(meter.requestCount() >= 3, limitMs(5000));
    click(window, "Button4");
    QTRY_VERIFY_WITH_TIMEOUT(control<QPushButton>(window, "Button2")->isEnabled(), limitMs(5000));
    const QList<QByteArray> lines =
        readAll(data_file_name(wallClockNow(), QStringLiteral("./"), Layout::Plain, false)).split('\n');
    QCOMPARE(lines.size() - 2, meter.requestCount()); // header and the empty text after the last line
    for (int i = 1; i < lines.size() - 1; ++i)
        QCOMPARE(lines[i].simplified().split(' ').size(), 5);
}

// The knobs of a long-term trend, each against the same sky without it: the brightening
// and the ageing grow by the year from 2020 on, and the Milky Way lights the zenith when
// its plane passes overhead, at 52 degrees north late on an evening of September.
void SimulatorTest::yearsChangeTheSkyAndTheMeter()
{
    const double from = utc(2024, 9, 1, 18), to = utc(2024, 9, 2, 2);
    const std::uint64_t seed = clearSeed(from, to);
    SkyModel plain(seed), brighter(seed, kSimulatedSite, {0.05, 0.0, 0.0}),
        aged(seed, kSimulatedSite, {0.0, 0.02, 0.0}), milkyWay(seed, kSimulatedSite, {0.0, 0.0, 0.4});
    const double midnight = utc(2024, 9, 1, 23);                           // the sun 35 degrees down
    const double years = (midnight - 1577836800.0) / (365.2425 * 86400.0); // since 2020-01-01
    QVERIFY(std::abs(brighter.skyAt(midnight).mpsas - plain.skyAt(midnight).mpsas - -0.05 * years) < 1e-6);
    const double agedReading = aged.measuredAt(midnight).mpsas, plainReading = plain.measuredAt(midnight).mpsas;
    QVERIFY(std::abs(agedReading - plainReading - 0.02 * years) < 1e-9);

    sky::Ephemeris ephemeris(kSimulatedSite);
    int onPlane = 0, away = 0;
    for (double t = from; t < to; t += 300.0) {
        const double b = std::abs(sky::directZenithGalacticLatitude(t, kSimulatedSite));
        const double shift = milkyWay.skyAt(t).mpsas - plain.skyAt(t).mpsas;
        if (b < 2.0) {
            ++onPlane;
            QVERIFY2(shift < -0.3 && shift > -0.5, qPrintable(QString::number(shift)));
        } else if (b > 25.0) {
            ++away;
            QVERIFY2(shift <= 0.0 && shift > -0.01, qPrintable(QString::number(shift)));
        }
    }
    QVERIFY(onPlane > 0 && away > 0);
}

QTEST_MAIN(SimulatorTest)
#include "tst_simulator.moc"
