// SPDX-License-Identifier: GPL-3.0-or-later
#include "station_status.h"

#include <utility>

namespace duskel {

// Returns a copy taken under the lock, so a reader gets a consistent picture while the station
// goes on writing.
StationStatus StatusBoard::now() const
{
    const std::lock_guard lock(mutex_);
    return status_;
}

// change runs with mutex_ held, so it must not call back into the board; that would lock the same
// std::mutex again.
void StatusBoard::update(const std::function<void(StationStatus &)> &change)
{
    const std::lock_guard lock(mutex_);
    change(status_);
}

void StatusBoard::setBrokerProbe(std::function<BrokerStatus()> probe)
{
    // Because broker() holds this same lock, a replacement waits for any probe call already under
    // way to finish.
    const std::lock_guard lock(probeMutex_);
    brokerProbe_ = std::move(probe);
}

std::optional<BrokerStatus> StatusBoard::broker() const
{
    // Under the lock, so that the probe is never called once it has been taken away.
    const std::lock_guard lock(probeMutex_);
    if (!brokerProbe_)
        return std::nullopt;
    return brokerProbe_();
}

void StatusBoard::taken(const Reading &reading)
{
    // A saved reading ends any failing run: the failure count, savingFails and the sleep instant
    // are all reset.
    update([&](StationStatus &s) {
        s.activity = StationStatus::Activity::Reading;
        s.savingFails = false;
        s.latest = reading;
        ++s.readings;
        s.failures = 0;
        s.asleepUntil.reset();
    });
}

void StatusBoard::notSaved(const Reading &reading, double now, const std::string &cause)
{
    update([&](StationStatus &s) {
        // A new failing run begins, with a new start time and a count from zero, unless the board
        // is already failing for the same reason. For example, failed attempts followed by a save
        // failure restart the count at 1.
        if (s.activity != StationStatus::Activity::Failing || !s.savingFails) {
            s.failingSince = now;
            s.failures = 0;
        }
        s.activity = StationStatus::Activity::Failing;
        s.savingFails = true;
        s.latest = reading;
        ++s.readings;
        ++s.failures;
        s.lastFailure = cause;
        // While saving fails, the next try is the next reading, so no retry instant is given.
        s.nextAttempt = 0.0;
        s.asleepUntil.reset();
    });
}

void StatusBoard::failed(double now, const std::string &cause, double nextAttempt)
{
    update([&](StationStatus &s) {
        // Mirrors notSaved: a failing run caused by saving is ended, and attempt failures start
        // their own run.
        if (s.activity != StationStatus::Activity::Failing || s.savingFails) {
            s.failingSince = now;
            s.failures = 0;
        }
        s.savingFails = false;
        s.activity = StationStatus::Activity::Failing;
        ++s.failures;
        s.lastFailure = cause;
        s.nextAttempt = nextAttempt;
    });
}

void StatusBoard::asleep(std::optional<double> until)
{
    update([&](StationStatus &s) {
        s.activity = StationStatus::Activity::Asleep;
        // failures and failingSince are kept through the sleep, so that awake can carry the
        // failing run on.
        s.asleepUntil = until;
    });
}

void StatusBoard::awake()
{
    update([](StationStatus &s) {
        // Only an Asleep board changes; on any other board, awake has no effect.
        if (s.activity == StationStatus::Activity::Asleep) {
            // A failure that went on until the sun rose goes on, since when it began.
            s.activity = s.failures > 0 ? StationStatus::Activity::Failing
                         : s.latest     ? StationStatus::Activity::Reading
                                        : StationStatus::Activity::Starting;
            s.asleepUntil.reset();
        }
    });
}

} // namespace duskel
