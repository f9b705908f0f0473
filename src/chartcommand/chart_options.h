// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// duskel_chart's command line: its options, each refused with the line that says what
// its value must be, read into one struct; the help comes from the same table.

#include "chart/trend_analysis.h"
#include "core/command_line.h"
#include "sky/ephemeris.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace duskel::chart {

inline constexpr const char *kChartProgram = "duskel_chart";

// What a run is asked to do.
struct ChartOptions {
    QStringList files;
    QString output;
    QString title;
    std::optional<sky::Position> position;
    std::optional<double> clearSky;
    QString zone;
    int width = 1200;
    int height = 700;
    bool summary = false;
    bool nights = false;
    bool curve = false;
    bool trend = false;
    bool json = false;
    QString csv;
    TrendFilters filters;
    bool ageing = true;
    ProgramRequest request = ProgramRequest::Run;
};

// Fills options from the arguments (without the program's name); returns the usage
// error, or an empty text. Only the request is set when it is not a Run.
QString parseChartOptions(const QStringList &arguments, ChartOptions &options);

// The parser's usage under the program's own name, whichever process shows it.
QString chartUsage();

} // namespace duskel::chart
