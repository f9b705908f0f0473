// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The periods of a span in which the sun stands in each part of twilight, or the moon
// above the horizon, found from the ephemeris with edges to a second.

#include "sky/ephemeris.h"

#include <functional>
#include <optional>
#include <vector>

namespace duskel::sky {

// The sun's altitude at which each part of twilight ends, going into the night.
inline constexpr double kSunsetAltitude = -0.833; // the upper limb on the horizon, refraction included
inline constexpr double kCivilDusk = -6.0;
inline constexpr double kNauticalDusk = -12.0;
inline constexpr double kAstronomicalDusk = -18.0;

enum class SunPhase { Day, Civil, Nautical, Astronomical, Night };

SunPhase sunPhase(double sunAltitude);

struct Period {
    double from = 0.0, to = 0.0;
    bool contains(double t) const { return t >= from && t < to; }
};

// Walks time-ordered periods beside time-ordered instants: whether each instant, asked
// in time order, falls in one of them.
class PeriodCursor {
public:
    explicit PeriodCursor(const std::vector<Period> &periods) : periods_(periods) {}
    bool contains(double t)
    {
        while (next_ < periods_.size() && periods_[next_].to <= t)
            ++next_;
        return next_ < periods_.size() && periods_[next_].contains(t);
    }

private:
    const std::vector<Period> &periods_;
    std::size_t next_ = 0;
};

// The periods in both a and b, each of them in time order and without overlaps, as
// periodsWhere gives them; in time order.
std::vector<Period> intersection(const std::vector<Period> &a, const std::vector<Period> &b);

// The periods within [from, to) in which altitude(t) is above level (or below it, with
// above false). The altitude is sampled every ten minutes and each crossing bisected;
// the sun and the moon move too slowly to cross a level twice within one step.
std::vector<Period> periodsWhere(const std::function<double(double)> &altitude, double level, bool above,
                                 double from, double to);

// The span [from, to) cut where the sun's phase changes, in time order.
struct PhaseBand {
    Period period;
    SunPhase phase;
};
std::vector<PhaseBand> twilightBands(Ephemeris &sky, double from, double to);

// Seconds from t until the sun is lower than level: 0 when it is already, nothing when
// it stays up for the whole of the next within seconds (a polar summer).
std::optional<double> secondsUntilSunBelow(Ephemeris &sky, double t, double level, double within);

// The astronomical night with the moon below the horizon, within [from, to).
std::vector<Period> moonlessAstronomicalNight(Ephemeris &sky, double from, double to);

} // namespace duskel::sky
