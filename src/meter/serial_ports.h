// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QStringList>

namespace duskel {

// The device names of the serial ports present (/dev/ttyUSB0, COM3), unsorted.
QStringList serialPortNames();

} // namespace duskel
