// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "core/failure.h"
#include "meter/meter_link.h"

#include <QString>

#include <chrono>
#include <memory>

namespace duskel {

class RunFlag;

struct MeterOpening {
    int speed = 115200;                 // of a serial device, in baud
    std::chrono::milliseconds settle{}; // after a serial device opens, before its speed is set
    // When given, the settle and every connect of a network meter end early once it is cleared.
    const RunFlag *keepGoing = nullptr;
};

// Opens the meter by its name and puts the new link into `into` as soon as it is open,
// closing the one held there before at that moment, not earlier. A serial device is
// opened with the defaults of the serial-port access, given settle to come up and set
// to speed; a failure to set the speed leaves the new link in place. A network meter
// (tcp://...) is checked to answer a connection, and speed does not apply to it.
Status openMeter(const QString &name, const MeterOpening &how, std::unique_ptr<MeterLink> &into);

} // namespace duskel
