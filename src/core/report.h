// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <string>

namespace duskel {

// Writes "<operation> failed: <cause>" as one line to the standard error stream.
void reportFailure(const std::string &operation, const std::string &cause);

// Writes text as one line to the standard error stream.
void reportLine(const std::string &text);

} // namespace duskel
