// SPDX-License-Identifier: GPL-3.0-or-later
#include "row_fields.h"

#include "core/local_time.h"

#include <cctype>
#include <string>

namespace duskel {

bool isoTimeField(std::string_view text, double &seconds)
{
    int y, mo, d, h, mi, sec;
    if (text.size() < 19 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
        text[16] != ':' || !digitsAt(text, 0, 4, y) || !digitsAt(text, 5, 2, mo) || !digitsAt(text, 8, 2, d) ||
        !digitsAt(text, 11, 2, h) || !digitsAt(text, 14, 2, mi) || !digitsAt(text, 17, 2, sec))
        return false;
    double fraction = 0.0;
    if (text.size() > 19) {
        // Digits alone: the decimal grammar's exponent would move the time by any amount.
        const std::string_view digits = text.substr(20);
        if (text[19] != '.' || digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
            return false;
        const auto value = parseDecimal(std::string("0") + std::string(text.substr(19)));
        if (!value)
            return false;
        fraction = *value;
    }
    if (!clockSeconds(y, mo, d, h, mi, sec, seconds))
        return false;
    seconds += fraction;
    return true;
}

std::string_view trimmed(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

std::vector<std::string_view> split(std::string_view text, char separator)
{
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    for (std::size_t at; (at = text.find(separator, start)) != std::string_view::npos; start = at + 1)
        fields.push_back(text.substr(start, at - start));
    fields.push_back(text.substr(start));
    return fields;
}

std::string lowerCase(std::string_view text)
{
    std::string out(text);
    for (char &c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

} // namespace duskel
