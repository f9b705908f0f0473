// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "core/boot_clock.h"

#include <atomic>
#include <chrono>
#include <functional>

namespace duskel {

// The flag that keeps a run going: set when the run starts, cleared to stop it. A
// run waits between its steps with sleepUntil, one wait that ends at its instant on
// the boot-time clock (also across a suspend) or at once when the flag is cleared,
// so that waiting costs nothing and a stop is never late.
class LoopFlag {
public:
    LoopFlag();
    ~LoopFlag();
    LoopFlag(const LoopFlag &) = delete;
    LoopFlag &operator=(const LoopFlag &) = delete;

    void set();
    void clear(); // any thread; wakes a wait under way
    bool isSet() const { return set_.load(); }

    // Waits until instant or until the flag is cleared; says whether it is still set.
    // One thread waits at a time. With doWork, the work set by setWork is done
    // meanwhile whenever it comes.
    bool sleepUntil(BootClock::time_point instant, bool doWork = false) const;
    bool sleepFor(std::chrono::nanoseconds span, bool doWork = false) const
    {
        return sleepUntil(BootClock::now() + span, doWork);
    }

    // Work that may be done while a wait goes on: whenever fd is readable during
    // sleepUntil, serve() runs on the waiting thread, then the wait goes on. Each call
    // of serve() is one piece of work, which must consume one readiness of fd; the wait
    // looks at its instant and at the flag between two pieces, so that a wait is never
    // late by more than one piece. Set before the waits start; -1 for none.
    void setWork(int fd, std::function<void()> serve);

    // Waits until fd shows one of events (poll's POLLIN, POLLOUT), for at most timeout,
    // or until the flag is cleared. Any thread, beside a sleepUntil.
    enum class FdWait { Ready, TimedOut, Stopped };
    FdWait waitForFd(int fd, short events, std::chrono::milliseconds timeout) const;

private:
    std::atomic<bool> set_{false};
    int wake_ = -1;  // eventfd, readable once the flag has been cleared
    int timer_ = -1; // timerfd on CLOCK_BOOTTIME
    int workFd_ = -1;
    std::function<void()> serve_;
};

} // namespace duskel
