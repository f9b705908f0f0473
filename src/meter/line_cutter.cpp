// SPDX-License-Identifier: GPL-3.0-or-later
#include "line_cutter.h"

#include <QIODevice>

#include <algorithm>

namespace duskel {

// With LineFeed the device's own line reading does the work. With Any the bytes are scanned for
// the first carriage return or line feed, and a carriage return that is the last byte so far sets
// feedMayFollow_.
std::optional<QByteArray> LineCutter::take(QIODevice &device, LineEnds ends)
{
    if (ends == LineEnds::LineFeed) {
        feedMayFollow_ = false;
        if (!device.canReadLine())
            return std::nullopt;
        return device.readLine();
    }
    // If no byte has arrived yet, nothing is returned and the flag stays set, so the pending line
    // feed is still recognised on a later call.
    if (feedMayFollow_) {
        char next = 0;
        if (device.peek(&next, 1) != 1)
            return std::nullopt;
        feedMayFollow_ = false;
        if (next == '\n')
            device.skip(1);
    }
    // In growing pieces: a flood of short lines must not copy the whole buffer for each.
    const qint64 available = device.bytesAvailable();
    QByteArray waiting;
    qsizetype end = 0;
    // Peeks 256, 512, 1024 and so on bytes, capped at what is available; end carries over, so each
    // round scans only new bytes. With 300 bytes and no ending in the first 256, the second peek
    // takes all 300.
    for (qint64 piece = 256;; piece *= 2) {
        waiting = device.peek(std::min(piece, available));
        while (end < waiting.size() && waiting[end] != '\r' && waiting[end] != '\n')
            ++end;
        if (end < waiting.size())
            break;
        if (waiting.size() >= available)
            return std::nullopt;
    }
    // For "ab\r\n", end is 2, then 3, so four bytes are read.
    if (waiting[end] == '\r') {
        if (end + 1 < waiting.size())
            end += waiting[end + 1] == '\n' ? 1 : 0;
        else
            feedMayFollow_ = true;
    }
    return device.read(end + 1);
}

} // namespace duskel
