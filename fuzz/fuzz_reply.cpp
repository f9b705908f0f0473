// SPDX-License-Identifier: GPL-3.0-or-later
// The reply-line parsers take any bytes; an accepted line gives finite numbers. A reply
// whole as the meter writes it offers itself as a reply and reads the same by the
// lenient rule too.
#include "meter/reply.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArrayView line(data, qsizetype(size));
    const auto parsed = duskel::parseReply(line);
    if (parsed && (!std::isfinite(parsed->mpsas) || !std::isfinite(parsed->temp)))
        std::abort();
    const auto whole = duskel::parseWholeReply(line);
    if (whole && (!duskel::isReplyShaped(line) || !parsed || parsed->mpsas != whole->mpsas ||
                  parsed->temp != whole->temp || !whole->counts || !whole->frequency))
        std::abort();
    return 0;
}
