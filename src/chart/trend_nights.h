// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The kept readings of years as one value a night, and the nights as one value a month.

#include "chart/trend_selection.h"
#include "core/local_time.h"
#include "core/reading.h"

#include <vector>

namespace duskel::chart {

// One night's value: the kept readings of a night (by nightOf), at least minReadings.
struct NightValue {
    CivilDate date;
    double t = 0.0; // the mean instant of its kept readings
    double median = 0.0, p10 = 0.0, p90 = 0.0;
    int readings = 0;
};
// The nights of the kept rows in date order; the readings of nights with fewer than
// minReadings are added to removed.shortNights.
std::vector<NightValue> nightValues(const std::vector<Reading> &rows, const std::vector<std::size_t> &kept,
                                    int minReadings, RemovedReadings &removed);

// The median of each calendar month's nightly values (by the night's date), for the
// months with at least kMonthNights nights; years counts from origin.
inline constexpr int kMonthNights = 3;
struct MonthValue {
    int year = 0, month = 0;
    double years = 0.0; // the mean of its nights'
    double median = 0.0;
    int nights = 0;
};
std::vector<MonthValue> monthlyMedians(const std::vector<NightValue> &nights, double origin);

} // namespace duskel::chart
