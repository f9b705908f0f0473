// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The network's receiver: subscribes to every station's readings (PREFIX/+) and state
// (PREFIX/+/status) with QoS 1 in a session the broker keeps (a fixed client ID, clean
// session off), says once that it receives when the broker has confirmed that
// subscription, checks each message and stores the good ones in batches, one
// transaction each. After each commit it publishes, retained, each station's stored
// mark on PREFIX/<station>/stored: a station that waits for confirmations keeps its
// readings until that mark passes them. The library acknowledges a message to the
// broker before this program sees it, so the mark, not the broker, is what keeps a
// reading safe across a crash of the collector.
//
// Batches commit on a thread of their own (collector/commit_thread.h) while this one
// goes on receiving the next batch; a batch's marks are published only once its commit
// is done.
//
// When the database fails, the collector leaves the broker (which keeps the readings
// for its session), keeps what it holds and tries the database again with growing
// pauses; it comes back to the broker once a commit succeeds.

#include "collector/commit_thread.h"
#include "collector/message_check.h"
#include "collector/reading_store.h"
#include "core/run_flag.h"
#include "core/told_once.h"
#include "publish/mqtt_session.h"
#include "publish/mqtt_target.h"

#include <QByteArray>

#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace duskel {

struct CollectorSettings {
    MqttTarget mqtt; // its topic is the network's prefix
    DatabaseTarget database;
    QString clientId = QStringLiteral("duskel-collector");
    QString shareGroup;         // non-empty: readings through $share/GROUP/PREFIX/+
    double floodRate = 50.0;    // readings a second a station may send after its burst
    double floodBurst = 5000.0; // readings a station may send at once
    int batch = 2000;           // readings of one commit at most
    std::chrono::milliseconds commitEvery{200};
    std::chrono::milliseconds firstRetry{1000};
    std::chrono::milliseconds longestRetry{60000};
    std::chrono::milliseconds keepAlive = kDefaultKeepAlive;
};

class Collector {
public:
    // The database is opened anew on the commit thread, from settings.database.
    Collector(CollectorSettings settings, std::function<void(const std::string &)> report);
    ~Collector();
    Collector(const Collector &) = delete;
    Collector &operator=(const Collector &) = delete;

    // Runs until running is cleared; stores what it holds before it returns.
    void run(const RunFlag &running);

private:
    void connected(bool back);
    void subscribed(int mid, bool granted);
    void received(std::string_view topic, const QByteArray &payload);
    void startCommit(bool offerHeldBack = false); // hands what is pending to the commit thread
    std::optional<bool> finishCommit(bool wait);  // the batch's outcome, once known
    bool commitNow(bool offerHeldBack = false);   // false: the database failed
    void publishMarks();
    void reportRefusals(bool all = false);
    std::string now() const;

    CollectorSettings settings_;
    std::function<void(const std::string &)> report_;
    std::string run_; // tells this run's marks from an earlier one's
    QByteArray prefix_;
    MqttSession session_;
    ToldOnce databaseFailure_;
    // The first subscription of a run is told once the broker has confirmed it: from
    // then on nothing published to the stations' topics is missed.
    int subscribeMid_ = 0;
    std::array<std::string, 2> subscribing_; // readings, states
    bool subscribedTold_ = false;

    std::vector<StationReading> pending_;
    StationStatuses statuses_;
    std::chrono::steady_clock::time_point pendingSince_{};
    StationMarks marksToPublish_;
    RefusalReport refusals_;
    FloodLimit flood_;
    std::size_t stored_ = 0;
    CommitThread committer_; // last: it stops before the rest goes
};

} // namespace duskel
