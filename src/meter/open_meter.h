// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "core/failure.h"
#include "meter/meter_link.h"

#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>

namespace duskel {

class RunFlag;

// Where a meter named by its serial number (meter:SERIAL) is looked for.
struct MeterScan {
    // The serial ports asked, as device paths or patterns of names in a folder
    // ("/dev/ttyUSB*"); each is asked once, however many of these name it.
    QStringList ports{QStringLiteral("/dev/ttyUSB*"), QStringLiteral("/dev/ttyACM*")};
    // How long a port has to answer the unit-information request.
    std::chrono::milliseconds answerTimeout{1500};
    // Told the device each time the meter is found.
    std::function<void(const QString &device)> found;
};

struct MeterOpening {
    int speed = 115200;                 // of a serial device, in baud
    std::chrono::milliseconds settle{}; // after a serial device opens, before its speed is set
    // When given, the settle and every connect of a network meter end early once it is cleared.
    const RunFlag *keepGoing = nullptr;
    // When given, a meter may be named meter:SERIAL and is looked for there, and a serial
    // port that another program holds is left alone: not opened, a failure that names it.
    const MeterScan *scan = nullptr;
};

// Opens the meter by its name and puts the new link into `into` as soon as it is open,
// closing the one held there before at that moment, not earlier. A serial device is
// opened with the defaults of the serial-port access, given settle to come up and set
// to speed; a failure to set the speed leaves the new link in place. A network meter
// (tcp://...) is checked to answer a connection, and speed does not apply to it. A
// meter:SERIAL is the serial port, of those the scan names, whose meter gives that
// serial number (meter/meter_scan.h).
Status openMeter(const QString &name, const MeterOpening &how, std::unique_ptr<MeterLink> &into);

} // namespace duskel
