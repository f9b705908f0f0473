// SPDX-License-Identifier: GPL-3.0-or-later
#include "layout.h"

#include "datalog/csv_layout.h"
#include "datalog/line_layout.h"
#include "datalog/plain_layout.h"
#include "datalog/standard_file.h"
#include "datalog/standard_reader.h"

#include <array>

namespace duskel {
namespace {

// The whole first line must equal the header, so the same header with a trailing blank, or any
// other line, is not taken for this layout.
bool startsPlainHeader(std::string_view line) { return line == plainHeaderLine(); }
bool startsCsvHeader(std::string_view line) { return line == csvHeaderLine(); }
// Copies the constant into a std::string so that it fits the headerLine pointer type that the
// other two layouts' functions have.
std::string standardFirstLine() { return kStandardFirstLine; }

// In the order of the enumeration, which factsOf relies on.
const std::array<LayoutFacts, 3> kLayouts = {{
    {Layout::Plain, "plain", ".dat", true, plainHeaderLine, startsPlainHeader, lineLayoutReader<readPlainRow>,
     plainRow},
    {Layout::Csv, "csv", ".csv", true, csvHeaderLine, startsCsvHeader, lineLayoutReader<readCsvRow>, csvRow},
    {Layout::Standard, "standard", ".dat", false, standardFirstLine, startsStandardHeader, standardReader,
     standardRow},
}};

} // namespace

std::span<const LayoutFacts> layouts() { return kLayouts; }

// The enumerator's value is its row, so Layout::Standard, value 2, is the third row; at() throws
// std::out_of_range for a value past the table.
const LayoutFacts &factsOf(Layout layout) { return kLayouts.at(static_cast<std::size_t>(layout)); }

std::optional<Layout> layoutNamed(std::string_view name)
{
    // The names are compared exactly and case-sensitively, so "CSV" finds no layout.
    for (const LayoutFacts &facts : kLayouts) {
        if (name == facts.name)
            return facts.layout;
    }
    return std::nullopt;
}

} // namespace duskel
