// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <limits>
#include <string>
#include <string_view>

class QTimeZone;

namespace duskel {

// Wall-clock seconds since the epoch, with the fraction of the second.
double wallClockNow();

// --- An instant's local parts and its ISO 8601 text ---

// The calendar and clock of an instant in the process's zone, to the whole second (the
// fraction dropped, never rounded up), with that zone's offset from UTC then.
struct LocalParts {
    int year = 1970;
    int month = 1;     // 1 to 12
    int day = 1;       // 1 to 31
    int hour = 0;      // 0 to 23
    int minute = 0;    // 0 to 59
    int second = 0;    // 0 to 60
    int utcOffset = 0; // seconds east of UTC
};

LocalParts localPartsAt(double t);

// Whether an ISO 8601 time ends with its zone: "Z" in UTC, "+01:00" in local time.
enum class ZoneMark { Omitted, Written };

// An instant to the millisecond, "2024-03-09T20:40:05.123" (with its mark:
// "2024-03-09T20:40:05.123Z"): the milliseconds below t * 1000, never rounded up to the
// next; the one form of the standard file's columns and of the published readings.
std::string isoUtcTime(double t, ZoneMark mark);

// The same in the process's local time: "2024-03-09T21:40:05.123" (with its mark:
// "2024-03-09T21:40:05.123+01:00", also "+00:00" for an offset of 0).
std::string isoLocalTime(double t, ZoneMark mark);

// The same in zone, a zone given rather than the process's: for work that must leave
// the process's zone alone, such as a station's night written at the station's offset.
std::string isoLocalTime(double t, const QTimeZone &zone, ZoneMark mark);

// The reader of the forms above without their mark: "YYYY-MM-DDTHH:mm:ss" with an
// optional fraction (digits only), as seconds counted as if it were UTC (clockSeconds);
// false when it is none.
bool isoTimeField(std::string_view text, double &seconds);

// --- end of local parts ---

// t (seconds since the epoch) in local time through strftime; the fraction of the
// second is dropped, never rounded up.
std::string localTimeText(double t, const char *format);

// The local hour (0 to 23) of t.
int localHour(double t);

// The offset of local time from UTC at t, in seconds east.
int utcOffsetAt(double t);

// The instant a local hour of a calendar day begins, by mktime: a day past the end of
// its month rolls over into the next.
double localHourInstant(int year, int month, int day, int hour);
// The same in zone.
double localHourInstant(const QTimeZone &zone, int year, int month, int day, int hour);

// The night a reading at t belongs to, named by the local date of its evening: a
// night runs from local noon to the next local noon, so that a reading before noon
// belongs to the night that began the day before ("YYYY-MM-DD"). Every summary, title
// and heat map dates its readings by this one rule.
std::string nightOf(double t);

// The local time of every function above is the process's zone: the system's, unless
// useTimeZone chose another. A station's own zone (a standard file's header, a
// station's [site] group) is set once, before any thread starts, so that its rows,
// files and nights are in the station's local time whichever computer reads them.

// Whether the system's time zone database knows the IANA name ("Europe/Berlin").
bool isKnownTimeZone(const std::string &name);

// Makes the zone the process's local time; false, with nothing changed, for a name the
// database does not know.
bool useTimeZone(const std::string &name);

// Makes a fixed offset east of UTC (seconds) the process's local time, for a station
// whose files give their offset but name no known zone.
void useFixedUtcOffset(int secondsEast);

// An offset east of UTC as a zone's label: "UTC+10:00", "UTC-05:30".
std::string utcOffsetLabel(int secondsEast);

// The name of the process's local zone for a picture's label: the IANA name where it is
// known ("Europe/Berlin"), else the offset ("UTC+10:00").
std::string timeZoneLabel();

// The form of the window's time field and the plain log's time stamp.
inline constexpr const char *kReadingTimeFormat = "%Y-%m-%d %H:%M:%S";

// --- Local time on the chart's hot path: calendar arithmetic without the C library,
// and a clock that turns a file's local time stamps into instants with one zone
// look-up a day.
inline constexpr double kSecondsPerDay = 86400.0;
// The mean Gregorian year, which the sky's trends are told in.
inline constexpr double kSecondsPerYear = 365.2425 * kSecondsPerDay;

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar.
long daysFromCivil(int year, int month, int day);

// A date and time as seconds since the epoch, counted as if it were UTC: the instant of
// a UTC time stamp, and the wall-clock time of a local one. False when the date or time
// does not exist (second 60, a leap second, is taken).
bool clockSeconds(int year, int month, int day, int hour, int minute, int second, double &seconds);

// A calendar date.
struct CivilDate {
    int year = 1970;
    int month = 1;
    int day = 1;
    bool operator==(const CivilDate &) const = default;
};

// The date of nightOf(t): the local date of the night's evening.
CivilDate nightDate(double t);
// The same rule for a local wall-clock time (clockSeconds of a local time stamp), in
// whatever zone it was read.
CivilDate nightDateOfWallClock(double wallClock);

// The seconds since the start of t's local hour (0 to 3599).
int localSecondOfHour(double t);

// Local wall-clock times (clockSeconds of a local time stamp) to instants of the
// process's zone, in file order. Most days keep one offset from UTC from two days
// before to three after: one look-up serves the whole day. Near a change of clock each
// time is tried with the offsets before and after it: a time the spring change skips
// takes the offset before it (as mktime does); a time the autumn change repeats is the
// first pass, unless that would put it before the time given before it, which makes
// it the second.
class LocalDayCache {
public:
    double instant(double wall);

private:
    double day_ = std::numeric_limits<double>::quiet_NaN();
    int before_ = 0, after_ = 0;
    double previous_ = -std::numeric_limits<double>::infinity();
};

} // namespace duskel
