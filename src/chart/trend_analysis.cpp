// SPDX-License-Identifier: GPL-3.0-or-later
#include "trend_analysis.h"

#include "chart/order_statistics.h"
#include "chart/reading_gaps.h"
#include "sky/sky_periods.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <numeric>
#include <utility>

namespace duskel::chart {
namespace {

// The longest step that counts, for each step k (from reading k to k + 1): the gap limit
// of its own night's typical interval, as the verdict takes it, so that the nights of a
// station that changed its interval count alike. A step from one night to the next
// counts not.
std::vector<double> nightStepLimits(const std::vector<double> &t)
{
    std::vector<double> limits(t.empty() ? 0 : t.size() - 1, -1.0);
    for (std::size_t from = 0; from < t.size();) {
        // The night's last reading: its date only grows with t, so the stride doubles
        // past it and then halves back, a few dozen dates a night instead of every one.
        const CivilDate night = nightDate(t[from]);
        const auto inNight = [&](std::size_t i) { return nightDate(t[i]) == night; };
        std::size_t last = from, stride = 1;
        for (; last + stride < t.size() && inNight(last + stride); stride *= 2)
            last += stride;
        for (std::size_t after = std::min(last + stride, t.size()); after - last > 1;) {
            const std::size_t middle = last + (after - last) / 2;
            (inNight(middle) ? last : after) = middle;
        }
        std::vector<double> steps;
        steps.reserve(last - from);
        for (std::size_t k = from; k < last; ++k)
            steps.push_back(t[k + 1] - t[k]);
        if (!steps.empty())
            std::fill(limits.begin() + std::ptrdiff_t(from), limits.begin() + std::ptrdiff_t(last),
                      gapLimit(median(std::move(steps))));
        from = last + 1;
    }
    return limits;
}

// Solves the symmetric system in place by Gauss-Jordan elimination with partial
// pivoting, leaving its inverse in inverse; false when it is singular.
template <std::size_t N>
bool invert(std::array<std::array<double, N>, N> a, std::array<std::array<double, N>, N> &inverse)
{
    double scale = 0.0;
    for (std::size_t i = 0; i < N; ++i) {
        for (std::size_t j = 0; j < N; ++j) {
            inverse[i][j] = i == j ? 1.0 : 0.0;
            scale = std::max(scale, std::abs(a[i][j]));
        }
    }
    for (std::size_t col = 0; col < N; ++col) {
        std::size_t pivot = col;
        for (std::size_t r = col + 1; r < N; ++r) {
            if (std::abs(a[r][col]) > std::abs(a[pivot][col]))
                pivot = r;
        }
        if (!(std::abs(a[pivot][col]) > 1e-12 * scale))
            return false;
        std::swap(a[pivot], a[col]);
        std::swap(inverse[pivot], inverse[col]);
        const double p = a[col][col];
        for (std::size_t j = 0; j < N; ++j) {
            a[col][j] /= p;
            inverse[col][j] /= p;
        }
        for (std::size_t r = 0; r < N; ++r) {
            if (r == col)
                continue;
            const double f = a[r][col];
            for (std::size_t j = 0; j < N; ++j) {
                a[r][j] -= f * a[col][j];
                inverse[r][j] -= f * inverse[col][j];
            }
        }
    }
    return true;
}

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

std::vector<bool> clearAround(const std::vector<double> &t, const std::vector<double> &mpsas, double halfWindow,
                              double maxMeanStep)
{
    const std::size_t n = t.size();
    std::vector<bool> clear(n, false);
    if (n < 2)
        return clear;
    const std::vector<double> limits = nightStepLimits(t);
    // Step k joins readings k and k + 1; sums[k] and counts[k] hold the steps before it.
    std::vector<double> sums(n, 0.0);
    std::vector<int> counts(n, 0);
    for (std::size_t k = 0; k + 1 < n; ++k) {
        const bool counted = t[k + 1] - t[k] <= limits[k];
        sums[k + 1] = sums[k] + (counted ? std::abs(mpsas[k + 1] - mpsas[k]) : 0.0);
        counts[k + 1] = counts[k] + (counted ? 1 : 0);
    }
    std::size_t first = 0, last = 0;
    for (std::size_t i = 0; i < n; ++i) {
        while (t[first] < t[i] - halfWindow)
            ++first;
        while (last + 1 < n && t[last + 1] <= t[i] + halfWindow)
            ++last;
        const int pairs = counts[last] - counts[first];
        clear[i] = pairs >= kVerdictPairs && sums[last] - sums[first] <= maxMeanStep * pairs;
    }
    return clear;
}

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

std::vector<NightValue> nightValues(const std::vector<Reading> &rows, const std::vector<std::size_t> &kept,
                                    int minReadings, RemovedReadings &removed)
{
    std::vector<NightValue> nights;
    std::vector<double> values;
    double sumT = 0.0;
    CivilDate date;
    const auto finish = [&] {
        if (values.empty())
            return;
        if (int(values.size()) < minReadings) {
            removed.shortNights += (long long)values.size();
        } else {
            NightValue night;
            night.date = date;
            night.t = sumT / double(values.size());
            night.readings = int(values.size());
            night.median = median(values);
            night.p10 = quantile(values, 0.1);
            night.p90 = quantile(values, 0.9);
            nights.push_back(night);
        }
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
    finish();
    return nights;
}

double TrendFit::at(double years) const
{
    return offset + slope * years + sine * std::sin(2.0 * M_PI * years) + cosine * std::cos(2.0 * M_PI * years);
}

std::optional<TrendFit> fitTrend(const std::vector<double> &years, const std::vector<double> &values)
{
    const std::size_t n = years.size();
    if (n < 6 || values.size() != n)
        return std::nullopt;
    // The line about the mean x, so that the sums stay well apart in size.
    const double mean = std::accumulate(years.begin(), years.end(), 0.0) / double(n);
    const auto terms = [mean](double x) {
        return std::array<double, 4>{1.0, x - mean, std::sin(2.0 * M_PI * x), std::cos(2.0 * M_PI * x)};
    };
    std::array<std::array<double, 4>, 4> normal{};
    std::array<double, 4> right{};
    for (std::size_t i = 0; i < n; ++i) {
        const auto row = terms(years[i]);
        for (std::size_t a = 0; a < 4; ++a) {
            right[a] += row[a] * values[i];
            for (std::size_t b = 0; b < 4; ++b)
                normal[a][b] += row[a] * row[b];
        }
    }
    std::array<std::array<double, 4>, 4> inverse{};
    if (!invert(normal, inverse))
        return std::nullopt;
    std::array<double, 4> beta{};
    for (std::size_t a = 0; a < 4; ++a) {
        for (std::size_t b = 0; b < 4; ++b)
            beta[a] += inverse[a][b] * right[b];
    }
    double squares = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const auto row = terms(years[i]);
        double fitted = 0.0;
        for (std::size_t a = 0; a < 4; ++a)
            fitted += row[a] * beta[a];
        squares += (values[i] - fitted) * (values[i] - fitted);
    }
    TrendFit fit;
    fit.slope = beta[1];
    fit.offset = beta[0] - beta[1] * mean;
    fit.sine = beta[2];
    fit.cosine = beta[3];
    fit.slopeError = std::sqrt(squares / double(n - 4) * inverse[1][1]);
    if (!std::isfinite(fit.slope) || !std::isfinite(fit.slopeError) || !std::isfinite(fit.offset))
        return std::nullopt;
    return fit;
}

std::optional<double> theilSenSlope(const std::vector<double> &x, const std::vector<double> &y)
{
    std::vector<double> slopes;
    for (std::size_t i = 0; i < x.size(); ++i) {
        for (std::size_t j = i + 1; j < x.size(); ++j) {
            if (x[j] != x[i])
                slopes.push_back((y[j] - y[i]) / (x[j] - x[i]));
        }
    }
    if (slopes.empty())
        return std::nullopt;
    return median(std::move(slopes));
}

std::vector<MonthValue> monthlyMedians(const std::vector<NightValue> &nights, double origin)
{
    std::map<std::pair<int, int>, std::vector<const NightValue *>> byMonth;
    for (const NightValue &night : nights)
        byMonth[{night.date.year, night.date.month}].push_back(&night);
    std::vector<MonthValue> months;
    for (const auto &[month, of] : byMonth) {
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
            years += (night->t - origin) / kSecondsPerYear;
        }
        value.years = years / double(of.size());
        value.median = median(std::move(medians));
        months.push_back(value);
    }
    return months;
}

double radiancePercentPerYear(double slope) { return (std::pow(10.0, -0.4 * slope) - 1.0) * 100.0; }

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

double TrendReport::correctedError() const
{
    return ageingApplied ? std::hypot(raw->slopeError, ageing.fit->slopeError) : raw->slopeError;
}

TrendReport analyseTrend(const std::vector<Reading> &rows, sky::Position where, const TrendFilters &filters,
                         bool correctAgeing)
{
    TrendReport report;
    report.readings = (long long)rows.size();
    sky::Ephemeris sky(where);
    Selection selection = selectReadings(rows, sky, filters);
    report.removed = selection.removed;
    report.nights = nightValues(rows, selection.kept, filters.nightReadings, report.removed);
    if (report.nights.empty()) {
        report.refusal = "no night kept " + std::to_string(filters.nightReadings) + " readings or more";
        return report;
    }
    report.origin = report.nights.front().t;
    std::vector<double> years, medians;
    for (const NightValue &night : report.nights) {
        years.push_back((night.t - report.origin) / kSecondsPerYear);
        medians.push_back(night.median);
    }
    report.naturalMedian = median(medians);
    report.naturalDarkest10 = quantile(medians, 0.9);
    report.months = monthlyMedians(report.nights, report.origin);
    for (int year = report.nights.front().date.year; year <= report.nights.back().date.year; ++year) {
        if (std::none_of(report.nights.begin(), report.nights.end(),
                         [year](const NightValue &night) { return night.date.year == year; }))
            report.yearsWithoutNights.push_back(year);
    }
    // Counted by the nights' dates, as the summary names them: the instants of their
    // readings move with the evening's hours and the changes of clock.
    const CivilDate &first = report.nights.front().date, &last = report.nights.back().date;
    const long spanDays =
        daysFromCivil(last.year, last.month, last.day) - daysFromCivil(first.year, first.month, first.day);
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
    report.theilSen = theilSenSlope(monthYears, monthMedians);
    if (correctAgeing) {
        report.ageing = twilightAgeing(rows, sky, filters, report.origin);
        report.ageingApplied = report.ageing.fit.has_value();
    }
    return report;
}

} // namespace duskel::chart
