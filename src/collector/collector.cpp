// SPDX-License-Identifier: GPL-3.0-or-later
#include "collector.h"

#include "core/boot_clock_waiter.h"
#include "core/local_time.h"
#include "core/retry_backoff.h"
#include "core/text_escape.h"

#include <QJsonObject>
#include <QRandomGenerator>

#include <mosquitto.h>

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
      flood_(settings_.floodRate, settings_.floodBurst), committer_(settings_.database, settings_.longestRetry)
{
    initialiseLibrary();
    run_ = QByteArray::number(QRandomGenerator::system()->generate64(), 16).toStdString();
}

Collector::~Collector() { disconnect(); }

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
        } else if (!committer_.out() && (!pending_.empty() || !statuses_.empty()) &&
                   (full || std::chrono::steady_clock::now() - pendingSince_ >= settings_.commitEvery)) {
            startCommit();
        } else if (!committer_.out() && committer_.heldBackWaiting() &&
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
    if (!pending_.empty() || !statuses_.empty() || committer_.heldBackWaiting())
        (void)commitNow(true);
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
    if (committer_.heldBack() > 0)
        report_(now() + " " + std::to_string(committer_.heldBack()) +
                " readings the database refused are not stored (a station that waits for confirmations sends "
                "them again)");
    report_(now() + " took " + std::to_string(stored_ - committer_.heldBack() - committer_.heldBackCopies()) +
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
    mosquitto_subscribe(client, nullptr, readings.constData(), 1);
    mosquitto_subscribe(client, nullptr, status.constData(), 1);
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

void Collector::startCommit(bool offerHeldBack)
{
    committer_.start(std::exchange(pending_, {}), std::exchange(statuses_, {}), offerHeldBack);
}

std::optional<bool> Collector::finishCommit(bool wait)
{
    if (!committer_.out())
        return true;
    std::optional<CommitOutcome> outcome = committer_.finish(wait);
    if (!outcome)
        return std::nullopt;
    if (!outcome->note.empty())
        report_(now() + " " + outcome->note);
    if (!outcome->marks) {
        // Held again, ahead of what came meanwhile, and each station's newest state kept.
        std::vector<StationReading> &batch = outcome->readings;
        batch.insert(batch.end(), std::make_move_iterator(pending_.begin()),
                     std::make_move_iterator(pending_.end()));
        pending_ = std::move(batch);
        StationStatuses &statuses = outcome->statuses;
        for (auto &[station, status] : statuses_)
            statuses[station] = std::move(status);
        statuses_ = std::move(statuses);
        const std::string &failure = outcome->marks.error();
        if (failure != databaseFailure_)
            report_(now() + " cannot store " + std::to_string(pending_.size()) + " readings in " +
                    databaseUrlText(settings_.database).toStdString() + ": " + failure +
                    "; they are held and the database tried again");
        databaseFailure_ = failure;
        return false;
    }
    databaseFailure_.clear();
    stored_ += outcome->readings.size();
    for (const auto &[station, mark] : *outcome->marks)
        marksToPublish_[station] = mark;
    return true;
}

bool Collector::commitNow(bool offerHeldBack)
{
    if (!finishCommit(true).value_or(false))
        return false;
    startCommit(offerHeldBack);
    return finishCommit(true).value_or(false);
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
