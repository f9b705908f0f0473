// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The ranges a meter's values can lie in, for every program that takes or reads them:
// a reply outside them is a failed reading, and a row outside them in a data file is
// damaged and skipped. MPSAS from a sunlit sky (about -5 with the sensor in daylight)
// to beyond the darkest natural sky (about 22); NELM as mpsas2nelm gives it over that
// range (it never exceeds 7.93); the temperatures the meter's sensor is built for,
// with a margin.

namespace duskel {

struct Bounds {
    double low, high;
    constexpr bool contains(double value) const { return value >= low && value <= high; }
};
inline constexpr Bounds kMpsasBounds{-5.0, 30.0};
inline constexpr Bounds kNelmBounds{-30.0, 8.0};
inline constexpr Bounds kTempBounds{-80.0, 80.0};

} // namespace duskel
