// SPDX-License-Identifier: GPL-3.0-or-later
#include "take_reading.h"

#include "core/boot_clock_waiter.h"
#include "core/nelm.h"
#include "core/number_text.h"
#include "core/run_flag.h"
#include "meter/meter_link.h"
#include "meter/reply.h"

#include <string>
#include <thread>

namespace duskel {

namespace {

// Ends the link's reading however the reading ends.
class ReadingScope {
public:
    explicit ReadingScope(MeterLink &link) : link_(link) {}
    ~ReadingScope() { link_.endReading(); }
    ReadingScope(const ReadingScope &) = delete;
    ReadingScope &operator=(const ReadingScope &) = delete;

private:
    MeterLink &link_;
};

// A meter slower than the time-out may still answer, and its reply would pass for the
// answer to the next request, which the drain before that request cannot catch when it
// comes later. So lines are dropped until none has come for lineQuiet; a line that
// never stops talking ends the wait after the reply time-out all the same. Gives the
// number of lines dropped.
Expected<int> waitForQuietLine(MeterLink &link, const ReadTimings &timings, const RunFlag *keepGoing)
{
    int dropped = 0;
    const BootClock::time_point end = BootClock::now() + timings.replyTimeout;
    do {
        const auto line = link.readLine(timings.lineQuiet, keepGoing);
        if (!line)
            return Failure{line.error()};
        if (line->isEmpty())
            break;
        ++dropped;
    } while (BootClock::now() < end);
    link.discardInput();
    return dropped;
}

} // namespace

Expected<TimedReading> takeReading(MeterLink &link, const ReadTimings &timings,
                                   const std::function<double()> &wallClock, ReadingOptions options)
{
    const ReadingScope scope(link);
    if (options.discardEarlierInput)
        link.discardInput();
    const double t0 = wallClock();
    const BootClock::time_point sentAt = BootClock::now();
    if (const Status written = link.sendRequest(kReadingRequest, timings.writeTimeout); !written)
        return Failure{written.error()};

    if (options.keepGoing) {
        if (!BootClockWaiter(*options.keepGoing).sleepFor(timings.replyWait))
            return Failure{"the reading was abandoned"};
    } else {
        std::this_thread::sleep_for(timings.replyWait);
    }

    const auto line = link.readLine(timings.replyTimeout, options.keepGoing);
    if (!line)
        return Failure{line.error()};
    if (line->isEmpty() && options.discardEarlierInput) {
        const auto dropped = waitForQuietLine(link, timings, options.keepGoing);
        if (!dropped)
            return Failure{dropped.error()};
        if (*dropped > 0)
            return Failure{"no reply from the meter in time; " + std::to_string(*dropped) + " late line" +
                           (*dropped == 1 ? " was" : "s were") + " dropped"};
    }
    const auto measured = parseReply(*line);
    if (!measured)
        return Failure{measured.error()};
    const auto nelm = mpsas2nelm(measured->mpsas);
    if (!nelm)
        return Failure{nelm.error()};
    return TimedReading{Reading{t0, measured->mpsas, roundToTwoDecimals(*nelm), measured->temp, measured->counts,
                                measured->frequency},
                        sentAt, *line};
}

Expected<QByteArray> askMeter(MeterLink &link, std::string_view request, std::chrono::milliseconds timeout,
                              const RunFlag *keepGoing, std::chrono::milliseconds writeTimeout)
{
    const ReadingScope scope(link);
    link.discardInput();
    if (const Status written = link.sendRequest(request, writeTimeout); !written)
        return Failure{written.error()};
    const auto line = link.readLine(timeout, keepGoing);
    if (!line)
        return Failure{line.error()};
    return line->trimmed();
}

} // namespace duskel
