#include "periodic_run.h"

#include "meter/meter_link.h"

#include <QThread>

namespace duskel {

void reading(const std::atomic<bool> &loopTest, const ReadingContext &context,
             const SharedSettings &settings, const LoopTimings &timings,
             const std::function<void(const Status &)> &ended, QThread *home)
{
    const Status outcome = read_loop(loopTest, context, settings, timings);
    // The link goes home before the ready state can allow the next Init or Read.
    context.com->moveToThread(home);
    ended(outcome);
}

PeriodicRun::PeriodicRun(const std::atomic<bool> &loopTest, ReadingContext context,
                         const SharedSettings &settings, LoopTimings timings,
                         std::function<void(const Status &)> ended)
{
    QThread *home = QThread::currentThread();
    thread_.reset(QThread::create([&loopTest, context, &settings, timings,
                                   ended = std::move(ended), home] {
        reading(loopTest, context, settings, timings, ended, home);
    }));
    context.com->moveToThread(thread_.get());
    thread_->start();
}

PeriodicRun::~PeriodicRun() { wait(); }

void PeriodicRun::wait() { thread_->wait(); }

} // namespace duskel
