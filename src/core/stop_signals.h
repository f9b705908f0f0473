// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QObject>

#include <functional>

class QSocketNotifier;

namespace duskel {

// Turns SIGTERM, SIGINT and SIGHUP into a call of onSignal(signal number) on the thread that
// made this object, from its event loop, so that a program ends the way its own
// close or stop does. The handler only writes a byte to a pipe; one object at a time.
class StopSignals final : public QObject {
public:
    explicit StopSignals(std::function<void(int)> onSignal, QObject *parent = nullptr);
    ~StopSignals() override;
    StopSignals(const StopSignals &) = delete;
    StopSignals &operator=(const StopSignals &) = delete;

private:
    std::function<void(int)> onSignal_;
    QSocketNotifier *notifier_ = nullptr;
};

} // namespace duskel
