// SPDX-License-Identifier: GPL-3.0-or-later
#include "report.h"

#include <cstdio>

namespace duskel {

void reportLine(const std::string &text)
{
    // One fputs of the whole line, so lines of two threads never interleave.
    const std::string line = text + "\n";
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
}

void reportFailure(const std::string &operation, const std::string &cause)
{
    reportLine(operation + " failed: " + cause);
}

} // namespace duskel
