// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Reading the daily data files back, of any layout (datalog/layout.h), told apart by
// their first line.

#include "core/failure.h"
#include "core/geo_position.h"
#include "core/reading.h"

#include <QByteArray>
#include <QString>

#include <optional>
#include <string>
#include <vector>

namespace duskel {

// The zone a community standard file says its station keeps: the text of its
// "Local timezone" line (perhaps empty, or no zone the database knows), and how far its
// first row's local time stands from its UTC time.
struct StationZone {
    std::string name;
    std::optional<int> utcOffset; // seconds east
};

struct DataFile {
    std::vector<Reading> rows;           // in file order
    int badRows = 0;                     // malformed or implausible rows skipped
    int firstBadLine = 0;                // line number (from 1) of the first of them, 0 when none
    std::optional<GeoPosition> position; // where a community standard file says it was taken
    std::optional<StationZone> zone;     // a community standard file's; the other layouts name none
    std::string instrumentId;            // a community standard file's "Instrument ID", perhaps empty
    bool wallClock = false;              // t0 is still the local time stamp, see LocalRows
};

// A community standard file's instants come from its UTC column. The other layouts
// stamp local time only: their rows are placed in the process's zone, at once or, with
// AsWallClock, once placeInProcessZone is called (t0 holds the local time stamp read as
// if it were UTC until then), so that the zone can be chosen after every file is read.
enum class LocalRows { InProcessZone, AsWallClock };

// The rows of a data file's bytes, or a failure when its first line is no layout's
// header. Rows that do not parse, name a date that does not exist or hold a value
// outside the plausible bounds (core/plausible_values.h) are counted and skipped. A
// UTF-8 byte order mark before the header is allowed, and lines may end in LF, CR LF
// or CR. An empty file, and one that holds only a header cut short, holds no rows.
Expected<DataFile> parseDataFile(const QByteArray &content, LocalRows local = LocalRows::InProcessZone);

// Reads and parses the file; the failure names it.
Expected<DataFile> readDataFile(const QString &path, LocalRows local = LocalRows::InProcessZone);

// The same for a regular file of at most largest bytes only, found by its name (a link
// followed): a FIFO or a device named like a data file is refused without waiting for a
// writer or reading without end, and a larger file unread.
Expected<DataFile> readRegularDataFile(const QString &path, qint64 largest,
                                       LocalRows local = LocalRows::InProcessZone);

// Turns the local time stamps of a file read AsWallClock into instants of the
// process's zone, in file order: a time the autumn change repeats is the first pass,
// unless the file went back in time to reach it, which makes it the second.
void placeInProcessZone(DataFile &file);

} // namespace duskel
