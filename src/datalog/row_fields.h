// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The pieces the layouts' row readers take their fields apart with. They run for every
// row of a year's file, so the small ones are inline.

#include "core/decimal_number.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace duskel {

// The count decimal digits at text[at] as a number; false when they are not all digits
// or run past the end.
inline bool digitsAt(std::string_view text, std::size_t at, std::size_t count, int &value)
{
    if (at + count > text.size())
        return false;
    value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

// text as a decimal number (core/decimal_number.h); false when it is none.
inline bool decimalField(std::string_view text, double &value)
{
    const auto parsed = parseDecimal(text);
    if (parsed)
        value = *parsed;
    return parsed.has_value();
}

// "YYYY-MM-DDTHH:mm:ss" with an optional fraction (digits only), as seconds counted as
// if it were UTC; false when it is none.
bool isoTimeField(std::string_view text, double &seconds);

// Without the blanks and tabs at either end.
std::string_view trimmed(std::string_view text);

// The fields between separators; one field when there is none.
std::vector<std::string_view> split(std::string_view text, char separator);

// In ASCII lower case.
std::string lowerCase(std::string_view text);

} // namespace duskel
