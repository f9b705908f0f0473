// SPDX-License-Identifier: GPL-3.0-or-later
// The decimal-number reader: it accepts only the characters of the grammar, gives a
// finite value, and that value's shortest text reads back as the same number.
#include "core/decimal_number.h"
#include "core/number_text.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    const auto value = duskel::parseDecimal(text);
    if (!value)
        return 0;
    if (!std::isfinite(*value))
        std::abort();
    for (char c : text) {
        if (!std::strchr("0123456789+-.eE \t\n\v\f\r", c) || c == '\0')
            std::abort();
    }
    const std::string shortest = duskel::shortestText(*value);
    const auto back = duskel::parseDecimal(std::string_view(shortest));
    if (!back || std::memcmp(&*back, &*value, sizeof(double)) != 0)
        std::abort();
    return 0;
}
