// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Years of nights reduced to one answer: how fast the dark sky changes. The readings
// that count (the sun and the moon down, a clear sky, the Milky Way away from the
// zenith) give one value a night; a straight line with a yearly harmonic through them
// gives the trend, and clear twilight, lit by the sun alone, gives the meter's own
// ageing.

#include "chart/night_data.h"
#include "chart/order_statistics.h"
#include "core/local_time.h"
#include "core/reading.h"
#include "sky/ephemeris.h"

#include <optional>
#include <string>
#include <vector>

namespace duskel::chart {

// Which readings count; a limit left unset turns its filter off.
struct TrendFilters {
    std::optional<double> sunBelow = -18.0;                // degrees: twilight brightens the sky above it
    std::optional<double> moonBelow = -5.0;                // degrees, its centre seen from the station
    std::optional<double> clearStep = kClearNightMeanStep; // MPSAS, the largest mean step around a reading
    std::optional<double> galacticLatitude = 20.0;         // degrees, the least |b| of the zenith
    int nightReadings = 20;                                // a night with fewer kept readings is left out
};

// A reading's sky is judged by the readings within this many seconds either side of it.
inline constexpr double kClearHalfWindow = 1800.0;

// The readings each filter removed, each counted by the first one it fails, in this
// order; shortNights holds the kept readings of the nights left out for too few.
struct RemovedReadings {
    long long sun = 0, moon = 0, clouds = 0, milkyWay = 0, shortNights = 0;
};

// For each reading (instants t in time order, values mpsas), whether the sky around it
// was clear by the summary's verdict's test of steps: the mean absolute step between
// consecutive readings within halfWindow of it, over the steps within a night that span
// no gap (chart/reading_gaps.h), is at most maxMeanStep over at least
// kVerdictPairs steps. With fewer steps its sky is not known, and it does not count as
// clear.
std::vector<bool> clearAround(const std::vector<double> &t, const std::vector<double> &mpsas, double halfWindow,
                              double maxMeanStep);

// The indices of the rows (in time order) that pass every filter, and what each removed
// (shortNights is left to nightValues).
struct Selection {
    std::vector<std::size_t> kept;
    RemovedReadings removed;
};
Selection selectReadings(const std::vector<Reading> &rows, sky::Ephemeris &sky, const TrendFilters &filters);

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

// values = offset + slope x + sine sin(2 pi x) + cosine cos(2 pi x), x in years, by least
// squares; slopeError is the slope's standard error from the residuals. Nothing from
// fewer than six points, or points that do not fix the four terms.
struct TrendFit {
    double offset = 0.0, slope = 0.0, slopeError = 0.0, sine = 0.0, cosine = 0.0;
    double at(double years) const;
};
std::optional<TrendFit> fitTrend(const std::vector<double> &years, const std::vector<double> &values);

// The median of the slopes between every pair of points with different x: nothing
// without such a pair.
std::optional<double> theilSenSlope(const std::vector<double> &x, const std::vector<double> &y);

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

// The change of a sky's radiance, per cent a year, for a slope in MPSAS a year: positive
// for a brightening sky (a falling MPSAS).
double radiancePercentPerYear(double slope);

// Twilight as the calibration source: readings with the sun between kTwilightLow and
// kTwilightHigh. Just past civil dusk the sun's light outshines every artificial sky but
// a city centre's (13.8 to 15.9 MPSAS in a clear sky, a hundred times a rural night's
// and some ten times a suburb's), while a meter made for the night still reads it; the
// light of the band barely depends on the air's dust, which shows lower down.
inline constexpr double kTwilightHigh = -7.0, kTwilightLow = -9.0;
// The same steps' test judges twilight clear, each step first taken from the median step
// of its window, as twilight darkens steadily by some 0.15 MPSAS a minute; its window is
// shorter, as that darkening is steady for a quarter of an hour only.
inline constexpr double kTwilightHalfWindow = 900.0;
// One twilight (a dusk or a dawn) counts with at least this many clear readings in the band.
inline constexpr int kTwilightReadings = 5;
// Twilights further off the fit than this many robust standard deviations (1.4826 times
// the median absolute deviation) are taken for cloud.
inline constexpr double kTwilightClip = 3.0;
// The least twilights, and their span in years, that give an ageing.
inline constexpr std::size_t kLeastTwilights = 60;

struct TwilightValue {
    double t = 0.0;     // the mean instant of its readings
    double mpsas = 0.0; // its sky, brought to the band's middle altitude
    int readings = 0;
};
struct Ageing {
    std::vector<TwilightValue> twilights;
    std::optional<TrendFit> fit; // against years from the origin given
    long long bandReadings = 0, clearReadings = 0;
    std::string missing; // why there is no fit
};
Ageing twilightAgeing(const std::vector<Reading> &rows, sky::Ephemeris &sky, const TrendFilters &filters,
                      double origin);

// The least nights, and the least span of them, that a trend is stated from.
inline constexpr std::size_t kLeastNights = 60;
inline constexpr double kLeastSpanDays = 365.0;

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
