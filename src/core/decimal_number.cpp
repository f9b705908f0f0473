// SPDX-License-Identifier: GPL-3.0-or-later
#include "decimal_number.h"

#include <QString>

#include <charconv>

namespace duskel {
namespace {

bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

std::string_view trimAscii(std::string_view text)
{
    // The white space of the C locale.
    const auto isSpace = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    while (!text.empty() && isSpace(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back()))
        text.remove_suffix(1);
    return text;
}

// True when the whole of text follows the grammar above.
bool matchesGrammar(std::string_view text)
{
    std::size_t i = 0;
    const auto digitsFrom = [&](std::size_t from) {
        std::size_t j = from;
        while (j < text.size() && isAsciiDigit(text[j]))
            ++j;
        return j - from;
    };
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        ++i;
    const std::size_t intDigits = digitsFrom(i);
    i += intDigits;
    std::size_t fracDigits = 0;
    if (i < text.size() && text[i] == '.') {
        ++i;
        fracDigits = digitsFrom(i);
        i += fracDigits;
    }
    if (intDigits == 0 && fracDigits == 0)
        return false;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-'))
            ++i;
        const std::size_t expDigits = digitsFrom(i);
        if (expDigits == 0)
            return false;
        i += expDigits;
    }
    return i == text.size();
}

// The text without the white space around it, when the rest is ASCII; a number has
// no other characters.
std::optional<QByteArray> trimmedAscii(QStringView text)
{
    const QStringView trimmed = text.trimmed();
    for (QChar c : trimmed) {
        if (c.unicode() > 0x7f)
            return std::nullopt;
    }
    return trimmed.toLatin1();
}

} // namespace

// The digits make an integer that a double holds exactly, and dividing it by an exact
// power of ten rounds once, correctly, to the same double from_chars gives.
std::optional<double> parseFixedPoint(std::string_view text)
{
    std::size_t length = 0;
    const auto value = parseFixedPointPrefix(text, length);
    return length == text.size() ? value : std::nullopt;
}

std::optional<double> parseDecimal(std::string_view text)
{
    text = trimAscii(text);
    if (const auto simple = parseFixedPoint(text))
        return simple;
    if (!matchesGrammar(text))
        return std::nullopt;
    // from_chars takes no leading '+'; the grammar has already been checked.
    if (text.front() == '+')
        text.remove_prefix(1);
    double value = 0.0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

std::optional<double> parseDecimal(QStringView text)
{
    const auto ascii = trimmedAscii(text);
    if (!ascii)
        return std::nullopt;
    return parseDecimal(std::string_view(ascii->constData(), static_cast<std::size_t>(ascii->size())));
}

std::optional<long long> parseInteger(QStringView text)
{
    const auto ascii = trimmedAscii(text);
    if (!ascii)
        return std::nullopt;
    std::string_view view(ascii->constData(), static_cast<std::size_t>(ascii->size()));
    const std::size_t signs = !view.empty() && (view.front() == '+' || view.front() == '-') ? 1 : 0;
    if (view.size() == signs)
        return std::nullopt;
    for (std::size_t i = signs; i < view.size(); ++i) {
        if (!isAsciiDigit(view[i]))
            return std::nullopt;
    }
    if (view.front() == '+') // from_chars reads a minus but no plus
        view.remove_prefix(1);
    long long value = 0;
    const auto [end, ec] = std::from_chars(view.data(), view.data() + view.size(), value);
    if (ec != std::errc() || end != view.data() + view.size())
        return std::nullopt;
    return value;
}

} // namespace duskel
