// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Daily data files. A row goes into the file of the local date of the moment it is
// written, except that before noon, while "New file after midnight" is off, it goes on
// into the file of the day before when that file exists, so that one night's readings
// stay in one file.

#include "core/failure.h"
#include "core/reading.h"
#include "datalog/row_layout.h"

#include <QString>

#include <functional>

namespace duskel {

struct LogSettings {
    QString path;          // plain prefix of every file name, normally ending in "/"
    bool csv = false;      // "Unihedron CSV"
    bool midnight = false; // "New file after midnight"
};

// The file for a row written at moment (seconds since the epoch). Asks the file system
// one question at most: whether a regular file named like the day before's exists.
QString data_file_name(double moment, const QString &path, bool csv, bool midnight);

// The same noon rule for any naming: fileOfDate names the file of an instant's date.
QString nightFileName(double moment, bool midnight, const std::function<QString(double)> &fileOfDate);

// Appends text to file name in one unbuffered write; header (with its line endings)
// goes first when the file does not exist yet, and a lineEnding when an existing file
// does not end in a line feed. The failure names the step and the cause.
Status appendToDataFile(const QString &name, const std::function<std::string()> &header, const std::string &text,
                        const char *lineEnding);

// Appends one row for reading to the file that data_file_name chooses for the moment
// now() returns, creating the file with its header when it does not exist. Never
// creates a folder, never rewrites what a file holds, closes the file before it
// returns. When an existing non-empty file does not end with a line ending (a row cut
// short by a full disk, say), a line ending goes first, so the new row stands alone.
Status save_reading(const Reading &reading, const LogSettings &settings, const std::function<double()> &now);

} // namespace duskel
