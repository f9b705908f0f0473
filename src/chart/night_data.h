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

struct DataFile {
    std::vector<Row> rows;   // in file order
    int badRows = 0;         // malformed rows skipped
    int firstBadLine = 0;    // line number (from 1) of the first of them, 0 when none
};

// The rows of a data file's bytes, or a failure when its first line is neither
// layout's header.
Expected<DataFile> parseDataFile(const QByteArray &content);

// Reads and parses the file; the failure names it.
Expected<DataFile> readDataFile(const QString &path);

// The rows of several files in time order.
std::vector<Row> mergeInTimeOrder(const std::vector<DataFile> &files);

// One line per night (noon to noon, named by its evening's date): readings, first
// and last time, darkest MPSAS and when, median MPSAS, range of temperature.
std::vector<QString> summaryLines(const std::vector<Row> &rows);

} // namespace duskel::chart
