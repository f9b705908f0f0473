// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The layouts of the daily data files, and what each one is: its name, the extension of
// its files, how its header begins, how its rows are written and read. A new layout is
// one file of its own (its rows and its reader) and one row of the table in layout.cpp.

#include "core/reading.h"

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace duskel {

enum class Layout {
    Plain,    // space-separated ".dat"
    Csv,      // comma-separated ".csv", as the window's "Unihedron CSV" box writes it
    Standard, // the community standard file, ".dat"
};

class LayoutReader;

struct LayoutFacts {
    Layout layout;
    const char *name;      // as the logger's --layout spells it
    const char *extension; // of its files
    // Whether the rows stamp local time only (placed in a zone by the reader), not UTC.
    bool localStamps;
    // The first line of its header, without line ending: all of it but for Standard.
    std::string (*headerLine)();
    // Whether a file's first line (without a byte order mark) begins this layout's header.
    bool (*startsHeader)(std::string_view firstLine);
    // Reads the lines after that first one.
    std::unique_ptr<LayoutReader> (*reader)();
    // The row of a reading, without line ending.
    std::string (*row)(const Reading &reading);
};

// Every layout, in the order a file's first line is tried against them.
std::span<const LayoutFacts> layouts();
const LayoutFacts &factsOf(Layout layout);

// The layout --layout names, or none.
std::optional<Layout> layoutNamed(std::string_view name);

inline const char *layoutName(Layout layout) { return factsOf(layout).name; }
inline const char *extension(Layout layout) { return factsOf(layout).extension; }
inline std::string headerLine(Layout layout) { return factsOf(layout).headerLine(); }
inline std::string row(Layout layout, const Reading &reading) { return factsOf(layout).row(reading); }

} // namespace duskel
