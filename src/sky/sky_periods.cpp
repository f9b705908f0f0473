// SPDX-License-Identifier: GPL-3.0-or-later
#include "sky_periods.h"

#include <algorithm>
#include <cmath>

namespace duskel::sky {
namespace {

// The sampling step of periodsWhere; each bisection stops once its bracket is within kEdgeSeconds.
constexpr double kStepSeconds = 600.0;
constexpr double kEdgeSeconds = 1.0;

// Needs states that differ at low and high. Each step moves the end whose state the middle shares;
// ten halvings bring 600 s to about 0.59 s, and the midpoint returned is within half a second of
// the crossing.
double crossing(const std::function<double(double)> &altitude, double level, double low, double high)
{
    const bool lowAbove = altitude(low) > level;
    while (high - low > kEdgeSeconds) {
        const double middle = (low + high) / 2.0;
        (altitude(middle) > level) == lowAbove ? low = middle : high = middle;
    }
    return (low + high) / 2.0;
}

} // namespace

std::vector<Period> intersection(const std::vector<Period> &a, const std::vector<Period> &b)
{
    std::vector<Period> both;
    for (std::size_t i = 0, j = 0; i < a.size() && j < b.size();) {
        const double from = std::max(a[i].from, b[j].from), to = std::min(a[i].to, b[j].to);
        if (from < to)
            both.push_back({from, to});
        // The period that ends first can overlap nothing later in the other list. Example: a
        // {0,10},{20,30} and b {5,25} give {5,10} and {20,25}.
        a[i].to < b[j].to ? ++i : ++j;
    }
    return both;
}

SunPhase sunPhase(double sunAltitude)
{
    // The comparisons are strict, so an altitude exactly on a level falls in the darker phase:
    // -6.0 is Nautical.
    if (sunAltitude > kSunsetAltitude)
        return SunPhase::Day;
    if (sunAltitude > kCivilDusk)
        return SunPhase::Civil;
    if (sunAltitude > kNauticalDusk)
        return SunPhase::Nautical;
    if (sunAltitude > kAstronomicalDusk)
        return SunPhase::Astronomical;
    return SunPhase::Night;
}

std::vector<Period> periodsWhere(const std::function<double(double)> &altitude, double level, bool above,
                                 double from, double to)
{
    std::vector<Period> periods;
    // An empty or reversed span gives no periods.
    if (!(from < to))
        return periods;
    const auto inside = [&](double t) { return (altitude(t) > level) == above; };
    bool was = inside(from);
    double start = from;
    for (double t = from; t < to;) {
        const double next = std::min(t + kStepSeconds, to);
        const bool is = inside(next);
        if (is != was) {
            // The step's two ends have different states, as crossing requires.
            const double edge = crossing(altitude, level, t, next);
            if (was)
                periods.push_back({start, edge});
            start = edge;
            was = is;
        }
        t = next;
    }
    // A period still open at the end of the span is closed at to.
    if (was)
        periods.push_back({start, to});
    return periods;
}

std::vector<PhaseBand> twilightBands(Ephemeris &sky, double from, double to)
{
    const auto sun = [&sky](double t) { return sky.sunAltitude(t); };
    // Each edge of a band is a crossing of one of the four levels.
    std::vector<double> edges{from, to};
    for (double level : {kSunsetAltitude, kCivilDusk, kNauticalDusk, kAstronomicalDusk}) {
        for (const Period &p : periodsWhere(sun, level, true, from, to)) {
            edges.push_back(p.from);
            edges.push_back(p.to);
        }
    }
    std::sort(edges.begin(), edges.end());
    // Duplicates, such as a period starting at from, would leave bands of zero length.
    edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
    std::vector<PhaseBand> bands;
    for (std::size_t i = 1; i < edges.size(); ++i) {
        // No level is crossed between neighbouring edges, so the midpoint's phase holds for the
        // whole gap; neighbours of the same phase merge.
        const SunPhase phase = sunPhase(sky.sunAltitude((edges[i - 1] + edges[i]) / 2.0));
        if (!bands.empty() && bands.back().phase == phase)
            bands.back().period.to = edges[i];
        else
            bands.push_back({{edges[i - 1], edges[i]}, phase});
    }
    return bands;
}

std::optional<double> secondsUntilSunBelow(Ephemeris &sky, double t, double level, double within)
{
    const auto below =
        periodsWhere([&sky](double at) { return sky.sunAltitude(at); }, level, false, t, t + within);
    if (below.empty())
        return std::nullopt;
    // A sun already below level at t opens the first period at t, giving 0.
    return below.front().from - t;
}

std::vector<Period> moonlessAstronomicalNight(Ephemeris &sky, double from, double to)
{
    const auto sun = [&sky](double t) { return sky.sunAltitude(t); };
    const auto moon = [&sky](double t) { return sky.moonAltitude(t); };
    // Both lists come from periodsWhere, time-ordered and without overlaps, as intersection
    // requires.
    return intersection(periodsWhere(sun, kAstronomicalDusk, false, from, to),
                        periodsWhere(moon, 0.0, false, from, to));
}

} // namespace duskel::sky
