// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Reading the daily data files back: either layout, told apart by its header line.

#include "core/failure.h"
#include "core/plausible_values.h"
#include "sky/ephemeris.h"
#include "sky/sky_periods.h"

#include <QString>

#include <optional>
#include <string>
#include <vector>

namespace duskel::chart {

struct Row {
    double t = 0.0; // seconds since the epoch
    double mpsas = 0.0;
    double nelm = 0.0;
    double temp = 0.0;
};

// A longer line is no row of a data file; only this much of it is ever held.
inline constexpr std::size_t kMaxLineBytes = 1024;

// The zone a community standard file says its station keeps: the text of its
// "Local timezone" line (perhaps empty, or no zone the database knows), and how far its
// first row's local time stands from its UTC time.
struct StationZone {
    std::string name;
    std::optional<int> utcOffset; // seconds east
};

struct DataFile {
    std::vector<Row> rows;                 // in file order
    int badRows = 0;                       // malformed or implausible rows skipped
    int firstBadLine = 0;                  // line number (from 1) of the first of them, 0 when none
    std::optional<sky::Position> position; // where a community standard file says it was taken
    std::optional<StationZone> zone;       // a community standard file's; the other layouts name none
    bool wallClock = false;                // t is still the local time stamp, see LocalRows
};

// A community standard file's instants come from its UTC column. The other layouts
// stamp local time only: their rows are placed in the process's zone, at once or, with
// AsWallClock, once placeInProcessZone is called (t holds the local time stamp read as
// if it were UTC until then), so that the zone can be chosen after every file is read.
enum class LocalRows { InProcessZone, AsWallClock };

// The rows of a data file's bytes, or a failure when its first line is neither
// layout's header. Rows that do not parse, name a date that does not exist or hold a
// value outside the bounds above are counted and skipped. A UTF-8 byte order mark
// before the header is allowed, and lines may end in LF, CR LF or CR.
Expected<DataFile> parseDataFile(const QByteArray &content, LocalRows local = LocalRows::InProcessZone);

// Reads and parses the file; the failure names it.
Expected<DataFile> readDataFile(const QString &path, LocalRows local = LocalRows::InProcessZone);

// Turns the local time stamps of a file read AsWallClock into instants of the
// process's zone, in file order: a time the autumn change repeats is the first pass,
// unless the file went back in time to reach it, which makes it the second.
void placeInProcessZone(DataFile &file);

// The rows of several files in time order, each instant once: a row whose instant an
// earlier row (in the order of the files, then of their rows) already has is dropped
// and counted for its file.
struct MergedRows {
    std::vector<Row> rows;
    std::vector<int> repeated; // per file, the rows dropped
};
MergedRows mergeInTimeOrder(std::vector<DataFile> files);

// One line per night (by nightOf: local noon to local noon, named by its evening's
// date): readings, first and last time, darkest MPSAS and when, median MPSAS, range of
// temperature. With the station's position, also the readings of the astronomical
// night with the moon down: how many, the darkest and the median, and whether the sky
// was clear, judged against clearSky or, without it, against the level the nights
// themselves give.
std::vector<QString> summaryLines(const std::vector<Row> &rows, std::optional<sky::Position> position = {},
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
struct DarkNight {
    int readings = 0;
    double darkest = 0.0, median = 0.0;
    double meanStep = 0.0; // over consecutive readings no more than three intervals apart
    int pairs = 0;
    std::optional<double> clearSky; // the level it was judged against
    SkyVerdict verdict = SkyVerdict::Undecided;
};
// rows of one night in time order, dark the periods of its moonless astronomical night,
// clearSky the site's clear-sky level where it is known.
DarkNight darkNightOf(const std::vector<const Row *> &rows, const std::vector<sky::Period> &dark,
                      std::optional<double> clearSky);
// A night with enough pairs is cloudy when its steps are large or its median is more
// than kCloudyBrighterBy brighter than clearSky; steady and no brighter it is clear,
// and steady without a level it is undecided.
SkyVerdict verdictOf(const DarkNight &night, std::optional<double> clearSky);
// The site's clear-sky level from the dark medians of the nights that have enough
// pairs to be judged: the faintest of the darkest tenth of them, at most
// kDarkestNaturalSky; nothing from fewer than kClearSkyLevelNights nights.
std::optional<double> clearSkyLevel(std::vector<double> darkMedians);

} // namespace duskel::chart
