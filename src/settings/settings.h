// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>

#include <optional>

namespace duskel {

// The seven values the user controls, as the window binds them and the settings file
// keeps them.
struct Settings {
    QString portVar;                        // device name; empty when no port is chosen
    int baudVar = 115200;                   // line speed in baud
    QString pathVar = QStringLiteral("./"); // data folder, a plain prefix of file names
    bool saveVar = false;                   // "Save to file"
    // The interval field's text as typed, in minutes; it is read as a number
    // (intervalMinutes) when a run starts and when the settings are written.
    QString dtVar = QStringLiteral("1");
    bool midnightVar = false; // "New file after midnight"
    bool uniVar = false;      // "Unihedron CSV"
};

// Which texts the interval field accepts as a number of minutes: a decimal number with
// an optional sign, fraction and exponent, blanks around it allowed, as users type
// them (" 2 ", "0.5", "-1", "1e-3"). Words such as "inf" or "nan", hexadecimal, digit
// groups and a decimal comma are not numbers.
std::optional<double> intervalMinutes(const QString &fieldText);

} // namespace duskel
