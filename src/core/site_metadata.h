// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <array>
#include <string>

namespace duskel {

// The station, as its [site] settings describe it; each value one line of ASCII. The
// standard file's header and the published readings both say it.
struct SiteMetadata {
    std::string deviceType;
    std::string instrumentId;
    std::string dataSupplier;
    std::string locationName;
    std::string latitude;  // decimal degrees, north positive; empty when not given
    std::string longitude; // decimal degrees, east positive
    std::string elevation; // metres
    std::string timezone;
    std::string timeSync;
    std::string filter;
    std::string direction = "0, 0";
    std::string fieldOfView = "20";
    double coverOffset = 0.0;
    std::array<std::string, 5> comments;
};

} // namespace duskel
