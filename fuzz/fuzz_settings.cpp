// SPDX-License-Identifier: GPL-3.0-or-later
// The settings loader takes any bytes; what it loads, written and loaded again, gives
// the same settings (the interval the same number: the start value "1" is written
// as "1.0").
#include "settings/settings_file.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QStringList ports{QStringLiteral("/dev/ttyUSB0"), QStringLiteral("COM3")};
    const duskel::LoadedSettings first =
        duskel::parseSettings(QByteArray(reinterpret_cast<const char *>(data), qsizetype(size)), ports);
    const duskel::Settings &s = first.settings;
    const auto text = duskel::composeSettings(s, first.fileInterval);
    if (!text)
        return 0; // a value the system's text encoding cannot hold
    const duskel::LoadedSettings second = duskel::parseSettings(text->bytes, ports);
    const duskel::Settings &again = second.settings;
    if (again.portVar != s.portVar || again.baudVar != s.baudVar || again.pathVar != s.pathVar ||
        again.saveVar != s.saveVar || duskel::intervalMinutes(again.dtVar) != duskel::intervalMinutes(s.dtVar) ||
        std::memcmp(&second.fileInterval, &first.fileInterval, sizeof(double)) != 0 ||
        again.midnightVar != s.midnightVar || again.uniVar != s.uniVar)
        std::abort();
    return 0;
}
