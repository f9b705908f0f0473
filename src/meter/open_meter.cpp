// SPDX-License-Identifier: GPL-3.0-or-later
#include "open_meter.h"

#include "core/loop_flag.h"
#include "meter/network_link.h"
#include "meter/serial_link.h"

#include <thread>

namespace duskel {

Expected<std::unique_ptr<MeterLink>> openMeter(const QString &name, int speed, std::chrono::milliseconds settle,
                                               const LoopFlag *keepGoing)
{
    if (isNetworkName(name)) {
        const auto address = parseNetworkName(name);
        if (!address)
            return Failure{"cannot open " + name.toStdString() +
                           ": not a network meter's name (tcp://HOST or tcp://HOST:PORT)"};
        auto link = std::make_unique<NetworkLink>(*address, keepGoing);
        if (const Status reached = link->check(); !reached)
            return Failure{reached.error()};
        return std::unique_ptr<MeterLink>(std::move(link));
    }
    auto opened = SerialLink::open(name);
    if (!opened)
        return Failure{opened.error()};
    if (keepGoing) {
        if (!keepGoing->sleepFor(settle))
            return Failure{"stopped"};
    } else {
        std::this_thread::sleep_for(settle);
    }
    std::unique_ptr<SerialLink> serial = std::move(opened).take();
    if (const Status set = serial->setBaudRate(speed); !set)
        return Failure{set.error()};
    return std::unique_ptr<MeterLink>(std::move(serial));
}

} // namespace duskel
