// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/nelm.h"

#include "core/number_text.h"

#include <cmath>

namespace duskel {
namespace {

constexpr double kThreshold = 18.3;

struct Branch {
    double limit;  // NELM approaches this from below as the sky darkens
    double offset; // offset of the exponent
};
constexpr Branch kDarkSky{7.93, 4.316};
constexpr Branch kBrightSky{4.305, 2.316};

} // namespace

Expected<double> mpsas2nelm(double mpsas)
{
    const Branch &branch = mpsas > kThreshold ? kDarkSky : kBrightSky;
    // The steps and their order fix every rounding of the computation.
    const double q = mpsas / 5.0;
    const double e = branch.offset - q;
    const double p = std::pow(10.0, e);
    if (std::isinf(p) || std::isnan(p))
        return Failure{"NELM conversion: range error for MPSAS " + shortestText(mpsas)};
    const double s = p + 1.0;
    const double l = std::log10(s);
    const double r = 5.0 * l;
    return branch.limit - r;
}

} // namespace duskel
