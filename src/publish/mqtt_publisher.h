// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The station's MQTT client: every reading goes to the spool first and is published
// from there, oldest first, with QoS 1, by a thread of its own, so a broker that is
// down never delays a reading. A reading leaves the spool only once the broker has
// acknowledged it. The newest reading is also published retained to TOPIC/latest, and
// the station's state retained to TOPIC/status ("online", "offline" as the last will).
// A reading the spool cannot take (a full disk, a file that cannot be written) is still
// published once, while the broker is connected; it is lost for the broker otherwise.
//
// With confirm set, the broker's acknowledgement is not enough: a reading stays in the
// spool until the collector's stored mark (retained on TOPIC/stored: the instant up to
// which it has stored every reading, and its run) reaches it. Each reading published
// then names the one before it ("after"), so that the collector can tell a gap. What
// lies past the mark is sent again after a reconnect, when a new run of the collector
// says so, and when the mark has not moved for confirmWait although everything sent
// was acknowledged by the broker.

#include "core/failure.h"
#include "core/reading.h"
#include "core/run_flag.h"
#include "core/site_metadata.h"
#include "core/told_once.h"
#include "publish/mqtt_session.h"
#include "publish/mqtt_target.h"
#include "publish/spool.h"

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

namespace duskel {

struct PublisherSettings {
    std::size_t spoolLimit = 100'000;
    std::chrono::milliseconds firstRetry{1000};
    std::chrono::milliseconds longestRetry{300000};
    int inflight = 100; // readings on their way at once
    bool confirm = false;
    std::chrono::milliseconds confirmWait{60000};
    std::chrono::milliseconds keepAlive = kDefaultKeepAlive;
};

class MqttPublisher {
public:
    MqttPublisher(MqttTarget target, const QString &folder, SiteMetadata site, PublisherSettings settings,
                  std::function<void(const std::string &)> report);
    ~MqttPublisher(); // says "offline" and disconnects
    MqttPublisher(const MqttPublisher &) = delete;
    MqttPublisher &operator=(const MqttPublisher &) = delete;

    // Any thread; returns at once, whatever the broker does.
    void add(const Reading &reading);

    // How many readings wait in the spool; any thread.
    std::size_t waiting() const { return spool_.kept(); }
    // What is wrong with the spool just now, or nothing; any thread.
    std::string spoolTrouble() const;
    // Whether the broker is connected just now; any thread.
    bool connected() const { return online_.load(); }

private:
    void run();
    void connected(bool back);
    void disconnected();
    void publishWaiting();
    void acknowledged(int mid);
    // The readings before front are done with: the spool's count says so.
    void doneBefore(std::size_t front);
    std::string now() const;
    void reportLoad();
    void spoolState(const SpoolAdd &added);

    void markReceived(const QByteArray &payload);
    void dropConfirmed();
    QByteArray linked(const QByteArray &line, std::size_t sequence);
    void resendIfStalled();

    MqttTarget target_;
    SiteMetadata site_;
    PublisherSettings settings_;
    std::function<void(const std::string &)> report_;
    Spool spool_;

    MqttSession session_;             // used on the publisher's thread only
    std::size_t next_ = 0;            // the next reading to publish
    std::map<int, std::size_t> sent_; // message id to reading, on their way
    std::set<std::size_t> acked_;     // acknowledged, not yet at the front
    std::size_t sentSinceBack_ = 0;   // acknowledged since the broker came back
    bool reportBack_ = false;

    // With confirm: the collector's stored mark, the runs of it seen, and when the mark
    // last moved (or everything past it was last sent again).
    std::optional<double> mark_;
    std::deque<std::string> runs_;
    std::chrono::steady_clock::time_point lastProgress_{};

    ToldOnce spoolReadFailure_; // until a reading is read again
    ToldOnce doneFailure_;      // until the spool takes an acknowledgement again

    mutable std::mutex pendingMutex_;
    QByteArray latest_; // the newest reading, for TOPIC/latest
    bool latestPending_ = false;
    std::deque<QByteArray> unspooled_; // readings the spool could not take, to publish once
    ToldOnce spoolTrouble_;
    bool unkept_ = false;             // the last reading could not be spooled
    std::atomic<bool> online_{false}; // connected, as add() sees it

    RunFlag running_; // cleared to end the publishing thread
    std::thread thread_;
};

} // namespace duskel
