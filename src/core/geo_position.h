// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// A station's place on the earth, as its files, options and messages give it: the one
// place for the bounds of a latitude and a longitude and the line that refuses one.

#include "core/failure.h"

#include <string_view>

namespace duskel {

struct GeoPosition {
    double latitude = 0.0;  // degrees, north positive
    double longitude = 0.0; // degrees, east positive
};

// Finite, and from -90 to 90 (a latitude) or from -180 to 180 (a longitude).
bool isLatitude(double degrees);
bool isLongitude(double degrees);

// Decimal degrees within those bounds; the failure quotes the text it refuses:
// `"91" is not a latitude from -90 to 90`, `"x" is not a longitude from -180 to 180`.
Expected<double> parseLatitude(std::string_view text);
Expected<double> parseLongitude(std::string_view text);

// Both, the latitude's failure first.
Expected<GeoPosition> parseGeoPosition(std::string_view latitude, std::string_view longitude);

} // namespace duskel
