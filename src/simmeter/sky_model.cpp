#include "sky_model.h"

#include "core/local_time.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace duskel {
namespace {

constexpr double kDaySky = 8.0;    // MPSAS in daylight, as a covered sensor sees it
constexpr double kNightSky = 21.5; // a dark rural sky
constexpr double kDuskStart = 18.5, kDuskEnd = 20.5;
constexpr double kDawnStart = 5.0, kDawnEnd = 7.0;

double smoothStep(double from, double to, double x)
{
    const double u = std::clamp((x - from) / (to - from), 0.0, 1.0);
    return u * u * (3.0 - 2.0 * u);
}

} // namespace

SkyState skyAt(double localHour)
{
    // Night from dusk to dawn, passing midnight.
    const double night = localHour >= 12.0 ? smoothStep(kDuskStart, kDuskEnd, localHour)
                                           : 1.0 - smoothStep(kDawnStart, kDawnEnd, localHour);
    // Warmest at 15:00, coldest at 03:00.
    const double temp = 8.0 + 4.0 * std::cos(2.0 * M_PI * (localHour - 15.0) / 24.0);
    return {kDaySky + (kNightSky - kDaySky) * night, temp};
}

SkyModel::SkyModel(unsigned seed) : random_(seed) {}

QByteArray SkyModel::replyAt(double t)
{
    const auto whole = static_cast<std::time_t>(t);
    std::tm parts{};
    localtime_r(&whole, &parts);
    const double hour = parts.tm_hour + parts.tm_min / 60.0 + parts.tm_sec / 3600.0;
    SkyState sky = skyAt(hour);
    std::normal_distribution<double> brightnessNoise(0.0, 0.03), tempNoise(0.0, 0.05);
    sky.mpsas += brightnessNoise(random_);
    sky.temp += tempNoise(random_);
    // The sensor's frequency falls by a factor of 2.5 per magnitude; in period mode the
    // meter counts its 14.7456 MHz clock over one period.
    const double frequency = std::min(1e6 * std::pow(10.0, -sky.mpsas / 2.5 + 3.0), 9999999999.0);
    const double counts = std::min(std::round(14745600.0 / std::max(frequency, 1e-3)), 9999999999.0);
    char line[128];
    std::snprintf(line, sizeof line, "r, %05.2fm,%010.0fHz,%010.0fc,%011.3fs, %05.1fC\r\n", sky.mpsas, frequency,
                  counts, std::min(1.0 / std::max(frequency, 1e-3), 9999999.999), sky.temp);
    return QByteArray(line);
}

SimMeter::Responder skyResponder()
{
    return [sky = SkyModel()](int) mutable { return SimReply{sky.replyAt(wallClockNow()), {}}; };
}

} // namespace duskel
