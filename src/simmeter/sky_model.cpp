// SPDX-License-Identifier: GPL-3.0-or-later
#include "sky_model.h"

#include "core/local_time.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>

namespace duskel {
namespace {

constexpr double kDaySky = 8.0;       // MPSAS in daylight, as the covered sensor sees it
constexpr double kNightSky = 21.6;    // a dark rural sky at the zenith
constexpr double kFullMoonSky = 18.0; // the sky under a full moon high up
constexpr double kCloudGlow = 19.2;   // an overcast sky lit by the towns around
constexpr double kCloudSlot = 1200.0; // seconds between the cloud field's knots
// The Milky Way's glow falls off away from its plane as a Gaussian of this width:
// under a fiftieth of its peak 20 degrees out.
constexpr double kMilkyWayWidthDeg = 10.0;

// The flux of a surface brightness, in units of a zero-magnitude source.
double flux(double mpsas) { return std::pow(10.0, -0.4 * mpsas); }

double smoothStep(double u)
{
    u = std::clamp(u, 0.0, 1.0);
    return u * u * (3.0 - 2.0 * u);
}

// A fast, well-mixed hash: one random number per (stream, index).
std::uint64_t mix(std::uint64_t x)
{
    x += 0x9E3779B97F4A7C15ULL;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
    return x ^ (x >> 31);
}

// The twilight sky for the sun's altitude: daylight above the horizon, then a little
// less than a magnitude darker for each degree, so that twilight still lights a dark
// sky by a few tenths at -16 degrees and by nothing a meter could tell at -18.
double twilightSky(double sunAltitude)
{
    if (sunAltitude >= 0.0)
        return kDaySky;
    const double depth = -sunAltitude;
    return kDaySky + 0.83 * depth + 0.005 * depth * depth;
}

} // namespace

SkyModel::SkyModel(std::uint64_t seed, sky::Position where, SkyTrends trends)
    : seed_(seed), sky_(where), trends_(trends), noise_(seed)
{
}

double SkyModel::unitRandom(std::uint64_t stream, std::int64_t index) const
{
    return double(mix(seed_ ^ mix(stream * 0x100000001B3ULL + std::uint64_t(index))) >> 11) * 0x1.0p-53;
}

double SkyModel::cloudAt(double t) const
{
    // Each night (a day counted from noon UTC) is clear, or has clouds coming and
    // going with a cover of its own; between the knots of the cloud field the cover
    // runs smoothly.
    const auto night = std::int64_t(std::floor((t - 43200.0) / 86400.0));
    if (unitRandom(1, night) < 0.55)
        return 0.0;
    const double cover = 0.4 + 0.6 * unitRandom(2, night);
    const double at = t / kCloudSlot;
    const auto k = std::int64_t(std::floor(at));
    const auto cloud = [&](std::int64_t slot) { return unitRandom(3, slot) < 0.45 ? 1.0 : 0.0; };
    const double between = smoothStep(at - double(k));
    return cover * (cloud(k) * (1.0 - between) + cloud(k + 1) * between);
}

SkyState SkyModel::skyAt(double t)
{
    // The dark sky drifts from night to night by up to a tenth of a magnitude either
    // way, and darkens through the night as the lights of the towns go out.
    const auto night = std::int64_t(std::floor((t - 43200.0) / 86400.0));
    const double solarHour = std::fmod(t / 3600.0 + sky_.position().longitude / 15.0 + 48.0, 24.0);
    const double lateness = smoothStep((std::fmod(solarHour + 12.0, 24.0) - 9.0) / 5.0); // 21:00 to 02:00
    const double years = (t - kSkyTrendEpoch) / kSecondsPerYear;
    const double dark =
        kNightSky + 0.2 * (unitRandom(4, night) - 0.5) + 0.15 * lateness - trends_.brighteningPerYear * years;

    const double clouds = cloudAt(t);
    double total = flux(dark) * (1.0 - 0.4 * clouds) + clouds * flux(kCloudGlow);
    if (trends_.milkyWayAtPlane > 0.0) {
        const double b = sky_.zenithGalacticLatitude(t) / kMilkyWayWidthDeg;
        total += flux(kNightSky) * (std::pow(10.0, 0.4 * trends_.milkyWayAtPlane) - 1.0) * std::exp(-b * b) *
                 (1.0 - 0.6 * clouds);
    }
    total += flux(twilightSky(sky_.sunAltitude(t))) * (1.0 - 0.3 * clouds);
    const double moonAltitude = sky_.moonAltitude(t);
    if (moonAltitude > 0.0) {
        // A quarter moon lights the sky about a tenth as much as a full one.
        const double phase = std::pow(sky_.moonFraction(t), 3.0);
        total += flux(kFullMoonSky) * phase * std::sin(moonAltitude * M_PI / 180.0) * (1.0 - 0.6 * clouds);
    }

    // Warmest at 15:00 local, coldest at 03:00.
    const LocalParts parts = localPartsAt(t);
    const double hour = parts.hour + parts.minute / 60.0 + parts.second / 3600.0;
    const double temp = 8.0 + 4.0 * std::cos(2.0 * M_PI * (hour - 15.0) / 24.0);
    return {-2.5 * std::log10(total), temp};
}

SkyState SkyModel::measuredAt(double t)
{
    SkyState sky = skyAt(t);
    std::normal_distribution<double> brightnessNoise(0.0, 0.02 + 0.05 * cloudAt(t)), tempNoise(0.0, 0.05);
    const double ageing = trends_.sensitivityLossPerYear * (t - kSkyTrendEpoch) / kSecondsPerYear;
    sky.mpsas = std::clamp(sky.mpsas + ageing + brightnessNoise(noise_), 0.0, 99.99);
    sky.temp += tempNoise(noise_);
    return sky;
}

QByteArray SkyModel::replyAt(double t)
{
    const SkyState sky = measuredAt(t);
    // The sensor's frequency falls by a factor of 2.5 per magnitude; in period mode the
    // meter counts its 14.7456 MHz clock over one period.
    const double frequency = std::min(1e6 * std::pow(10.0, -sky.mpsas / 2.5 + 3.0), 9999999999.0);
    const double counts = std::min(std::round(14745600.0 / std::max(frequency, 1e-3)), 9999999999.0);
    char line[128];
    std::snprintf(line, sizeof line, "r, %05.2fm,%010.0fHz,%010.0fc,%011.3fs, %05.1fC\r\n", sky.mpsas, frequency,
                  counts, std::min(1.0 / std::max(frequency, 1e-3), 9999999.999), sky.temp);
    return QByteArray(line);
}

SimMeter::Responder skyResponder(std::uint64_t seed, sky::Position where, SkyTrends trends)
{
    return [sky = std::make_shared<SkyModel>(seed, where, trends)](int) {
        return SimReply{sky->replyAt(wallClockNow()), {}};
    };
}

} // namespace duskel
