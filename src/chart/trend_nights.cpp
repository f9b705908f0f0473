// SPDX-License-Identifier: GPL-3.0-or-later
#include "trend_nights.h"

#include "chart/order_statistics.h"

#include <map>
#include <utility>

namespace duskel::chart {

// The kept rows must be in time order: a night is closed as soon as a row of another date appears,
// so a date that came back later would start a second night.
std::vector<NightValue> nightValues(const std::vector<Reading> &rows, const std::vector<std::size_t> &kept,
                                    int minReadings, RemovedReadings &removed)
{
    std::vector<NightValue> nights;
    std::vector<double> values;
    double sumT = 0.0;
    // The first row's call to finish finds values empty and does nothing, whatever date starts as.
    CivilDate date;
    const auto finish = [&] {
        if (values.empty())
            return;
        // The readings of a short night are counted as removed rather than simply dropped, so the
        // removed counts cover them.
        if (int(values.size()) < minReadings) {
            removed.shortNights += (long long)values.size();
        } else {
            NightValue night;
            night.date = date;
            // The night's instant is the mean of its kept readings' instants, which sits wherever
            // the kept readings cluster, not at a fixed hour.
            night.t = sumT / double(values.size());
            night.readings = int(values.size());
            night.median = median(values);
            night.p10 = quantile(values, 0.1);
            night.p90 = quantile(values, 0.9);
            nights.push_back(night);
        }
        // Both accumulators are reset, so the next night starts from nothing.
        values.clear();
        sumT = 0.0;
    };
    for (const std::size_t i : kept) {
        const CivilDate of = nightDate(rows[i].t0);
        if (of != date)
            finish();
        date = of;
        values.push_back(rows[i].mpsas);
        sumT += rows[i].t0;
    }
    // The last night has no following date to close it.
    finish();
    return nights;
}

std::vector<MonthValue> monthlyMedians(const std::vector<NightValue> &nights, double origin)
{
    // The map is ordered by (year, month), so the months come out in calendar order.
    std::map<std::pair<int, int>, std::vector<const NightValue *>> byMonth;
    for (const NightValue &night : nights)
        byMonth[{night.date.year, night.date.month}].push_back(&night);
    std::vector<MonthValue> months;
    for (const auto &[month, of] : byMonth) {
        // A month with fewer than kMonthNights nights gives no value at all.
        if (int(of.size()) < kMonthNights)
            continue;
        MonthValue value;
        value.year = month.first;
        value.month = month.second;
        value.nights = int(of.size());
        std::vector<double> medians;
        double years = 0.0;
        for (const NightValue *night : of) {
            medians.push_back(night->median);
            // A month's position is the mean of its nights' positions in years from origin, not
            // its first day.
            years += (night->t - origin) / kSecondsPerYear;
        }
        value.years = years / double(of.size());
        value.median = median(std::move(medians));
        months.push_back(value);
    }
    return months;
}

} // namespace duskel::chart
