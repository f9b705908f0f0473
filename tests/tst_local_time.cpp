// SPDX-License-Identifier: GPL-3.0-or-later
// The night rule and the process's zone, against instants worked out with date(1).
#include "core/local_time.h"

#include <QtTest>

using namespace duskel;

class LocalTimeTest : public QObject {
    Q_OBJECT

private slots:
    void nightsByLocalNoon_data();
    void nightsByLocalNoon();
    void unknownZonesAreRefused();
    void zonesBeyondZoneTab_data();
    void zonesBeyondZoneTab();
    void fixedOffsets();
};

void LocalTimeTest::nightsByLocalNoon_data()
{
    QTest::addColumn<QString>("zone");
    QTest::addColumn<double>("t");
    QTest::addColumn<QString>("night");
    // Around the spring change in Berlin the summary once dated by t - 12 h: 12:30 CEST
    // went to the night before.
    QTest::newRow("berlin spring 12:30 CEST") << "Europe/Berlin" << 1711881000.0 << "2024-03-31";
    QTest::newRow("berlin spring 11:59:59 CEST") << "Europe/Berlin" << 1711879199.0 << "2024-03-30";
    QTest::newRow("berlin spring 01:30 CET") << "Europe/Berlin" << 1711845000.0 << "2024-03-30";
    QTest::newRow("berlin autumn first 02:30") << "Europe/Berlin" << 1729989000.0 << "2024-10-26";
    QTest::newRow("berlin autumn second 02:30") << "Europe/Berlin" << 1729992600.0 << "2024-10-26";
    QTest::newRow("berlin autumn 11:30 CET") << "Europe/Berlin" << 1730025000.0 << "2024-10-26";
    QTest::newRow("new york spring noon") << "America/New_York" << 1710086400.0 << "2024-03-10";
    QTest::newRow("new york spring 11:59") << "America/New_York" << 1710086340.0 << "2024-03-09";
    QTest::newRow("utc new year's eve") << "UTC" << 1735686000.0 << "2024-12-31";
    QTest::newRow("utc new year's midnight") << "UTC" << 1735689600.0 << "2024-12-31";
    QTest::newRow("sydney 03:00 AEDT") << "Australia/Sydney" << 1710000000.0 << "2024-03-09";
    QTest::newRow("first of march in a leap year") << "UTC" << 1709254800.0 << "2024-02-29";
}

void LocalTimeTest::nightsByLocalNoon()
{
    QFETCH(QString, zone);
    QFETCH(double, t);
    QFETCH(QString, night);
    QVERIFY(useTimeZone(zone.toStdString()));
    QCOMPARE(QString::fromStdString(nightOf(t)), night);
    QCOMPARE(timeZoneLabel(), zone.toStdString());
}

void LocalTimeTest::unknownZonesAreRefused()
{
    QVERIFY(useTimeZone("Europe/Berlin"));
    // The rules of POSIX are no names: glibc, given ":" and one, falls back to UTC.
    for (const char *name :
         {"Mars/Olympus", "", ":Europe/Berlin", "Europe/../../etc/passwd", "../../etc/passwd", "AEST-10",
          "<+10>-10", "UTC+10", "/usr/share/zoneinfo/UTC", "Europe/Berlin ", "Europe//Berlin", "Europe"})
        QVERIFY2(!useTimeZone(name), name);
    QCOMPARE(timeZoneLabel(), std::string("Europe/Berlin"));
    QCOMPARE(localTimeText(1711881000.0, "%H:%M"), std::string("12:30"));
}

// Names of the database that zone.tab leaves out, which systems and stations do use;
// local times from date(1).
void LocalTimeTest::zonesBeyondZoneTab_data()
{
    QTest::addColumn<QString>("zone");
    QTest::addColumn<QString>("local");
    QTest::newRow("Etc/UTC") << "Etc/UTC"
                             << "2024-03-09 16:00";
    QTest::newRow("US/Eastern") << "US/Eastern"
                                << "2024-03-09 11:00";
    QTest::newRow("Europe/Kiev") << "Europe/Kiev"
                                 << "2024-03-09 18:00";
    QTest::newRow("Asia/Calcutta") << "Asia/Calcutta"
                                   << "2024-03-09 21:30";
    QTest::newRow("Etc/GMT+5") << "Etc/GMT+5"
                               << "2024-03-09 11:00";
}

void LocalTimeTest::zonesBeyondZoneTab()
{
    QFETCH(QString, zone);
    QFETCH(QString, local);
    QVERIFY(useTimeZone(zone.toStdString()));
    QCOMPARE(QString::fromStdString(localTimeText(1710000000.0, "%Y-%m-%d %H:%M")), local);
    QCOMPARE(timeZoneLabel(), zone.toStdString());
}

void LocalTimeTest::fixedOffsets()
{
    useFixedUtcOffset(10 * 3600);
    QCOMPARE(localTimeText(1710000000.0, "%Y-%m-%d %H:%M"), std::string("2024-03-10 02:00"));
    QCOMPARE(timeZoneLabel(), std::string("UTC+10:00"));
    useFixedUtcOffset(-(5 * 3600 + 30 * 60));
    QCOMPARE(localTimeText(1710000000.0, "%Y-%m-%d %H:%M"), std::string("2024-03-09 10:30"));
    QCOMPARE(timeZoneLabel(), std::string("UTC-05:30"));
}

QTEST_GUILESS_MAIN(LocalTimeTest)
#include "tst_local_time.moc"
