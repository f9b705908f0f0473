// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The meter's own ageing, from clear twilight: lit by the sun alone, its sky changes over
// the years only as the meter reads it otherwise.

#include "chart/trend_fit.h"
#include "chart/trend_selection.h"
#include "core/reading.h"
#include "sky/ephemeris.h"

#include <optional>
#include <string>
#include <vector>

namespace duskel::chart {

// Twilight as the calibration source: readings with the sun between kTwilightLow and
// kTwilightHigh. Just past civil dusk the sun's light outshines every artificial sky but
// a city centre's (13.8 to 15.9 MPSAS in a clear sky, a hundred times a rural night's
// and some ten times a suburb's), while a meter made for the night still reads it; the
// light of the band barely depends on the air's dust, which shows lower down.
inline constexpr double kTwilightHigh = -7.0, kTwilightLow = -9.0;
// The same steps' test judges twilight clear, each step first taken from the median step
// of its window, as twilight darkens steadily by some 0.15 MPSAS a minute; its window is
// shorter, as that darkening is steady for a quarter of an hour only.
inline constexpr double kTwilightHalfWindow = 900.0;
// One twilight (a dusk or a dawn) counts with at least this many clear readings in the band.
inline constexpr int kTwilightReadings = 5;
// Twilights further off the fit than this many robust standard deviations (1.4826 times
// the median absolute deviation) are taken for cloud.
inline constexpr double kTwilightClip = 3.0;
// The least twilights that give an ageing; they must span kLeastSpanDays too.
inline constexpr std::size_t kLeastTwilights = 60;

struct TwilightValue {
    double t = 0.0;     // the mean instant of its readings
    double mpsas = 0.0; // its sky, brought to the band's middle altitude
    int readings = 0;
};
struct Ageing {
    std::vector<TwilightValue> twilights;
    std::optional<TrendFit> fit; // against years from the origin given
    long long bandReadings = 0, clearReadings = 0;
    std::string missing; // why there is no fit
};
Ageing twilightAgeing(const std::vector<Reading> &rows, sky::Ephemeris &sky, const TrendFilters &filters,
                      double origin);

} // namespace duskel::chart
