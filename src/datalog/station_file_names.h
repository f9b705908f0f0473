// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Which names the station's own daily data files have, for whoever hands out files
// from the data folder by name and must hand out nothing else.

#include "datalog/layout.h"

#include <optional>
#include <string>
#include <string_view>

namespace duskel {

// Whether name is, byte for byte, the name the writers give a day's file in one of the
// three layouts: "duskel_YYYY_MM_DD.dat", "duskel_YYYY_MM_DD.csv", or
// "duskel_YYYY_MM_DD_<instrument id>.dat" with an ID as fileNameId leaves it. A plain
// name: anything with "/", "\", NUL, "%" or a date that is no day is none of them.
bool isStationFileName(std::string_view name);

// What such a name says: the date it is named by ("2024-03-09"), its layout and, for
// the standard layout, the instrument ID as the name holds it (fileNameId).
struct StationFileName {
    std::string date;
    Layout layout = Layout::Plain;
    std::string fileNameId;
};
std::optional<StationFileName> stationFileNamed(std::string_view name);

} // namespace duskel
