// SPDX-License-Identifier: GPL-3.0-or-later
// The readers of the addresses the options and the meter list take: tcp:// names,
// [ADDRESS:]PORT and mqtt:// URLs, on any text. What one accepts, written back out,
// is read again as the same address.
#include "core/listen_address.h"
#include "meter/meter_address.h"
#include "publish/mqtt_target.h"

#include <QString>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));

    if (const auto listen = duskel::parseListenAddress(text)) {
        const auto again = duskel::parseListenAddress(duskel::listenAddressText(*listen));
        if (!again || again->host != listen->host || again->port != listen->port || listen->port == 0)
            std::abort();
    }
    if (const auto meter = duskel::parseNetworkName(text)) {
        const auto again = duskel::parseNetworkName(duskel::networkName(*meter));
        if (!again || again->host != meter->host || again->port != meter->port || meter->host.isEmpty())
            std::abort();
    }
    if (const auto broker = duskel::parseMqttUrl(text)) {
        if (broker->host.isEmpty() || broker->topic.isEmpty())
            std::abort();
    }
    return 0;
}
