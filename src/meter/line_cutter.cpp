// SPDX-License-Identifier: GPL-3.0-or-later
#include "line_cutter.h"

#include <QIODevice>

namespace duskel {

std::optional<QByteArray> LineCutter::take(QIODevice &device, LineEnds ends)
{
    if (ends == LineEnds::LineFeed) {
        feedMayFollow_ = false;
        if (!device.canReadLine())
            return std::nullopt;
        return device.readLine();
    }
    if (feedMayFollow_) {
        char next = 0;
        if (device.peek(&next, 1) != 1)
            return std::nullopt;
        feedMayFollow_ = false;
        if (next == '\n')
            device.skip(1);
    }
    const QByteArray waiting = device.peek(device.bytesAvailable());
    qsizetype end = 0;
    while (end < waiting.size() && waiting[end] != '\r' && waiting[end] != '\n')
        ++end;
    if (end == waiting.size())
        return std::nullopt;
    if (waiting[end] == '\r') {
        if (end + 1 < waiting.size())
            end += waiting[end + 1] == '\n' ? 1 : 0;
        else
            feedMayFollow_ = true;
    }
    return device.read(end + 1);
}

} // namespace duskel
