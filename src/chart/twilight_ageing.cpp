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

namespace {

constexpr double kBandMiddle = (kTwilightHigh + kTwilightLow) / 2.0;

// A clear reading of the band: a, the sun's altitude off the band's middle, and the
// twilight it belongs to, a new one after a gap of two hours.
struct BandReading {
    double t, a, mpsas;
    int twilight;
};

// The steps' test of twilight, reading by reading in time order: the steps within
// kTwilightHalfWindow either side, each taken from their median, as twilight darkens
// steadily.
class SteadyTwilight {
public:
    SteadyTwilight(const std::vector<Reading> &rows, std::vector<double> t, double maxMeanStep)
        : rows_(rows), t_(std::move(t)), limits_(nightStepLimits(t_)), maxMeanStep_(maxMeanStep)
    {
    }
    bool around(std::size_t i)
    {
        const double t = t_[i];
        while (t_[first_] < t - kTwilightHalfWindow)
            ++first_;
        last_ = std::max(last_, i);
        while (last_ + 1 < rows_.size() && t_[last_ + 1] <= t + kTwilightHalfWindow)
            ++last_;
        steps_.clear();
        for (std::size_t k = first_; k < last_; ++k) {
            if (t_[k + 1] - t_[k] <= limits_[k])
                steps_.push_back(rows_[k + 1].mpsas - rows_[k].mpsas);
        }
        if (int(steps_.size()) < kVerdictPairs)
            return false;
        const double typical = median(steps_);
        double deviation = 0.0;
        for (const double step : steps_)
            deviation += std::abs(step - typical);
        if (deviation > maxMeanStep_ * double(steps_.size()))
            return false;
        return true;
    }

private:
    const std::vector<Reading> &rows_;
    const std::vector<double> t_;
    const std::vector<double> limits_;
    const double maxMeanStep_;
    std::size_t first_ = 0, last_ = 0;
    std::vector<double> steps_;
};

// The readings of the band, counted, and those of them with the moon down and a clear sky.
struct BandReadings {
    long long inBand = 0;
    std::vector<BandReading> clear;
};
BandReadings clearBandReadings(const std::vector<Reading> &rows, sky::Ephemeris &sky, const TrendFilters &filters)
{
    const double from = rows.front().t0, to = rows.back().t0 + 1.0;
    const auto sun = [&sky](double t) { return sky.sunAltitude(t); };
    const std::vector<sky::Period> band = sky::intersection(sky::periodsWhere(sun, kTwilightHigh, false, from, to),
                                                            sky::periodsWhere(sun, kTwilightLow, true, from, to));
    std::vector<double> allT;
    allT.reserve(rows.size());
    for (const Reading &row : rows)
        allT.push_back(row.t0);
    std::optional<SteadyTwilight> steady;
    if (filters.clearStep)
        steady.emplace(rows, std::move(allT), *filters.clearStep);

    BandReadings readings;
    sky::PeriodCursor inBand(band);
    int twilight = -1;
    double previous = -1e300;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const double t = rows[i].t0;
        if (!inBand.contains(t))
            continue;
        ++readings.inBand;
        if (t - previous > 7200.0)
            ++twilight;
        previous = t;
        if (filters.moonBelow && sky.moonAltitude(t) >= *filters.moonBelow)
            continue;
        if (steady && !steady->around(i))
            continue;
        readings.clear.push_back({t, sky.sunAltitude(t) - kBandMiddle, rows[i].mpsas, twilight});
    }
    return readings;
}

// The clear readings of each twilight, of the twilights with enough of them.
using Twilights = std::map<int, std::vector<const BandReading *>>;
Twilights twilightsOf(const std::vector<BandReading> &clear)
{
    Twilights twilights;
    for (const BandReading &reading : clear)
        twilights[reading.twilight].push_back(&reading);
    std::erase_if(twilights, [](const auto &entry) { return int(entry.second.size()) < kTwilightReadings; });
    return twilights;
}

// How the sky darkens across the band: mpsas = linear a + square a^2 (plus each
// twilight's own level). It is fitted to the readings about their own twilight's means,
// so that any drift between twilights does not enter it; nothing when the readings do
// not fix it.
struct BandDarkening {
    double linear = 0.0, square = 0.0;
};
std::optional<BandDarkening> bandDarkening(const Twilights &twilights)
{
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
    if (!invert(normal, inverse))
        return std::nullopt;
    return BandDarkening{inverse[0][0] * right[0] + inverse[0][1] * right[1],
                         inverse[1][0] * right[0] + inverse[1][1] * right[1]};
}

// Each twilight's mean instant and sky, its readings brought to the band's middle.
std::vector<TwilightValue> twilightValues(const Twilights &twilights, BandDarkening darkening)
{
    std::vector<TwilightValue> values;
    for (const auto &[index, readings] : twilights) {
        TwilightValue value;
        for (const BandReading *r : readings) {
            value.t += r->t;
            value.mpsas += r->mpsas - darkening.linear * r->a - darkening.square * r->a * r->a;
        }
        value.readings = int(readings.size());
        value.t /= double(readings.size());
        value.mpsas /= double(readings.size());
        values.push_back(value);
    }
    return values;
}

// The fit of ageing.twilights against years from origin. A thin, steady cloud passes the
// steps but dims the twilight: twilights more than kTwilightClip robust standard
// deviations off the fit are dropped from ageing.twilights, and it is made again.
void fitClipped(Ageing &ageing, double origin)
{
    std::vector<double> years, values;
    for (const TwilightValue &value : ageing.twilights) {
        years.push_back((value.t - origin) / kSecondsPerYear);
        values.push_back(value.mpsas);
    }
    ageing.fit = fitTrend(years, values);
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
}

} // namespace

Ageing twilightAgeing(const std::vector<Reading> &rows, sky::Ephemeris &sky, const TrendFilters &filters,
                      double origin)
{
    Ageing ageing;
    if (rows.empty()) {
        ageing.missing = "no readings";
        return ageing;
    }
    const BandReadings band = clearBandReadings(rows, sky, filters);
    ageing.bandReadings = band.inBand;
    ageing.clearReadings = (long long)band.clear.size();
    const Twilights twilights = twilightsOf(band.clear);
    const std::optional<BandDarkening> darkening =
        twilights.size() < kLeastTwilights ? std::nullopt : bandDarkening(twilights);
    if (!darkening) {
        ageing.missing = std::to_string(twilights.size()) + " clear twilights with the sun from " +
                         std::to_string(int(kTwilightLow)) + " to " + std::to_string(int(kTwilightHigh)) +
                         " degrees, of the " + std::to_string(kLeastTwilights) + " an ageing needs";
        return ageing;
    }
    ageing.twilights = twilightValues(twilights, *darkening);
    if (ageing.twilights.back().t - ageing.twilights.front().t < kLeastSpanDays * 86400.0) {
        ageing.missing = "the clear twilights span less than a year";
        return ageing;
    }
    fitClipped(ageing, origin);
    if (!ageing.fit)
        ageing.missing = "the clear twilights do not fix a fit";
    return ageing;
}

} // namespace duskel::chart
