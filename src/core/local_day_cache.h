// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Local time on the chart's hot path: calendar arithmetic without the C library, and a
// clock that turns a file's local time stamps into instants with one zone look-up a
// day. The rest of local time is core/local_time.h.

#include <limits>

namespace duskel {

inline constexpr double kSecondsPerDay = 86400.0;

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
};

// The date of nightOf(t) (core/local_time.h): the local date of the night's evening.
CivilDate nightDate(double t);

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
