#pragma once

// A periodic run: the first reading at once, then one each time more than the
// interval has passed since the previous request, with a check every 100 ms between.

#include "core/failure.h"
#include "meter/read_one.h"

#include <atomic>
#include <chrono>

namespace duskel {

class SharedSettings;

struct LoopTimings {
    std::chrono::milliseconds check{100}; // between two tests of the clock and the flag
};

// Runs until a check finds loopTest false. The interval is read once, from the
// interval field's text, at the start. Time between requests is measured on the
// monotonic clock, so a wall clock set back or forward does not stretch or cut the
// interval. Fails when the interval is no number or a reading fails.
Status read_loop(const std::atomic<bool> &loopTest, const ReadingContext &context,
                 const SharedSettings &settings, const LoopTimings &timings);

} // namespace duskel
