#pragma once

#include <QStringView>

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
std::optional<double> parseDecimal(QStringView text);

// A decimal integer with an optional sign and white space around it.
std::optional<long long> parseInteger(QStringView text);

} // namespace duskel
