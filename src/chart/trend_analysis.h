// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Years of nights reduced to one answer: how fast the dark sky changes. The readings
// that count (the sun and the moon down, a clear sky, the Milky Way away from the
// zenith) give one value a night; a straight line with a yearly harmonic through them
// gives the trend, and clear twilight, lit by the sun alone, gives the meter's own
// ageing.

#include "chart/order_statistics.h"
#include "chart/trend_fit.h"
#include "chart/trend_nights.h"
#include "chart/trend_selection.h"
#include "chart/twilight_ageing.h"
#include "core/reading.h"
#include "sky/ephemeris.h"

#include <optional>
#include <string>
#include <vector>

namespace duskel::chart {

// The least nights that a trend is stated from; they must span kLeastSpanDays too.
inline constexpr std::size_t kLeastNights = 60;

// The whole analysis.
struct TrendReport {
    long long readings = 0;
    RemovedReadings removed;
    std::vector<NightValue> nights;
    std::vector<MonthValue> months;
    double origin = 0.0; // the instant years count from: the first night's
    std::optional<TrendFit> raw;
    std::optional<double> theilSen;
    Ageing ageing;
    bool ageingApplied = false;
    double naturalMedian = 0.0, naturalDarkest10 = 0.0;
    std::vector<int> yearsWithoutNights; // calendar years between the first and last night
    std::string refusal;                 // why no trend is stated, or empty

    double corrected() const { return ageingApplied ? raw->slope - ageing.fit->slope : raw->slope; }
    double correctedError() const;
};
TrendReport analyseTrend(const std::vector<Reading> &rows, sky::Position where, const TrendFilters &filters,
                         bool correctAgeing);

} // namespace duskel::chart
