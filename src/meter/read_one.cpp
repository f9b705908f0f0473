/*
 * Takes one reading over a meter link: stamp, request, fixed wait, reply line, parsing, NELM,
 * display and log. read1 only brackets takeReading with the panel's single-reading and ready
 * states when block is true. Any failing step returns at once, so nothing after it runs.
 */
#include "read_one.h"

#include "core/local_time.h"
#include "meter_link.h"
#include "nelm.h"
#include "core/number_text.h"
#include "reply.h"

#include <thread>

namespace duskel {
namespace {

Expected<RequestTime> takeReading(const ReadingContext &context, bool block)
{
    // Stamped before the write, so the reading carries the time it was asked for, not the time the
    // reply came.
    const RequestTime sent{context.wallClock(), std::chrono::steady_clock::now()};
    if (const Status written = context.com->sendRequest(context.timings.writeTimeout); !written)
        return Failure{written.error()};

    std::this_thread::sleep_for(context.timings.replyWait);

    const auto line = context.com->readLine(context.timings.replyTimeout);
    if (!line)
        return Failure{line.error()};
    const auto measured = parseReply(*line);
    if (!measured)
        return Failure{measured.error()};
    const auto nelm = mpsas2nelm(measured->mpsas);
    if (!nelm)
        return Failure{nelm.error()};

    const Reading reading{sent.t0, measured->mpsas, roundToTwoDecimals(*nelm), measured->temp};
    const DisplayValues values{reading.mpsas, reading.nelm, reading.temp,
                               QString::fromStdString(localTimeText(sent.t0, kReadingTimeFormat))};
    if (block)
        context.panel->showValues(values);
    else
        context.panel->postValues(values);

    // A failing log still fails the reading, after its values are already on display.
    if (context.log) {
        if (const Status logged = context.log(reading); !logged)
            return Failure{logged.error()};
    }
    return sent;
}

} // namespace

Expected<RequestTime> read1(const ReadingContext &context, bool block)
{
    if (block)
        context.panel->enterSingleReading();
    auto result = takeReading(context, block);
    if (block)
        context.panel->enterReady();
    return result;
}

} // namespace duskel
