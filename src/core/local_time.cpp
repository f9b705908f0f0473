#include "local_time.h"

#include <array>
#include <chrono>
#include <cmath>
#include <ctime>

namespace duskel {
namespace {

std::tm localParts(double t)
{
    const auto whole = static_cast<std::time_t>(std::floor(t));
    std::tm parts{};
    localtime_r(&whole, &parts);
    return parts;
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

} // namespace duskel
