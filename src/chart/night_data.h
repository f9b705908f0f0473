#pragma once

// Reading the daily data files back: either layout, told apart by its header line.

#include "core/failure.h"

#include <QString>

#include <vector>

namespace duskel::chart {

struct Row {
    double t = 0.0; // seconds since the epoch, from the local time stamp
    double mpsas = 0.0;
    double nelm = 0.0;
    double temp = 0.0;
};

// The ranges a meter's values can lie in; a row outside them is damaged and skipped.
// MPSAS from a sunlit sky (about -5 with the sensor in daylight) to beyond the darkest
// natural sky (about 22); NELM as mpsas2nelm gives it over that range (it never
// exceeds 7.93); the temperatures the meter's sensor is built for, with a margin.
struct Bounds {
    double low, high;
};
inline constexpr Bounds kMpsasBounds{-5.0, 30.0};
inline constexpr Bounds kNelmBounds{-30.0, 8.0};
inline constexpr Bounds kTempBounds{-80.0, 80.0};

// A longer line is no row of a data file; only this much of it is ever held.
inline constexpr std::size_t kMaxLineBytes = 1024;

struct DataFile {
    std::vector<Row> rows; // in file order
    int badRows = 0;       // malformed or implausible rows skipped
    int firstBadLine = 0;  // line number (from 1) of the first of them, 0 when none
};

// The rows of a data file's bytes, or a failure when its first line is neither
// layout's header. Rows that do not parse, name a date that does not exist or hold a
// value outside the bounds above are counted and skipped.
Expected<DataFile> parseDataFile(const QByteArray &content);

// Reads and parses the file; the failure names it.
Expected<DataFile> readDataFile(const QString &path);

// The rows of several files in time order.
std::vector<Row> mergeInTimeOrder(const std::vector<DataFile> &files);

// One line per night (noon to noon, named by its evening's date): readings, first
// and last time, darkest MPSAS and when, median MPSAS, range of temperature.
std::vector<QString> summaryLines(const std::vector<Row> &rows);

} // namespace duskel::chart
