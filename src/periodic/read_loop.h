// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// A periodic run: the first reading at once, then one at each first check instant
// (every check, counted from the end of the previous reading) that lies more than the
// interval after the previous request. Between readings the run sleeps until that
// instant in one wait, which a cleared run flag cuts short.

#include "core/boot_clock_waiter.h"
#include "core/failure.h"
#include "meter/take_reading.h"

#include <chrono>
#include <functional>

namespace duskel {

class RunFlag;
class MeterLink;
class ReadingSink;

struct LoopTimings {
    std::chrono::milliseconds check{100}; // the spacing of the instants a request may go out at
};

struct LoopSetup {
    ReadTimings reading{};
    LoopTimings loop{};
    ReadingOptions options{}; // how each reading is taken
    std::function<double()> wallClock{};
    // How long to wait before a reading may be taken, asked before each one: zero
    // means now. The wait lets other work on the meter go on.
    std::function<std::chrono::nanoseconds()> pauseBeforeReading{};
    // Other work on the meter, done while the run waits for its next reading and only
    // then (the clients of a shared meter); none by default. The pause after a failed
    // reading does none: the meter is away.
    ServedWork betweenReadings{};
};

// The instant the request after one sent at lastRequest goes out, for a reading that
// ended at readingEnded: the first of readingEnded + k * check (k = 1, 2, ...) that
// lies more than interval after lastRequest. An interval that cannot be reached gives
// BootClock::time_point::max().
BootClock::time_point nextRequestInstant(BootClock::time_point lastRequest, BootClock::time_point readingEnded,
                                         std::chrono::duration<double> interval, std::chrono::milliseconds check);

// Runs until running is cleared or the sink ends the run; link is the meter, or the
// link function's current answer (the station logger reconnects in between). The
// interval is given in minutes and is measured on the boot-time clock, so that a wall
// clock set back or forward neither stretches nor cuts it.
Status readPeriodically(const RunFlag &running, const std::function<Expected<MeterLink *>()> &link,
                        double intervalMinutes, const LoopSetup &setup, ReadingSink &sink);

} // namespace duskel
