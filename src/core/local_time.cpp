// SPDX-License-Identifier: GPL-3.0-or-later
#include "local_time.h"

#include "core/decimal_number.h"

#include <QByteArray>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QTimeZone>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string_view>

namespace duskel {
namespace {

std::tm localParts(double t)
{
    const auto whole = static_cast<std::time_t>(std::floor(t));
    std::tm parts{};
    localtime_r(&whole, &parts);
    return parts;
}

// The label of a zone set by name or offset; empty while the system's zone is used.
std::string &chosenZoneLabel()
{
    static std::string label;
    return label;
}

std::string offsetText(long secondsEast)
{
    const long minutes = std::labs(secondsEast) / 60;
    std::array<char, 32> text{};
    std::snprintf(text.data(), text.size(), "UTC%c%02ld:%02ld", secondsEast < 0 ? '-' : '+', minutes / 60,
                  minutes % 60);
    return text.data();
}

} // namespace

double wallClockNow()
{
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// --- An instant's local parts and its ISO 8601 text ---

namespace {

// An instant as its whole second and the milliseconds past it (0 to 999).
struct WholeAndMillis {
    double whole;
    int millis;
};

WholeAndMillis wholeAndMillis(double t)
{
    // The milliseconds below t * 1000, whose rounding keeps an instant given in decimal
    // milliseconds (t = ...05.001) on its own; it never reaches the next whole second.
    const auto ms = static_cast<std::int64_t>(std::floor(t * 1000.0));
    const std::int64_t whole = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
    return {double(whole), int(ms - whole * 1000)};
}

// The calendar and clock of UTC at a whole second, with an offset of 0.
LocalParts utcParts(double whole)
{
    using namespace std::chrono;
    const sys_seconds instant{seconds(static_cast<std::int64_t>(whole))};
    const sys_days day = floor<days>(instant);
    const year_month_day date(day);
    const hh_mm_ss clock(instant - day);
    LocalParts parts;
    parts.year = int(date.year());
    parts.month = int(unsigned(date.month()));
    parts.day = int(unsigned(date.day()));
    parts.hour = int(clock.hours().count());
    parts.minute = int(clock.minutes().count());
    parts.second = int(clock.seconds().count());
    return parts;
}

std::string isoText(const LocalParts &parts, int millis)
{
    std::array<char, 48> text{};
    std::snprintf(text.data(), text.size(), "%04d-%02d-%02dT%02d:%02d:%02d.%03d", parts.year, parts.month,
                  parts.day, parts.hour, parts.minute, parts.second, millis);
    return text.data();
}

} // namespace

LocalParts localPartsAt(double t)
{
    const std::tm tm = localParts(t);
    LocalParts parts;
    parts.year = tm.tm_year + 1900;
    parts.month = tm.tm_mon + 1;
    parts.day = tm.tm_mday;
    parts.hour = tm.tm_hour;
    parts.minute = tm.tm_min;
    parts.second = tm.tm_sec;
    parts.utcOffset = int(tm.tm_gmtoff);
    return parts;
}

std::string isoUtcTime(double t, ZoneMark mark)
{
    const auto [whole, millis] = wholeAndMillis(t);
    return isoText(utcParts(whole), millis) + (mark == ZoneMark::Written ? "Z" : "");
}

std::string isoLocalTime(double t, ZoneMark mark)
{
    const auto [whole, millis] = wholeAndMillis(t);
    const LocalParts parts = localPartsAt(whole);
    // The offset as the zone's label writes it, without its "UTC".
    return isoText(parts, millis) + (mark == ZoneMark::Written ? offsetText(parts.utcOffset).substr(3) : "");
}

std::string isoLocalTime(double t, const QTimeZone &zone, ZoneMark mark)
{
    const auto [whole, millis] = wholeAndMillis(t);
    const int offset = zone.offsetFromUtc(QDateTime::fromSecsSinceEpoch(qint64(whole), QTimeZone::utc()));
    return isoText(utcParts(whole + offset), millis) +
           (mark == ZoneMark::Written ? offsetText(offset).substr(3) : "");
}

bool isoTimeField(std::string_view text, double &seconds)
{
    int y, mo, d, h, mi, sec;
    if (text.size() < 19 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
        text[16] != ':' || !digitsAt(text, 0, 4, y) || !digitsAt(text, 5, 2, mo) || !digitsAt(text, 8, 2, d) ||
        !digitsAt(text, 11, 2, h) || !digitsAt(text, 14, 2, mi) || !digitsAt(text, 17, 2, sec))
        return false;
    double fraction = 0.0;
    if (text.size() > 19) {
        // Digits alone: the decimal grammar's exponent would move the time by any amount.
        const std::string_view digits = text.substr(20);
        if (text[19] != '.' || digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
            return false;
        const auto value = parseDecimal(std::string("0") + std::string(text.substr(19)));
        if (!value)
            return false;
        fraction = *value;
    }
    if (!clockSeconds(y, mo, d, h, mi, sec, seconds))
        return false;
    seconds += fraction;
    return true;
}

// --- end of local parts ---

std::string localTimeText(double t, const char *format)
{
    const std::tm parts = localParts(t);
    std::array<char, 128> buffer{};
    const std::size_t length = std::strftime(buffer.data(), buffer.size(), format, &parts);
    return std::string(buffer.data(), length);
}

int localHour(double t) { return localPartsAt(t).hour; }

int utcOffsetAt(double t) { return localPartsAt(t).utcOffset; }

double localHourInstant(int year, int month, int day, int hour)
{
    std::tm parts{};
    parts.tm_year = year - 1900;
    parts.tm_mon = month - 1;
    parts.tm_mday = day;
    parts.tm_hour = hour;
    parts.tm_isdst = -1;
    return double(std::mktime(&parts));
}

double localHourInstant(const QTimeZone &zone, int year, int month, int day, int hour)
{
    const QDateTime start(QDate(year, month, 1).addDays(day - 1), QTime(hour, 0), zone);
    return double(start.toSecsSinceEpoch());
}

std::string nightOf(double t)
{
    const CivilDate date = nightDate(t);
    std::array<char, 16> text{};
    std::snprintf(text.data(), text.size(), "%04d-%02d-%02d", date.year, date.month, date.day);
    return text.data();
}

bool isKnownTimeZone(const std::string &name)
{
    // A name glibc does not find is read as a POSIX rule if it spells one, else as UTC,
    // without a word ("UTC+01:00" becomes an hour west of UTC), so a name is taken
    // only when it is a plain path below the database naming a compiled zone: what
    // glibc itself opens. (Qt's list of zones is no guide: it holds offsets such as
    // "UTC+01:00" that glibc has no file of, and lacks names it has, such as Etc/UTC.)
    if (name.empty() || name.front() == ':')
        return false;
    for (std::size_t start = 0; start <= name.size();) {
        const std::size_t end = std::min(name.find('/', start), name.size());
        const std::string_view part = std::string_view(name).substr(start, end - start);
        if (part.empty() || part == "." || part == ".." ||
            part.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_+-") !=
                std::string_view::npos)
            return false;
        start = end + 1;
    }
    const QString folder = qEnvironmentVariable("TZDIR", QStringLiteral("/usr/share/zoneinfo"));
    QFile zone(folder + u'/' + QString::fromStdString(name));
    if (!QFileInfo(zone).isFile() || !zone.open(QIODevice::ReadOnly))
        return false;
    return zone.read(4) == "TZif";
}

bool useTimeZone(const std::string &name)
{
    if (!isKnownTimeZone(name))
        return false;
    setenv("TZ", (":" + name).c_str(), 1);
    tzset();
    chosenZoneLabel() = name;
    return true;
}

void useFixedUtcOffset(int secondsEast)
{
    // POSIX counts the offset westward: "<+1000>-10:00" is ten hours east of UTC.
    const long seconds = std::labs(long(secondsEast));
    std::array<char, 48> rule{};
    std::snprintf(rule.data(), rule.size(), "<%c%02ld%02ld>%c%02ld:%02ld:%02ld", secondsEast < 0 ? '-' : '+',
                  seconds / 3600, seconds / 60 % 60, secondsEast < 0 ? '+' : '-', seconds / 3600,
                  seconds / 60 % 60, seconds % 60);
    setenv("TZ", rule.data(), 1);
    tzset();
    chosenZoneLabel() = offsetText(secondsEast);
}

std::string utcOffsetLabel(int secondsEast) { return offsetText(secondsEast); }

std::string timeZoneLabel()
{
    if (!chosenZoneLabel().empty())
        return chosenZoneLabel();
    const QByteArray system = QTimeZone::systemTimeZoneId();
    if (!system.isEmpty() && system != "UTC" && QTimeZone::isTimeZoneIdAvailable(system))
        return system.toStdString();
    const int offset = utcOffsetAt(wallClockNow());
    return system == "UTC" && offset == 0 ? std::string("UTC") : offsetText(offset);
}

namespace {

bool isLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int daysInMonth(int year, int month)
{
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && isLeapYear(year) ? 29 : kDays[month - 1];
}

} // namespace

// H. Hinnant's days_from_civil: plain arithmetic, as this runs for every row a file holds.
long daysFromCivil(int year, int month, int day)
{
    year -= month <= 2;
    const long era = (year >= 0 ? year : year - 399) / 400;
    const long yearOfEra = year - era * 400;
    const long dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const long dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra - 719468;
}

bool clockSeconds(int year, int month, int day, int hour, int minute, int second, double &seconds)
{
    if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour < 0 || hour > 23 ||
        minute < 0 || minute > 59 || second < 0 || second > 60)
        return false;
    seconds = double(daysFromCivil(year, month, day)) * kSecondsPerDay + hour * 3600 + minute * 60 + second;
    return true;
}

CivilDate nightDate(double t)
{
    const LocalParts parts = localPartsAt(t);
    return nightDateOfWallClock(double(daysFromCivil(parts.year, parts.month, parts.day)) * kSecondsPerDay +
                                parts.hour * 3600.0);
}

CivilDate nightDateOfWallClock(double wallClock)
{
    // Before noon the night is the one that began the evening before.
    const long days = long(std::floor((wallClock - 12 * 3600.0) / kSecondsPerDay));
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
    return int(((wall % 3600) + 3600) % 3600);
}

double LocalDayCache::instant(double wall)
{
    const double day = std::floor(wall / kSecondsPerDay);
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
            t = first >= previous_ ? first : second;
        } else if (lateFits) {
            t = late;
        }
    }
    previous_ = t;
    return t;
}

} // namespace duskel
