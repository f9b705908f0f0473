// SPDX-License-Identifier: GPL-3.0-or-later
#include "twilight_ageing.h"

#include "chart/clear_steps.h"
#include "chart/night_data.h"
#include "chart/order_statistics.h"
#include "chart/symmetric_inverse.h"
#include "core/local_time.h"
#include "sky/sky_periods.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <utility>

namespace duskel::chart {

Ageing twilightAgeing(const std::vector<Reading> &rows, sky::Ephemeris &sky, const TrendFilters &filters,
                      double origin)
{
    Ageing ageing;
    if (rows.empty()) {
        ageing.missing = "no readings";
        return ageing;
    }
    const double from = rows.front().t0, to = rows.back().t0 + 1.0;
    const auto sun = [&sky](double t) { return sky.sunAltitude(t); };
    const std::vector<sky::Period> band = sky::intersection(sky::periodsWhere(sun, kTwilightHigh, false, from, to),
                                                            sky::periodsWhere(sun, kTwilightLow, true, from, to));
    std::vector<double> allT;
    allT.reserve(rows.size());
    for (const Reading &row : rows)
        allT.push_back(row.t0);
    const std::vector<double> limits = nightStepLimits(allT);
    constexpr double kMiddle = (kTwilightHigh + kTwilightLow) / 2.0;

    // The clear readings of the band, and the twilight each belongs to: a new one after
    // a gap of two hours.
    struct BandReading {
        double t, a, mpsas;
        int twilight;
    };
    std::vector<BandReading> clear;
    sky::PeriodCursor inBand(band);
    std::size_t first = 0, last = 0;
    int twilight = -1;
    double previous = -1e300;
    std::vector<double> steps;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const double t = rows[i].t0;
        if (!inBand.contains(t))
            continue;
        ++ageing.bandReadings;
        if (t - previous > 7200.0)
            ++twilight;
        previous = t;
        if (filters.moonBelow && sky.moonAltitude(t) >= *filters.moonBelow)
            continue;
        if (filters.clearStep) {
            while (allT[first] < t - kTwilightHalfWindow)
                ++first;
            last = std::max(last, i);
            while (last + 1 < rows.size() && allT[last + 1] <= t + kTwilightHalfWindow)
                ++last;
            steps.clear();
            for (std::size_t k = first; k < last; ++k) {
                if (allT[k + 1] - allT[k] <= limits[k])
                    steps.push_back(rows[k + 1].mpsas - rows[k].mpsas);
            }
            if (int(steps.size()) < kVerdictPairs)
                continue;
            const double typical = median(steps);
            double deviation = 0.0;
            for (const double step : steps)
                deviation += std::abs(step - typical);
            if (deviation > *filters.clearStep * double(steps.size()))
                continue;
        }
        clear.push_back({t, sky.sunAltitude(t) - kMiddle, rows[i].mpsas, twilight});
    }
    ageing.clearReadings = (long long)clear.size();

    // The twilights with enough readings; how the sky darkens across the band, from the
    // readings about their own twilight's means, so that any drift between twilights
    // does not enter it.
    std::map<int, std::vector<const BandReading *>> twilights;
    for (const BandReading &reading : clear)
        twilights[reading.twilight].push_back(&reading);
    std::erase_if(twilights, [](const auto &entry) { return int(entry.second.size()) < kTwilightReadings; });
    std::array<std::array<double, 2>, 2> normal{};
    std::array<double, 2> right{};
    for (const auto &[index, readings] : twilights) {
        double meanA = 0.0, meanA2 = 0.0, meanM = 0.0;
        for (const BandReading *r : readings) {
            meanA += r->a;
            meanA2 += r->a * r->a;
            meanM += r->mpsas;
        }
        const double count = double(readings.size());
        meanA /= count;
        meanA2 /= count;
        meanM /= count;
        for (const BandReading *r : readings) {
            const std::array<double, 2> x{r->a - meanA, r->a * r->a - meanA2};
            for (std::size_t p = 0; p < 2; ++p) {
                right[p] += x[p] * (r->mpsas - meanM);
                for (std::size_t q = 0; q < 2; ++q)
                    normal[p][q] += x[p] * x[q];
            }
        }
    }
    std::array<std::array<double, 2>, 2> inverse{};
    if (twilights.size() < kLeastTwilights || !invert(normal, inverse)) {
        ageing.missing = std::to_string(twilights.size()) + " clear twilights with the sun from " +
                         std::to_string(int(kTwilightLow)) + " to " + std::to_string(int(kTwilightHigh)) +
                         " degrees, of the " + std::to_string(kLeastTwilights) + " an ageing needs";
        return ageing;
    }
    const double linear = inverse[0][0] * right[0] + inverse[0][1] * right[1];
    const double square = inverse[1][0] * right[0] + inverse[1][1] * right[1];
    std::vector<double> years, values;
    for (const auto &[index, readings] : twilights) {
        TwilightValue value;
        for (const BandReading *r : readings) {
            value.t += r->t;
            value.mpsas += r->mpsas - linear * r->a - square * r->a * r->a;
        }
        value.readings = int(readings.size());
        value.t /= double(readings.size());
        value.mpsas /= double(readings.size());
        ageing.twilights.push_back(value);
        years.push_back((value.t - origin) / kSecondsPerYear);
        values.push_back(value.mpsas);
    }
    if (ageing.twilights.back().t - ageing.twilights.front().t < kLeastSpanDays * 86400.0) {
        ageing.missing = "the clear twilights span less than a year";
        return ageing;
    }
    ageing.fit = fitTrend(years, values);
    // A thin, steady cloud passes the steps but dims the twilight: twilights more than
    // kTwilightClip robust standard deviations off the fit are dropped, and it is made again.
    for (int round = 0; round < 2 && ageing.fit; ++round) {
        std::vector<double> residuals;
        residuals.reserve(years.size());
        for (std::size_t i = 0; i < years.size(); ++i)
            residuals.push_back(values[i] - ageing.fit->at(years[i]));
        const double middle = median(residuals);
        std::vector<double> deviations;
        deviations.reserve(residuals.size());
        for (const double r : residuals)
            deviations.push_back(std::abs(r - middle));
        const double sigma = 1.4826 * median(deviations);
        std::vector<double> keptYears, keptValues;
        std::vector<TwilightValue> kept;
        for (std::size_t i = 0; i < years.size(); ++i) {
            if (std::abs(residuals[i] - middle) <= kTwilightClip * sigma) {
                keptYears.push_back(years[i]);
                keptValues.push_back(values[i]);
                kept.push_back(ageing.twilights[i]);
            }
        }
        if (kept.size() == years.size())
            break;
        years = std::move(keptYears);
        values = std::move(keptValues);
        ageing.twilights = std::move(kept);
        ageing.fit = fitTrend(years, values);
    }
    if (!ageing.fit)
        ageing.missing = "the clear twilights do not fix a fit";
    return ageing;
}

} // namespace duskel::chart
