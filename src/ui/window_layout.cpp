// SPDX-License-Identifier: GPL-3.0-or-later
#include "window_layout.h"

namespace duskel {
namespace {

// hundredths/100 of length, to the nearest whole number, halves going up, exactly.
int scaled(int hundredths, int length) { return (hundredths * length + 50) / 100; }

int extent(int start, Extent size, int length)
{
    return size.pixels ? size.value : scaled(start + size.value, length) - scaled(start, length);
}

} // namespace

QRect pixelBox(const ControlEntry &control, QSize client)
{
    return QRect(scaled(control.x, client.width()), scaled(control.y, client.height()),
                 extent(control.x, control.width, client.width()),
                 extent(control.y, control.height, client.height()));
}

} // namespace duskel
