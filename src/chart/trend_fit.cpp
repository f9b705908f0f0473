// SPDX-License-Identifier: GPL-3.0-or-later
#include "trend_fit.h"

#include "chart/order_statistics.h"
#include "chart/symmetric_inverse.h"

#include <array>
#include <cmath>
#include <numeric>
#include <utility>

namespace duskel::chart {

double TrendFit::at(double years) const
{
    // Evaluates the uncentred form: fitTrend has already moved the offset from the mean x back to
    // x = 0.
    return offset + slope * years + sine * std::sin(2.0 * M_PI * years) + cosine * std::cos(2.0 * M_PI * years);
}

std::optional<TrendFit> fitTrend(const std::vector<double> &years, const std::vector<double> &values)
{
    const std::size_t n = years.size();
    // Six points leave at least two residual degrees of freedom once the four terms are fitted.
    if (n < 6 || values.size() != n)
        return std::nullopt;
    // The line about the mean x, so that the sums stay well apart in size.
    const double mean = std::accumulate(years.begin(), years.end(), 0.0) / double(n);
    // The four columns: a constant, years about their mean, and a sine and cosine whose period is
    // one year, since x is in years.
    const auto terms = [mean](double x) {
        return std::array<double, 4>{1.0, x - mean, std::sin(2.0 * M_PI * x), std::cos(2.0 * M_PI * x)};
    };
    // The normal equations: normal accumulates the sums of products of the terms, right the sums
    // of each term times the value.
    std::array<std::array<double, 4>, 4> normal{};
    std::array<double, 4> right{};
    for (std::size_t i = 0; i < n; ++i) {
        const auto row = terms(years[i]);
        for (std::size_t a = 0; a < 4; ++a) {
            right[a] += row[a] * values[i];
            for (std::size_t b = 0; b < 4; ++b)
                normal[a][b] += row[a] * row[b];
        }
    }
    std::array<std::array<double, 4>, 4> inverse{};
    // A singular system gives nothing: points that all lie a whole number of years apart, for
    // example, make the sine and cosine columns constant, like the offset's.
    if (!invert(normal, inverse))
        return std::nullopt;
    std::array<double, 4> beta{};
    for (std::size_t a = 0; a < 4; ++a) {
        for (std::size_t b = 0; b < 4; ++b)
            beta[a] += inverse[a][b] * right[b];
    }
    double squares = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const auto row = terms(years[i]);
        double fitted = 0.0;
        for (std::size_t a = 0; a < 4; ++a)
            fitted += row[a] * beta[a];
        squares += (values[i] - fitted) * (values[i] - fitted);
    }
    TrendFit fit;
    fit.slope = beta[1];
    // beta[0] is the line's value at x = mean, so the offset at x = 0 is that value less slope
    // times mean.
    fit.offset = beta[0] - beta[1] * mean;
    fit.sine = beta[2];
    fit.cosine = beta[3];
    // The residual variance over n - 4 degrees of freedom, times the slope's diagonal element of
    // the inverse, gives the slope's variance.
    fit.slopeError = std::sqrt(squares / double(n - 4) * inverse[1][1]);
    if (!std::isfinite(fit.slope) || !std::isfinite(fit.slopeError) || !std::isfinite(fit.offset))
        return std::nullopt;
    return fit;
}

// Every pair of points gives a slope, so n points give n(n - 1)/2 of them; pairs with equal x are
// skipped, since their slope is undefined.
std::optional<double> theilSenSlope(const std::vector<double> &x, const std::vector<double> &y)
{
    std::vector<double> slopes;
    for (std::size_t i = 0; i < x.size(); ++i) {
        for (std::size_t j = i + 1; j < x.size(); ++j) {
            if (x[j] != x[i])
                slopes.push_back((y[j] - y[i]) / (x[j] - x[i]));
        }
    }
    if (slopes.empty())
        return std::nullopt;
    return median(std::move(slopes));
}

// Radiance goes as 10^(-0.4 m): a slope of -0.1 MPSAS a year gives 10^0.04 - 1, about +9.6 % a
// year.
double radiancePercentPerYear(double slope) { return (std::pow(10.0, -0.4 * slope) - 1.0) * 100.0; }

} // namespace duskel::chart
