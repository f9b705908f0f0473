// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The unattended station: the same reading, loop and data files as the window, built
// never to give up. A failed reading is one stderr line with the local time and the
// cause; the link is closed and opened again by name after a growing pause, and the
// readings go on on schedule once the meter answers. Every reading drops what waits
// in the meter's input before its request, so that each row answers its own request.

#include "core/failure.h"
#include "core/run_flag.h"
#include "core/station_status.h"
#include "logger/logger_options.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>
#include <string>

namespace duskel {

class MeterLink;
class MqttPublisher;
struct TimedReading;

class Station {
public:
    // wallClock gives seconds since the epoch; report takes each line for stderr.
    Station(LoggerOptions options, std::function<double()> wallClock = {},
            std::function<void(const std::string &)> report = {});
    ~Station();
    Station(const Station &) = delete;
    Station &operator=(const Station &) = delete;

    // Reads until stop(); a stop during a reading abandons it. Returns when stopped, or
    // at once when the meter cannot be shared as asked (--serve) or the pages cannot be
    // served (--http): then with the whole line for stderr.
    Status run();
    // One reading, for --once: the row of the plain log, or the failure.
    Expected<std::string> readOnce();

    // Any thread, and from a signal handler: it only stores and writes to an eventfd.
    void stop() { running_.clear(); }
    // What stop() clears, for StopSignals to clear.
    RunFlag &stopFlag() { return running_; }

    // The line written at start: version, port, speed, interval, folder, layout.
    std::string startLine() const;

    // What the station is doing, for whoever shows it; any thread.
    const StatusBoard &status() const { return board_; }

private:
    class Sink;

    Expected<MeterLink *> link();
    MeterIdentity identity(const QByteArray &readingReply);
    // Appends the reading to the standard file of the night in folder.
    Status saveStandard(const TimedReading &taken, const QString &folder);
    void closeLink();

    LoggerOptions options_;
    std::function<double()> wallClock_;
    std::function<void(const std::string &)> report_;
    RunFlag running_;
    StatusBoard board_;
    std::unique_ptr<MqttPublisher> publisher_;
    std::unique_ptr<MeterLink> link_;
};

} // namespace duskel
