// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <chrono>

namespace duskel {

// A monotonic clock that keeps counting while the computer is suspended
// (CLOCK_BOOTTIME), so that a laptop that sleeps through part of a night takes its
// next reading when it is due. Intervals between requests are measured on it.
struct BootClock {
    using duration = std::chrono::nanoseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<BootClock>;
    static constexpr bool is_steady = true;
    static time_point now() noexcept;
};

} // namespace duskel
