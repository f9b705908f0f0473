// SPDX-License-Identifier: GPL-3.0-or-later
#include "read_loop.h"

#include "core/run_flag.h"
#include "meter/meter_link.h"
#include "periodic/reading_sink.h"

#include <cmath>

namespace duskel {

// Schedules and runs a periodic meter run. readPeriodically loops while the run flag is set: it
// asks the pause hook, takes one reading through the link function, hands the outcome to the sink,
// then sleeps until nextRequestInstant. That instant is counted from the request's boot-clock
// time, not from the reading's end. A shared BootClockWaiter on the run flag cuts every wait
// short.
BootClock::time_point nextRequestInstant(BootClock::time_point lastRequest, BootClock::time_point readingEnded,
                                         std::chrono::duration<double> interval, std::chrono::milliseconds check)
{
    using Seconds = std::chrono::duration<double>;
    const double checkSeconds = Seconds(check).count();
    // Seconds from the reading's end to the point the interval runs out.
    const double wanted = (Seconds(lastRequest - readingEnded) + interval).count();
    // With lastRequest 0 s, readingEnded 7 s, interval 60 s and check 0.1 s, wanted is 53 s and
    // steps 531, giving 60.1 s. A reading longer than the interval gives one step.
    double steps = std::max(1.0, std::floor(wanted / checkSeconds) + 1.0);
    // Forty years of checks and more: never.
    if (!std::isfinite(steps) || steps * checkSeconds > 40.0 * 365 * 86400)
        return BootClock::time_point::max();
    auto instant = readingEnded + std::chrono::duration_cast<BootClock::duration>(steps * check);
    // The double arithmetic may land one check early or late at an exact boundary.
    while (!(instant - lastRequest > interval))
        instant += check;
    // Step back while an earlier check instant is still after the reading and past the interval.
    while (instant - check > readingEnded && instant - check - lastRequest > interval)
        instant -= check;
    return instant;
}

Status readPeriodically(const RunFlag &running, const std::function<Expected<MeterLink *>()> &link,
                        double intervalMinutes, const LoopSetup &setup, ReadingSink &sink)
{
    const std::chrono::duration<double> interval(60.0 * intervalMinutes);
    const BootClockWaiter waiter(running);
    while (running.isSet()) {
        if (setup.pauseBeforeReading) {
            if (const auto pause = setup.pauseBeforeReading(); pause.count() > 0) {
                if (!waiter.sleepFor(pause, setup.betweenReadings))
                    break;
                // The pause is asked again before reading.
                continue;
            }
        }
        const auto meter = link();
        const auto taken = meter ? takeReading(**meter, setup.reading, setup.wallClock, setup.options)
                                 : Expected<TimedReading>(Failure{meter.error()});
        if (!taken) {
            // A reading abandoned by a stop is not handed to the sink.
            if (!running.isSet())
                break; // abandoned because the run was stopped
            const auto pause = sink.failed(Failure{taken.error()});
            if (!pause)
                return Failure{pause.error()};
            // No between-readings work is served during this pause.
            if (!waiter.sleepFor(*pause))
                break;
            continue;
        }
        if (const Status handed = sink.taken(*taken); !handed)
            return handed;
        // The schedule starts from the request's sentAt, so a slow reply does not stretch the
        // interval.
        const auto next = nextRequestInstant(taken->sentAt, BootClock::now(), interval, setup.loop.check);
        if (!waiter.sleepUntil(next, setup.betweenReadings))
            break;
    }
    return {};
}

} // namespace duskel
