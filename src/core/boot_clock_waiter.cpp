// SPDX-License-Identifier: GPL-3.0-or-later
#include "boot_clock_waiter.h"

#include "core/run_flag.h"

#include <poll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <stdexcept>

namespace duskel {

// The timer counts on CLOCK_BOOTTIME, so a suspend does not stretch a wait, and it is
// non-blocking, so the read that ends each wait returns at once when the timer never fired.
BootClockWaiter::BootClockWaiter(const RunFlag &running)
    : running_(running), timer_(::timerfd_create(CLOCK_BOOTTIME, TFD_CLOEXEC | TFD_NONBLOCK))
{
    if (timer_ < 0)
        throw std::runtime_error("cannot make the timer of a run");
}

BootClockWaiter::~BootClockWaiter() { ::close(timer_); }

bool BootClockWaiter::sleepUntil(BootClock::time_point instant, const ServedWork &work) const
{
    if (!running_.isSet())
        return false;
    const auto sinceBoot = instant.time_since_epoch();
    // An instant already past returns at once, without arming the timer or polling.
    if (sinceBoot <= BootClock::now().time_since_epoch())
        return running_.isSet();
    // The timer is armed at an absolute instant since boot: for example, 12.25 s becomes tv_sec 12
    // and tv_nsec 250000000.
    itimerspec due{};
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(sinceBoot);
    due.it_value.tv_sec = static_cast<time_t>(seconds.count());
    due.it_value.tv_nsec = static_cast<long>((sinceBoot - seconds).count());
    ::timerfd_settime(timer_, TFD_TIMER_ABSTIME, &due, nullptr);
    // The work's fd is polled only when it is valid and serve is set; otherwise only the flag and
    // the timer are polled.
    pollfd waits[3] = {{running_.clearedFd(), POLLIN, 0}, {timer_, POLLIN, 0}, {work.fd, POLLIN, 0}};
    const nfds_t count = work.fd >= 0 && work.serve ? 3 : 2;
    while (running_.isSet()) {
        const int ready = ::poll(waits, count, -1);
        if (ready < 0 && errno == EINTR)
            continue;
        // The timer firing, or a poll error other than an interrupted call, ends the wait.
        if (ready < 0 || (waits[1].revents & POLLIN))
            break;
        if (waits[0].revents & POLLIN)
            break; // cleared; the flag says so below
        // After one piece of work the loop checks the flag and polls again, so an expiry that came
        // meanwhile is seen next.
        if (count == 3 && (waits[2].revents & POLLIN))
            work.serve();
    }
    // Reading the timer clears its expiry count, so that the next wait's poll sees no stale
    // readiness.
    std::uint64_t expirations = 0;
    [[maybe_unused]] const ssize_t drained = ::read(timer_, &expirations, sizeof expirations);
    return running_.isSet();
}

} // namespace duskel
