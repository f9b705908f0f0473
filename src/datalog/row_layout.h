// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The two data file layouts: their header lines, rows and extensions. The writer and
// the tests both take the layouts from here.

#include "core/number_text.h"
#include "core/reading.h"

#include <string>

namespace duskel {

enum class LogLayout {
    Plain, // space-separated ".dat"
    Csv,   // comma-separated ".csv" in the Unihedron layout
};

const char *extension(LogLayout layout);
std::string headerLine(LogLayout layout);                  // without line ending
std::string row(LogLayout layout, const Reading &reading); // without line ending

} // namespace duskel
