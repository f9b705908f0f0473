// SPDX-License-Identifier: GPL-3.0-or-later
#include "mqtt_publisher.h"

#include "core/boot_clock_waiter.h"
#include "core/local_time.h"
#include "core/retry_backoff.h"
#include "datalog/row_fields.h"
#include "publish/reading_json.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <mosquitto.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace duskel {
namespace {

constexpr int kKeepAliveSeconds = 30;
constexpr int kLoopMs = 200;
constexpr char kStoredSubtopic[] = "/stored";
constexpr std::size_t kRunsRemembered = 16;

// The "utc" of a spooled or published reading, or of a stored mark.
std::optional<double> utcOf(const QByteArray &json)
{
    const QString text = QJsonDocument::fromJson(json).object().value(u"utc").toString();
    const std::string bytes = text.toStdString();
    double seconds = 0.0;
    if (bytes.size() < 20 || bytes.back() != 'Z' ||
        !isoTimeField(std::string_view(bytes).substr(0, bytes.size() - 1), seconds))
        return std::nullopt;
    return seconds;
}

void initialiseLibrary()
{
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}

} // namespace

MqttPublisher::MqttPublisher(MqttTarget target, const QString &folder, SiteMetadata site,
                             PublisherSettings settings, std::function<void(const std::string &)> report)
    : target_(std::move(target)), site_(std::move(site)), settings_(settings), report_(std::move(report)),
      spool_(folder, settings.spoolLimit)
{
    initialiseLibrary();
    reportLoad();
    next_ = spool_.first();
    running_.set();
    thread_ = std::thread([this] { run(); });
}

MqttPublisher::~MqttPublisher()
{
    running_.clear();
    thread_.join();
}

std::string MqttPublisher::now() const { return localTimeText(wallClockNow(), kReadingTimeFormat); }

void MqttPublisher::reportLoad()
{
    const SpoolLoad &load = spool_.load();
    const std::string file = spool_.fileName().toStdString();
    if (load.skippedLines > 0)
        report_(now() + " MQTT: " + std::to_string(load.skippedLines) +
                (load.skippedLines == 1 ? " line of " : " lines of ") + file +
                (load.skippedLines == 1 ? " is" : " are") +
                " no reading (damaged, or cut short by a crash or a full disk) and skipped");
    if (load.overBound > 0)
        report_(now() + " MQTT: " + file + " held " + std::to_string(load.overBound + settings_.spoolLimit) +
                " readings, more than its bound of " + std::to_string(settings_.spoolLimit) + "; the oldest " +
                std::to_string(load.overBound) + " are dropped");
    for (const std::string &failure : load.failures)
        report_(now() + " MQTT: " + failure);
}

// Tells what went wrong with the spool once, until it changes. Called with
// pendingMutex_ held.
void MqttPublisher::spoolState(const SpoolAdd &added)
{
    if (added.kept && unkept_)
        report_(now() + " MQTT: readings are kept in the spool again");
    unkept_ = !added.kept;
    const std::string trouble = added.kept ? added.failure
                                           : "readings are not kept in the spool: " + added.failure +
                                                 "; each is published once if the broker is connected, and "
                                                 "is lost for it if not";
    if (!trouble.empty() && trouble != spoolTrouble_)
        report_(now() + " MQTT: " + trouble);
    spoolTrouble_ = trouble;
}

std::string MqttPublisher::spoolTrouble() const
{
    std::lock_guard lock(pendingMutex_);
    return spoolTrouble_;
}

void MqttPublisher::add(const Reading &reading)
{
    const QByteArray json = readingJson(reading, site_);
    const SpoolAdd added = spool_.add(json);
    if (added.firstDrop)
        report_(now() + " MQTT: the spool is full (" + std::to_string(settings_.spoolLimit) +
                " readings); the oldest are dropped from now on");
    std::lock_guard lock(pendingMutex_);
    spoolState(added);
    if (!added.kept && online_) {
        if (unspooled_.size() >= std::size_t(settings_.inflight))
            unspooled_.pop_front();
        unspooled_.push_back(json);
    }
    latest_ = json;
    latestPending_ = true;
}

void MqttPublisher::run()
{
    const BootClockWaiter waiter(running_);
    RetryBackoff backoff(settings_.firstRetry, settings_.longestRetry);
    while (running_.isSet()) {
        if (!client_ && !connect()) {
            if (!waiter.sleepFor(backoff.failed()))
                break;
            continue;
        }
        const int rc = mosquitto_loop(client_, kLoopMs, 1);
        if (rc == MOSQ_ERR_SUCCESS && connected_) {
            backoff.succeeded();
            publishWaiting();
            if (reportBack_ && sent_.empty() && next_ >= spool_.end()) {
                report_(now() + " MQTT: " + mqttUrlText(target_).toStdString() + " is back; " +
                        std::to_string(sentSinceBack_) + " readings sent from the spool");
                reportBack_ = false;
            }
            continue;
        }
        if (rc != MOSQ_ERR_SUCCESS || !lastRefusal_.empty()) {
            // A refusal has been told already, with its reason.
            disconnected(!lastRefusal_.empty() ? lastRefusal_ : std::string(mosquitto_strerror(rc)));
            if (!waiter.sleepFor(backoff.failed()))
                break;
        }
    }
    if (client_) {
        if (connected_) {
            // A clean goodbye: the last will is only for connections that break.
            const QByteArray status = (target_.topic + QLatin1String(kStatusSubtopic)).toUtf8();
            mosquitto_publish(client_, nullptr, status.constData(), 7, "offline", 1, true);
            for (int i = 0; i < 5 && mosquitto_loop(client_, 50, 1) == MOSQ_ERR_SUCCESS; ++i) {
            }
            mosquitto_disconnect(client_);
            mosquitto_loop(client_, 50, 1);
        }
        mosquitto_destroy(client_);
        client_ = nullptr;
    }
}

bool MqttPublisher::connect()
{
    client_ = mosquitto_new(nullptr, true, this);
    if (!client_) {
        report_(now() + " MQTT: cannot make a client");
        return false;
    }
    mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_connect_callback_set(client_, &MqttPublisher::onConnect);
    mosquitto_disconnect_callback_set(client_, &MqttPublisher::onDisconnect);
    mosquitto_publish_callback_set(client_, &MqttPublisher::onPublish);
    if (settings_.confirm)
        mosquitto_message_callback_set(client_, &MqttPublisher::onMessage);
    const QByteArray status = (target_.topic + QLatin1String(kStatusSubtopic)).toUtf8();
    mosquitto_will_set(client_, status.constData(), 7, "offline", 1, true);
    if (!target_.user.isEmpty()) {
        const QByteArray user = target_.user.toUtf8(), password = target_.password.toUtf8();
        mosquitto_username_pw_set(client_, user.constData(),
                                  target_.password.isEmpty() ? nullptr : password.constData());
    }
    if (target_.tls) {
        const QByteArray ca = target_.caFile.toLocal8Bit();
        mosquitto_tls_set(client_, ca.isEmpty() ? nullptr : ca.constData(),
                          ca.isEmpty() ? "/etc/ssl/certs" : nullptr, nullptr, nullptr, nullptr);
    }
    lastRefusal_.clear();
    const QByteArray host = target_.host.toUtf8();
    const int rc = mosquitto_connect(client_, host.constData(), target_.port, kKeepAliveSeconds);
    if (rc != MOSQ_ERR_SUCCESS) {
        const std::string why = rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc);
        if (why != lastFailure_) {
            report_(now() + " MQTT: cannot connect to " + mqttUrlText(target_).toStdString() + ": " + why +
                    "; readings are kept in the spool");
            lastFailure_ = why;
        }
        wentAway_ = true;
        mosquitto_destroy(client_);
        client_ = nullptr;
        return false;
    }
    return true;
}

void MqttPublisher::disconnected(const std::string &why)
{
    if (connected_ || why != lastFailure_) {
        report_(now() + " MQTT: " + mqttUrlText(target_).toStdString() + " went away (" + why +
                "); readings are kept in the spool");
        lastFailure_ = why;
    }
    wentAway_ = true;
    connected_ = false;
    online_ = false;
    {
        std::lock_guard lock(pendingMutex_);
        unspooled_.clear(); // at most once: what did not go out is not sent again
    }
    mosquitto_destroy(client_);
    client_ = nullptr;
    // What was on its way is sent again: only an acknowledgement takes it off.
    sent_.clear();
    acked_.clear();
    next_ = spool_.first();
}

void MqttPublisher::publishWaiting()
{
    resendIfStalled();
    const QByteArray topic = target_.topic.toUtf8();
    {
        std::lock_guard lock(pendingMutex_);
        for (const QByteArray &json : unspooled_)
            mosquitto_publish(client_, nullptr, topic.constData(), int(json.size()), json.constData(), 1, false);
        unspooled_.clear();
        if (latestPending_) {
            const QByteArray latest = (target_.topic + QLatin1String(kLatestSubtopic)).toUtf8();
            if (mosquitto_publish(client_, nullptr, latest.constData(), int(latest_.size()), latest_.constData(),
                                  1, true) == MOSQ_ERR_SUCCESS)
                latestPending_ = false;
        }
    }
    next_ = std::max(next_, spool_.first());
    while (int(sent_.size()) < settings_.inflight && next_ < spool_.end()) {
        const auto line = spool_.at(next_);
        if (!line) {
            // It waits in the spool, to be read again in the next round.
            if (line.error() != spoolReadFailure_)
                report_(now() + " MQTT: " + line.error());
            spoolReadFailure_ = line.error();
            break;
        }
        spoolReadFailure_.clear();
        if (line->isEmpty()) { // dropped meanwhile, the spool being full
            next_ = spool_.first();
            continue;
        }
        const QByteArray payload = settings_.confirm ? linked(*line, next_) : *line;
        int mid = 0;
        if (mosquitto_publish(client_, &mid, topic.constData(), int(payload.size()), payload.constData(), 1,
                              false) != MOSQ_ERR_SUCCESS)
            break;
        sent_[mid] = next_++;
    }
}

void MqttPublisher::acknowledged(int mid)
{
    const auto found = sent_.find(mid);
    if (found == sent_.end())
        return; // the status, the latest reading, or one the spool could not take
    const std::size_t sequence = found->second;
    sent_.erase(found);
    ++sentSinceBack_;
    if (settings_.confirm)
        return; // it stays until the collector's mark passes it
    acked_.insert(sequence);
    std::size_t front = spool_.first();
    while (!acked_.empty() && *acked_.begin() <= front) {
        if (*acked_.begin() == front)
            ++front;
        acked_.erase(acked_.begin());
    }
    doneBefore(front);
}

void MqttPublisher::doneBefore(std::size_t front)
{
    // Told once until the count is written again: one that cannot be written fails at
    // every acknowledgement.
    const Status done = spool_.doneBefore(front);
    if (!done && done.error() != doneFailure_) {
        report_(now() + " MQTT: " + done.error());
        doneFailure_ = done.error();
    } else if (done && spool_.countWritten()) {
        doneFailure_.clear();
    }
}

void MqttPublisher::onConnect(struct mosquitto *, void *self, int rc)
{
    auto *publisher = static_cast<MqttPublisher *>(self);
    if (rc != 0) {
        const std::string why = std::string("the broker refused the connection: ") + mosquitto_connack_string(rc);
        if (why != publisher->lastFailure_)
            publisher->report_(publisher->now() + " MQTT: " + mqttUrlText(publisher->target_).toStdString() +
                               ": " + why + "; readings are kept in the spool");
        publisher->lastFailure_ = why;
        publisher->lastRefusal_ = why;
        return;
    }
    publisher->connected_ = true;
    publisher->online_ = true;
    if (publisher->wentAway_) {
        publisher->reportBack_ = true;
        publisher->sentSinceBack_ = 0;
        publisher->wentAway_ = false;
    }
    publisher->lastFailure_.clear();
    const QByteArray status = (publisher->target_.topic + QLatin1String(kStatusSubtopic)).toUtf8();
    mosquitto_publish(publisher->client_, nullptr, status.constData(), 6, "online", 1, true);
    if (publisher->settings_.confirm) {
        const QByteArray stored = (publisher->target_.topic + QLatin1String(kStoredSubtopic)).toUtf8();
        mosquitto_subscribe(publisher->client_, nullptr, stored.constData(), 1);
        publisher->lastProgress_ = std::chrono::steady_clock::now();
    }
}

void MqttPublisher::onMessage(struct mosquitto *, void *self, const mosquitto_message *message)
{
    static_cast<MqttPublisher *>(self)->markReceived(
        QByteArray(static_cast<const char *>(message->payload), message->payloadlen));
}

void MqttPublisher::markReceived(const QByteArray &payload)
{
    const auto instant = utcOf(payload);
    // Anyone who can publish can write the mark: one past this station's clock would
    // confirm readings not taken yet, so it is no collector's.
    if (!instant || *instant > wallClockNow())
        return;
    const std::string run = QJsonDocument::fromJson(payload).object().value(u"run").toString().toStdString();
    if (std::find(runs_.begin(), runs_.end(), run) == runs_.end()) {
        // A collector that started anew may have lost what it had not stored yet.
        runs_.push_back(run);
        if (runs_.size() > kRunsRemembered)
            runs_.pop_front();
        next_ = spool_.first();
        sent_.clear();
    }
    if (!mark_ || *instant > *mark_) {
        mark_ = instant;
        lastProgress_ = std::chrono::steady_clock::now();
    }
    dropConfirmed();
}

// Every reading at the front of the spool that the mark has reached is done with.
void MqttPublisher::dropConfirmed()
{
    if (!mark_)
        return;
    std::size_t front = spool_.first();
    while (front < spool_.end()) {
        const auto line = spool_.at(front);
        if (!line || line->isEmpty())
            break;
        const auto instant = utcOf(*line);
        if (instant && *instant > *mark_)
            break;
        ++front;
    }
    doneBefore(front);
    next_ = std::max(next_, spool_.first());
}

// The reading as published with confirmations: naming the one before it, or the mark
// when it is the oldest kept.
QByteArray MqttPublisher::linked(const QByteArray &line, std::size_t sequence)
{
    std::optional<double> after = mark_;
    if (sequence > spool_.first())
        if (const auto before = spool_.at(sequence - 1); before && !before->isEmpty())
            after = utcOf(*before);
    return after ? withAfter(line, *after) : line;
}

void MqttPublisher::resendIfStalled()
{
    if (!settings_.confirm || !sent_.empty() || next_ <= spool_.first())
        return;
    if (std::chrono::steady_clock::now() - lastProgress_ < settings_.confirmWait)
        return;
    next_ = spool_.first();
    lastProgress_ = std::chrono::steady_clock::now();
}

void MqttPublisher::onDisconnect(struct mosquitto *, void *self, int)
{
    auto *publisher = static_cast<MqttPublisher *>(self);
    publisher->connected_ = false;
    publisher->online_ = false;
}

void MqttPublisher::onPublish(struct mosquitto *, void *self, int mid)
{
    static_cast<MqttPublisher *>(self)->acknowledged(mid);
}

} // namespace duskel
