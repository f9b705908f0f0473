// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "core/failure.h"

namespace duskel {

// Naked-eye limiting magnitude from sky brightness in magnitudes per square
// arcsecond, exactly as computed (not rounded). Fails with a range error when the
// power of ten exceeds the double range, which happens for inputs far below zero.
Expected<double> mpsas2nelm(double mpsas);

} // namespace duskel
