// SPDX-License-Identifier: GPL-3.0-or-later
#include "number_text.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace duskel {

// The shortest round-trip digits come from std::to_chars in scientific form; the sign and point
// are stripped to leave the bare significant digits, and the exponent then either places the point
// or is rewritten. For 0.0001, to_chars gives "1e-04": digits "1", exponent -4, pointAt -3, so the
// result is "0." + "000" + "1".
std::string shortestText(double value)
{
    // NaN and the infinities have no digits to take apart, so they get fixed names.
    if (!std::isfinite(value))
        return std::isnan(value) ? "nan" : (value > 0 ? "inf" : "-inf");

    // Shortest round-trip digits in scientific form: [-]d[.ddd]e[+-]xx
    std::array<char, 64> buffer{};
    const auto result =
        std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::scientific);
    const std::string sci(buffer.data(), result.ptr);

    const std::size_t ePos = sci.find('e');
    const bool negative = sci.front() == '-';
    std::string digits;
    for (std::size_t i = negative ? 1 : 0; i < ePos; ++i) {
        if (sci[i] != '.')
            digits += sci[i];
    }
    // Reads the signed exponent after the 'e': "+01" gives 1, "-05" gives -5.
    const int exponent = std::atoi(sci.c_str() + ePos + 1);
    const std::string sign = negative ? "-" : "";

    // Negative zero comes out as "-0.0", because its scientific text "-0e+00" sets negative.
    if (value == 0.0 || (exponent >= -4 && exponent < 16)) {
        std::string text;
        const int pointAt = exponent + 1; // digits before the point
        if (pointAt <= 0) {
            text = "0." + std::string(static_cast<std::size_t>(-pointAt), '0') + digits;
        } else if (static_cast<std::size_t>(pointAt) >= digits.size()) {
            // All digits lie before the point, so zeros are padded and ".0" is appended: "2.7e+01"
            // gives digits "27" and pointAt 2, so the result is "27.0".
            text = digits + std::string(static_cast<std::size_t>(pointAt) - digits.size(), '0') + ".0";
        } else {
            // For "2.134e+01", pointAt 2 splits "2134" into "21.34".
            text = digits.substr(0, static_cast<std::size_t>(pointAt)) + "." +
                   digits.substr(static_cast<std::size_t>(pointAt));
        }
        return sign + text;
    }

    std::string mantissa = digits.substr(0, 1);
    if (digits.size() > 1)
        mantissa += "." + digits.substr(1);
    std::array<char, 8> exponentText{};
    // %+03d always writes a sign and at least two digits: -5 becomes "-05" and 16 becomes "+16".
    std::snprintf(exponentText.data(), exponentText.size(), "%+03d", exponent);
    return sign + mantissa + "e" + exponentText.data();
}

std::string fixedText(double value, int decimals, int width)
{
    std::array<char, 400> buffer{};
    const auto result =
        std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed, decimals);
    std::string text(buffer.data(), result.ptr);
    // A text already as wide as width is kept whole and never cut.
    if (text.size() < static_cast<std::size_t>(width))
        text.insert(0, static_cast<std::size_t>(width) - text.size(), ' ');
    return text;
}

double roundToTwoDecimals(double value)
{
    if (!std::isfinite(value))
        return value;
    // Rounding goes through the decimal text, so a tie follows the exact binary value: 7.125 is
    // exact and becomes "7.12", and from_chars then gives the double nearest 7.12.
    const std::string text = fixedText(value, 2, 0);
    double rounded = 0.0;
    std::from_chars(text.data(), text.data() + text.size(), rounded);
    return rounded;
}

} // namespace duskel
