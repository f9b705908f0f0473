// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// A slope over years: the least squares of a line with a yearly harmonic, the robust
// slope of the monthly values, and what a slope means for the sky's radiance.

#include <optional>
#include <vector>

namespace duskel::chart {

// The least span of the points a slope is stated from, the nights of a trend or the
// twilights of an ageing.
inline constexpr double kLeastSpanDays = 365.0;

// values = offset + slope x + sine sin(2 pi x) + cosine cos(2 pi x), x in years, by least
// squares; slopeError is the slope's standard error from the residuals. Nothing from
// fewer than six points, or points that do not fix the four terms.
struct TrendFit {
    double offset = 0.0, slope = 0.0, slopeError = 0.0, sine = 0.0, cosine = 0.0;
    double at(double years) const;
};
std::optional<TrendFit> fitTrend(const std::vector<double> &years, const std::vector<double> &values);

// The median of the slopes between every pair of points with different x: nothing
// without such a pair.
std::optional<double> theilSenSlope(const std::vector<double> &x, const std::vector<double> &y);

// The change of a sky's radiance, per cent a year, for a slope in MPSAS a year: positive
// for a brightening sky (a falling MPSAS).
double radiancePercentPerYear(double slope);

} // namespace duskel::chart
