// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// What the station is doing, told by the station as it happens and read by whoever
// shows it (the station's page), on any thread. The station only writes; it knows
// nothing of the readers.

#include "core/reading.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace duskel {

struct StationStatus {
    enum class Activity {
        Starting, // no reading taken yet, none failed
        Reading,  // the last attempt gave a reading
        Failing,  // the attempts fail, or their readings cannot be saved, since failingSince
        Asleep,   // the sun is too high to read
    };
    Activity activity = Activity::Starting;
    std::optional<Reading> latest; // the newest reading since the start
    std::uint64_t readings = 0;    // readings taken since the start
    // While failing: since when, how many attempts in a row, the last cause, the next try.
    // With savingFails, the meter answers but its readings are not saved: the attempts
    // are the readings not saved, and the next try is the next reading.
    bool savingFails = false;
    double failingSince = 0.0;
    int failures = 0;
    std::string lastFailure;
    double nextAttempt = 0.0;
    // While asleep: when the readings resume, when that is known.
    std::optional<double> asleepUntil;
};

// The broker's side, when the station publishes: asked for when it is shown.
struct BrokerStatus {
    bool connected = false;
    std::size_t waiting = 0;       // readings in the spool, not yet acknowledged
    std::string spoolTrouble = {}; // what is wrong with the spool, when anything is
};

class StatusBoard {
public:
    StationStatus now() const;

    // The broker's state comes from probe, until it is taken away (an empty function).
    void setBrokerProbe(std::function<BrokerStatus()> probe);
    std::optional<BrokerStatus> broker() const;

    // The station's own events.
    // A reading taken and saved.
    void taken(const Reading &reading);
    // A reading taken that could not be saved.
    void notSaved(const Reading &reading, double now, const std::string &cause);
    void failed(double now, const std::string &cause, double nextAttempt);
    void asleep(std::optional<double> until);
    void awake();

private:
    // Applies change under the board's lock.
    void update(const std::function<void(StationStatus &)> &change);

    mutable std::mutex mutex_;
    StationStatus status_;
    // A lock of its own: a probe may wait on the publisher's spool, and the station's
    // own events must not wait with it.
    mutable std::mutex probeMutex_;
    std::function<BrokerStatus()> brokerProbe_;
};

} // namespace duskel
