// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// What the collector takes from the network, checked before anything is stored: every
// message comes from whoever can reach the broker. A message that fails is counted for
// its station and told at most once a minute for each, never stored.

#include "core/reading_json.h"

#include <QByteArray>

#include <list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace duskel {

// A station's name is one topic level of at most this many bytes.
inline constexpr std::size_t kLongestStationName = 200;
// A reading may lie at most this far ahead of the collector's clock.
inline constexpr double kMostFutureSeconds = 86400.0;

// The station of topic PREFIX/<station><suffix> ("" or "/status"), or none when the
// topic does not have that form.
std::optional<std::string> stationOfTopic(std::string_view topic, std::string_view prefix,
                                          std::string_view suffix);

enum class MessageFault { Parse, Implausible, Future, Topic, OtherStation, Flood };

struct MessageCheck {
    std::optional<PublishedReading> reading;
    MessageFault fault = MessageFault::Parse;
    std::string detail; // what was wrong, for the report
};

// A reading published on station's topic, at now (seconds since the epoch): parsed,
// within the plausible bounds, not more than a day ahead, and of that station (one
// that names no instrument gets the station's name).
MessageCheck checkReading(const std::string &station, const QByteArray &payload, double now);

// The refusals of each station, told at most once a minute for each. Stations are
// bounded in number: refusals of stations beyond that are told as those of "others".
class RefusalReport {
public:
    explicit RefusalReport(std::size_t mostStations = 10'000) : mostStations_(mostStations) {}

    void refused(const std::string &station, const std::string &why);
    // The lines due at now, one per station with refusals not yet told; with all, every
    // station's that has any (at the end of a run).
    std::vector<std::string> due(double now, bool all = false);
    // Every refusal so far.
    std::size_t total() const { return total_; }

private:
    struct Station {
        double toldAt = -1e300;
        std::size_t count = 0;
        std::string lastWhy;
    };
    std::size_t mostStations_;
    std::map<std::string, Station> stations_;
    std::size_t total_ = 0;
};

// A station that sends far more readings than any interval of its allows is limited:
// each station may send burst readings at once and rate a second after that. The
// stations are bounded in number by forgetting the ones that have been quiet longest.
class FloodLimit {
public:
    FloodLimit(double rate, double burst, std::size_t mostStations = 100'000)
        : rate_(rate), burst_(burst), mostStations_(mostStations)
    {
    }
    // Each bucket holds its place in the list of the recent: not to be copied.
    FloodLimit(const FloodLimit &) = delete;
    FloodLimit &operator=(const FloodLimit &) = delete;
    // Whether station may send one more at now; the first refusal of a flood
    // reports itself through floodStarted.
    bool allow(const std::string &station, double now, bool &floodStarted);

private:
    struct Bucket;
    using Buckets = std::map<std::string, Bucket>;
    struct Bucket {
        double tokens;
        double at;
        bool flooding = false;
        std::list<Buckets::iterator>::iterator recent; // its place in recent_
    };
    double rate_, burst_;
    std::size_t mostStations_;
    Buckets buckets_;
    // The stations from the one that sent last longest ago to the latest: the one to
    // forget is found at once, however many there are.
    std::list<Buckets::iterator> recent_;
};

} // namespace duskel
