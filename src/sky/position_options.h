// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The station's position as the programs' --lat and --lon give it: one reading of
// them, and one set of failure lines, for every program that takes them.

#include "core/failure.h"
#include "sky/ephemeris.h"

#include <QString>

#include <optional>

namespace duskel::sky {

// "52.52" as degrees north; the failure is `--lat: "91" is not a latitude from -90 to 90`.
Expected<double> parseLatitudeOption(QStringView text);
// "13.405" as degrees east; the failure is `--lon: "x" is not a longitude from -180 to 180`.
Expected<double> parseLongitudeOption(QStringView text);

// Both options or neither; nothing when neither is given.
Expected<std::optional<Position>> parsePositionOptions(const std::optional<QString> &latitude,
                                                       const std::optional<QString> &longitude);

} // namespace duskel::sky
