// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The plain layout: "Date Time MPSAS NELM Temp(C)", then rows of local time and values
// separated by blanks, "2024-03-09 22:15:04 21.34  6.47 12.5".

#include "core/reading.h"

#include <string>
#include <string_view>

namespace duskel {

std::string plainHeaderLine(); // without line ending
std::string plainRow(const Reading &reading);

// reading.t0 is the local time stamp counted as if it were UTC; false when the line is
// no row or names a date that does not exist.
bool readPlainRow(std::string_view line, Reading &reading);

} // namespace duskel
