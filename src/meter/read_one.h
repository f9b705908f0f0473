#pragma once

// One reading of the meter: request, the fixed wait, the reply line, parsing, NELM,
// display, and logging when "Save to file" is on. The same function serves the
// "Read" button on the user-interface thread (block true) and every reading of a
// periodic run on the worker (block false), where it touches no widget.

#include "core/failure.h"
#include "core/reading.h"

#include <chrono>
#include <functional>

namespace duskel {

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
};

// The part of the window a reading touches.
class ReadingPanel {
public:
    virtual ~ReadingPanel() = default;
    // Single reading state, drawn at once; user-interface thread only.
    virtual void enterSingleReading() = 0;
    // Ready state; user-interface thread only.
    virtual void enterReady() = 0;
    // Sets the display values now; user-interface thread only.
    virtual void showValues(const DisplayValues &values) = 0;
    // Posts the display values to the user-interface thread; any thread, never waits.
    virtual void postValues(const DisplayValues &values) = 0;
};

struct ReadingContext {
    MeterLink *com = nullptr;
    ReadingPanel *panel = nullptr;
    // Appends the reading to the data file when "Save to file" is on at that moment.
    std::function<Status(const Reading &)> log;
    ReadTimings timings;
    std::function<double()> wallClock;
};

struct RequestTime {
    double t0 = 0.0;                              // wall clock, stamps the reading
    std::chrono::steady_clock::time_point sentAt; // monotonic, spaces a periodic run
};

// Returns the time of the request. With block true the controls go to the single
// reading state for the reading and back to ready at its end, also when it fails.
Expected<RequestTime> read1(const ReadingContext &context, bool block = true);

} // namespace duskel
