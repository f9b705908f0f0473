// SPDX-License-Identifier: GPL-3.0-or-later
#include "clear_steps.h"

#include "chart/night_data.h"
#include "chart/order_statistics.h"
#include "chart/reading_gaps.h"
#include "core/local_time.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace duskel::chart {

std::vector<double> nightStepLimits(const std::vector<double> &t)
{
    std::vector<double> limits(t.empty() ? 0 : t.size() - 1, -1.0);
    for (std::size_t from = 0; from < t.size();) {
        // The night's last reading: its date only grows with t, so the stride doubles
        // past it and then halves back, a few dozen dates a night instead of every one.
        const CivilDate night = nightDate(t[from]);
        const auto inNight = [&](std::size_t i) { return nightDate(t[i]) == night; };
        std::size_t last = from, stride = 1;
        for (; last + stride < t.size() && inNight(last + stride); stride *= 2)
            last += stride;
        for (std::size_t after = std::min(last + stride, t.size()); after - last > 1;) {
            const std::size_t middle = last + (after - last) / 2;
            (inNight(middle) ? last : after) = middle;
        }
        std::vector<double> steps;
        steps.reserve(last - from);
        for (std::size_t k = from; k < last; ++k)
            steps.push_back(t[k + 1] - t[k]);
        if (!steps.empty())
            std::fill(limits.begin() + std::ptrdiff_t(from), limits.begin() + std::ptrdiff_t(last),
                      gapLimit(median(std::move(steps))));
        from = last + 1;
    }
    return limits;
}

std::vector<bool> clearAround(const std::vector<double> &t, const std::vector<double> &mpsas, double halfWindow,
                              double maxMeanStep)
{
    const std::size_t n = t.size();
    std::vector<bool> clear(n, false);
    if (n < 2)
        return clear;
    const std::vector<double> limits = nightStepLimits(t);
    // Step k joins readings k and k + 1; sums[k] and counts[k] hold the steps before it.
    std::vector<double> sums(n, 0.0);
    std::vector<int> counts(n, 0);
    for (std::size_t k = 0; k + 1 < n; ++k) {
        const bool counted = t[k + 1] - t[k] <= limits[k];
        sums[k + 1] = sums[k] + (counted ? std::abs(mpsas[k + 1] - mpsas[k]) : 0.0);
        counts[k + 1] = counts[k] + (counted ? 1 : 0);
    }
    std::size_t first = 0, last = 0;
    for (std::size_t i = 0; i < n; ++i) {
        while (t[first] < t[i] - halfWindow)
            ++first;
        while (last + 1 < n && t[last + 1] <= t[i] + halfWindow)
            ++last;
        const int pairs = counts[last] - counts[first];
        clear[i] = pairs >= kVerdictPairs && sums[last] - sums[first] <= maxMeanStep * pairs;
    }
    return clear;
}

} // namespace duskel::chart
