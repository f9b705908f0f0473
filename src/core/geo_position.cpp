// SPDX-License-Identifier: GPL-3.0-or-later
#include "geo_position.h"

#include "core/decimal_number.h"

#include <cmath>
#include <string>

namespace duskel {
namespace {

// The limits are inclusive: both poles and ±180 degrees are accepted.
constexpr double kLatitudeLimit = 90.0;
constexpr double kLongitudeLimit = 180.0;

// isfinite turns away NaN and infinities, since isLatitude and isLongitude take any double rather
// than only parsed text.
bool within(double degrees, double limit) { return std::isfinite(degrees) && std::fabs(degrees) <= limit; }

Expected<double> degrees(std::string_view text, const char *what, double limit)
{
    const auto value = parseDecimal(text);
    // For example, "91" gives the failure "\"91\" is not a latitude from -90 to 90"; text that is
    // not a number at all gets the same message.
    if (!value || !within(*value, limit))
        return Failure{"\"" + std::string(text) + "\" is not a " + what + " from " + std::to_string(int(-limit)) +
                       " to " + std::to_string(int(limit))};
    return *value;
}

} // namespace

bool isLatitude(double degrees) { return within(degrees, kLatitudeLimit); }

bool isLongitude(double degrees) { return within(degrees, kLongitudeLimit); }

Expected<double> parseLatitude(std::string_view text) { return degrees(text, "latitude", kLatitudeLimit); }

Expected<double> parseLongitude(std::string_view text) { return degrees(text, "longitude", kLongitudeLimit); }

Expected<GeoPosition> parseGeoPosition(std::string_view latitude, std::string_view longitude)
{
    // The latitude is checked first, so when both values are bad only the latitude's failure is
    // reported.
    const auto north = parseLatitude(latitude);
    if (!north)
        return Failure{north.error()};
    const auto east = parseLongitude(longitude);
    if (!east)
        return Failure{east.error()};
    return GeoPosition{*north, *east};
}

} // namespace duskel
