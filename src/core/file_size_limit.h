// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

namespace duskel {

// A write past the file-size limit (ulimit -f) then fails with EFBIG, as a full disk
// fails it, instead of ending the process with SIGXFSZ: the writers undo a cut write
// and report it, and the program goes on with the next reading. Call it first in main.
void failWritesPastTheFileSizeLimit();

} // namespace duskel
