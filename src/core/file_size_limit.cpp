// SPDX-License-Identifier: GPL-3.0-or-later
#include "file_size_limit.h"

#include <csignal>

namespace duskel {

void failWritesPastTheFileSizeLimit() { std::signal(SIGXFSZ, SIG_IGN); }

} // namespace duskel
