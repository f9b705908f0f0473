// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// A device's lines, one at a time, in flat memory however long the input.

#include "core/failure.h"

#include <QIODevice>

#include <cstddef>
#include <functional>
#include <string_view>

namespace duskel {

// A longer line is no line of a data file; only this much of it is ever held.
inline constexpr std::size_t kMaxLineBytes = 1024;

// Hands each line of device, without its line ending, to take, with cut set when the
// line was longer than kMaxLineBytes and is given only up to there. Lines end as the
// first one does: in CR alone, else in LF (after an optional CR). Stops at the first
// failure take returns, or one of reading the device.
Status streamLines(QIODevice &device, const std::function<Status(std::string_view line, bool cut)> &take);

} // namespace duskel
