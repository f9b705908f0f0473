// SPDX-License-Identifier: GPL-3.0-or-later
// The reply-line parser takes any bytes; an accepted line gives finite numbers.
#include "meter/reply.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const auto parsed = duskel::parseReply(QByteArrayView(data, qsizetype(size)));
    if (parsed && (!std::isfinite(parsed->mpsas) || !std::isfinite(parsed->temp)))
        std::abort();
    return 0;
}
