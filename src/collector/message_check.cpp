// SPDX-License-Identifier: GPL-3.0-or-later
#include "message_check.h"

#include "core/geo_position.h"
#include "core/plausible_values.h"

#include <cmath>

namespace duskel {
namespace {

// A station's refusals are told at most once in this many seconds, as `due` checks against its
// `toldAt`.
constexpr double kReportSeconds = 60.0;
// The one entry that gathers the refusals of every station met once `mostStations_` names are
// already held.
constexpr char kOthers[] = "(other stations)";

// Leaves `reading` empty, so an empty reading is what marks a check as a refusal.
MessageCheck refusal(MessageFault fault, std::string detail)
{
    MessageCheck check;
    check.fault = fault;
    check.detail = std::move(detail);
    return check;
}

// NaN and the infinities are outside whatever the bounds; the finiteness test comes first, so
// `contains` never sees them.
bool outside(const Bounds &bounds, double value) { return !std::isfinite(value) || !bounds.contains(value); }

// Six significant digits: 21.234567 is shown as "21.2346", and 12345678 as "1.23457e+07", which
// fits the 32 bytes.
std::string shown(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.6g", value);
    return text;
}

} // namespace

// With prefix "duskel" and suffix "/status", the topic "duskel/roof/status" (18 bytes, more than 6
// + 1 + 7) gives the station "roof". The size test also keeps the station from being empty.
std::optional<std::string> stationOfTopic(std::string_view topic, std::string_view prefix, std::string_view suffix)
{
    if (topic.size() <= prefix.size() + 1 + suffix.size() || topic.substr(0, prefix.size()) != prefix ||
        topic[prefix.size()] != '/' || topic.substr(topic.size() - suffix.size()) != suffix)
        return std::nullopt;
    // Everything between the slash after the prefix and the suffix; 18 - 6 - 1 - 7 = 4 bytes in
    // the example.
    const std::string_view station =
        topic.substr(prefix.size() + 1, topic.size() - prefix.size() - 1 - suffix.size());
    // A slash would be a further level: with suffix "", "duskel/roof/status" yields "roof/status"
    // here and is refused. The characters + and # are MQTT's wildcards.
    if (station.empty() || station.size() > kLongestStationName ||
        station.find_first_of("/+#") != std::string_view::npos)
        return std::nullopt;
    // Control bytes and DEL are refused; bytes from 0x80 up pass.
    for (const char c : station)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return std::nullopt;
    // Qt drops a byte order mark that starts a text: the station would be stored, and
    // its mark kept, as the one without it, and two such names in one batch are one
    // station twice in one PostgreSQL upsert, which fails that batch for good.
    if (station.substr(0, 3) == "\xef\xbb\xbf")
        return std::nullopt;
    return std::string(station);
}

MessageCheck checkReading(const std::string &station, const QByteArray &payload, double now)
{
    ReadingParse parsed = parseReadingJson(payload);
    if (!parsed.reading)
        return refusal(MessageFault::Parse, std::string(readingFaultName(parsed.fault)) +
                                                (parsed.detail.empty() ? "" : " (" + parsed.detail + ")"));
    PublishedReading &reading = *parsed.reading;
    // The bounds are checked in this order, and only the first value found outside is named in the
    // detail.
    if (outside(kMpsasBounds, reading.reading.mpsas))
        return refusal(MessageFault::Implausible, "MPSAS " + shown(reading.reading.mpsas));
    if (outside(kNelmBounds, reading.reading.nelm))
        return refusal(MessageFault::Implausible, "NELM " + shown(reading.reading.nelm));
    if (outside(kTempBounds, reading.reading.temp))
        return refusal(MessageFault::Implausible, "temperature " + shown(reading.reading.temp));
    if (reading.latitude && !isLatitude(*reading.latitude))
        return refusal(MessageFault::Implausible, "latitude " + shown(*reading.latitude));
    if (reading.longitude && !isLongitude(*reading.longitude))
        return refusal(MessageFault::Implausible, "longitude " + shown(*reading.longitude));
    if (reading.elevation && (!std::isfinite(*reading.elevation) || std::fabs(*reading.elevation) > 100'000))
        return refusal(MessageFault::Implausible, "elevation " + shown(*reading.elevation));
    // With now at 1000, a reading timed 87401 is refused, while one timed 87400 passes.
    if (reading.reading.t0 > now + kMostFutureSeconds)
        return refusal(MessageFault::Future, "a time more than a day ahead");
    // A reading names the one before it: an "after" not before its own time names none,
    // and followed it would hold the station's mark back for good.
    if (reading.after && *reading.after >= reading.reading.t0)
        reading.after.reset();
    // An empty instrument ID takes the topic's station name, so a stored reading always names the
    // station it came in on.
    if (reading.instrumentId.empty())
        reading.instrumentId = station;
    else if (reading.instrumentId != station)
        return refusal(MessageFault::OtherStation, "the instrument ID of another station");
    MessageCheck check;
    check.reading = std::move(reading);
    return check;
}

void RefusalReport::refused(const std::string &station, const std::string &why)
{
    // Counts every refusal, those folded into the others' entry included.
    ++total_;
    auto found = stations_.find(station);
    if (found == stations_.end()) {
        // Adding the others' entry can take the map to `mostStations_` + 1 entries. Entries are
        // never removed, so that is as large as it grows.
        if (stations_.size() >= mostStations_)
            found = stations_.try_emplace(kOthers).first;
        else
            found = stations_.try_emplace(station).first;
    }
    // Told within the minute, it waits for the next line that is due.
    ++found->second.count;
    found->second.lastWhy = why;
}

// `toldAt` starts far in the past, so a station's first refusal is due at once. If told at 100, a
// refusal at 130 is due from 160 on.
std::vector<std::string> RefusalReport::due(double now, bool all)
{
    std::vector<std::string> lines;
    for (auto &[name, s] : stations_) {
        if (s.count == 0 || (!all && s.toldAt + kReportSeconds > now))
            continue;
        lines.push_back("station \"" + name + "\": " + std::to_string(s.count) +
                        (s.count == 1 ? " message refused, " : " messages refused, the last for ") + s.lastWhy +
                        "; not stored");
        // The entry stays with its count at zero, and the next minute is counted from now.
        s.toldAt = now;
        s.count = 0;
    }
    return lines;
}

bool FloodLimit::allow(const std::string &station, double now, bool &floodStarted)
{
    // The bucket's tokens grow by `rate` for each second since its last message, up to `burst`.
    // One message spends one token.
    floodStarted = false;
    auto found = buckets_.find(station);
    if (found == buckets_.end()) {
        // Drops the bucket at the front of `recent_`. The emptiness test keeps a limit of zero
        // from popping an empty list.
        if (buckets_.size() >= mostStations_ && !recent_.empty()) {
            // Forgets the station that sent last longest ago: it starts full again.
            buckets_.erase(recent_.front());
            recent_.pop_front();
        }
        // A new or forgotten station starts with a full bucket of `burst` tokens.
        found = buckets_.emplace(station, Bucket{burst_, now, false, {}}).first;
        // Map iterators stay valid while other keys are added or erased, so the list can hold them
        // and the bucket its own place in the list.
        found->second.recent = recent_.insert(recent_.end(), found);
    } else {
        // Moves this station to the newest end in constant time; no iterator is invalidated.
        recent_.splice(recent_.end(), recent_, found->second.recent);
    }
    Bucket &bucket = found->second;
    // A clock that steps back adds nothing. With rate 0.5 and an empty bucket, three seconds later
    // it holds 1.5 tokens: the message is allowed and 0.5 remain.
    bucket.tokens = std::min(burst_, bucket.tokens + std::max(0.0, now - bucket.at) * rate_);
    bucket.at = now;
    if (bucket.tokens >= 1.0) {
        bucket.tokens -= 1.0;
        // A flood is over only once at least half the burst is left after the message.
        if (bucket.tokens >= burst_ / 2)
            bucket.flooding = false;
        return true;
    }
    // True only on the refusal that starts a flood; later refusals in the same flood report false.
    floodStarted = !bucket.flooding;
    bucket.flooding = true;
    return false;
}

} // namespace duskel
