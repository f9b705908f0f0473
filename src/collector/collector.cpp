// SPDX-License-Identifier: GPL-3.0-or-later
#include "collector.h"

#include "core/boot_clock_waiter.h"
#include "core/local_time.h"
#include "core/retry_backoff.h"
#include "core/text_escape.h"

#include <QJsonObject>
#include <QRandomGenerator>

#include <mosquitto.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <mutex>
#include <utility>

namespace duskel {
namespace {

constexpr int kKeepAliveSeconds = 30;
constexpr int kLoopMs = 50;
constexpr char kStoredSubtopic[] = "/stored";

void initialiseLibrary()
{
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}

} // namespace

Collector::Collector(CollectorSettings settings, std::function<void(const std::string &)> report)
    : settings_(std::move(settings)), report_(std::move(report)), prefix_(settings_.mqtt.topic.toUtf8()),
      flood_(settings_.floodRate, settings_.floodBurst)
{
    initialiseLibrary();
    run_ = QByteArray::number(QRandomGenerator::system()->generate64(), 16).toStdString();
    // The commit thread's first outcome is the stations' marks as the database holds them.
    committing_ = true;
    committer_ = std::thread([this] { commitLoop(); });
}

Collector::~Collector()
{
    {
        const std::lock_guard lock(commitMutex_);
        stopping_ = true;
    }
    commitChanged_.notify_all();
    if (committer_.joinable())
        committer_.join();
    disconnect();
}

std::string Collector::now() const { return localTimeText(wallClockNow(), kReadingTimeFormat); }

void Collector::run(const RunFlag &running)
{
    const BootClockWaiter waiter(running);
    RetryBackoff brokerBackoff(settings_.firstRetry, settings_.longestRetry);
    RetryBackoff databaseBackoff(settings_.firstRetry, settings_.longestRetry);
    bool databaseDown = false;
    std::chrono::steady_clock::time_point heldBackAsked{};
    while (running.isSet()) {
        if (databaseDown) {
            if (!waiter.sleepFor(databaseBackoff.failed()))
                break;
            if (!commitNow())
                continue;
            report_(now() + " the database is back; stored what was held");
            databaseDown = false;
            databaseBackoff.succeeded();
        }
        if (!client_ && !connect()) {
            if (!waiter.sleepFor(brokerBackoff.failed()))
                break;
            continue;
        }
        const int rc = mosquitto_loop(client_, kLoopMs, 1);
        if (rc != MOSQ_ERR_SUCCESS) {
            // A refused connection was told by onConnect, once while the refusal lasts.
            if (connected_ || rc != MOSQ_ERR_CONN_REFUSED) {
                const std::string why = rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc);
                if (connected_ || why != lastFailure_)
                    report_(now() + " MQTT: " + mqttUrlText(settings_.mqtt).toStdString() + " went away (" + why +
                            ")");
                lastFailure_ = why;
            }
            disconnect();
            if (!waiter.sleepFor(brokerBackoff.failed()))
                break;
            continue;
        }
        if (connected_)
            brokerBackoff.succeeded();
        // States count too: a flood of them over many stations is bounded like readings.
        const bool full = pending_.size() + statuses_.size() >= std::size_t(settings_.batch);
        // A full batch waits for the one before it: what is held stays bounded.
        const std::optional<bool> committed = finishCommit(full);
        if (committed && !*committed) {
            // Nothing more is taken from the broker until the database is back: it keeps
            // the session's readings meanwhile.
            disconnect();
            databaseDown = true;
        } else if (!committing_ && (!pending_.empty() || !statuses_.empty()) &&
                   (full || std::chrono::steady_clock::now() - pendingSince_ >= settings_.commitEvery)) {
            startCommit();
        } else if (!committing_ && heldBackWaiting_ &&
                   std::chrono::steady_clock::now() - heldBackAsked >= settings_.longestRetry / 2) {
            // Nothing new to store: a commit of nothing, so that what is held back is
            // offered again all the same.
            heldBackAsked = std::chrono::steady_clock::now();
            startCommit();
        }
        if (connected_)
            publishMarks();
        reportRefusals();
    }
    (void)finishCommit(true);
    if (!pending_.empty() || !statuses_.empty() || heldBackWaiting_) {
        {
            const std::lock_guard lock(commitMutex_);
            offerHeldBack_ = true;
        }
        (void)commitNow();
    }
    if (client_ && connected_) {
        publishMarks();
        for (int i = 0; i < 5 && mosquitto_loop(client_, 50, 1) == MOSQ_ERR_SUCCESS; ++i) {
        }
        mosquitto_disconnect(client_);
        mosquitto_loop(client_, 50, 1);
    }
    disconnect();
    reportRefusals(true);
    // No commit is out now: what the commit thread held back is settled.
    if (!heldBack_.empty())
        report_(now() + " " + std::to_string(heldBack_.size()) +
                " readings the database refused are not stored (a station that waits for confirmations sends "
                "them again)");
    report_(now() + " took " + std::to_string(stored_ - heldBack_.size() - heldBackCopies_) +
            " readings in this run (each stored once)");
}

bool Collector::connect()
{
    const QByteArray id = settings_.clientId.toUtf8();
    client_ = mosquitto_new(id.constData(), false, this);
    if (!client_) {
        report_(now() + " MQTT: cannot make a client");
        return false;
    }
    mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_connect_callback_set(client_, &Collector::onConnect);
    mosquitto_message_callback_set(client_, &Collector::onMessage);
    mosquitto_subscribe_callback_set(client_, &Collector::onSubscribe);
    if (!settings_.mqtt.user.isEmpty()) {
        const QByteArray user = settings_.mqtt.user.toUtf8(), password = settings_.mqtt.password.toUtf8();
        mosquitto_username_pw_set(client_, user.constData(),
                                  settings_.mqtt.password.isEmpty() ? nullptr : password.constData());
    }
    if (settings_.mqtt.tls) {
        const QByteArray ca = settings_.mqtt.caFile.toLocal8Bit();
        mosquitto_tls_set(client_, ca.isEmpty() ? nullptr : ca.constData(),
                          ca.isEmpty() ? "/etc/ssl/certs" : nullptr, nullptr, nullptr, nullptr);
    }
    const QByteArray host = settings_.mqtt.host.toUtf8();
    const int rc = mosquitto_connect(client_, host.constData(), settings_.mqtt.port, kKeepAliveSeconds);
    if (rc != MOSQ_ERR_SUCCESS) {
        const std::string why = rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc);
        if (why != lastFailure_)
            report_(now() + " MQTT: cannot connect to " + mqttUrlText(settings_.mqtt).toStdString() + ": " + why);
        lastFailure_ = why;
        mosquitto_destroy(client_);
        client_ = nullptr;
        return false;
    }
    return true;
}

void Collector::disconnect()
{
    if (!client_)
        return;
    mosquitto_destroy(client_);
    client_ = nullptr;
    connected_ = false;
}

void Collector::onConnect(struct mosquitto *client, void *self, int rc)
{
    auto *collector = static_cast<Collector *>(self);
    if (rc != 0) {
        const std::string why = std::string("the broker refused the connection: ") + mosquitto_connack_string(rc);
        if (why != collector->lastFailure_)
            collector->report_(collector->now() +
                               " MQTT: " + mqttUrlText(collector->settings_.mqtt).toStdString() + ": " + why);
        collector->lastFailure_ = why;
        return;
    }
    if (!collector->lastFailure_.empty())
        collector->report_(collector->now() + " MQTT: connected to " +
                           mqttUrlText(collector->settings_.mqtt).toStdString());
    collector->lastFailure_.clear();
    collector->connected_ = true;
    const QByteArray prefix = collector->prefix_;
    const QByteArray readings =
        (collector->settings_.shareGroup.isEmpty() ? QByteArray()
                                                   : "$share/" + collector->settings_.shareGroup.toUtf8() + '/') +
        prefix + "/+";
    // Every collector follows every station's state; a shared subscription would get
    // no retained state at all.
    const QByteArray status = prefix + "/+/status";
    char *const topics[] = {const_cast<char *>(readings.constData()), const_cast<char *>(status.constData())};
    collector->subscribing_ = {readings.toStdString(), status.toStdString()};
    mosquitto_subscribe_multiple(client, &collector->subscribeMid_, 2, topics, 1, 0, nullptr);
}

void Collector::onSubscribe(struct mosquitto *, void *self, int mid, int count, const int *granted)
{
    auto *collector = static_cast<Collector *>(self);
    if (mid != collector->subscribeMid_ || collector->subscribedTold_)
        return;
    // The broker answers 0x80 for a topic it refuses (an ACL, say).
    if (std::any_of(granted, granted + count, [](int qos) { return qos > 2; }))
        return;
    collector->subscribedTold_ = true;
    collector->report_(collector->now() + " MQTT: receiving from " +
                       mqttUrlText(collector->settings_.mqtt).toStdString() + " (subscribed to " +
                       collector->subscribing_[0] + " and " + collector->subscribing_[1] + ")");
}

void Collector::onMessage(struct mosquitto *, void *self, const mosquitto_message *message)
{
    static_cast<Collector *>(self)->received(*message);
}

void Collector::received(const mosquitto_message &message)
{
    const std::string_view topic(message.topic);
    const std::string_view prefix(prefix_.constData(), std::size_t(prefix_.size()));
    const QByteArray payload(static_cast<const char *>(message.payload), message.payloadlen);
    if (pending_.empty() && statuses_.empty())
        pendingSince_ = std::chrono::steady_clock::now();
    if (const auto station = stationOfTopic(topic, prefix, "/status")) {
        if (payload == "online" || payload == "offline")
            statuses_[*station] = payload.toStdString();
        else
            refusals_.refused(*station, "a state neither online nor offline");
        return;
    }
    const auto station = stationOfTopic(topic, prefix, "");
    if (!station) {
        refusals_.refused("(no station)", "a topic of no station's");
        return;
    }
    const double now = wallClockNow();
    bool floodStarted = false;
    if (!flood_.allow(*station, now, floodStarted)) {
        if (floodStarted)
            report_(this->now() + " station \"" + *station + "\" floods: more than " +
                    QString::number(settings_.floodBurst).toStdString() + " readings at once or " +
                    QString::number(settings_.floodRate).toStdString() +
                    " a second; its readings beyond that are not stored");
        refusals_.refused(*station, "a flood");
        return;
    }
    MessageCheck check = checkReading(*station, payload, now);
    if (!check.reading) {
        refusals_.refused(*station, check.detail);
        return;
    }
    pending_.push_back({*station, std::move(*check.reading)});
}

void Collector::startCommit()
{
    {
        const std::lock_guard lock(commitMutex_);
        batch_ = std::move(pending_);
        batchStatuses_ = std::move(statuses_);
        commitAsked_ = true;
    }
    pending_.clear();
    statuses_.clear();
    committing_ = true;
    commitChanged_.notify_all();
}

std::optional<bool> Collector::finishCommit(bool wait)
{
    if (!committing_)
        return true;
    std::unique_lock lock(commitMutex_);
    if (wait)
        commitChanged_.wait(lock, [this] { return commitResult_.has_value(); });
    if (!commitResult_)
        return std::nullopt;
    const Expected<std::map<std::string, double>> result = std::move(*commitResult_);
    commitResult_.reset();
    const std::string note = std::exchange(commitNote_, std::string());
    std::vector<StationReading> batch = std::exchange(batch_, {});
    std::map<std::string, std::string> statuses = std::exchange(batchStatuses_, {});
    committing_ = false;
    lock.unlock();
    if (!note.empty())
        report_(now() + " " + note);
    if (!result) {
        // Held again, ahead of what came meanwhile, and each station's newest state kept.
        batch.insert(batch.end(), std::make_move_iterator(pending_.begin()),
                     std::make_move_iterator(pending_.end()));
        pending_ = std::move(batch);
        statuses.merge(statuses_);
        for (auto &[station, status] : statuses_)
            statuses[station] = std::move(status);
        statuses_ = std::move(statuses);
        if (result.error() != databaseFailure_)
            report_(now() + " cannot store " + std::to_string(pending_.size()) + " readings in " +
                    databaseUrlText(settings_.database).toStdString() + ": " + result.error() +
                    "; they are held and the database tried again");
        databaseFailure_ = result.error();
        return false;
    }
    databaseFailure_.clear();
    stored_ += batch.size();
    for (const auto &[station, mark] : *result)
        marksToPublish_[station] = mark;
    return true;
}

bool Collector::commitNow()
{
    if (!finishCommit(true).value_or(false))
        return false;
    startCommit();
    return finishCommit(true).value_or(false);
}

void Collector::commitLoop()
{
    std::unique_ptr<ReadingStore> store;
    std::string note;
    // Every station hears at once that a new run began: one that waits for
    // confirmations sends again what lies past its mark, closing any gap an earlier
    // run's end left.
    const auto opened = [&]() -> Expected<std::map<std::string, double>> {
        auto made = ReadingStore::open(settings_.database, QStringLiteral("collector-commits"));
        if (!made)
            return Failure{made.error()};
        store = std::move(made).take();
        std::map<std::string, double> marks;
        if (const auto stations = store->stations()) {
            for (const StationState &station : *stations)
                if (station.stored)
                    marks[station.id] = *station.stored;
        } else {
            note = "cannot read the stations' marks: " + stations.error();
        }
        return marks;
    };
    const auto commitBatch = [&](bool offerHeldBack) -> Expected<std::map<std::string, double>> {
        std::map<std::string, double> reopened;
        if (!store) {
            auto marks = opened();
            if (!marks)
                return marks;
            reopened = *marks;
        }
        auto moved = store->store(batch_, batchStatuses_, wallClockNow());
        if (!moved) {
            moved = storeWhatItTakes(*store, batch_, batchStatuses_, moved.error(), note);
        } else {
            if (!heldBack_.empty()) {
                Marks marks = *moved;
                retryHeldBack(*store, marks, note, offerHeldBack);
                moved = std::move(marks);
            }
        }
        if (!moved || reopened.empty())
            return moved;
        std::map<std::string, double> marks = *moved;
        marks.merge(reopened);
        return marks;
    };
    Expected<std::map<std::string, double>> first = opened();
    std::unique_lock lock(commitMutex_);
    commitResult_ = std::move(first);
    for (;;) {
        commitNote_ = std::exchange(note, std::string());
        lock.unlock();
        commitChanged_.notify_all();
        lock.lock();
        commitChanged_.wait(lock, [this] { return commitAsked_ || stopping_; });
        if (!commitAsked_)
            return;
        commitAsked_ = false;
        const bool offerHeldBack = std::exchange(offerHeldBack_, false);
        lock.unlock();
        Expected<std::map<std::string, double>> outcome = commitBatch(offerHeldBack);
        lock.lock();
        commitResult_ = std::move(outcome);
    }
}

namespace {

constexpr std::size_t kMostHeldBack = 1000; // past this the database is not picky but failing
constexpr int kMostParts = 64;              // stores of one batch's parts at most

void addNote(std::string &note, const std::string &line) { note += (note.empty() ? "" : "; ") + line; }

std::string heldText(std::size_t count, const StationReading &first, const std::string &cause)
{
    return "the database refused " + std::to_string(count) + (count == 1 ? " reading" : " readings") +
           " on its own (the first of station \"" + first.station + "\" at " +
           isoUtcTime(first.reading.reading.t0, ZoneMark::Written) + ": " + cause +
           "); it is held back and offered again, the rest stored";
}

} // namespace

// Halves what the database refused until what it refuses is single readings, held back.
// False when the database stops answering, or when both halves of a part fail and it
// takes no write at all: then the fault lies in the database, not in a reading.
bool Collector::storeInParts(ReadingStore &store, const std::vector<StationReading> &readings, double now,
                             Marks &marks, std::vector<StationReading> &held, std::string &cause, int &attempts)
{
    if (readings.empty())
        return true;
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
        auto stored = store.store(part, {}, now);
        if (stored) {
            oneStored = true;
            for (const auto &[station, mark] : *stored)
                marks[station] = std::max(marks.count(station) ? marks[station] : mark, mark);
            continue;
        }
        if (!store.reachable())
            return false;
        if (cause.empty() || part.size() == 1)
            cause = stored.error();
        failed.push_back(std::move(part));
    }
    if (!oneStored && failed.size() == 2 && failed[0].size() + failed[1].size() > 2 && !store.writable())
        return false;
    for (const std::vector<StationReading> &part : failed)
        if (!storeInParts(store, part, now, marks, held, cause, attempts))
            return false;
    return true;
}

Expected<Collector::Marks> Collector::storeWhatItTakes(ReadingStore &store,
                                                       const std::vector<StationReading> &batch,
                                                       const std::map<std::string, std::string> &statuses,
                                                       const std::string &failure, std::string &note)
{
    if (!store.reachable())
        return Failure{failure};
    const double now = wallClockNow();
    Marks marks;
    std::vector<StationReading> held;
    std::string cause;
    int attempts = 0;
    if (!storeInParts(store, batch, now, marks, held, cause, attempts) ||
        (!batch.empty() && held.size() == batch.size() && !store.writable()))
        return Failure{failure};
    // A station that waits for confirmations sends a refused reading again: held once.
    const auto heldAlready = [this](const StationReading &reading) {
        return std::find_if(heldBack_.begin(), heldBack_.end(), [&reading](const StationReading &other) {
            return other.station == reading.station && other.reading.reading.t0 == reading.reading.reading.t0;
        });
    };
    const auto fresh = std::count_if(held.begin(), held.end(), [&](const StationReading &reading) {
        return heldAlready(reading) == heldBack_.end();
    });
    if (heldBack_.size() + std::size_t(fresh) > kMostHeldBack)
        return Failure{failure};
    // States are a station's latest word, told again at its next connection: one the
    // database refuses on its own is left out.
    if (!statuses.empty() && !store.store({}, statuses, now)) {
        if (!store.reachable())
            return Failure{failure};
        for (const auto &status : statuses)
            if (!store.store({}, {status}, now) && !store.reachable())
                return Failure{failure};
    }
    if (!held.empty()) {
        addNote(note, heldText(held.size(), held.front(), cause));
        for (StationReading &reading : held) {
            if (const auto known = heldAlready(reading); known != heldBack_.end()) {
                *known = std::move(reading);
                ++heldBackCopies_;
            } else
                heldBack_.push_back(std::move(reading));
        }
        heldBackTried_ = std::chrono::steady_clock::now();
        heldBackWaiting_ = true;
    }
    return marks;
}

void Collector::retryHeldBack(ReadingStore &store, Marks &marks, std::string &note, bool whenever)
{
    if (!whenever && std::chrono::steady_clock::now() - heldBackTried_ < settings_.longestRetry)
        return;
    heldBackTried_ = std::chrono::steady_clock::now();
    std::vector<StationReading> offered = std::exchange(heldBack_, {});
    const double now = wallClockNow();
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
    heldBack_ = std::move(held);
    heldBackWaiting_ = !heldBack_.empty();
}

void Collector::publishMarks()
{
    for (auto i = marksToPublish_.begin(); i != marksToPublish_.end();) {
        const QByteArray topic = prefix_ + '/' + QByteArray::fromStdString(i->first) + kStoredSubtopic;
        const QByteArray payload = jsonText(QJsonObject{
            {QStringLiteral("utc"), QString::fromStdString(isoUtcTime(i->second, ZoneMark::Written))},
            {QStringLiteral("run"), QString::fromStdString(run_)},
        });
        if (mosquitto_publish(client_, nullptr, topic.constData(), int(payload.size()), payload.constData(), 1,
                              true) != MOSQ_ERR_SUCCESS)
            break; // tried again after the next round
        i = marksToPublish_.erase(i);
    }
}

void Collector::reportRefusals(bool all)
{
    for (const std::string &line : refusals_.due(wallClockNow(), all))
        report_(now() + " " + line);
}

} // namespace duskel
