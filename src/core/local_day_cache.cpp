// SPDX-License-Identifier: GPL-3.0-or-later
#include "local_day_cache.h"

#include "core/local_time.h"

#include <algorithm>
#include <cmath>

namespace duskel {
namespace {

bool isLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// Month must be 1 to 12, as kDays is indexed by it; clockSeconds checks that before calling.
int daysInMonth(int year, int month)
{
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && isLeapYear(year) ? 29 : kDays[month - 1];
}

} // namespace

// H. Hinnant's days_from_civil: plain arithmetic, as this runs for every row a file holds.
long daysFromCivil(int year, int month, int day)
{
    // Counts the year from March, so February's leap day falls at its end: 1 January is day 306 of
    // the year before's count.
    year -= month <= 2;
    // Floors the era for negative years: year -1 is era -1, not 0.
    const long era = (year >= 0 ? year : year - 399) / 400;
    const long yearOfEra = year - era * 400;
    const long dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const long dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    // 719468 moves the count from 0000-03-01 to 1970-01-01: 1970-01-01 gives era 4 and day of era
    // 135080, so 0.
    return era * 146097 + dayOfEra - 719468;
}

bool clockSeconds(int year, int month, int day, int hour, int minute, int second, double &seconds)
{
    // The month is checked before daysInMonth reads kDays with it.
    if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour < 0 || hour > 23 ||
        minute < 0 || minute > 59 || second < 0 || second > 60)
        return false;
    seconds = double(daysFromCivil(year, month, day)) * kSecondsPerDay + hour * 3600 + minute * 60 + second;
    return true;
}

CivilDate nightDate(double t)
{
    // At 03:00 on 2024-03-10 the days below are those of 2024-03-09.
    const LocalParts parts = localPartsAt(t);
    // Before noon the night is the one that began the evening before.
    const long days = daysFromCivil(parts.year, parts.month, parts.day) - (parts.hour < 12);
    // H. Hinnant's civil_from_days.
    const long z = days + 719468;
    const long era = (z >= 0 ? z : z - 146096) / 146097;
    const long dayOfEra = z - era * 146097;
    const long yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const long dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const long monthIndex = (5 * dayOfYear + 2) / 153;
    CivilDate date;
    date.day = int(dayOfYear - (153 * monthIndex + 2) / 5 + 1);
    date.month = int(monthIndex < 10 ? monthIndex + 3 : monthIndex - 9);
    date.year = int(yearOfEra + era * 400 + (date.month <= 2));
    return date;
}

int localSecondOfHour(double t)
{
    const long long wall = static_cast<long long>(std::floor(t)) + utcOffsetAt(t);
    // The modulo is lifted into 0 to 3599 for times before the epoch: a wall of -1 gives 3599.
    return int(((wall % 3600) + 3600) % 3600);
}

double LocalDayCache::instant(double wall)
{
    const double day = std::floor(wall / kSecondsPerDay);
    // Zone look-ups run only when the wall time enters a new day.
    if (day != day_) {
        day_ = day;
        before_ = utcOffsetAt(day * kSecondsPerDay - 2 * kSecondsPerDay);
        after_ = utcOffsetAt(day * kSecondsPerDay + 3 * kSecondsPerDay);
    }
    double t = wall - before_;
    if (before_ != after_) {
        const double early = wall - before_, late = wall - after_;
        const bool earlyFits = utcOffsetAt(early) == before_, lateFits = utcOffsetAt(late) == after_;
        if (earlyFits && lateFits && early != late) {
            const double first = std::min(early, late), second = std::max(early, late);
            // In the repeated autumn hour both fit; a row whose first pass would fall before the
            // last returned instant takes the later pass.
            t = first >= previous_ ? first : second;
        } else if (lateFits) {
            // Past the change only the offset after fits; a time the spring change skips fits
            // neither and keeps the offset before.
            t = late;
        }
    }
    // Remembered for the next call, so rows must come in file order.
    previous_ = t;
    return t;
}

} // namespace duskel
