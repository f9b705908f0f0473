// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The community standard file for skyglow observations, version 1.0: ASCII, CR LF, a
// header of 35 lines that each start with "# ", then one row per reading of six
// fields separated by ";". One file per night, by the same noon rule as the other
// layouts, named duskel_YYYY_MM_DD_<instrument id>.dat.

#include "core/failure.h"
#include "core/local_time.h"
#include "core/reading.h"
#include "core/site_metadata.h"

#include <QString>

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace duskel {

inline constexpr const char *kStandardLineEnding = "\r\n";
inline constexpr int kStandardHeaderLines = 35;
inline constexpr const char *kStandardFirstLine =
    "# Definition of the community standard for skyglow observations 1.0";
inline constexpr const char *kStandardEndOfHeader = "# END OF HEADER";

// What the meter says of itself when a file is started: its whole answers to the unit
// information request, to the reading request and to the calibration request, each
// empty when it did not answer.
struct MeterIdentity {
    std::string unitInfo;    // "i,00000004,00000006,00000061,00004475"
    std::string reading;     // "r, 06.70m,0000022921Hz,..."
    std::string calibration; // "c,..."
    // From the unit information, as whoever asked the meter decoded it: "4475" and
    // "4-6-61" (protocol, model, feature); empty when it did not read as one.
    std::string serialNumber;
    std::string firmware;
};

// The longest answer of the meter that the header quotes; the rest is left out.
inline constexpr std::size_t kMeterAnswerChars = 200;

// The 35 header lines, without line endings. Every character of a value outside
// printable ASCII (a tab, an escape sequence, UTF-8) becomes "?".
std::vector<std::string> standardHeader(const SiteMetadata &site, const MeterIdentity &meter);

// "2024-03-09T20:40:05.000;2024-03-09T21:40:05.000;12.5;20;22921;21.34", without line
// ending; counts and frequency are empty when the reply carried none.
std::string standardRow(const Reading &reading);
// The same with the local time in zone rather than the process's.
std::string standardRow(const Reading &reading, const QTimeZone &zone);

// The instrument ID as it can stand in a file name: every character other than an
// ASCII letter, digit, "-" or "." becomes "_".
std::string fileNameId(const std::string &instrumentId);

// The file for a row written at moment in folder (a plain prefix, normally ending "/").
QString standardFileName(double moment, const QString &folder, const std::string &instrumentId, bool midnight);
// The file of a date's night, or day with midnight, in folder.
QString standardFileNameOf(CivilDate date, const QString &folder, const std::string &instrumentId);

// A header is some 2 KB, the meter's answers bounded: a file longer than this holds a
// row, or is no file of these writers', and is never taken for a cut header.
inline constexpr qint64 kLongestCutHeader = 64 * 1024;

// Whether content, a whole file, holds part of a header of any of the three layouts and
// no row: what a first write cut short (a full disk, a crash, an older version) leaves.
// The writers start such a file anew, and a reader takes it for a file with no rows.
bool holdsOnlyACutHeader(std::string_view content);

// Whether a row appended to file name now starts it with the header, and so needs the
// meter's identity: the file does not exist yet, is empty or holds only a header cut
// short. The meter is asked only then.
bool standardFileNeedsHeader(const QString &name);

// Appends one row for reading to file name (as standardFileName gives it), by
// appendToDataFile; a file that needs its header gets it first, quoting the meter's
// answers in identity (empty lines without them).
Status saveStandardReading(const Reading &reading, const QString &name, const SiteMetadata &site,
                           const std::optional<MeterIdentity> &identity);

} // namespace duskel
