// SPDX-License-Identifier: GPL-3.0-or-later
#include "position_options.h"

#include "core/decimal_number.h"

#include <cmath>

namespace duskel::sky {
namespace {

Expected<double> degrees(QStringView text, const char *option, const char *what, double limit)
{
    const auto value = parseDecimal(text);
    if (!value || std::abs(*value) > limit)
        return Failure{std::string(option) + ": \"" + text.toString().toStdString() + "\" is not a " + what +
                       " from " + std::to_string(int(-limit)) + " to " + std::to_string(int(limit))};
    return *value;
}

} // namespace

Expected<double> parseLatitudeOption(QStringView text) { return degrees(text, "--lat", "latitude", 90); }

Expected<double> parseLongitudeOption(QStringView text) { return degrees(text, "--lon", "longitude", 180); }

Expected<std::optional<Position>> parsePositionOptions(const std::optional<QString> &latitude,
                                                       const std::optional<QString> &longitude)
{
    if (!latitude && !longitude)
        return std::optional<Position>();
    if (!latitude || !longitude)
        return Failure{"--lat and --lon go together"};
    const auto north = parseLatitudeOption(*latitude);
    if (!north)
        return Failure{north.error()};
    const auto east = parseLongitudeOption(*longitude);
    if (!east)
        return Failure{east.error()};
    return std::optional<Position>(Position{*north, *east});
}

} // namespace duskel::sky
