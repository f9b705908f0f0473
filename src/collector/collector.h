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
// Batches commit on a thread of their own, which alone holds the database's
// connection (Qt SQL ties a connection to the thread that made it), while this one
// goes on receiving the next batch: one batch commits at a time, and its marks are
// published only once its commit is done.
//
// When the database fails, the collector leaves the broker (which keeps the readings
// for its session), keeps what it holds and tries the database again with growing
// pauses; it comes back to the broker once a commit succeeds. A database that answers
// but refuses a batch is given it in halves, so that a reading it cannot take stops
// only that reading (and its station's mark), not every station's storing: what it
// refuses alone is held back and offered again now and then.

#include "collector/message_check.h"
#include "collector/reading_store.h"
#include "core/failure.h"
#include "core/run_flag.h"
#include "publish/mqtt_target.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

struct mosquitto;
struct mosquitto_message;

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
    bool connect();
    void disconnect();
    void received(const mosquitto_message &message);
    void startCommit();                          // hands what is pending to the commit thread
    std::optional<bool> finishCommit(bool wait); // the batch's outcome, once known
    bool commitNow();                            // false: the database failed
    void commitLoop();
    using Marks = std::map<std::string, double>;
    Expected<Marks> storeWhatItTakes(ReadingStore &store, const std::vector<StationReading> &batch,
                                     const std::map<std::string, std::string> &statuses,
                                     const std::string &failure, std::string &note);
    bool storeInParts(ReadingStore &store, const std::vector<StationReading> &readings, double now, Marks &marks,
                      std::vector<StationReading> &held, std::string &cause, int &attempts);
    void retryHeldBack(ReadingStore &store, Marks &marks, std::string &note, bool whenever);
    void publishMarks();
    void reportRefusals(bool all = false);
    std::string now() const;

    static void onConnect(struct mosquitto *, void *self, int rc);
    static void onMessage(struct mosquitto *, void *self, const mosquitto_message *message);
    static void onSubscribe(struct mosquitto *, void *self, int mid, int count, const int *granted);

    CollectorSettings settings_;
    std::function<void(const std::string &)> report_;
    std::string run_; // tells this run's marks from an earlier one's
    QByteArray prefix_;

    struct mosquitto *client_ = nullptr;
    bool connected_ = false;
    std::string lastFailure_;     // the broker's, told once until it changes
    std::string databaseFailure_; // likewise
    // The first subscription of a run is told once the broker has confirmed it: from
    // then on nothing published to the stations' topics is missed.
    int subscribeMid_ = 0;
    std::array<std::string, 2> subscribing_; // readings, states
    bool subscribedTold_ = false;

    std::vector<StationReading> pending_;
    std::map<std::string, std::string> statuses_;
    std::chrono::steady_clock::time_point pendingSince_{};
    std::map<std::string, double> marksToPublish_;
    RefusalReport refusals_;
    FloodLimit flood_;
    std::size_t stored_ = 0;

    // Shared with the commit thread, under commitMutex_. While committing_ is set the
    // batch belongs to the commit thread.
    std::mutex commitMutex_;
    std::condition_variable commitChanged_;
    std::vector<StationReading> batch_;
    std::map<std::string, std::string> batchStatuses_;
    bool commitAsked_ = false;
    bool offerHeldBack_ = false; // the last commit: what is held back is offered whenever it was last
    bool stopping_ = false;
    std::optional<Expected<std::map<std::string, double>>> commitResult_;
    std::string commitNote_;  // a line for the report, from the commit thread
    bool committing_ = false; // this thread's own: a batch is out
    // The commit thread's own: readings the database refused one by one while it took
    // the rest of their batch, tried again now and then.
    std::vector<StationReading> heldBack_;
    std::chrono::steady_clock::time_point heldBackTried_{};
    std::atomic<bool> heldBackWaiting_{false}; // read by the receiving thread
    std::size_t heldBackCopies_ = 0;           // readings held back again: counted once
    std::thread committer_;
};

} // namespace duskel
