// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// A station's place on the earth, as its files and options give it.

#include "core/failure.h"

#include <string_view>

namespace duskel {

struct GeoPosition {
    double latitude = 0.0;  // degrees, north positive
    double longitude = 0.0; // degrees, east positive
};

// Decimal degrees, the latitude from -90 to 90 and the longitude from -180 to 180; the
// failure quotes the value it refuses.
Expected<GeoPosition> parseGeoPosition(std::string_view latitude, std::string_view longitude);

} // namespace duskel
