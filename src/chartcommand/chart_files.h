// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The data files of one duskel_chart run: every one read before the run's zone is
// chosen, as a community standard file's header may choose it, then placed in that zone
// and merged in time order. What a step skips, or shows otherwise than asked, it says
// on err.

#include "core/reading.h"
#include "datalog/data_file_reader.h"
#include "sky/ephemeris.h"

#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

class QTextStream;

namespace duskel::chart {

// The files at paths, their local times in the run's zone: zone (--tz) when it is not
// empty, else the first community standard file's, else the system's. Nothing when a
// file cannot be read; err says which and why.
std::optional<std::vector<DataFile>> readChartFiles(const QStringList &paths, const QString &zone,
                                                    QTextStream &err);

// The command line's position, else the first that a file's header gives.
std::optional<sky::Position> chartPosition(const std::optional<sky::Position> &given,
                                           const std::vector<DataFile> &files);

// Two files whose headers name different stations (instrument IDs, or positions more
// than a thousandth of a degree apart, some 100 m, the longitudes 180 and -180 one), or
// an empty text.
QString secondStation(const std::vector<DataFile> &files, const QStringList &paths);

// The rows of every file in time order, an instant read twice kept once; err says,
// file by file, the malformed rows and the repeated ones skipped.
std::vector<Reading> mergeChartRows(std::vector<DataFile> files, const QStringList &paths, QTextStream &err);

} // namespace duskel::chart
