// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The median and the quantiles that the summaries, the charts and the trend take.

#include <vector>

namespace duskel::chart {

// The middle value, or the mean of the two middle values of an even count; values must
// not be empty.
double median(std::vector<double> values);

// The q-quantile (0 to 1) of values, interpolated between the two nearest as numpy's
// default does; values must not be empty.
double quantile(std::vector<double> values, double q);

} // namespace duskel::chart
