// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QStringView>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace duskel {

// Reads a decimal number: white space around it is ignored; the rest must be an
// optional sign, digits with an optional point (digits on at least one side of it)
// and an optional exponent (e or E, optional sign, digits). Digits are ASCII.
// There is no hexadecimal form, no digit grouping and no word for infinity or
// not-a-number; a number too large for a double (1e999) is not read either, nor is
// one too small to be told from zero (1e-999).
std::optional<double> parseDecimal(std::string_view text);
// The same value for plain fixed-point text ("-12.34", at most 15 digits, nothing
// around it) in a fraction of the time; nothing for any other text.
std::optional<double> parseFixedPoint(std::string_view text);
// The same for the fixed-point text that starts text: length is set to where that text
// ends (the first character that cannot continue it), whether or not it makes a value.
// Inline, as the chart's reader asks it for every number of a file.
inline std::optional<double> parseFixedPointPrefix(std::string_view text, std::size_t &length)
{
    static constexpr double kPowers[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                         1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
    const char *p = text.data(), *const end = text.data() + text.size();
    const bool negative = p < end && *p == '-';
    if (p < end && (*p == '-' || *p == '+'))
        ++p;
    std::uint64_t mantissa = 0; // wraps harmlessly past 15 digits, where it is not used
    const char *const whole = p;
    for (; p < end && unsigned(*p - '0') < 10; ++p)
        mantissa = mantissa * 10 + unsigned(*p - '0');
    long digits = p - whole, decimals = 0;
    if (p < end && *p == '.') {
        const char *const fraction = ++p;
        for (; p < end && unsigned(*p - '0') < 10; ++p)
            mantissa = mantissa * 10 + unsigned(*p - '0');
        decimals = p - fraction;
        digits += decimals;
    }
    length = std::size_t(p - text.data());
    if (digits == 0 || digits > 15)
        return std::nullopt;
    const double value = double(mantissa) / kPowers[decimals];
    return negative ? -value : value;
}

std::optional<double> parseDecimal(QStringView text);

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

// A decimal integer with an optional sign and white space around it.
std::optional<long long> parseInteger(QStringView text);

} // namespace duskel
