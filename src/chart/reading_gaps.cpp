// SPDX-License-Identifier: GPL-3.0-or-later
#include "reading_gaps.h"

#include "chart/order_statistics.h"

#include <algorithm>

namespace duskel::chart {

double typicalInterval(const std::vector<Reading> &rows)
{
    // Of a long series, every k-th step: the median of 65,536 of them is the median of
    // all to within the steps' own scatter.
    constexpr std::size_t kMostSteps = 65536;
    const std::size_t stride = std::max<std::size_t>(1, rows.size() / kMostSteps);
    std::vector<double> steps;
    steps.reserve(std::min(rows.size(), kMostSteps + 1));
    for (std::size_t i = stride; i < rows.size(); i += stride)
        steps.push_back(rows[i].t0 - rows[i - 1].t0);
    return steps.empty() ? 0.0 : median(std::move(steps));
}

std::vector<std::pair<std::size_t, std::size_t>> unbrokenRuns(const std::vector<Reading> &rows)
{
    std::vector<std::pair<std::size_t, std::size_t>> runs;
    if (rows.empty())
        return runs;
    const double limit = gapLimit(typicalInterval(rows));
    std::size_t start = 0;
    for (std::size_t i = 1; i < rows.size(); ++i) {
        if (rows[i].t0 - rows[i - 1].t0 > limit) {
            runs.emplace_back(start, i - 1);
            start = i;
        }
    }
    runs.emplace_back(start, rows.size() - 1);
    return runs;
}

} // namespace duskel::chart
