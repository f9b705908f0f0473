// SPDX-License-Identifier: GPL-3.0-or-later
#include "loop_flag.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <stdexcept>

namespace duskel {

// CLOCK_BOOTTIME keeps counting through suspend; non-blocking descriptors let the drains below
// return at once when empty.
LoopFlag::LoopFlag()
    : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      timer_(::timerfd_create(CLOCK_BOOTTIME, TFD_CLOEXEC | TFD_NONBLOCK))
{
    // Whichever was made is closed here, as a throwing constructor runs no destructor.
    if (wake_ < 0 || timer_ < 0) {
        if (wake_ >= 0)
            ::close(wake_);
        if (timer_ >= 0)
            ::close(timer_);
        throw std::runtime_error("cannot make the wake-up of a run");
    }
}

LoopFlag::~LoopFlag()
{
    ::close(wake_);
    ::close(timer_);
}

void LoopFlag::set()
{
    std::uint64_t pending = 0;
    // Reads until the non-blocking eventfd has nothing left.
    while (::read(wake_, &pending, sizeof pending) > 0) {
    } // an earlier clear must not cut this run's first wait short
    set_.store(true);
}

void LoopFlag::setWork(int fd, std::function<void()> serve)
{
    // sleepUntil polls this fd only when asked with doWork and the fd is not negative.
    workFd_ = fd;
    serve_ = std::move(serve);
}

void LoopFlag::clear()
{
    // The flag falls before the wake-up is written, so a woken wait sees it false.
    set_.store(false);
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(wake_, &one, sizeof one);
}

bool LoopFlag::sleepUntil(BootClock::time_point instant, bool doWork) const
{
    if (!set_.load())
        return false;
    const auto sinceBoot = instant.time_since_epoch();
    // An instant already past returns without arming the timer.
    if (sinceBoot <= BootClock::now().time_since_epoch())
        return set_.load();
    itimerspec due{};
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(sinceBoot);
    // The timer takes the instant as absolute CLOCK_BOOTTIME time: 12.5 s after boot is 12 s and
    // 500000000 ns.
    due.it_value.tv_sec = static_cast<time_t>(seconds.count());
    due.it_value.tv_nsec = static_cast<long>((sinceBoot - seconds).count());
    ::timerfd_settime(timer_, TFD_TIMER_ABSTIME, &due, nullptr);
    pollfd waits[3] = {{wake_, POLLIN, 0}, {timer_, POLLIN, 0}, {workFd_, POLLIN, 0}};
    const nfds_t count = doWork && workFd_ >= 0 ? 3 : 2;
    while (set_.load()) {
        // No timeout: the timer descriptor ends the wait.
        const int ready = ::poll(waits, count, -1);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0 || (waits[1].revents & POLLIN))
            break;
        if (waits[0].revents & POLLIN)
            break; // cleared; the flag says so below
        // poll is level-triggered, so serve_ that leaves the fd readable runs again at once.
        if (count == 3 && (waits[2].revents & POLLIN))
            serve_();
    }
    std::uint64_t expirations = 0;
    // Clears a pending expiry so the next sleep does not wake on it.
    [[maybe_unused]] const ssize_t drained = ::read(timer_, &expirations, sizeof expirations);
    return set_.load();
}

LoopFlag::FdWait LoopFlag::waitForFd(int fd, short events, std::chrono::milliseconds timeout) const
{
    const auto deadline = BootClock::now() + timeout;
    pollfd waits[2] = {{wake_, POLLIN, 0}, {fd, events, 0}};
    while (set_.load()) {
        // Rounds up so 0.4 ms left waits 1 ms rather than timing out before the deadline.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - BootClock::now());
        if (left.count() <= 0)
            return FdWait::TimedOut;
        const int ready = ::poll(waits, 2, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0 || (waits[1].revents & (events | POLLERR | POLLHUP)))
            return FdWait::Ready; // an error is for the caller to find on fd
        if (ready == 0)
            return FdWait::TimedOut;
    }
    // Also reached when the flag is already down on entry.
    return FdWait::Stopped;
}

} // namespace duskel
