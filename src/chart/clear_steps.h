// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The summary's verdict's test of steps, reading by reading: whether the sky around a
// reading was steady, from the steps between the readings around it.

#include <vector>

namespace duskel::chart {

// The longest step that counts, for each step k (from reading k to k + 1): the gap limit
// of its own night's typical interval, as the verdict takes it, so that the nights of a
// station that changed its interval count alike. A step from one night to the next
// counts not.
std::vector<double> nightStepLimits(const std::vector<double> &t);

// For each reading (instants t in time order, values mpsas), whether the sky around it
// was clear by the summary's verdict's test of steps: the mean absolute step between
// consecutive readings within halfWindow of it, over the steps within a night that span
// no gap (chart/reading_gaps.h), is at most maxMeanStep over at least
// kVerdictPairs steps. With fewer steps its sky is not known, and it does not count as
// clear.
std::vector<bool> clearAround(const std::vector<double> &t, const std::vector<double> &mpsas, double halfWindow,
                              double maxMeanStep);

} // namespace duskel::chart
