// SPDX-License-Identifier: GPL-3.0-or-later
// The night rule, the process's zone, an instant's local parts and its ISO texts, and
// the calendar arithmetic, against instants worked out with date(1) and Python.
#include "core/local_time.h"

#include <QtTest>

#include <vector>

using namespace duskel;

// Most slots set the process's zone before they read local times, and that zone stays set for the
// slots that follow. civilDays and impossibleDatesAreRefused set none, because clockSeconds counts
// every day as 86400 seconds whatever the zone.
class LocalTimeTest : public QObject {
    Q_OBJECT

private slots:
    void nightsByLocalNoon_data();
    void nightsByLocalNoon();
    void unknownZonesAreRefused();
    void zonesBeyondZoneTab_data();
    void zonesBeyondZoneTab();
    void fixedOffsets();
    void partsAndIsoTimes_data();
    void partsAndIsoTimes();
    void civilDays_data();
    void civilDays();
    void impossibleDatesAreRefused();
    void localStampsInFileOrder_data();
    void localStampsInFileOrder();
    void secondOfTheLocalHour_data();
    void secondOfTheLocalHour();
};

// Each row pairs an instant with the night it belongs to under the rule these rows follow: an
// instant before local noon goes to the night that began on the day before.
void LocalTimeTest::nightsByLocalNoon_data()
{
    QTest::addColumn<QString>("zone");
    QTest::addColumn<double>("t");
    QTest::addColumn<QString>("night");
    // Around the spring change in Berlin the summary once dated by t - 12 h: 12:30 CEST
    // went to the night before.
    QTest::newRow("berlin spring 12:30 CEST") << "Europe/Berlin" << 1711881000.0 << "2024-03-31";
    // 1711881000 - 1711879199 = 1801 s, so this is one second before local noon on the same day,
    // and it stays with the night of the 30th.
    QTest::newRow("berlin spring 11:59:59 CEST") << "Europe/Berlin" << 1711879199.0 << "2024-03-30";
    // 01:30 CET comes before the clocks go forward at 02:00, still within the night of the 30th.
    QTest::newRow("berlin spring 01:30 CET") << "Europe/Berlin" << 1711845000.0 << "2024-03-30";
    // The two 02:30 rows lie 3600 s apart, first under CEST and then under CET; both are before
    // noon, so they share one night.
    QTest::newRow("berlin autumn first 02:30") << "Europe/Berlin" << 1729989000.0 << "2024-10-26";
    QTest::newRow("berlin autumn second 02:30") << "Europe/Berlin" << 1729992600.0 << "2024-10-26";
    // 11:30 CET, an hour after the second 02:30 by the clock but ten hours later in seconds, still
    // falls before noon.
    QTest::newRow("berlin autumn 11:30 CET") << "Europe/Berlin" << 1730025000.0 << "2024-10-26";
    // The two New York rows are 60 s apart around noon on the day the clocks go forward, so the
    // cut falls at local noon and not twelve hours after midnight.
    QTest::newRow("new york spring noon") << "America/New_York" << 1710086400.0 << "2024-03-10";
    QTest::newRow("new york spring 11:59") << "America/New_York" << 1710086340.0 << "2024-03-09";
    // 1735689600 - 1735686000 = 3600: 23:00 and the next midnight both count for the last night of
    // the year, because midnight is before noon.
    QTest::newRow("utc new year's eve") << "UTC" << 1735686000.0 << "2024-12-31";
    QTest::newRow("utc new year's midnight") << "UTC" << 1735689600.0 << "2024-12-31";
    // 1710000000 is 03:00 AEDT on 2024-03-10 in Sydney, so the night is the one dated the 9th.
    QTest::newRow("sydney 03:00 AEDT") << "Australia/Sydney" << 1710000000.0 << "2024-03-09";
    // 1709254800 is 2024-03-01 01:00 UTC (day 19783 times 86400, plus 3600), so the day before is
    // the leap day.
    QTest::newRow("first of march in a leap year") << "UTC" << 1709254800.0 << "2024-02-29";
}

// Checks both the night's date and that timeZoneLabel gives back the name exactly as it was set.
void LocalTimeTest::nightsByLocalNoon()
{
    QFETCH(QString, zone);
    QFETCH(double, t);
    QFETCH(QString, night);
    // useTimeZone reports success as a bool, and a false result here fails the row before nightOf
    // runs.
    QVERIFY(useTimeZone(zone.toStdString()));
    QCOMPARE(QString::fromStdString(nightOf(t)), night);
    QCOMPARE(timeZoneLabel(), zone.toStdString());
}

// Berlin is set first so that every refusal below can be shown to leave the earlier zone in place.
void LocalTimeTest::unknownZonesAreRefused()
{
    QVERIFY(useTimeZone("Europe/Berlin"));
    // The rules of POSIX are no names: glibc, given ":" and one, falls back to UTC. Nor
    // are the offsets Qt takes for zones ("UTC+01:00"), which glibc has no file of.
    for (const char *name : {"Mars/Olympus", "", ":Europe/Berlin", "Europe/../../etc/passwd", "../../etc/passwd",
                             "AEST-10", "<+10>-10", "UTC+10", "/usr/share/zoneinfo/UTC", "Europe/Berlin ",
                             "Europe//Berlin", "Europe", "UTC+01:00", "UTC-05:30"})
        QVERIFY2(!useTimeZone(name), name);
    // After fourteen refused names, the label is still the last name that was taken.
    QCOMPARE(timeZoneLabel(), std::string("Europe/Berlin"));
    // Conversions still use Berlin too: 1711881000 is 12:30 CEST, as in the first night row.
    QCOMPARE(localTimeText(1711881000.0, "%H:%M"), std::string("12:30"));
}

// Names of the database that zone.tab leaves out, which systems and stations do use;
// local times from date(1).
void LocalTimeTest::zonesBeyondZoneTab_data()
{
    // All rows convert the same instant, 2024-03-09 16:00 UTC, so only the zone changes between
    // them.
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
    // In Etc names the sign is reversed: Etc/GMT+5 lies five hours west of UTC, which gives 16:00
    // - 5 h = 11:00.
    QTest::newRow("Etc/GMT+5") << "Etc/GMT+5"
                               << "2024-03-09 11:00";
}

// Besides the conversion, the label must echo a name that zone.tab leaves out, so such names are
// taken as given and not replaced by another name.
void LocalTimeTest::zonesBeyondZoneTab()
{
    QFETCH(QString, zone);
    QFETCH(QString, local);
    QVERIFY(useTimeZone(zone.toStdString()));
    QCOMPARE(QString::fromStdString(localTimeText(1710000000.0, "%Y-%m-%d %H:%M")), local);
    QCOMPARE(timeZoneLabel(), zone.toStdString());
}

// useFixedUtcOffset takes seconds east of UTC: 10 * 3600 turns 16:00 UTC into 02:00 on the next
// day.
void LocalTimeTest::fixedOffsets()
{
    useFixedUtcOffset(10 * 3600);
    QCOMPARE(localTimeText(1710000000.0, "%Y-%m-%d %H:%M"), std::string("2024-03-10 02:00"));
    // A fixed offset is labelled as UTC with a signed hours:minutes offset.
    QCOMPARE(timeZoneLabel(), std::string("UTC+10:00"));
    // A negative offset of 19800 s turns 16:00 into 10:30, and the label and the ISO mark both
    // show -05:30.
    useFixedUtcOffset(-(5 * 3600 + 30 * 60));
    QCOMPARE(localTimeText(1710000000.0, "%Y-%m-%d %H:%M"), std::string("2024-03-09 10:30"));
    QCOMPARE(timeZoneLabel(), std::string("UTC-05:30"));
    QCOMPARE(isoLocalTime(1710000000.0, ZoneMark::Written), std::string("2024-03-09T10:30:00.000-05:30"));
}

// An instant's local parts and its four ISO texts, against python's zoneinfo (the
// milliseconds below t * 1000 in python's doubles): both clock changes on either side
// of UTC, zones half an hour off, fractions that must not round up into the next
// millisecond or second, and instants before 1970.
void LocalTimeTest::partsAndIsoTimes_data()
{
    // utc and local are the full ISO texts with their marks, and offset is the number of seconds
    // east of UTC at that instant.
    QTest::addColumn<QString>("zone");
    QTest::addColumn<double>("t");
    QTest::addColumn<QString>("utc");
    QTest::addColumn<QString>("local");
    QTest::addColumn<int>("offset");
    // clang-format off
    QTest::newRow("berlin last second of CET") << "Europe/Berlin" << 1711846799.0 << "2024-03-31T00:59:59.000Z" << "2024-03-31T01:59:59.000+01:00" << 3600;
    QTest::newRow("berlin first second of CEST") << "Europe/Berlin" << 1711846800.0 << "2024-03-31T01:00:00.000Z" << "2024-03-31T03:00:00.000+02:00" << 7200;
    // The .25 and .75 fractions survive into the milliseconds on both passes through the repeated
    // hour.
    QTest::newRow("berlin autumn first 02:30") << "Europe/Berlin" << 1729989000.25 << "2024-10-27T00:30:00.250Z" << "2024-10-27T02:30:00.250+02:00" << 7200;
    QTest::newRow("berlin autumn second 02:30") << "Europe/Berlin" << 1729992600.75 << "2024-10-27T01:30:00.750Z" << "2024-10-27T02:30:00.750+01:00" << 3600;
    // .999 must stay in the same second: rounding it up would give 07:00:00 UTC, the instant of
    // the change, and so 03:00 local.
    QTest::newRow("new york last of EST") << "America/New_York" << 1710053999.999 << "2024-03-10T06:59:59.999Z" << "2024-03-10T01:59:59.999-05:00" << -18000;
    QTest::newRow("new york first of EDT") << "America/New_York" << 1710054000.0 << "2024-03-10T07:00:00.000Z" << "2024-03-10T03:00:00.000-04:00" << -14400;
    QTest::newRow("new york autumn first 01:30") << "America/New_York" << 1730611800.0 << "2024-11-03T05:30:00.000Z" << "2024-11-03T01:30:00.000-04:00" << -14400;
    QTest::newRow("new york autumn second 01:30") << "America/New_York" << 1730615400.0 << "2024-11-03T06:30:00.000Z" << "2024-11-03T01:30:00.000-05:00" << -18000;
    QTest::newRow("st john's half hour west") << "America/St_Johns" << 1710000000.5 << "2024-03-09T16:00:00.500Z" << "2024-03-09T12:30:00.500-03:30" << -12600;
    QTest::newRow("kolkata half hour east") << "Asia/Kolkata" << 1710000000.5 << "2024-03-09T16:00:00.500Z" << "2024-03-09T21:30:00.500+05:30" << 19800;
    // In Adelaide the local clock goes back from 02:59:59 to 02:00:00 while UTC moves on one
    // second, and the offset falls from 37800 to 34200.
    QTest::newRow("adelaide last of ACDT") << "Australia/Adelaide" << 1712420999.0 << "2024-04-06T16:29:59.000Z" << "2024-04-07T02:59:59.000+10:30" << 37800;
    QTest::newRow("adelaide first of ACST") << "Australia/Adelaide" << 1712421000.0 << "2024-04-06T16:30:00.000Z" << "2024-04-07T02:00:00.000+09:30" << 34200;
    // The milliseconds are cut, not rounded: .9995 gives .999, never 1.000 in the next second.
    QTest::newRow("utc .9995 is cut") << "Etc/UTC" << 1710000000.9995 << "2024-03-09T16:00:00.999Z" << "2024-03-09T16:00:00.999+00:00" << 0;
    // A fraction within a few ten-millionths of the whole second still gives .999 and 16:00:00.
    QTest::newRow("last double of a second") << "Europe/Berlin" << 1710000000.99999976 << "2024-03-09T16:00:00.999Z" << "2024-03-09T17:00:00.999+01:00" << 3600;
    // The double nearest .001 lies just below it; t * 1000 is 1710000000001 exactly.
    QTest::newRow("a millisecond in decimal") << "Europe/Berlin" << 1710000000.001 << "2024-03-09T16:00:00.001Z" << "2024-03-09T17:00:00.001+01:00" << 3600;
    // -0.0005 s is -0.5 ms. Cutting toward minus infinity gives -1 ms, which is 23:59:59.999 on
    // 1969-12-31, where cutting toward zero would give 1970-01-01T00:00:00.000.
    QTest::newRow("half a millisecond before 1970") << "Etc/UTC" << -0.0005 << "1969-12-31T23:59:59.999Z" << "1969-12-31T23:59:59.999+00:00" << 0;
    // -1.5 s lands in the second 23:59:58 with .500 left over, and the local part rolls into 1970
    // at +01:00.
    QTest::newRow("before 1970") << "Europe/Berlin" << -1.5 << "1969-12-31T23:59:58.500Z" << "1970-01-01T00:59:58.500+01:00" << 3600;
    // New York kept summer time in 1969, so an instant before the epoch must still get the -04:00
    // offset from the zone's rules.
    QTest::newRow("new york 1969 summer time") << "America/New_York" << -14182940.0 << "1969-07-20T20:17:40.000Z" << "1969-07-20T16:17:40.000-04:00" << -14400;
    // Local mean time, +0:53:28: the mark gives whole minutes, cut.
    QTest::newRow("berlin mean time 1890") << "Europe/Berlin" << -2500000000.0 << "1890-10-11T19:33:20.000Z" << "1890-10-11T20:26:48.000+00:53" << 3208;
    // clang-format on
}

// Checks all four ISO texts, the broken-down local parts and the offset of the same instant
// against one row.
void LocalTimeTest::partsAndIsoTimes()
{
    QFETCH(QString, zone);
    QFETCH(double, t);
    QFETCH(QString, utc);
    QFETCH(QString, local);
    QFETCH(int, offset);
    QVERIFY(useTimeZone(zone.toStdString()));
    QCOMPARE(QString::fromStdString(isoUtcTime(t, ZoneMark::Written)), utc);
    // Omitted leaves off the trailing Z, one character.
    QCOMPARE(QString::fromStdString(isoUtcTime(t, ZoneMark::Omitted)), utc.chopped(1));
    QCOMPARE(QString::fromStdString(isoLocalTime(t, ZoneMark::Written)), local);
    // Omitted leaves off the whole six-character mark, such as +01:00.
    QCOMPARE(QString::fromStdString(isoLocalTime(t, ZoneMark::Omitted)), local.chopped(6));

    const LocalParts parts = localPartsAt(t);
    const QString expected = local.left(19); // "YYYY-MM-DDTHH:mm:ss"
    // The parts are padded to the ISO widths, so the year 1890 and single-digit months compare as
    // text with the first 19 characters.
    QCOMPARE(QStringLiteral("%1-%2-%3T%4:%5:%6")
                 .arg(parts.year, 4, 10, QLatin1Char('0'))
                 .arg(parts.month, 2, 10, QLatin1Char('0'))
                 .arg(parts.day, 2, 10, QLatin1Char('0'))
                 .arg(parts.hour, 2, 10, QLatin1Char('0'))
                 .arg(parts.minute, 2, 10, QLatin1Char('0'))
                 .arg(parts.second, 2, 10, QLatin1Char('0')),
             expected);
    // The offset kept in the parts and the one utcOffsetAt gives must agree, including the 3208 s
    // of local mean time.
    QCOMPARE(parts.utcOffset, offset);
    QCOMPARE(utcOffsetAt(t), offset);
}

// Expands to the main function that runs this class's slots; the definitions that follow are still
// members of the class declared above.
QTEST_GUILESS_MAIN(LocalTimeTest)
// Days since 1970-01-01 from Python's datetime.date arithmetic.
void LocalTimeTest::civilDays_data()
{
    // days is the signed count of days from 1970-01-01, negative before it.
    QTest::addColumn<int>("year");
    QTest::addColumn<int>("month");
    QTest::addColumn<int>("day");
    QTest::addColumn<long>("days");
    QTest::newRow("the epoch") << 1970 << 1 << 1 << 0L;
    QTest::newRow("the day before it") << 1969 << 12 << 31 << -1L;
    // 2000-01-01 is day 10957; adding 31 for January and 28 for February gives 11016 for the leap
    // day.
    QTest::newRow("a leap day of a year of 400") << 2000 << 2 << 29 << 11016L;
    // A March day of a year divisible by 400, long before the epoch, checks the leap rule and the
    // negative count together.
    QTest::newRow("march of a year of 400 before the epoch") << 1600 << 3 << 1 << -135080L;
    QTest::newRow("a night of readings") << 2024 << 3 << 9 << 19791L;
}

// Each date is checked twice: as a day count, and through clockSeconds at 23:59:58, where the
// count of seconds has to be days * 86400 + 86398.
void LocalTimeTest::civilDays()
{
    QFETCH(int, year);
    QFETCH(int, month);
    QFETCH(int, day);
    QFETCH(long, days);
    QCOMPARE(daysFromCivil(year, month, day), days);
    // clockSeconds writes its result through this out parameter and reports through its return
    // value whether the date and time were valid.
    double seconds = 0.0;
    QVERIFY(clockSeconds(year, month, day, 23, 59, 58, seconds));
    QCOMPARE(seconds, double(days) * 86400.0 + 86398.0);
}

// clockSeconds refuses a time that no calendar day holds and leaves the decision to its return
// value.
void LocalTimeTest::impossibleDatesAreRefused()
{
    double seconds = 0.0;
    QVERIFY(!clockSeconds(2023, 2, 29, 0, 0, 0, seconds));
    // 1900 is divisible by 100 and not by 400, so it has no 29 February; 2000, divisible by 400,
    // has one.
    QVERIFY(!clockSeconds(1900, 2, 29, 0, 0, 0, seconds)); // no leap year: a century
    QVERIFY(clockSeconds(2000, 2, 29, 0, 0, 0, seconds));
    QVERIFY(!clockSeconds(2024, 4, 31, 0, 0, 0, seconds));
    QVERIFY(!clockSeconds(2024, 13, 1, 0, 0, 0, seconds));
    QVERIFY(!clockSeconds(2024, 0, 1, 0, 0, 0, seconds));
    QVERIFY(!clockSeconds(2024, 1, 0, 0, 0, 0, seconds));
    // Hour 24 and minute 60 are out of range, while second 60 below is taken.
    QVERIFY(!clockSeconds(2024, 1, 1, 24, 0, 0, seconds));
    QVERIFY(!clockSeconds(2024, 1, 1, 0, 60, 0, seconds));
    QVERIFY(clockSeconds(2024, 1, 1, 0, 0, 60, seconds)); // a leap second
    QVERIFY(!clockSeconds(2024, 1, 1, 0, 0, 61, seconds));
}

// Local time stamps of a file in its order, with the instants Python's zoneinfo gives
// (fold 0 for the autumn's first pass, 1 for the second) and mktime's for the spring's
// missing hour (the offset before the change).
void LocalTimeTest::localStampsInFileOrder_data()
{
    // Each stamp is a local clock time counted in seconds from that day's midnight.
    QTest::addColumn<QList<int>>("stamps"); // seconds into 2024-10-27 or 2024-03-31, Berlin
    QTest::addColumn<bool>("autumn");
    QTest::addColumn<QList<double>>("instants");
    // With Berlin's offsets, 02:30 and 02:45 first fall in CEST; then 02:15 goes back on the
    // clock, so it is placed in the second pass (1729991700, 3600 s after the first 02:15), and
    // 02:30 after it stays in that pass.
    QTest::newRow("autumn: on through the repeated hour and back")
        << QList<int>{1 * 3600 + 59 * 60, 2 * 3600 + 30 * 60, 2 * 3600 + 45 * 60,
                      2 * 3600 + 15 * 60, 2 * 3600 + 30 * 60, 3 * 3600}
        << true
        << QList<double>{1729987140.0, 1729989000.0, 1729989900.0, 1729991700.0, 1729992600.0, 1729994400.0};
    // Taken alone, 02:15 gets the first pass: 1729988100 is 00:15 UTC, under CEST.
    QTest::newRow("autumn: a file that starts in the second pass stays in the first")
        << QList<int>{2 * 3600 + 15 * 60} << true << QList<double>{1729988100.0};
    // 02:30 does not exist that day; it is placed with the offset from before the change, at
    // 1711848600. That is 1800 s after the instant given for 03:00, so the instants run backwards
    // here.
    QTest::newRow("spring: the missing hour as mktime places it")
        << QList<int>{1 * 3600 + 59 * 60, 2 * 3600 + 30 * 60, 3 * 3600} << false
        << QList<double>{1711846740.0, 1711848600.0, 1711846800.0};
}

// midnight is a clock value in seconds with no zone, as clockSeconds gives it; LocalDayCache turns
// each clock value into an instant in Berlin.
void LocalTimeTest::localStampsInFileOrder()
{
    QFETCH(QList<int>, stamps);
    QFETCH(bool, autumn);
    QFETCH(QList<double>, instants);
    QVERIFY(useTimeZone("Europe/Berlin"));
    double midnight = 0.0;
    QVERIFY(clockSeconds(2024, autumn ? 10 : 3, autumn ? 27 : 31, 0, 0, 0, midnight));
    // One cache serves the whole list, so the pass chosen for a repeated hour depends on the
    // stamps placed before it, as the two autumn rows show.
    LocalDayCache clock;
    QList<double> placed;
    for (int stamp : stamps)
        placed << clock.instant(midnight + stamp);
    QCOMPARE(placed, instants);
}

// second is the number of whole seconds since the local hour began, and hour is that local hour.
void LocalTimeTest::secondOfTheLocalHour_data()
{
    QTest::addColumn<QString>("zone");
    QTest::addColumn<double>("t");
    QTest::addColumn<int>("second");
    QTest::addColumn<int>("hour");
    // 2024-03-09 16:00:00 UTC, by date(1): 21:30 in Kolkata, 03:00 in Sydney.
    QTest::newRow("utc on the hour") << "UTC" << 1710000000.0 << 0 << 16;
    // 1710000061.5 is 61.5 s past 16:00, so second is 61, with the fraction dropped.
    QTest::newRow("utc a minute and a second on") << "UTC" << 1710000061.5 << 61 << 16;
    // Kolkata's +05:30 puts 16:00 UTC at 21:30, half an hour into the local hour, so second is
    // 1800.
    QTest::newRow("half an hour off") << "Asia/Kolkata" << 1710000000.0 << 1800 << 21;
    QTest::newRow("sydney") << "Australia/Sydney" << 1710000000.0 << 0 << 3;
    // One second before the epoch is 23:59:59 in UTC: 3599 s into hour 23, not a negative count.
    QTest::newRow("before the epoch") << "UTC" << -1.0 << 3599 << 23;
}

// Both functions read the zone set just before them.
void LocalTimeTest::secondOfTheLocalHour()
{
    QFETCH(QString, zone);
    QFETCH(double, t);
    QFETCH(int, second);
    QFETCH(int, hour);
    QVERIFY(useTimeZone(zone.toStdString()));
    QCOMPARE(localSecondOfHour(t), second);
    QCOMPARE(localHour(t), hour);
}

#include "tst_local_time.moc"
