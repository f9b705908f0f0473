// SPDX-License-Identifier: GPL-3.0-or-later
#include "boot_clock.h"

#include <ctime>

namespace duskel {

// Seconds and nanoseconds since boot, time spent suspended included, joined into one nanosecond
// count.
BootClock::time_point BootClock::now() noexcept
{
    timespec ts{};
    ::clock_gettime(CLOCK_BOOTTIME, &ts);
    return time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}

} // namespace duskel
