// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The time between readings and the gaps in them: the one rule by which the chart
// breaks its curves, the heat map ends what a reading stands for, and the summary's
// verdict and the trend leave a step out.

#include "core/reading.h"

#include <cstddef>
#include <utility>
#include <vector>

namespace duskel::chart {

// A step longer than this many typical intervals spans a gap in the readings (the
// meter or the station stopped for a while): the readings either side of it say
// nothing of the sky between them.
inline constexpr double kGapIntervals = 3.0;

// The typical time between readings: the median of the steps between rows.
double typicalInterval(const std::vector<Reading> &rows);

// The longest step that is no gap, between readings typical seconds apart.
inline double gapLimit(double typical) { return kGapIntervals * typical; }

// Runs of rows with no gap between them.
std::vector<std::pair<std::size_t, std::size_t>> unbrokenRuns(const std::vector<Reading> &rows);

} // namespace duskel::chart
