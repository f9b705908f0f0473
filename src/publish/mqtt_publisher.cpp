// SPDX-License-Identifier: GPL-3.0-or-later
#include "mqtt_publisher.h"

#include "core/boot_clock_waiter.h"
#include "core/local_time.h"
#include "core/reading_json.h"
#include "core/retry_backoff.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>

namespace duskel {
namespace {

constexpr std::chrono::milliseconds kLoop{200};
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

QByteArray below(const MqttTarget &target, const char *subtopic)
{
    return (target.topic + QLatin1String(subtopic)).toUtf8();
}

MqttSessionSetup sessionSetup(const MqttTarget &target, const PublisherSettings &settings)
{
    MqttSessionSetup setup;
    setup.target = target;
    setup.will = MqttWill{below(target, kStatusSubtopic), "offline"};
    setup.keepAlive = settings.keepAlive;
    setup.failureNote = "; readings are kept in the spool";
    return setup;
}

} // namespace

MqttPublisher::MqttPublisher(MqttTarget target, const QString &folder, SiteMetadata site,
                             PublisherSettings settings, std::function<void(const std::string &)> report)
    : target_(std::move(target)), site_(std::move(site)), settings_(settings), report_(std::move(report)),
      spool_(folder, settings.spoolLimit),
      session_(sessionSetup(target_, settings_),
               MqttHandlers{
                   .connected = [this](bool back) { connected(back); },
                   .message = [this](std::string_view, const QByteArray &payload) { markReceived(payload); },
                   .published = [this](int mid) { acknowledged(mid); },
               },
               [this](const std::string &line) { report_(now() + " " + line); })
{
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
    if (trouble.empty())
        spoolTrouble_.forget();
    else if (spoolTrouble_.isNew(trouble))
        report_(now() + " MQTT: " + trouble);
}

std::string MqttPublisher::spoolTrouble() const
{
    std::lock_guard lock(pendingMutex_);
    return spoolTrouble_.cause();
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
        if (!session_.open() && !session_.connect()) {
            if (!waiter.sleepFor(backoff.failed()))
                break;
            continue;
        }
        if (!session_.loop(kLoop)) {
            disconnected();
            if (!waiter.sleepFor(backoff.failed()))
                break;
            continue;
        }
        if (!session_.connected())
            continue; // the broker's answer is still to come
        backoff.succeeded();
        publishWaiting();
        if (reportBack_ && sent_.empty() && next_ >= spool_.end()) {
            report_(now() + " MQTT: " + mqttUrlText(target_).toStdString() + " is back; " +
                    std::to_string(sentSinceBack_) + " readings sent from the spool");
            reportBack_ = false;
        }
    }
    // A clean goodbye: the last will is only for connections that break.
    if (session_.connected())
        session_.publish(below(target_, kStatusSubtopic), "offline", true);
    session_.goodbye();
}

void MqttPublisher::connected(bool back)
{
    online_ = true;
    if (back) {
        reportBack_ = true;
        sentSinceBack_ = 0;
    }
    session_.publish(below(target_, kStatusSubtopic), "online", true);
    if (settings_.confirm) {
        session_.subscribe({below(target_, kStoredSubtopic)});
        lastProgress_ = std::chrono::steady_clock::now();
    }
}

void MqttPublisher::disconnected()
{
    online_ = false;
    {
        std::lock_guard lock(pendingMutex_);
        unspooled_.clear(); // at most once: what did not go out is not sent again
    }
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
            session_.publish(topic, json, false);
        unspooled_.clear();
        if (latestPending_ && session_.publish(below(target_, kLatestSubtopic), latest_, true))
            latestPending_ = false;
    }
    next_ = std::max(next_, spool_.first());
    while (int(sent_.size()) < settings_.inflight && next_ < spool_.end()) {
        const auto line = spool_.at(next_);
        if (!line) {
            // It waits in the spool, to be read again in the next round.
            if (spoolReadFailure_.isNew(line.error()))
                report_(now() + " MQTT: " + line.error());
            break;
        }
        spoolReadFailure_.forget();
        if (line->isEmpty()) { // dropped meanwhile, the spool being full
            next_ = spool_.first();
            continue;
        }
        const QByteArray payload = settings_.confirm ? linked(*line, next_) : *line;
        int mid = 0;
        if (!session_.publish(topic, payload, false, &mid))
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
    if (!done && doneFailure_.isNew(done.error()))
        report_(now() + " MQTT: " + done.error());
    else if (done && spool_.countWritten())
        doneFailure_.forget();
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

} // namespace duskel
