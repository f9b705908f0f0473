// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "core/failure.h"
#include "periodic/read_loop.h"

#include <QString>

#include <functional>
#include <future>
#include <memory>

class QThread;

namespace duskel {

class RunFlag;
class MeterLink;
class ReadingSink;

// One periodic run on a thread of its own. The meter link moves to that thread for
// the run and back to the starting thread at its end, before ended is called from the
// worker with the run's outcome; ended must only post to the starting thread. The
// interval text is read as minutes on the worker, once, when the run starts.
class PeriodicRun {
public:
    PeriodicRun(const RunFlag &running, MeterLink &link, QString intervalText, LoopSetup setup, ReadingSink &sink,
                std::function<void(const Status &)> ended);
    ~PeriodicRun(); // waits for the worker
    PeriodicRun(const PeriodicRun &) = delete;
    PeriodicRun &operator=(const PeriodicRun &) = delete;

    void wait();

private:
    std::promise<void> finishing_; // set by the worker as its last step
    std::future<void> finished_;
    std::unique_ptr<QThread> thread_;
};

} // namespace duskel
