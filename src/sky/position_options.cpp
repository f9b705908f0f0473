// SPDX-License-Identifier: GPL-3.0-or-later
#include "position_options.h"

#include "core/geo_position.h"

namespace duskel::sky {
namespace {

// Prefixes a failure with the option's name, so every program words it the same way; a value
// passes through unchanged.
Expected<double> option(const char *name, const Expected<double> &degrees)
{
    if (!degrees)
        return Failure{std::string(name) + ": " + degrees.error()};
    return *degrees;
}

} // namespace

Expected<double> parseLatitudeOption(QStringView text)
{
    return option("--lat", parseLatitude(text.toString().toStdString()));
}

Expected<double> parseLongitudeOption(QStringView text)
{
    return option("--lon", parseLongitude(text.toString().toStdString()));
}

Expected<std::optional<Position>> parsePositionOptions(const std::optional<QString> &latitude,
                                                       const std::optional<QString> &longitude)
{
    // Neither option gives an empty optional, not a failure.
    if (!latitude && !longitude)
        return std::optional<Position>();
    // A lone option fails before it is parsed, so even a bad value reports the pairing rule.
    if (!latitude || !longitude)
        return Failure{"--lat and --lon go together"};
    // The latitude is checked first: when both are bad, only the --lat failure is reported.
    const auto north = parseLatitudeOption(*latitude);
    if (!north)
        return Failure{north.error()};
    const auto east = parseLongitudeOption(*longitude);
    if (!east)
        return Failure{east.error()};
    return std::optional<Position>(Position{*north, *east});
}

} // namespace duskel::sky
