// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Daily data files. A row goes into the file of the local date of the moment it is
// written, except that before noon, while "New file after midnight" is off, it goes on
// into the file of the day before when that file exists, so that one night's readings
// stay in one file.

#include "core/failure.h"
#include "core/reading.h"
#include "datalog/layout.h"

#include <QString>

#include <functional>
#include <string>
#include <string_view>

namespace duskel {

struct LogSettings {
    QString path;                  // plain prefix of every file name, normally ending in "/"
    Layout layout = Layout::Plain; // Plain or Csv; a standard file is saved by saveStandardReading
    bool midnight = false;         // "New file after midnight"
};

// The file of layout (Plain or Csv) for a row written at moment (seconds since the
// epoch). Asks the file system one question at most: whether a regular file named like
// the day before's exists.
QString data_file_name(double moment, const QString &path, Layout layout, bool midnight);

// The same noon rule for any naming: fileOfDate names the file of an instant's date.
QString nightFileName(double moment, bool midnight, const std::function<QString(double)> &fileOfDate);

// How a layout's files begin, for appendToDataFile.
struct DataFileHeader {
    // The header with its line endings; asked for only when it is written.
    std::function<std::string()> text;
    // Whether a file holding just content (all of it) holds part of this header and no
    // row: a first write cut short by a full disk, a crash or an older version.
    std::function<bool(std::string_view content)> isCut;
    // The longest file that isCut may say so of; a longer one is not read for it.
    qint64 longestCut = 0;
};

// The header of the plain and CSV layouts: one line.
DataFileHeader lineHeader(Layout layout);

// A line that an earlier write (a crash, an older version) left without its line
// ending gets this mark before the line ending that appendToDataFile adds, so that the
// cut row reads as a malformed row and never as a reading with cut digits. No layout
// parses it as a number.
inline constexpr const char *kCutRowMark = " (cut short)";

// Appends text to file name in one unbuffered write. The header goes first when the
// file does not exist yet, is empty or holds only a header cut short (header.isCut):
// then the file is written anew, which loses no row, as it holds none. When an existing
// file ends in a line without a line ending, kCutRowMark and lineEnding go first. A
// write cut short (a full disk) is undone: the file is truncated to what it held
// before (to nothing when it was being written anew), and a file this call created is
// removed, so that no part of a row reported as not saved stays. The failure names
// the step and the cause.
Status appendToDataFile(const QString &name, const DataFileHeader &header, const std::string &text,
                        const char *lineEnding);

// Whether appendToDataFile writes file name anew, with its header: it does not exist,
// is empty or holds only a header cut short. False for a file that cannot be read, as
// the write then fails.
bool startsWithHeader(const QString &name, const DataFileHeader &header);

// Appends one row for reading to the file that data_file_name chooses for the moment
// now() returns, by appendToDataFile: a file that does not exist, is empty or holds a
// cut header line is written anew with its header. Never creates a folder, never
// rewrites a row a file holds, closes the file before it returns.
Status save_reading(const Reading &reading, const LogSettings &settings, const std::function<double()> &now);

} // namespace duskel
