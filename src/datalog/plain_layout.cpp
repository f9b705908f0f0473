// SPDX-License-Identifier: GPL-3.0-or-later
#include "plain_layout.h"

#include "core/local_time.h"
#include "datalog/line_layout.h"
#include "datalog/row_fields.h"

#include <algorithm>

namespace duskel {
namespace {

// Takes the number at the start of rest, after any blanks, up to the next blank or the
// end, and moves rest past it: fixed-point text in one pass, any other text by the
// general reader.
bool blankSeparatedNumber(std::string_view &rest, double &value)
{
    std::size_t start = 0;
    while (start < rest.size() && rest[start] == ' ')
        ++start;
    std::size_t length = 0;
    const std::string_view field = rest.substr(start);
    const auto simple = parseFixedPointPrefix(field, length);
    if (simple && (length == field.size() || field[length] == ' ')) {
        value = *simple;
    } else {
        // Not plain fixed-point text (or too long for it): the general reader decides.
        length = std::min(field.find(' '), field.size());
        if (length == 0 || !decimalField(field.substr(0, length), value))
            return false;
    }
    rest.remove_prefix(start + length);
    return true;
}

} // namespace

std::string plainHeaderLine() { return "Date Time MPSAS NELM Temp(C)"; }

std::string plainRow(const Reading &reading)
{
    return localTimeText(reading.t0, kReadingTimeFormat) + " " + brightnessText(reading.mpsas) + " " +
           brightnessText(reading.nelm) + " " + temperatureText(reading.temp);
}

// "YYYY-MM-DD HH:MM:SS mpsas nelm temp", blanks between.
bool readPlainRow(std::string_view line, Reading &reading)
{
    int y, mo, d, h, mi, s;
    if (line.size() < 20 || line[4] != '-' || line[7] != '-' || line[10] != ' ' || line[13] != ':' ||
        line[16] != ':' || !digitsAt(line, 0, 4, y) || !digitsAt(line, 5, 2, mo) || !digitsAt(line, 8, 2, d) ||
        !digitsAt(line, 11, 2, h) || !digitsAt(line, 14, 2, mi) || !digitsAt(line, 17, 2, s))
        return false;
    std::string_view rest = line.substr(19);
    double values[3];
    for (double &value : values) {
        if (!blankSeparatedNumber(rest, value))
            return false;
    }
    while (!rest.empty() && rest.front() == ' ')
        rest.remove_prefix(1);
    if (!rest.empty())
        return false;
    reading.mpsas = values[0];
    reading.nelm = values[1];
    reading.temp = values[2];
    return clockSeconds(y, mo, d, h, mi, s, reading.t0);
}

} // namespace duskel
