// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// One reading of the meter, and nothing else: the request, the fixed wait, the reply
// line, parsing and NELM. It knows nothing of who shows, saves or sends the reading;
// the window, a periodic run and the station logger each decide that for themselves.

#include "core/boot_clock.h"
#include "core/failure.h"
#include "core/reading.h"

#include <QByteArray>

#include <chrono>
#include <functional>

namespace duskel {

class RunFlag;
class MeterLink;

struct ReadTimings {
    // The reply is read only after this fixed wait, however early it comes.
    std::chrono::milliseconds replyWait{5000};
    // How long the reply line may take after that wait. Under a very dark or covered
    // sky a meter can take up to about 85 s to answer; a shorter time-out would end a
    // night's periodic run on such a reading, so this covers it with some margin, at
    // the price of a single reading holding the window that long when no reply comes.
    std::chrono::milliseconds replyTimeout{90000};
    std::chrono::milliseconds writeTimeout{2000};
    // With ReplyRule::OwnAnswer: how long the line must stay quiet after the reply, or
    // after a time-out, before the reading ends.
    std::chrono::milliseconds lineQuiet{5000};
};

struct TimedReading {
    Reading reading;              // t0 is the wall-clock time of the request
    BootClock::time_point sentAt; // the same instant on the boot-time clock, to space a run
    QByteArray reply;             // the reply line as it came, line ending included
};

// Which line is the reply, and what makes it a reading.
enum class ReplyRule {
    // The first whole line waiting is the reply, whenever it came, read by parseReply.
    FirstLine,
    // The station's rule, so that each row answers its own request with values the
    // meter measured: what waits before the request is dropped; after the fixed wait,
    // lines that are no reply (noise, an empty line) are passed over and counted; the
    // reply must be whole (parseWholeReply); after it the line must stay quiet for
    // lineQuiet, and a second reply-shaped line in that time fails the reading rather
    // than being guessed at. A carriage return, a line feed or both end a line. After a
    // time-out, what comes until the line has been quiet for lineQuiet is dropped, so a
    // late reply never passes for the answer to the next request.
    OwnAnswer,
};

struct ReadingOptions {
    ReplyRule rule = ReplyRule::FirstLine;
    // When given, the waits end early, and the reading fails, once it is cleared.
    const RunFlag *keepGoing = nullptr;
};

Expected<TimedReading> takeReading(MeterLink &link, const ReadTimings &timings,
                                   const std::function<double()> &wallClock, ReadingOptions options = {});

// Asks the meter one of its other requests ("ix\r" for the unit information, "cx\r" for
// the calibration) and gives its whole answer, trimmed, or an empty text when none
// comes within timeout. Input that waited before is dropped first. With keepGoing
// given, the wait ends early with a failure once that flag is cleared.
Expected<QByteArray> askMeter(MeterLink &link, std::string_view request, std::chrono::milliseconds timeout,
                              const RunFlag *keepGoing = nullptr,
                              std::chrono::milliseconds writeTimeout = std::chrono::milliseconds(2000));

} // namespace duskel
