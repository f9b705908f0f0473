// SPDX-License-Identifier: GPL-3.0-or-later
#include "collector.h"

#include "core/boot_clock_waiter.h"
#include "core/local_time.h"
#include "core/retry_backoff.h"
#include "core/text_escape.h"

#include <QJsonObject>
#include <QRandomGenerator>

#include <iterator>
#include <utility>

namespace duskel {
namespace {

// The time each turn of run() hands to session_.loop; it sets how often commits, marks and refusal
// reports are looked at between broker traffic.
constexpr std::chrono::milliseconds kLoop{50};

// The fixed client ID with keepSession set asks the broker to keep this session's subscription and
// its unsent messages while the collector is away, which the database-down path relies on when it
// closes the session.
MqttSessionSetup sessionSetup(const CollectorSettings &settings)
{
    MqttSessionSetup setup;
    setup.target = settings.mqtt;
    setup.clientId = settings.clientId.toUtf8();
    setup.keepSession = true;
    setup.keepAlive = settings.keepAlive;
    return setup;
}

} // namespace

// run_ is a random 64-bit number in hex, sent with every mark. committer_ starts its thread in its
// own constructor, so it is built last, from settings_ already moved in.
Collector::Collector(CollectorSettings settings, std::function<void(const std::string &)> report)
    : settings_(std::move(settings)), report_(std::move(report)),
      run_(QByteArray::number(QRandomGenerator::system()->generate64(), 16).toStdString()),
      prefix_(settings_.mqtt.topic.toUtf8()),
      session_(
          sessionSetup(settings_),
          MqttHandlers{
              .connected = [this](bool back) { connected(back); },
              .message = [this](std::string_view topic, const QByteArray &payload) { received(topic, payload); },
              .published = {},
              .subscribed = [this](int mid, bool granted) { subscribed(mid, granted); },
          },
          [this](const std::string &line) { report_(now() + " " + line); }),
      flood_(settings_.floodRate, settings_.floodBurst), committer_(settings_.database, settings_.longestRetry)
{
}

Collector::~Collector() = default;

// Local wall-clock time in the readings' format; every reported line starts with it.
std::string Collector::now() const { return localTimeText(wallClockNow(), kReadingTimeFormat); }

void Collector::run(const RunFlag &running)
{
    // A false return from its sleeps ends the loop, so clearing running stops a long backoff pause
    // early.
    const BootClockWaiter waiter(running);
    // Broker and database failures each grow their own pause, and each resets only on its own
    // success.
    RetryBackoff brokerBackoff(settings_.firstRetry, settings_.longestRetry);
    RetryBackoff databaseBackoff(settings_.firstRetry, settings_.longestRetry);
    bool databaseDown = false;
    // Zero at start, so the first commit of nothing for held-back readings may start at once.
    std::chrono::steady_clock::time_point heldBackAsked{};
    while (running.isSet()) {
        if (databaseDown) {
            if (!waiter.sleepFor(databaseBackoff.failed()))
                break;
            // commitNow waits for the commit that is out and then commits pending_ synchronously;
            // a failure keeps databaseDown set and the session closed, and the next turn sleeps
            // longer.
            if (!commitNow())
                continue;
            report_(now() + " the database is back; stored what was held");
            databaseDown = false;
            databaseBackoff.succeeded();
        }
        // After the database comes back the session is closed, so this reconnects; a failed
        // connect or loop retries after a growing pause.
        if ((!session_.open() && !session_.connect()) || !session_.loop(kLoop)) {
            if (!waiter.sleepFor(brokerBackoff.failed()))
                break;
            continue;
        }
        // The broker backoff resets only once the session reports itself connected, not merely
        // when loop succeeded.
        if (session_.connected())
            brokerBackoff.succeeded();
        // States count too: a flood of them over many stations is bounded like readings.
        const bool full = pending_.size() + statuses_.size() >= std::size_t(settings_.batch);
        // A full batch waits for the one before it: what is held stays bounded.
        const std::optional<bool> committed = finishCommit(full);
        // committed is nullopt while the commit thread is still busy and full was false, true when
        // nothing was out or the commit succeeded, and false when the database failed and the
        // batch was put back in pending_.
        if (committed && !*committed) {
            // Nothing more is taken from the broker until the database is back: it keeps
            // the session's readings meanwhile.
            session_.close();
            databaseDown = true;
        } else if (!committer_.out() && (!pending_.empty() || !statuses_.empty()) &&
                   (full || std::chrono::steady_clock::now() - pendingSince_ >= settings_.commitEvery)) {
            // Only one commit is out at a time. With batch 2000 and commitEvery 200 ms, a commit
            // starts once readings plus states reach 2000 or the first of them has waited 200 ms.
            startCommit();
        } else if (!committer_.out() && committer_.heldBackWaiting() &&
                   std::chrono::steady_clock::now() - heldBackAsked >= settings_.longestRetry / 2) {
            // Nothing new to store: a commit of nothing, so that what is held back is
            // offered again all the same.
            heldBackAsked = std::chrono::steady_clock::now();
            // Without offerHeldBack, the commit thread still offers held-back readings only once
            // heldBackEvery_ has passed since its last try; heldBackAsked keeps these empty
            // commits to one per half of longestRetry.
            startCommit();
        }
        // A mark whose publish fails stays in marksToPublish_ for the next turn.
        if (session_.connected())
            publishMarks();
        reportRefusals();
    }
    (void)finishCommit(true);
    if (!pending_.empty() || !statuses_.empty() || committer_.heldBackWaiting())
        (void)commitNow(true);
    if (session_.connected())
        publishMarks();
    session_.goodbye();
    // all set: every refusal summary still held is reported before the run ends.
    reportRefusals(true);
    // No commit is out now: what the commit thread held back is settled.
    if (committer_.heldBack() > 0)
        report_(now() + " " + std::to_string(committer_.heldBack()) +
                " readings the database refused are not stored (a station that waits for confirmations sends "
                "them again)");
    // stored_ counts every reading of a successful batch, refused ones included. A batch of 100
    // with one refused adds 100; if the station sends it again and it is refused again, stored_
    // gains it once more and heldBackCopies counts one copy, so the figure stays 100, or 99 while
    // it is still held back.
    report_(now() + " took " + std::to_string(stored_ - committer_.heldBack() - committer_.heldBackCopies()) +
            " readings in this run (each stored once)");
}

// Called on each connection; both filters are subscribed to anew each time.
void Collector::connected(bool back)
{
    if (back)
        report_(now() + " MQTT: connected to " + mqttUrlText(settings_.mqtt).toStdString());
    // With shareGroup "g" and prefix "net" the readings filter is "$share/g/net/+"; without a
    // group it is "net/+", so several collectors in one group split the readings.
    const QByteArray readings =
        (settings_.shareGroup.isEmpty() ? QByteArray() : "$share/" + settings_.shareGroup.toUtf8() + '/') +
        prefix_ + "/+";
    // Every collector follows every station's state; a shared subscription would get
    // no retained state at all.
    const QByteArray status = prefix_ + "/+" + kStatusSubtopic;
    // subscribeMid_ is replaced on every reconnect, so only the acknowledgement of the latest
    // request counts.
    subscribing_ = {readings.toStdString(), status.toStdString()};
    subscribeMid_ = session_.subscribe({readings, status});
}

void Collector::subscribed(int mid, bool granted)
{
    // Told at most once per Collector, and never for a refused grant.
    if (mid != subscribeMid_ || subscribedTold_ || !granted)
        return;
    subscribedTold_ = true;
    report_(now() + " MQTT: receiving from " + mqttUrlText(settings_.mqtt).toStdString() + " (subscribed to " +
            subscribing_[0] + " and " + subscribing_[1] + ")");
}

// A state keeps only the newest per station in statuses_; a reading must pass the flood limit and
// checkReading before it joins pending_. Refusals are counted in refusals_ and reported later in
// summaries, not one by one.
void Collector::received(std::string_view topic, const QByteArray &payload)
{
    const std::string_view prefix(prefix_.constData(), std::size_t(prefix_.size()));
    // Set on any message while nothing is held, refused ones included; this starts the commitEvery
    // clock of run().
    if (pending_.empty() && statuses_.empty())
        pendingSince_ = std::chrono::steady_clock::now();
    // State topics are tried first, since a reading's topic is matched with an empty suffix.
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
    // floodStarted is set only on the message that starts a flood, so the flood is reported once
    // while each message refused counts in refusals_.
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

// std::exchange leaves pending_ and statuses_ empty, so messages arriving meanwhile form the next
// batch while the thread owns this one.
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
    // The thread hands back its batch: a failed batch [a, b] with [c] received meanwhile becomes
    // pending_ [a, b, c], and a newer state from statuses_ replaces the batch's for the same
    // station.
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
        // Reported only when databaseFailure_ takes the text as new; forget() after a success lets
        // the next failure be told again.
        if (databaseFailure_.isNew(failure))
            report_(now() + " cannot store " + std::to_string(pending_.size()) + " readings in " +
                    databaseUrlText(settings_.database).toStdString() + ": " + failure +
                    "; they are held and the database tried again");
        return false;
    }
    databaseFailure_.forget();
    stored_ += outcome->readings.size();
    // A later mark overwrites an unpublished earlier one, so each station's newest mark is
    // published.
    for (const auto &[station, mark] : *outcome->marks)
        marksToPublish_[station] = mark;
    return true;
}

// False if the commit that was out or the new one fails; on false the batch is back in pending_.
bool Collector::commitNow(bool offerHeldBack)
{
    if (!finishCommit(true).value_or(false))
        return false;
    startCommit(offerHeldBack);
    return finishCommit(true).value_or(false);
}

void Collector::publishMarks()
{
    // Publishes retained and stops at the first failed publish, leaving that mark and the rest for
    // the next call.
    for (auto i = marksToPublish_.begin(); i != marksToPublish_.end();) {
        const QByteArray topic = prefix_ + '/' + QByteArray::fromStdString(i->first) + kStoredSubtopic;
        const QByteArray payload = jsonText(QJsonObject{
            {QStringLiteral("utc"), QString::fromStdString(isoUtcTime(i->second, ZoneMark::Written))},
            {QStringLiteral("run"), QString::fromStdString(run_)},
        });
        if (!session_.publish(topic, payload, true))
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
