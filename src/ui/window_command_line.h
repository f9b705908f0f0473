// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The window's programs take no options: the toolkit is shown none of the arguments, so
// that its own (-style, -qwindowtitle) cannot change the window. --help or --version as
// the only argument is answered at once, before a window or a display is needed (its man
// page is made from that help).

#include <optional>

namespace duskel {

// The exit status once the answer is printed, or nothing when the window is to start.
std::optional<int> answerHelpOrVersion(int argc, char *argv[], const char *name, const char *description);

} // namespace duskel
