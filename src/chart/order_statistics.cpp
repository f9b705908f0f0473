// SPDX-License-Identifier: GPL-3.0-or-later
#include "order_statistics.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace duskel::chart {

double median(std::vector<double> values)
{
    // Partial ordering: a night's steps or a year's readings are many.
    const auto middle = values.begin() + std::ptrdiff_t(values.size() / 2);
    // nth_element puts the value of index size/2 in its sorted place, with no larger value before
    // it; for an odd count that value is the median.
    std::nth_element(values.begin(), middle, values.end());
    if (values.size() % 2)
        return *middle;
    // For an even count the other middle value is the largest of the unsorted lower half: {4, 1,
    // 3, 2} leaves 3 at index 2 and {1, 2} before it, so the median is (2 + 3) / 2 = 2.5.
    return (*std::max_element(values.begin(), middle) + *middle) / 2.0;
}

double quantile(std::vector<double> values, double q)
{
    // With 5 values and q = 0.9 the position is 3.6: low is the value of index 3, high the
    // smallest of the rest, and the result is low + 0.6 (high - low).
    const double position = q * double(values.size() - 1);
    const auto below = std::size_t(std::floor(position));
    std::nth_element(values.begin(), values.begin() + std::ptrdiff_t(below), values.end());
    const double low = values[below];
    // At q = 1, below is the last index and nothing lies above it.
    if (below + 1 >= values.size())
        return low;
    const double high = *std::min_element(values.begin() + std::ptrdiff_t(below) + 1, values.end());
    return low + (high - low) * (position - double(below));
}

} // namespace duskel::chart
