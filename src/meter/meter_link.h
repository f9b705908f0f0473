// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "core/failure.h"
#include "meter/line_cutter.h"

#include <QByteArray>

#include <chrono>
#include <string_view>

class QThread;

namespace duskel {

class RunFlag;

// A connection to the meter, over whatever carries it. It is used with blocking calls,
// by one thread at a time: the thread it belongs to (moveToThread).
class MeterLink {
public:
    virtual ~MeterLink() = default;

    // Writes request and waits until it has left.
    virtual Status sendRequest(std::string_view request, std::chrono::milliseconds writeTimeout) = 0;

    // The first whole line waiting in the input, up to and including its ending (a
    // line feed, or as ends says), or an empty array when none arrives within timeout.
    // The bytes behind the line stay waiting for the next call. With keepGoing given,
    // the wait ends early with a failure once that flag is cleared.
    virtual Expected<QByteArray> readLine(std::chrono::milliseconds timeout, const RunFlag *keepGoing = nullptr,
                                          LineEnds ends = LineEnds::LineFeed) = 0;

    // How many bytes wait in the input without making a whole line.
    virtual qint64 bytesWaiting() = 0;

    // Drops whatever waits in the input now.
    virtual void discardInput() = 0;

    // Called when a reading (or another request) has ended, well or not; a network
    // meter closes its connection here so that its other clients get their turn.
    virtual void endReading() {}

    virtual void close() = 0;

    // The thread that may use the link; the calling thread must own it now.
    virtual void moveToThread(QThread *thread) = 0;
};

// The request the meter answers with one reply line.
inline constexpr std::string_view kReadingRequest{"rx\r", 3};
// The unit information (protocol, model, feature, serial number) and the calibration.
inline constexpr std::string_view kUnitInfoRequest{"ix\r", 3};
inline constexpr std::string_view kCalibrationRequest{"cx\r", 3};

// How a wait for the meter is cut into slices when it may be abandoned.
inline constexpr std::chrono::milliseconds kAbandonCheck{100};

} // namespace duskel
