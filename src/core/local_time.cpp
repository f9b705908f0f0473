// SPDX-License-Identifier: GPL-3.0-or-later
#include "local_time.h"

#include "core/local_day_cache.h"

#include <QByteArray>
#include <QFile>
#include <QFileInfo>
#include <QTimeZone>

#include <array>
#include <chrono>
#include <cmath>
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

std::string localTimeText(double t, const char *format)
{
    const std::tm parts = localParts(t);
    std::array<char, 128> buffer{};
    const std::size_t length = std::strftime(buffer.data(), buffer.size(), format, &parts);
    return std::string(buffer.data(), length);
}

int localHour(double t) { return localParts(t).tm_hour; }

int utcOffsetAt(double t) { return int(localParts(t).tm_gmtoff); }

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

std::string nightOf(double t)
{
    const CivilDate date = nightDate(t);
    std::array<char, 16> text{};
    std::snprintf(text.data(), text.size(), "%04d-%02d-%02d", date.year, date.month, date.day);
    return text.data();
}

bool isKnownTimeZone(const std::string &name)
{
    // A name glibc does not find falls back to UTC without a word, so ask the database.
    if (name.empty() || name.front() == ':')
        return false;
    if (QTimeZone::isTimeZoneIdAvailable(QByteArray::fromStdString(name)))
        return true;
    // Qt lists only the zones of zone.tab; the database holds more that glibc reads as
    // well (Etc/UTC, the old names such as US/Eastern). Such a name is taken when it is
    // a plain path below the database, naming a compiled zone: what glibc itself opens.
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
    const std::tm parts = localParts(wallClockNow());
    return system == "UTC" && parts.tm_gmtoff == 0 ? std::string("UTC") : offsetText(parts.tm_gmtoff);
}

} // namespace duskel
