// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QObject>

#include <functional>

class QSocketNotifier;

namespace duskel {

class RunFlag;

// The one handling of SIGTERM, SIGINT and SIGHUP (a hang-up: the session or terminal
// the program was started from went away), so that a program ends the way its own
// close or stop does; the signals' default comes back when the object goes. One
// object at a time.
class StopSignals final : public QObject {
public:
    // A call of onSignal(signal number) on the thread that made this object, from its
    // event loop: the handler only writes a byte to a pipe.
    explicit StopSignals(std::function<void(int)> onSignal, QObject *parent = nullptr);
    // For a program that waits on flag, not in an event loop: the handler clears it
    // (an atomic store and a write), and a blocking call it interrupts is not restarted,
    // so that its caller sees the stop at once.
    explicit StopSignals(RunFlag &flag);
    ~StopSignals() override;
    StopSignals(const StopSignals &) = delete;
    StopSignals &operator=(const StopSignals &) = delete;

private:
    std::function<void(int)> onSignal_;
    QSocketNotifier *notifier_ = nullptr;
};

} // namespace duskel
