// SPDX-License-Identifier: GPL-3.0-or-later
#include "trend_selection.h"

#include "chart/clear_steps.h"
#include "chart/order_statistics.h"
#include "core/local_time.h"
#include "sky/sky_periods.h"

#include <cmath>
#include <limits>

namespace duskel::chart {
namespace {

// The darkness test of the verdict, for each of the dark readings: the clear-sky level
// (clearSkyLevel) of the nights within half a year of its own, from the medians of
// their readings that passed the steps' test, so that the level follows the sky's own
// trend. A steady deck of cloud passes the steps, but the towns' light on it makes it
// brighter than that level by more than kCloudyBrighterBy. A night without a level
// around it gets none (the lowest value), and only the steps judge it.
std::vector<double> localClearSkyLevels(const std::vector<Reading> &rows, const std::vector<std::size_t> &dark,
                                        const std::vector<bool> &clear)
{
    struct Night {
        double t = 0.0, median = 0.0;
        double first = 0.0; // its first dark reading's instant, which places a night without a median
        std::optional<double> level;
    };
    std::vector<Night> nights;
    std::vector<std::size_t> nightOfReading(dark.size());
    std::vector<double> values;
    double sumT = 0.0;
    CivilDate date;
    const auto finish = [&] {
        if (int(values.size()) >= kVerdictPairs)
            nights.back().median = median(values), nights.back().t = sumT / double(values.size());
        else
            nights.back().t = std::numeric_limits<double>::quiet_NaN();
        values.clear();
        sumT = 0.0;
    };
    for (std::size_t k = 0; k < dark.size(); ++k) {
        const CivilDate of = nightDate(rows[dark[k]].t0);
        if (nights.empty() || of != date) {
            if (!nights.empty())
                finish();
            nights.emplace_back().first = rows[dark[k]].t0;
            date = of;
        }
        nightOfReading[k] = nights.size() - 1;
        if (clear[k]) {
            values.push_back(rows[dark[k]].mpsas);
            sumT += rows[dark[k]].t0;
        }
    }
    if (!nights.empty())
        finish();
    constexpr double kHalfYear = kSecondsPerYear / 2.0;
    std::vector<double> around;
    for (std::size_t n = 0; n < nights.size(); ++n) {
        const double t = std::isnan(nights[n].t) ? nights[n].first : nights[n].t;
        around.clear();
        for (std::size_t m = 0; m < nights.size(); ++m) {
            if (!std::isnan(nights[m].t) && std::abs(nights[m].t - t) <= kHalfYear)
                around.push_back(nights[m].median);
        }
        nights[n].level = clearSkyLevel(around);
    }
    std::vector<double> levels(dark.size());
    for (std::size_t k = 0; k < dark.size(); ++k)
        levels[k] = nights[nightOfReading[k]].level.value_or(-std::numeric_limits<double>::infinity());
    return levels;
}

} // namespace

Selection selectReadings(const std::vector<Reading> &rows, sky::Ephemeris &sky, const TrendFilters &filters)
{
    Selection selection;
    if (rows.empty())
        return selection;
    const double from = rows.front().t0, to = rows.back().t0 + 1.0;
    std::vector<sky::Period> sunDown, moonDown;
    if (filters.sunBelow)
        sunDown =
            sky::periodsWhere([&sky](double t) { return sky.sunAltitude(t); }, *filters.sunBelow, false, from, to);
    if (filters.moonBelow)
        moonDown = sky::periodsWhere([&sky](double t) { return sky.moonAltitude(t); }, *filters.moonBelow, false,
                                     from, to);
    sky::PeriodCursor sunCursor(sunDown), moonCursor(moonDown);
    std::vector<std::size_t> dark;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const double t = rows[i].t0;
        if (filters.sunBelow && !sunCursor.contains(t))
            ++selection.removed.sun;
        else if (filters.moonBelow && !moonCursor.contains(t))
            ++selection.removed.moon;
        else
            dark.push_back(i);
    }
    std::vector<bool> clear;
    if (filters.clearStep) {
        // Steps are taken between readings of the dark sky only, as the verdict does.
        std::vector<double> t, mpsas;
        t.reserve(dark.size());
        mpsas.reserve(dark.size());
        for (const std::size_t i : dark) {
            t.push_back(rows[i].t0);
            mpsas.push_back(rows[i].mpsas);
        }
        clear = clearAround(t, mpsas, kClearHalfWindow, *filters.clearStep);
    }
    const std::vector<double> levels =
        filters.clearStep ? localClearSkyLevels(rows, dark, clear) : std::vector<double>(dark.size(), 0.0);
    for (std::size_t k = 0; k < dark.size(); ++k) {
        if (filters.clearStep && (!clear[k] || rows[dark[k]].mpsas < levels[k] - kCloudyBrighterBy))
            ++selection.removed.clouds;
        else if (filters.galacticLatitude &&
                 std::abs(sky.zenithGalacticLatitude(rows[dark[k]].t0)) < *filters.galacticLatitude)
            ++selection.removed.milkyWay;
        else
            selection.kept.push_back(dark[k]);
    }
    return selection;
}

} // namespace duskel::chart
