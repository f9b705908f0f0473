// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The CSV layout: "Date/Time,MPSAS,NELM,SerialNo,Protocol,Model,Feature,Temp(C)", then
// rows "09.03.2024 22:15:04,21.34, 6.47,00000001,00000004,00000003,00000028,12.5".

#include "core/reading.h"

#include <string>
#include <string_view>

namespace duskel {

std::string csvHeaderLine(); // without line ending
std::string csvRow(const Reading &reading);

// reading.t0 is the local time stamp counted as if it were UTC; false when the line is
// no row or names a date that does not exist.
bool readCsvRow(std::string_view line, Reading &reading);

} // namespace duskel
