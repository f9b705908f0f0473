// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "core/failure.h"
#include "meter/take_reading.h"

namespace duskel {

// Where a periodic run hands each outcome, on the run's own thread. What it returns
// decides the run. The window shows and saves a reading and ends its run at the first
// failure; the station logger writes, reports and goes on.
class ReadingSink {
public:
    virtual ~ReadingSink() = default;
    // A failure ends the run with it.
    virtual Status taken(const TimedReading &reading) = 0;
    // A failure ends the run with it; a pause means: try the next reading after it. The
    // run's schedule takes up again from the first reading that succeeds.
    virtual Expected<std::chrono::nanoseconds> failed(const Failure &failure) = 0;
};

} // namespace duskel
