// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The collector's commits, on a thread of their own, which alone holds the database's
// connection (Qt SQL ties a connection to the thread that made it), while the
// receiving thread goes on with the next batch: one batch is out at a time.
//
// A database that answers but refuses a batch is given it in halves, so that a reading
// it cannot take stops only that reading (and its station's mark), not every station's
// storing: what it refuses alone is held back and offered again now and then.

#include "collector/reading_store.h"
#include "core/failure.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace duskel {

using StationMarks = std::map<std::string, double>; // station to its stored mark
using StationStatuses = std::map<std::string, std::string>;

struct CommitOutcome {
    Expected<StationMarks> marks;         // the marks that moved, or why the database failed
    std::string note;                     // a line for the report, or none
    std::vector<StationReading> readings; // the batch, back with its owner
    StationStatuses statuses;
};

class CommitThread {
public:
    // The database is opened on the thread; the first outcome is every station's mark
    // as the database holds it. What is held back is offered again every heldBackEvery.
    CommitThread(DatabaseTarget database, std::chrono::milliseconds heldBackEvery);
    ~CommitThread();
    CommitThread(const CommitThread &) = delete;
    CommitThread &operator=(const CommitThread &) = delete;

    // The owner's side, from one thread. While a batch is out it belongs to this thread.
    bool out() const { return out_; }
    // With offerHeldBack, what is held back is offered with it, however recently it was.
    void start(std::vector<StationReading> readings, StationStatuses statuses, bool offerHeldBack = false);
    // The outcome of the batch out, once known (with wait, once it is); none when none is out.
    std::optional<CommitOutcome> finish(bool wait);

    // Readings are held back, to be offered again; any thread.
    bool heldBackWaiting() const { return heldBackWaiting_; }
    // While no batch is out: readings held back, and those held back again (counted once).
    std::size_t heldBack() const { return heldBack_.size(); }
    std::size_t heldBackCopies() const { return heldBackCopies_; }

private:
    void run();
    Expected<StationMarks> commit(std::unique_ptr<ReadingStore> &store, std::string &note, bool offerHeldBack);
    Expected<StationMarks> opened(std::unique_ptr<ReadingStore> &store, std::string &note);
    Expected<StationMarks> storeWhatItTakes(ReadingStore &store, const std::string &failure, std::string &note);
    void retryHeldBack(ReadingStore &store, StationMarks &marks, std::string &note, bool whenever);

    const DatabaseTarget database_;
    const std::chrono::milliseconds heldBackEvery_;
    bool out_ = true; // the owner's own; the first outcome is out from the start

    // Shared, under mutex_.
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<StationReading> readings_;
    StationStatuses statuses_;
    bool asked_ = false;
    bool offerHeldBack_ = false;
    bool stopping_ = false;
    std::optional<Expected<StationMarks>> result_;
    std::string note_;

    // This thread's own, read by the owner only while no batch is out: readings the
    // database refused one by one while it took the rest of their batch.
    std::vector<StationReading> heldBack_;
    std::chrono::steady_clock::time_point heldBackTried_{};
    std::atomic<bool> heldBackWaiting_{false};
    std::size_t heldBackCopies_ = 0;
    std::thread thread_;
};

} // namespace duskel
