// SPDX-License-Identifier: GPL-3.0-or-later
#include "run_flag.h"

#include "core/boot_clock.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <stdexcept>

namespace duskel {

// The eventfd is non-blocking, so the draining loop in set() ends when the counter is empty
// instead of blocking.
RunFlag::RunFlag() : cleared_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    if (cleared_ < 0)
        throw std::runtime_error("cannot make the wake-up of a run");
}

RunFlag::~RunFlag() { ::close(cleared_); }

void RunFlag::set()
{
    std::uint64_t pending = 0;
    // Each read empties the whole counter, and the loop stops at the first read that fails.
    while (::read(cleared_, &pending, sizeof pending) > 0) {
    } // an earlier clear must not cut this run's first wait short
    set_.store(true);
}

void RunFlag::clear()
{
    // The flag is stored before the write, so a wait that the eventfd wakes already sees the flag
    // cleared when it checks the loop condition.
    set_.store(false);
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(cleared_, &one, sizeof one);
}

RunFlag::FdWait RunFlag::waitForFd(int fd, short events, std::chrono::milliseconds timeout) const
{
    const auto deadline = BootClock::now() + timeout;
    pollfd waits[2] = {{cleared_, POLLIN, 0}, {fd, events, 0}};
    while (set_.load()) {
        // Rounded up, so a fraction of a millisecond still left is not taken as a timeout.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - BootClock::now());
        if (left.count() <= 0)
            return FdWait::TimedOut;
        const int ready = ::poll(waits, 2, static_cast<int>(left.count()));
        // After a signal, poll is called again with the time that is left.
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0 || (waits[1].revents & (events | POLLERR | POLLHUP)))
            return FdWait::Ready; // an error is for the caller to find on fd
        // When only the eventfd is readable, the loop goes back to the flag check and returns
        // Stopped.
        if (ready == 0)
            return FdWait::TimedOut;
    }
    return FdWait::Stopped;
}

} // namespace duskel
