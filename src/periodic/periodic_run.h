#pragma once

#include "core/failure.h"
#include "meter/read_one.h"
#include "periodic/read_loop.h"


#include <atomic>
#include <functional>
#include <memory>

class QThread;

namespace duskel {

class SharedSettings;

// One periodic run on a thread of its own. The meter link moves to that thread for
// the run and back to the starting thread at its end, before ended is called from the
// worker with the run's outcome; ended must only post to the user-interface thread.
class PeriodicRun {
public:
    PeriodicRun(const std::atomic<bool> &loopTest, ReadingContext context,
                const SharedSettings &settings, LoopTimings timings,
                std::function<void(const Status &)> ended);
    ~PeriodicRun(); // waits for the worker
    PeriodicRun(const PeriodicRun &) = delete;
    PeriodicRun &operator=(const PeriodicRun &) = delete;

    void wait();

private:
    std::unique_ptr<QThread> thread_;
};

// The body of the worker: the loop to its end, then the outcome handed on.
void reading(const std::atomic<bool> &loopTest, const ReadingContext &context,
             const SharedSettings &settings, const LoopTimings &timings,
             const std::function<void(const Status &)> &ended, QThread *home);

} // namespace duskel
