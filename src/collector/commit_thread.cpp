// SPDX-License-Identifier: GPL-3.0-or-later
#include "commit_thread.h"

#include "core/local_time.h"

#include <algorithm>
#include <utility>

namespace duskel {
namespace {

// When more than this many different readings would be held, the whole batch fails as a database
// fault instead.
constexpr std::size_t kMostHeldBack = 1000; // past this the database is not picky but failing
// Counts stores across every level of one split. Four readings each refused alone take 6: two
// halves of two, then two single readings from each half.
constexpr int kMostParts = 64;              // stores of one batch's parts at most

void addNote(std::string &note, const std::string &line) { note += (note.empty() ? "" : "; ") + line; }

std::string heldText(std::size_t count, const StationReading &first, const std::string &cause)
{
    return "the database refused " + std::to_string(count) + (count == 1 ? " reading" : " readings") +
           " on its own (the first of station \"" + first.station + "\" at " +
           isoUtcTime(first.reading.reading.t0, ZoneMark::Written) + ": " + cause +
           "); it is held back and offered again, the rest stored";
}

// Halves what the database refused until what it refuses is single readings, held back.
// False when the database stops answering, or when both halves of a part fail and it
// takes no write at all: then the fault lies in the database, not in a reading.
bool storeInParts(ReadingStore &store, const std::vector<StationReading> &readings, double now,
                  StationMarks &marks, std::vector<StationReading> &held, std::string &cause, int &attempts)
{
    if (readings.empty())
        return true;
    // A single reading gets here only after a store holding it failed, so it is held back without
    // another try.
    if (readings.size() == 1) {
        held.push_back(readings.front());
        return true;
    }
    const auto middle = readings.begin() + std::ptrdiff_t(readings.size() / 2);
    bool oneStored = false;
    std::vector<std::vector<StationReading>> failed;
    for (std::vector<StationReading> part : {std::vector<StationReading>(readings.begin(), middle),
                                             std::vector<StationReading>(middle, readings.end())}) {
        if (++attempts > kMostParts)
            return false;
        // Marks are merged by maximum, so a half stored after a later one never moves a station's
        // mark back.
        auto stored = store.store(part, {}, now);
        if (stored) {
            oneStored = true;
            for (const auto &[station, mark] : *stored)
                marks[station] = std::max(marks.count(station) ? marks[station] : mark, mark);
            continue;
        }
        // An unreachable database fails the whole split; the caller then fails the batch.
        if (!store.reachable())
            return false;
        // The first failure's text is kept until a single reading fails, whose text is that
        // reading's own cause.
        if (cause.empty() || part.size() == 1)
            cause = stored.error();
        failed.push_back(std::move(part));
    }
    // Two readings split into single ones are held back even when both fail; with more, both
    // halves failing on a database that takes no write means the database is at fault.
    if (!oneStored && failed.size() == 2 && failed[0].size() + failed[1].size() > 2 && !store.writable())
        return false;
    for (const std::vector<StationReading> &part : failed)
        if (!storeInParts(store, part, now, marks, held, cause, attempts))
            return false;
    return true;
}

} // namespace

// thread_ is assigned in the body, after every member is built, so run() sees a complete object.
CommitThread::CommitThread(DatabaseTarget database, std::chrono::milliseconds heldBackEvery)
    : database_(std::move(database)), heldBackEvery_(heldBackEvery)
{
    thread_ = std::thread([this] { run(); });
}

// run() returns only when stopping with no request, so a batch already started is still committed
// before the join.
CommitThread::~CommitThread()
{
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

// The caller starts a batch only when none is out: commit() reads readings_ and statuses_ without
// the lock.
void CommitThread::start(std::vector<StationReading> readings, StationStatuses statuses, bool offerHeldBack)
{
    {
        const std::lock_guard lock(mutex_);
        readings_ = std::move(readings);
        statuses_ = std::move(statuses);
        offerHeldBack_ = offerHeldBack;
        asked_ = true;
    }
    out_ = true;
    changed_.notify_all();
}

// Without wait it returns nullopt while the thread is still committing; with wait it blocks until
// result_ is set.
std::optional<CommitOutcome> CommitThread::finish(bool wait)
{
    if (!out_)
        return std::nullopt;
    std::unique_lock lock(mutex_);
    if (wait)
        changed_.wait(lock, [this] { return result_.has_value(); });
    if (!result_)
        return std::nullopt;
    // The batch goes back with its result, so the caller can hold it again on failure or count it
    // on success.
    CommitOutcome outcome{std::move(*result_), std::exchange(note_, std::string()), std::exchange(readings_, {}),
                          std::exchange(statuses_, {})};
    result_.reset();
    out_ = false;
    return outcome;
}

// The database is opened on this thread, then each request is committed outside the lock; note_
// and result_ are what finish() reads.
void CommitThread::run()
{
    std::unique_ptr<ReadingStore> store;
    std::string note;
    Expected<StationMarks> first = opened(store, note);
    std::unique_lock lock(mutex_);
    result_ = std::move(first);
    for (;;) {
        note_ = std::exchange(note, std::string());
        lock.unlock();
        // Notifying after unlocking wakes finish() without it blocking on a lock still held.
        changed_.notify_all();
        lock.lock();
        changed_.wait(lock, [this] { return asked_ || stopping_; });
        // A pending request is served before a stop.
        if (!asked_)
            return;
        asked_ = false;
        const bool offerHeldBack = std::exchange(offerHeldBack_, false);
        lock.unlock();
        Expected<StationMarks> outcome = commit(store, note, offerHeldBack);
        lock.lock();
        result_ = std::move(outcome);
    }
}

// Every station hears at once that a new run began: one that waits for confirmations
// sends again what lies past its mark, closing any gap an earlier run's end left.
Expected<StationMarks> CommitThread::opened(std::unique_ptr<ReadingStore> &store, std::string &note)
{
    // On failure store stays null and commit() opens it again for the next batch.
    auto made = ReadingStore::open(database_, QStringLiteral("collector-commits"));
    if (!made)
        return Failure{made.error()};
    store = std::move(made).take();
    StationMarks marks;
    // A failure to read the marks is only noted; the opening still succeeds, with no marks.
    if (const auto stations = store->stations()) {
        for (const StationState &station : *stations)
            if (station.stored)
                marks[station.id] = *station.stored;
    } else {
        note = "cannot read the stations' marks: " + stations.error();
    }
    return marks;
}

// A failed batch is split to find readings refused on their own; a stored batch is followed by a
// retry of what was held back.
Expected<StationMarks> CommitThread::commit(std::unique_ptr<ReadingStore> &store, std::string &note,
                                            bool offerHeldBack)
{
    StationMarks reopened;
    if (!store) {
        auto marks = opened(store, note);
        if (!marks)
            return marks;
        reopened = *marks;
    }
    auto moved = store->store(readings_, statuses_, wallClockNow());
    if (!moved) {
        moved = storeWhatItTakes(*store, moved.error(), note);
    } else if (!heldBack_.empty()) {
        StationMarks marks = *moved;
        retryHeldBack(*store, marks, note, offerHeldBack);
        moved = std::move(marks);
    }
    if (!moved || reopened.empty())
        return moved;
    StationMarks marks = *moved;
    // std::map::merge moves only keys marks lacks, so a mark from this batch wins over the one
    // read on reopening.
    marks.merge(reopened);
    return marks;
}

Expected<StationMarks> CommitThread::storeWhatItTakes(ReadingStore &store, const std::string &failure,
                                                      std::string &note)
{
    // The split is tried only on a database that still answers.
    if (!store.reachable())
        return Failure{failure};
    const double now = wallClockNow();
    StationMarks marks;
    std::vector<StationReading> held;
    std::string cause;
    int attempts = 0;
    // Every reading held back on a database that takes no write is a database fault, not the
    // readings'.
    if (!storeInParts(store, readings_, now, marks, held, cause, attempts) ||
        (!readings_.empty() && held.size() == readings_.size() && !store.writable()))
        return Failure{failure};
    // A station that waits for confirmations sends a refused reading again: held once.
    const auto heldAlready = [this](const StationReading &reading) {
        // The same station and t0 count as the same reading.
        return std::find_if(heldBack_.begin(), heldBack_.end(), [&reading](const StationReading &other) {
            return other.station == reading.station && other.reading.reading.t0 == reading.reading.reading.t0;
        });
    };
    const auto fresh = std::count_if(held.begin(), held.end(), [&](const StationReading &reading) {
        return heldAlready(reading) == heldBack_.end();
    });
    // Only fresh readings count: 990 held plus 20 refused now, 5 of them already held, makes 1005
    // and fails the batch.
    if (heldBack_.size() + std::size_t(fresh) > kMostHeldBack)
        return Failure{failure};
    // States are a station's latest word, told again at its next connection: one the
    // database refuses on its own is left out.
    if (!statuses_.empty() && !store.store({}, statuses_, now)) {
        if (!store.reachable())
            return Failure{failure};
        for (const auto &status : statuses_)
            if (!store.store({}, {status}, now) && !store.reachable())
                return Failure{failure};
    }
    if (!held.empty()) {
        addNote(note, heldText(held.size(), held.front(), cause));
        for (StationReading &reading : held) {
            // A copy replaces the one held and counts in heldBackCopies_, so run()'s total counts
            // it once.
            if (const auto known = heldAlready(reading); known != heldBack_.end()) {
                *known = std::move(reading);
                ++heldBackCopies_;
            } else
                heldBack_.push_back(std::move(reading));
        }
        // Restarts the retry timer, so newly held readings wait heldBackEvery_ unless offered
        // regardless.
        heldBackTried_ = std::chrono::steady_clock::now();
        heldBackWaiting_ = true;
    }
    return marks;
}

void CommitThread::retryHeldBack(ReadingStore &store, StationMarks &marks, std::string &note, bool whenever)
{
    // whenever skips the timer: set by the final commit of run().
    if (!whenever && std::chrono::steady_clock::now() - heldBackTried_ < heldBackEvery_)
        return;
    heldBackTried_ = std::chrono::steady_clock::now();
    std::vector<StationReading> offered = std::exchange(heldBack_, {});
    const double now = wallClockNow();
    // All at once first; success clears heldBackWaiting_.
    if (auto stored = store.store(offered, {}, now)) {
        for (const auto &[station, mark] : *stored)
            marks[station] = mark;
        addNote(note, "stored what was held back (" + std::to_string(offered.size()) + " readings)");
        heldBackWaiting_ = false;
        return;
    }
    std::vector<StationReading> held;
    std::string cause;
    int attempts = 0;
    if (!storeInParts(store, offered, now, marks, held, cause, attempts)) {
        heldBack_ = std::move(offered); // all of them again: storing twice stores once
        return;
    }
    if (held.size() < offered.size())
        addNote(note, "stored " + std::to_string(offered.size() - held.size()) + " of the " +
                          std::to_string(offered.size()) + " readings that were held back");
    // What is refused again stays held; the parts stored have already raised marks.
    heldBack_ = std::move(held);
    heldBackWaiting_ = !heldBack_.empty();
}

} // namespace duskel
