// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <string>

class QFileDevice;

namespace duskel {

// Why a write to file failed. A write that the system cuts short (a full disk, a
// file-size limit) leaves Qt with no cause of its own ("Unknown error"); the system's
// error number, taken right after the failing call, names it. Clear errno before
// the call.
std::string writeFailureCause(const QFileDevice &file, int errorNumber);

} // namespace duskel
