// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

namespace duskel {

// The platform's text line ending, for every text file the program writes.
#ifdef _WIN32
inline constexpr const char *kLineEnding = "\r\n";
#else
inline constexpr const char *kLineEnding = "\n";
#endif

} // namespace duskel
