// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>

#include <optional>

class QIODevice;

namespace duskel {

// What ends a line read from the meter.
enum class LineEnds {
    LineFeed, // only a line feed: a carriage return is part of the line
    Any,      // a carriage return, a line feed, or both together, each end a line
};

// Cuts the input of a meter's link into lines as they become whole. With LineEnds::Any
// a carriage return ends its line at once, even when it is the last byte so far; a
// line feed that then follows it is the rest of the same ending, not an empty line.
class LineCutter {
public:
    // The first whole line waiting in device, its ending included, or nothing yet.
    std::optional<QByteArray> take(QIODevice &device, LineEnds ends);
    // The input was dropped: what came before is forgotten.
    void reset() { feedMayFollow_ = false; }

private:
    bool feedMayFollow_ = false; // the last line ended with a carriage return alone
};

} // namespace duskel
