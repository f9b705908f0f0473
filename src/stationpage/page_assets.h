// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The pages' own style and script, served by the station itself: a station in the
// field is offline, and the pages' policy loads nothing from elsewhere.

namespace duskel {

extern const char *const kStationStyle;
extern const char *const kStationScript;

} // namespace duskel
