// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The trend's answer as people and programs read it: the summary lines, the JSON
// object, the table of nights and the picture's title.

#include "chart/trend_analysis.h"

#include <QByteArray>
#include <QString>

#include <vector>

namespace duskel::chart {

// The summary: what each filter removed, the nights and the site's natural darkness,
// then the trend, the ageing and the corrected trend, or why none is stated.
std::vector<QString> trendSummary(const TrendReport &report, const TrendFilters &filters, bool correctAgeing);

// One object with the keys nights, first_night, last_night, slope, slope_error, ageing,
// ageing_error, corrected, corrected_error, radiance_percent_per_year, theil_sen,
// natural_median, natural_darkest10 and removed (each filter's readings removed). A
// value that is not known (the ageing with --no-ageing) is null. report states a trend.
QByteArray trendJson(const TrendReport &report);

// A header, then one row a night: its date, median, 10th and 90th percentiles, readings.
QByteArray nightsCsv(const std::vector<NightValue> &nights);

// "sky 3.1 % ± 0.6 brighter a year (-0.033 ± 0.007 MPSAS/yr), 612 nights, 2021-2026".
QString trendTitle(const TrendReport &report);

// A night's date as "YYYY-MM-DD".
QString dateText(const CivilDate &date);

} // namespace duskel::chart
