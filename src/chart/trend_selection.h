// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Which readings of years of nights count for the trend: the sun and the moon down, a
// clear sky, the Milky Way away from the zenith.

#include "chart/night_data.h"
#include "core/reading.h"
#include "sky/ephemeris.h"

#include <optional>
#include <vector>

namespace duskel::chart {

// Which readings count; a limit left unset turns its filter off.
struct TrendFilters {
    std::optional<double> sunBelow = -18.0;                // degrees: twilight brightens the sky above it
    std::optional<double> moonBelow = -5.0;                // degrees, its centre seen from the station
    std::optional<double> clearStep = kClearNightMeanStep; // MPSAS, the largest mean step around a reading
    std::optional<double> galacticLatitude = 20.0;         // degrees, the least |b| of the zenith
    int nightReadings = 20;                                // a night with fewer kept readings is left out
};

// A reading's sky is judged by the readings within this many seconds either side of it.
inline constexpr double kClearHalfWindow = 1800.0;

// The readings each filter removed, each counted by the first one it fails, in this
// order; shortNights holds the kept readings of the nights left out for too few.
struct RemovedReadings {
    long long sun = 0, moon = 0, clouds = 0, milkyWay = 0, shortNights = 0;
};

// The indices of the rows (in time order) that pass every filter, and what each removed
// (shortNights is left to nightValues).
struct Selection {
    std::vector<std::size_t> kept;
    RemovedReadings removed;
};
Selection selectReadings(const std::vector<Reading> &rows, sky::Ephemeris &sky, const TrendFilters &filters);

} // namespace duskel::chart
