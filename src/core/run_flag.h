// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <atomic>
#include <chrono>

namespace duskel {

// The flag that keeps a run going: set when the run starts, cleared to stop it. A
// clear reaches every wait that watches the flag at once, so that a stop is never
// late; BootClockWaiter waits on it for an instant, waitForFd for a file descriptor.
class RunFlag {
public:
    RunFlag();
    ~RunFlag();
    RunFlag(const RunFlag &) = delete;
    RunFlag &operator=(const RunFlag &) = delete;

    void set();
    void clear(); // any thread, and a signal handler: it only stores and writes to an eventfd
    bool isSet() const { return set_.load(); }

    // Readable from a clear until the next set(), for a wait that polls on it.
    int clearedFd() const { return cleared_; }

    // Waits until fd shows one of events (poll's POLLIN, POLLOUT), for at most timeout,
    // or until the flag is cleared. Any thread, beside other waits.
    enum class FdWait { Ready, TimedOut, Stopped };
    FdWait waitForFd(int fd, short events, std::chrono::milliseconds timeout) const;

private:
    std::atomic<bool> set_{false};
    int cleared_ = -1; // eventfd
};

} // namespace duskel
