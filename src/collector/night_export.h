// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// A station's night from the database as a community standard file: the header holds
// what the database knows of the station (its ID, position and offset from UTC), the
// other fields empty after their colon; the rows in the station's own local time.

#include "collector/collector_options.h"
#include "collector/reading_store.h"
#include "core/failure.h"
#include "core/local_time.h"

#include <vector>

namespace duskel {

// The station's offset from UTC (seconds east) that a published local time shows.
std::optional<int> utcOffsetOf(const std::string &localTime, double utc);

// The rows of a night (of date) among rows in time order, each with the offset from UTC
// its own local time shows.
struct NightRow {
    const StoredRow *stored;
    int utcOffset; // seconds east
};
std::vector<NightRow> rowsOfNight(const std::vector<StoredRow> &rows, CivilDate date);

// Each row's local time is at the station's offset that the reading itself showed; the
// process's zone is left as it is.
Status exportNight(ReadingStore &store, const NightExport &night);

} // namespace duskel
