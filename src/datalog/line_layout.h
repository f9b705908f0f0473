// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// What the layouts of one header line share: the fixed-point forms of their values,
// and a reader that takes every line after the header for a row.

#include "core/number_text.h"
#include "core/reading.h"
#include "datalog/layout_reader.h"

#include <memory>
#include <string>
#include <string_view>

namespace duskel {

inline std::string brightnessText(double value) { return fixedText(value, 2, 5); }  // "%5.2f"
inline std::string temperatureText(double value) { return fixedText(value, 1, 4); } // "%4.1f"

// Reads each row with readRow, which sets reading.t0 to the wall-clock time of its
// local time stamp counted as if it were UTC (core/local_time.h).
template <bool (*readRow)(std::string_view, Reading &)>
class LineLayoutReader final : public LayoutReader {
public:
    bool row(std::string_view text, Reading &reading) override { return readRow(text, reading); }
};

template <bool (*readRow)(std::string_view, Reading &)>
std::unique_ptr<LayoutReader> lineLayoutReader()
{
    return std::make_unique<LineLayoutReader<readRow>>();
}

} // namespace duskel
