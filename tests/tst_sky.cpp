// SPDX-License-Identifier: GPL-3.0-or-later
#include "sky/ephemeris.h"
#include "sky/position_options.h"
#include "sky/sky_periods.h"

#include <libnova/transform.h>

#include <QDateTime>
#include <QTest>

#include <cmath>

using namespace duskel::sky;

namespace {

const Position kBerlin{52.52, 13.405};
const Position kTromso{69.65, 18.96};

double utc(int year, int month, int day, int hour, int minute = 0, int second = 0)
{
    return double(QDateTime(QDate(year, month, day), QTime(hour, minute, second), Qt::UTC).toSecsSinceEpoch());
}

QString utcText(double t)
{
    return QDateTime::fromSecsSinceEpoch(qint64(std::lround(t)), Qt::UTC).toString(Qt::ISODate);
}

// The start or end of a period nearest to t: a crossing of the level.
double nearestEdge(const std::vector<Period> &periods, double t)
{
    double nearest = NAN;
    for (const Period &p : periods) {
        for (double edge : {p.from, p.to}) {
            if (std::isnan(nearest) || std::abs(edge - t) < std::abs(nearest - t))
                nearest = edge;
        }
    }
    return nearest;
}

} // namespace

class SkyTest : public QObject {
    Q_OBJECT
private slots:
    void publishedSunriseAndSunset_data();
    void publishedSunriseAndSunset();
    void moonFractionNearNewAndFullMoon();
    void interpolationFollowsLibnova();
    void galacticFrameOfLibnova();
    void coarseMoonIsCloseEnough();
    void bandsOfANight();
    void midsummerAtTheArcticCircleHasNoNight();
    void moonlessNightIsDarkAndMoonless();
    void positionText_data();
    void positionText();
    void positionOptions_data();
    void positionOptions();
};

void SkyTest::publishedSunriseAndSunset_data()
{
    QTest::addColumn<double>("level");
    QTest::addColumn<double>("expected");
    QTest::addColumn<double>("latitude");
    QTest::addColumn<double>("longitude");
    // Berlin, 9 March 2024, in UTC: astronomical twilight ends at 18:55.
    QTest::newRow("Berlin astronomical dusk") << kAstronomicalDusk << utc(2024, 3, 9, 18, 55) << 52.52 << 13.405;
    // London at midsummer 2024, in UTC: sunrise 04:43 and sunset 21:21 BST.
    QTest::newRow("London sunrise") << kSunsetAltitude << utc(2024, 6, 21, 3, 43) << 51.5074 << -0.1278;
    QTest::newRow("London sunset") << kSunsetAltitude << utc(2024, 6, 21, 20, 21) << 51.5074 << -0.1278;
    // The sun at the equator's equinox noon stands within half a degree of the zenith,
    // so it sets six hours later, as the level's depth and refraction delay it.
    QTest::newRow("equator at the equinox")
        << kSunsetAltitude << utc(2024, 3, 20, 18, 0) + 4 * 60.0 + 7.0 * 60.0 << 0.0 << 0.0;
}

void SkyTest::publishedSunriseAndSunset()
{
    QFETCH(double, level);
    QFETCH(double, expected);
    QFETCH(double, latitude);
    QFETCH(double, longitude);
    Ephemeris sky({latitude, longitude});
    const auto below = periodsWhere([&sky](double t) { return sky.sunAltitude(t); }, level, false,
                                    expected - 6 * 3600.0, expected + 6 * 3600.0);
    const double edge = nearestEdge(below, expected);
    QVERIFY2(std::abs(edge - expected) <= 60.0, qPrintable(utcText(edge)));
}

void SkyTest::moonFractionNearNewAndFullMoon()
{
    Ephemeris sky(kBerlin);
    // The evening before the new moon of 10 March 2024.
    QVERIFY2(std::abs(sky.moonFraction(utc(2024, 3, 9, 20)) - 0.005) < 0.002,
             qPrintable(QString::number(sky.moonFraction(utc(2024, 3, 9, 20)))));
    // The full moon of 25 March 2024, 07:00 UTC: the fullest instant of the month.
    double fullest = 0, fraction = 0;
    for (double t = utc(2024, 3, 12, 0); t < utc(2024, 4, 5, 0); t += 600) {
        if (sky.moonFraction(t) > fraction) {
            fraction = sky.moonFraction(t);
            fullest = t;
        }
    }
    QVERIFY2(std::abs(fullest - utc(2024, 3, 25, 7)) < 2 * 3600.0, qPrintable(utcText(fullest)));
    QVERIFY(fraction > 0.99);
}

void SkyTest::interpolationFollowsLibnova()
{
    // Instants through a year, at odd offsets from the knots, including right
    // ascensions passing 0h.
    Ephemeris sky(kBerlin);
    for (double t = utc(2024, 1, 1, 3, 17); t < utc(2025, 1, 1, 0); t += 7.3 * 86400.0 + 4111.0) {
        QVERIFY2(std::abs(sky.sunAltitude(t) - directSunAltitude(t, kBerlin)) < 0.01, qPrintable(utcText(t)));
        QVERIFY2(std::abs(sky.moonAltitude(t) - directMoonAltitude(t, kBerlin)) < 0.01, qPrintable(utcText(t)));
        QVERIFY2(std::abs(sky.moonFraction(t) - directMoonFraction(t)) < 0.003, qPrintable(utcText(t)));
        QVERIFY2(std::abs(sky.zenithGalacticLatitude(t) - directZenithGalacticLatitude(t, kBerlin)) < 0.01,
                 qPrintable(utcText(t)));
    }
}

// The galactic poles and centre as the IAU defines them: in B1950, the north pole at
// 12h49m +27.4 degrees and the centre at 17h42.4m -28.92; in J2000, the pole at
// 192.85948 +27.12825 and the centre at 266.40499 -28.93617. ln_get_gal_from_equ takes
// B1950 positions, ln_get_gal_from_equ2000 J2000 ones: a J2000 position given to the
// first lands 0.6 degrees off.
void SkyTest::galacticFrameOfLibnova()
{
    const auto galactic = [](double ra, double dec, bool j2000) {
        ln_equ_posn equatorial{ra, dec};
        ln_gal_posn result{};
        j2000 ? ln_get_gal_from_equ2000(&equatorial, &result) : ln_get_gal_from_equ(&equatorial, &result);
        return result;
    };
    QVERIFY(std::abs(galactic(192.25, 27.4, false).b - 90.0) < 1e-6);
    QVERIFY(std::abs(galactic(192.85948, 27.12825, true).b - 90.0) < 1e-3);
    const ln_gal_posn centre1950 = galactic(265.6108, -28.9172, false);
    const ln_gal_posn centre2000 = galactic(266.40499, -28.93617, true);
    for (const ln_gal_posn &centre : {centre1950, centre2000}) {
        QVERIFY2(std::abs(centre.b) < 0.01, qPrintable(QString::number(centre.b)));
        QVERIFY2(std::min(centre.l, 360.0 - centre.l) < 0.01, qPrintable(QString::number(centre.l)));
    }
    const double wrongFrame = galactic(192.85948, 27.12825, false).b;
    QVERIFY2(wrongFrame > 89.3 && wrongFrame < 89.5, qPrintable(QString::number(wrongFrame)));

    // A station at the J2000 pole's declination sees it pass overhead on 1 January 2000,
    // when the equinox of the date is J2000's.
    const Position underThePole{27.12825, 0.0};
    double highest = -90.0;
    for (double t = utc(2000, 1, 1, 0, 0); t < utc(2000, 1, 2, 0, 0); t += 10.0)
        highest = std::max(highest, directZenithGalacticLatitude(t, underThePole));
    QVERIFY2(highest > 89.97, qPrintable(QString::number(highest)));
}

// The coarse moon, for outlines, stays within a few tenths of a degree.
void SkyTest::coarseMoonIsCloseEnough()
{
    Ephemeris coarse(kBerlin, Ephemeris::Accuracy::Coarse), fine(kBerlin);
    for (double t = utc(2024, 1, 1, 5, 41); t < utc(2025, 1, 1, 0); t += 5.1 * 86400.0 + 3333.0)
        QVERIFY2(std::abs(coarse.moonAltitude(t) - fine.moonAltitude(t)) < 0.3, qPrintable(utcText(t)));
}

void SkyTest::bandsOfANight()
{
    Ephemeris sky(kBerlin);
    const double from = utc(2024, 3, 9, 12), to = utc(2024, 3, 10, 12);
    const std::vector<PhaseBand> bands = twilightBands(sky, from, to);
    const std::vector<SunPhase> expected{SunPhase::Day,          SunPhase::Civil, SunPhase::Nautical,
                                         SunPhase::Astronomical, SunPhase::Night, SunPhase::Astronomical,
                                         SunPhase::Nautical,     SunPhase::Civil, SunPhase::Day};
    QCOMPARE(bands.size(), expected.size());
    for (std::size_t i = 0; i < bands.size(); ++i) {
        QCOMPARE(bands[i].phase, expected[i]);
        QCOMPARE(bands[i].period.from, i == 0 ? from : bands[i - 1].period.to); // the bands tile the span
        // Each inner edge is where the sun crosses its level.
        if (i > 0) {
            const double edge = bands[i].period.from;
            QCOMPARE(sunPhase(sky.sunAltitude(edge - 2)), bands[i - 1].phase);
            QCOMPARE(sunPhase(sky.sunAltitude(edge + 2)), bands[i].phase);
        }
    }
    QCOMPARE(bands.back().period.to, to);
    // Sunset 1 h 54 min before the end of astronomical twilight, by the spherical
    // triangle of the place and the sun's declination that day (-4.3 degrees).
    QVERIFY(std::abs(bands[1].period.from - utc(2024, 3, 9, 17, 1)) <= 60.0);
    QVERIFY(std::abs(bands[4].period.from - utc(2024, 3, 9, 18, 55)) <= 60.0);
}

void SkyTest::midsummerAtTheArcticCircleHasNoNight()
{
    Ephemeris sky(kTromso);
    const std::vector<PhaseBand> bands = twilightBands(sky, utc(2024, 6, 21, 0), utc(2024, 6, 22, 0));
    QCOMPARE(bands.size(), std::size_t(1));
    QCOMPARE(bands.front().phase, SunPhase::Day);
    QVERIFY(moonlessAstronomicalNight(sky, utc(2024, 6, 21, 0), utc(2024, 6, 22, 0)).empty());
}

void SkyTest::moonlessNightIsDarkAndMoonless()
{
    Ephemeris sky(kBerlin);
    // The full moon of 25 March is up all night: no moonless night at all.
    QVERIFY(moonlessAstronomicalNight(sky, utc(2024, 3, 24, 12), utc(2024, 3, 25, 12)).empty());
    // Three nights later the moon rises late in the night and ends the dark time early.
    const double from = utc(2024, 3, 28, 12), to = utc(2024, 3, 29, 12);
    const std::vector<Period> dark = moonlessAstronomicalNight(sky, from, to);
    QCOMPARE(dark.size(), std::size_t(1));
    const Period night = dark.front();
    QVERIFY(night.to - night.from > 3600.0);
    const auto astronomicalNight =
        periodsWhere([&sky](double t) { return sky.sunAltitude(t); }, kAstronomicalDusk, false, from, to);
    QCOMPARE(astronomicalNight.size(), std::size_t(1));
    QCOMPARE(night.from, astronomicalNight.front().from);
    QVERIFY(night.to < astronomicalNight.front().to - 3600.0);
    QVERIFY(sky.moonAltitude(night.to - 5) < 0.0);
    QVERIFY(sky.moonAltitude(night.to + 5) > 0.0);
}

void SkyTest::positionText_data()
{
    QTest::addColumn<QString>("latitude");
    QTest::addColumn<QString>("longitude");
    QTest::addColumn<QString>("failure"); // empty: accepted
    QTest::newRow("Berlin") << "52.52"
                            << "13.405"
                            << "";
    QTest::newRow("south and west") << "-33.9"
                                    << "-70.7"
                                    << "";
    QTest::newRow("the pole") << "90"
                              << "180"
                              << "";
    QTest::newRow("past the pole") << "90.5"
                                   << "0"
                                   << "\"90.5\" is not a latitude from -90 to 90";
    QTest::newRow("not a number") << "52.5"
                                  << "east"
                                  << "\"east\" is not a longitude from -180 to 180";
    QTest::newRow("empty") << ""
                           << "13"
                           << "\"\" is not a latitude from -90 to 90";
}

void SkyTest::positionText()
{
    QFETCH(QString, latitude);
    QFETCH(QString, longitude);
    QFETCH(QString, failure);
    const auto position = duskel::parseGeoPosition(latitude.toStdString(), longitude.toStdString());
    QCOMPARE(position ? QString() : QString::fromStdString(position.error()), failure);
    if (position) {
        QCOMPARE(position->latitude, latitude.toDouble());
        QCOMPARE(position->longitude, longitude.toDouble());
    }
}

void SkyTest::positionOptions_data()
{
    QTest::addColumn<QString>("latitude"); // "-": not given
    QTest::addColumn<QString>("longitude");
    QTest::addColumn<QString>("result"); // "north east", "none", or the failure
    QTest::newRow("neither") << "-"
                             << "-"
                             << "none";
    QTest::newRow("both") << "52.52"
                          << "13.405"
                          << "52.52 13.405";
    QTest::newRow("white space") << " -33.9 "
                                 << "151.2"
                                 << "-33.9 151.2";
    QTest::newRow("the edges") << "-90"
                               << "180"
                               << "-90 180";
    QTest::newRow("latitude alone") << "52"
                                    << "-"
                                    << "--lat and --lon go together";
    QTest::newRow("longitude alone") << "-"
                                     << "13"
                                     << "--lat and --lon go together";
    QTest::newRow("past the pole") << "90.5"
                                   << "0"
                                   << "--lat: \"90.5\" is not a latitude from -90 to 90";
    QTest::newRow("empty latitude") << ""
                                    << "0"
                                    << "--lat: \"\" is not a latitude from -90 to 90";
    QTest::newRow("past the date line") << "0"
                                        << "180.1"
                                        << "--lon: \"180.1\" is not a longitude from -180 to 180";
    QTest::newRow("a word") << "0"
                            << "east"
                            << "--lon: \"east\" is not a longitude from -180 to 180";
    QTest::newRow("both wrong") << "north"
                                << "east"
                                << "--lat: \"north\" is not a latitude from -90 to 90";
}

void SkyTest::positionOptions()
{
    QFETCH(QString, latitude);
    QFETCH(QString, longitude);
    QFETCH(QString, result);
    const auto given = [](const QString &text) { return text == u"-" ? std::nullopt : std::optional(text); };
    const auto position = parsePositionOptions(given(latitude), given(longitude));
    const QString got =
        !position    ? QString::fromStdString(position.error())
        : !*position ? QStringLiteral("none")
                     : QString::number((*position)->latitude) + u' ' + QString::number((*position)->longitude);
    QCOMPARE(got, result);
}

QTEST_GUILESS_MAIN(SkyTest)
#include "tst_sky.moc"
