// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The pieces the layouts' row readers take their fields apart with. They run for every
// row of a year's file, so the small ones are inline; digitsAt (core/decimal_number.h)
// and isoTimeField (core/local_time.h) are the readers' too.

#include "core/decimal_number.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace duskel {

// text as a decimal number (core/decimal_number.h); false when it is none.
inline bool decimalField(std::string_view text, double &value)
{
    const auto parsed = parseDecimal(text);
    if (parsed)
        value = *parsed;
    return parsed.has_value();
}

// Without the blanks and tabs at either end.
std::string_view trimmed(std::string_view text);

// The fields between separators; one field when there is none.
std::vector<std::string_view> split(std::string_view text, char separator);

// In ASCII lower case.
std::string lowerCase(std::string_view text);

} // namespace duskel
