// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "core/boot_clock.h"

#include <chrono>
#include <functional>

namespace duskel {

class RunFlag;

// Work that a wait does whenever it comes: each time fd is readable, serve() runs on
// the waiting thread, then the wait goes on. Each call of serve() is one piece of work
// and must consume one readiness of fd; the wait looks at its instant and at the run
// flag between two pieces, so that it is never late by more than one piece.
struct ServedWork {
    int fd = -1; // -1: none
    std::function<void()> serve{};
};

// Waits of one thread on the boot-time clock, also across a suspend: each ends at its
// instant or at once when the run flag is cleared, and costs nothing meanwhile.
class BootClockWaiter {
public:
    explicit BootClockWaiter(const RunFlag &running);
    ~BootClockWaiter();
    BootClockWaiter(const BootClockWaiter &) = delete;
    BootClockWaiter &operator=(const BootClockWaiter &) = delete;

    // Waits until instant, doing work meanwhile; says whether the flag is still set.
    bool sleepUntil(BootClock::time_point instant, const ServedWork &work = {}) const;
    bool sleepFor(std::chrono::nanoseconds span, const ServedWork &work = {}) const
    {
        return sleepUntil(BootClock::now() + span, work);
    }

private:
    const RunFlag &running_;
    int timer_ = -1; // timerfd on CLOCK_BOOTTIME
};

} // namespace duskel
