// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// A duskel_chart run: its options read (chart_options.h), its data files read into one
// zone and merged in time order (chart_files.h), then one job: the trend, the summary
// lines, or a picture of the nights (chart/ draws them all).

#include "core/command_line.h"

#include <QStringList>

class QTextStream;

namespace duskel::chart {

// The duskel_chart command: arguments without the program name; messages go to err,
// the summary and the help to out. Returns 0 on success, 1 on bad input, 2 on bad usage.
int runChart(const QStringList &arguments, QTextStream &out, QTextStream &err);

inline constexpr int kExitBadInput = 1;
using duskel::kExitBadUsage;

} // namespace duskel::chart
