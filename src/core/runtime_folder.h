// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

namespace duskel {

// A drawing program starts Qt's GUI library without a display, and the library asks
// for the user's runtime folder as it starts: where XDG_RUNTIME_DIR is unset, as for a
// system service, it warns on every start and falls back to a folder of its own in the
// temporary folder. That same folder is made here (private to the user) and named, so
// that the library finds it without the warning. Call before the application object.
void nameRuntimeFolder();

} // namespace duskel
