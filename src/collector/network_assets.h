// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The network page's style sheet and script, served from routes of their own: the
// pages' security policy (default-src 'self') blocks any inline style or script.

namespace duskel {

extern const char *const kNetworkStyle;
// Sorts the stations' table by the column whose heading is clicked, again to reverse;
// a cell's data-sort, when it has one, is what it sorts by.
extern const char *const kNetworkScript;

} // namespace duskel
