// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The summary of the nights a series of readings spans, and the judgement of their sky.

#include "core/reading.h"
#include "sky/ephemeris.h"
#include "sky/sky_periods.h"

#include <QString>

#include <optional>
#include <string>
#include <vector>

namespace duskel::chart {

// One line per night (by nightOf: local noon to local noon, named by its evening's
// date): readings, first and last time, darkest MPSAS and when, median MPSAS, range of
// temperature. With the station's position, also the readings of the astronomical
// night with the moon down: how many, the darkest and the median, and whether the sky
// was clear, judged against clearSky or, without it, against the level the nights
// themselves give.
std::vector<QString> summaryLines(const std::vector<Reading> &rows, std::optional<sky::Position> position = {},
                                  std::optional<double> clearSky = {});

// Whether a night was clear, from the readings of its moonless astronomical night, by
// two tests. Its steps: on a clear night consecutive readings differ by little more
// than the meter's noise, while passing clouds move the sky by tenths of a magnitude
// between readings. Its darkness: a steady deck of cloud, or slow thin cloud, passes
// the steps, but a town's light on it makes the night brighter than the site's clear
// sky by half a magnitude and more, while clear nights differ by a few tenths.
inline constexpr double kClearNightMeanStep = 0.06;     // MPSAS, mean absolute step
inline constexpr int kVerdictPairs = 10;                // fewer consecutive pairs decide nothing
inline constexpr double kCloudyBrighterBy = 0.5;        // MPSAS brighter than the clear sky: cloudy
inline constexpr std::size_t kClearSkyLevelNights = 10; // judged nights that give a site's level
inline constexpr double kDarkestNaturalSky = 22.0;      // MPSAS; a darker night is cloud over a dark site
enum class SkyVerdict { Clear, Cloudy, Undecided };
// "clear", "cloudy", "undecided": the verdict's word in every summary, page and JSON.
const char *verdictName(SkyVerdict verdict);
struct DarkNight {
    int readings = 0;
    double darkest = 0.0, median = 0.0;
    double meanStep = 0.0; // over consecutive readings with no gap between them
    int pairs = 0;
    std::optional<double> clearSky; // the level it was judged against
    SkyVerdict verdict = SkyVerdict::Undecided;
};
// rows of one night in time order, dark the periods of its moonless astronomical night,
// clearSky the site's clear-sky level where it is known.
DarkNight darkNightOf(const std::vector<const Reading *> &rows, const std::vector<sky::Period> &dark,
                      std::optional<double> clearSky);
// A night with enough pairs is cloudy when its steps are large or its median is more
// than kCloudyBrighterBy brighter than clearSky; steady and no brighter it is clear,
// and steady without a level it is undecided.
SkyVerdict verdictOf(const DarkNight &night, std::optional<double> clearSky);
// The site's clear-sky level from the dark medians of the nights that have enough
// pairs to be judged: the faintest of the darkest tenth of them, at most
// kDarkestNaturalSky; nothing from fewer than kClearSkyLevelNights nights.
std::optional<double> clearSkyLevel(std::vector<double> darkMedians);

// One night's summary, as its line says it, for whoever shows the values themselves.
struct NightSummary {
    std::string date; // the evening's, by nightOf
    int readings = 0;
    double first = 0.0, last = 0.0; // instants of the first and the last reading
    double darkest = 0.0, darkestAt = 0.0, median = 0.0;
    double coldest = 0.0, warmest = 0.0;
    std::optional<DarkNight> dark; // with the station's position
};
// The nights of rows (in time order), oldest first; with a position their dark nights,
// judged as judgeNights does.
std::vector<NightSummary> nightSummaries(const std::vector<Reading> &rows, std::optional<sky::Position> position,
                                         std::optional<double> clearSky);
// Judges every night that has its dark night against clearSky or, without it, against
// the level that these nights themselves give.
void judgeNights(std::vector<NightSummary> &nights, std::optional<double> clearSky);
// The level judgeNights judges against.
std::optional<double> clearSkyLevelOf(const std::vector<NightSummary> &nights, std::optional<double> clearSky);
// The summary's line of one night.
QString summaryLine(const NightSummary &night);

} // namespace duskel::chart
