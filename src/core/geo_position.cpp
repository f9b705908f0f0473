// SPDX-License-Identifier: GPL-3.0-or-later
#include "geo_position.h"

#include "core/decimal_number.h"

#include <string>

namespace duskel {

Expected<GeoPosition> parseGeoPosition(std::string_view latitude, std::string_view longitude)
{
    const auto lat = parseDecimal(latitude);
    if (!lat || *lat < -90.0 || *lat > 90.0)
        return Failure{"the latitude \"" + std::string(latitude) + "\" is not a number of degrees from -90 to 90"};
    const auto lon = parseDecimal(longitude);
    if (!lon || *lon < -180.0 || *lon > 180.0)
        return Failure{"the longitude \"" + std::string(longitude) +
                       "\" is not a number of degrees from -180 to 180"};
    return GeoPosition{*lat, *lon};
}

} // namespace duskel
