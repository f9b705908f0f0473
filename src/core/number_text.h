// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <string>

namespace duskel {

// The shortest text that reads back as the same double, always with a decimal point
// or an exponent: fixed-point with at least one digit after the point for zero and
// for magnitudes from 1e-4 up to but not including 1e16 (21.34, 6.3, 27.0, 0.0001),
// otherwise the significant digits and an exponent of at least two digits (1e-05,
// 9.999e-05, 2.5e+16). The window's display values and the settings file's interval
// are written in this form.
std::string shortestText(double value);

// printf's "%<width>.<decimals>f" in the C locale: the correctly rounded digits of the
// exact binary value (an exact tie goes to the even digit), blanks on the left up to
// width, a minus sign kept when a negative value rounds to zero.
std::string fixedText(double value, int decimals, int width);

// The double nearest to the decimal with at most two places nearest to the exact
// value of the argument, an exact tie going to the even digit (7.125 gives 7.12).
double roundToTwoDecimals(double value);

} // namespace duskel
