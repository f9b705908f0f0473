// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <optional>

namespace duskel {

// One measurement, as handed to the data files.
struct Reading {
    double t0 = 0.0;    // wall-clock time the request was sent, seconds since the epoch
    double mpsas = 0.0; // as parsed, not rounded
    double nelm = 0.0;  // mpsas2nelm(mpsas) rounded to two decimals
    double temp = 0.0;  // degrees Celsius, as parsed
    // As the meter reported them, when its reply carried them (a field ending in "c"
    // and one ending in "Hz"); only the community standard file writes them.
    std::optional<long long> counts = std::nullopt;
    std::optional<long long> frequency = std::nullopt;
};

} // namespace duskel
