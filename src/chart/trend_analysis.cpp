// SPDX-License-Identifier: GPL-3.0-or-later
#include "trend_analysis.h"

#include "core/local_time.h"

#include <algorithm>
#include <cmath>

namespace duskel::chart {

double TrendReport::correctedError() const
{
    // Adds the raw slope's error and the ageing fit's error in quadrature; raw must hold a fit, as
    // it does in every report returned without a refusal.
    return ageingApplied ? std::hypot(raw->slopeError, ageing.fit->slopeError) : raw->slopeError;
}

TrendReport analyseTrend(const std::vector<Reading> &rows, sky::Position where, const TrendFilters &filters,
                         bool correctAgeing)
{
    TrendReport report;
    // Counts all rows, before the selection removes any.
    report.readings = (long long)rows.size();
    sky::Ephemeris sky(where);
    Selection selection = selectReadings(rows, sky, filters);
    report.removed = selection.removed;
    // The readings of nights too short to keep are added to the counts the selection already put
    // in report.removed.
    report.nights = nightValues(rows, selection.kept, filters.nightReadings, report.removed);
    if (report.nights.empty()) {
        report.refusal = "no night kept " + std::to_string(filters.nightReadings) + " readings or more";
        return report;
    }
    // Years count from the mean instant of the first night's kept readings, so that night lies at
    // year 0.
    report.origin = report.nights.front().t;
    std::vector<double> years, medians;
    for (const NightValue &night : report.nights) {
        years.push_back((night.t - report.origin) / kSecondsPerYear);
        medians.push_back(night.median);
    }
    // Taken before the span is checked, so a report refused for too few nights or too short a span
    // still carries these levels.
    report.naturalMedian = median(medians);
    report.naturalDarkest10 = quantile(medians, 0.9);
    report.months = monthlyMedians(report.nights, report.origin);
    // Every calendar year from the first night's date to the last night's date that holds no
    // night.
    for (int year = report.nights.front().date.year; year <= report.nights.back().date.year; ++year) {
        if (std::none_of(report.nights.begin(), report.nights.end(),
                         [year](const NightValue &night) { return night.date.year == year; }))
            report.yearsWithoutNights.push_back(year);
    }
    // Counted by the nights' dates, as the summary names them: the instants of their
    // readings move with the evening's hours and the changes of clock.
    const CivilDate &first = report.nights.front().date, &last = report.nights.back().date;
    // Nights dated 1 March 2020 and 1 March 2021 give 365 days, which is just enough for
    // kLeastSpanDays.
    const long spanDays =
        daysFromCivil(last.year, last.month, last.day) - daysFromCivil(first.year, first.month, first.day);
    // Fewer than kLeastNights nights, or a span of less than a year, leaves raw empty and the
    // refusal set.
    if (report.nights.size() < kLeastNights || double(spanDays) < kLeastSpanDays) {
        report.refusal = std::to_string(report.nights.size()) + " nights over " + std::to_string(spanDays) +
                         " days: a trend needs at least " + std::to_string(kLeastNights) + " nights over a year";
        return report;
    }
    report.raw = fitTrend(years, medians);
    if (!report.raw) {
        report.refusal = "the nights do not fix a fit";
        return report;
    }
    std::vector<double> monthYears, monthMedians;
    for (const MonthValue &month : report.months) {
        monthYears.push_back(month.years);
        monthMedians.push_back(month.median);
    }
    // The robust slope is taken over the monthly medians, not over the nights; it stays empty when
    // the months give no two different x.
    report.theilSen = theilSenSlope(monthYears, monthMedians);
    if (correctAgeing) {
        // The ageing is measured from the same origin, so its slope is in the same MPSAS a year;
        // when it yields no fit, ageingApplied stays false and the corrected slope is the raw one.
        report.ageing = twilightAgeing(rows, sky, filters, report.origin);
        report.ageingApplied = report.ageing.fit.has_value();
    }
    return report;
}

} // namespace duskel::chart
