// SPDX-License-Identifier: GPL-3.0-or-later
#include "open_meter.h"

#include "core/boot_clock_waiter.h"
#include "core/run_flag.h"
#include "meter/meter_scan.h"
#include "meter/network_link.h"
#include "meter/port_holder.h"
#include "meter/serial_link.h"

#include <QFileInfo>

#include <thread>

namespace duskel {

Status openMeter(const QString &name, const MeterOpening &how, std::unique_ptr<MeterLink> &into)
{
    // Network names are matched first, even without a scan. The link is checked before `into` is
    // touched, so a meter that does not answer leaves the old link in place.
    if (isNetworkName(name)) {
        const auto address = parseNetworkName(name);
        if (!address)
            return Failure{"cannot open " + name.toStdString() +
                           ": not a network meter's name (tcp://HOST or tcp://HOST:PORT)"};
        auto link = std::make_unique<NetworkLink>(*address, how.keepGoing);
        if (const Status reached = link->check(); !reached)
            return reached;
        into = std::move(link);
        return {};
    }
    if (how.scan && isSerialNumberName(name)) {
        const auto serial = parseSerialNumberName(name);
        if (!serial)
            return Failure{"cannot open " + name.toStdString() + ": not a meter's serial number (meter:DIGITS)"};
        return openMeterBySerialNumber(*serial, how, into);
    }
    if (how.scan) {
        // The canonical path resolves symbolic links to the device node that lock files and open
        // handles are matched against. It is empty for a path that does not exist, and then the
        // hold check is skipped and SerialLink::open reports the failure.
        const QString device = QFileInfo(name).canonicalFilePath();
        if (const auto hold = device.isEmpty() ? std::nullopt : portHold(device))
            return Failure{"cannot open " + name.toStdString() + ": held by " + portHoldText(*hold).toStdString()};
    }
    auto opened = SerialLink::open(name);
    if (!opened)
        return Failure{opened.error()};
    // The reference outlives the move into `into`, so the speed is set on the new link. From here
    // the new link has replaced the old one, whatever fails below.
    std::unique_ptr<SerialLink> serial = std::move(opened).take();
    SerialLink &port = *serial;
    into = std::move(serial);
    if (how.keepGoing) {
        if (!BootClockWaiter(*how.keepGoing).sleepFor(how.settle))
            return Failure{"stopped"};
    } else {
        std::this_thread::sleep_for(how.settle);
    }
    return port.setBaudRate(how.speed);
}

} // namespace duskel
