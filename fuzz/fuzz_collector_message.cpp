// SPDX-License-Identifier: GPL-3.0-or-later
// Every message the collector takes from the broker, topic and payload, comes from
// whoever can reach the broker. Whatever they hold, a topic it takes names one station
// that can stand in a topic filter, and a reading it takes is one it may store: of
// that station, plausible and not more than a day ahead; a payload over the limit is
// never taken, however well formed.
//
// The input: one byte of choices (the topic's suffix, the collector's clock, whether
// the payload is padded past the limit), then the topic, a line feed and the payload.
#include "collector/message_check.h"
#include "core/plausible_values.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view kPrefix = "net";

[[noreturn]] void fail(const char *what, const std::string &about)
{
    std::fprintf(stderr, "%s: %s\n", what, about.c_str());
    std::abort();
}

void checkTopic(std::string_view topic, std::string_view suffix)
{
    const auto station = duskel::stationOfTopic(topic, kPrefix, suffix);
    if (!station)
        return;
    if (station->empty() || station->size() > duskel::kLongestStationName ||
        station->find_first_of("/+#") != std::string::npos)
        fail("a station that is no single topic level", *station);
    for (const char c : *station)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            fail("a station with a control character", *station);
    if (std::string(kPrefix) + "/" + *station + std::string(suffix) != topic)
        fail("a station that is not the topic's own", *station);
}

bool within(const duskel::Bounds &bounds, double value) { return std::isfinite(value) && bounds.contains(value); }

void checkMessage(const std::string &station, const QByteArray &payload, double now)
{
    const duskel::MessageCheck check = duskel::checkReading(station, payload, now);
    if (!check.reading) {
        if (check.detail.empty())
            fail("a refusal that says nothing", station);
        return;
    }
    if (payload.size() > duskel::kLongestReadingJson)
        fail("a payload over the limit taken", std::to_string(payload.size()) + " bytes");
    const duskel::PublishedReading &taken = *check.reading;
    const duskel::Reading &r = taken.reading;
    if (!within(duskel::kMpsasBounds, r.mpsas) || !within(duskel::kNelmBounds, r.nelm) ||
        !within(duskel::kTempBounds, r.temp))
        fail("an implausible reading taken", std::string(payload.constData(), size_t(payload.size())));
    if (!std::isfinite(r.t0) || r.t0 > now + duskel::kMostFutureSeconds)
        fail("a reading more than a day ahead taken", std::to_string(r.t0));
    if (taken.instrumentId != station)
        fail("the reading of another station taken", taken.instrumentId);
    if ((taken.latitude && !(std::fabs(*taken.latitude) <= 90)) ||
        (taken.longitude && !(std::fabs(*taken.longitude) <= 180)) ||
        (taken.elevation && !std::isfinite(*taken.elevation)))
        fail("an impossible position taken", std::string(payload.constData(), size_t(payload.size())));
    if (taken.after && !(*taken.after < r.t0))
        fail("an \"after\" not before the reading kept", std::to_string(*taken.after));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    // The collector's clock: the seeds' evening (2024-03-09T20:40:05Z), the epoch, and
    // instants far before and after.
    static constexpr double kClocks[] = {1710016805.0, 0.0, -1.0e12, 4.0e9};
    const unsigned choices = data[0];
    const std::string_view suffix = (choices & 1) ? "/status" : "";
    const double now = kClocks[(choices >> 1) & 3];
    const bool padded = (choices & 8) != 0;

    const std::string_view rest(reinterpret_cast<const char *>(data) + 1, size - 1);
    const std::size_t lineEnd = rest.find('\n');
    const std::string_view topic = rest.substr(0, lineEnd);
    QByteArray payload;
    if (lineEnd != std::string_view::npos)
        payload = QByteArray(rest.data() + lineEnd + 1, qsizetype(rest.size() - lineEnd - 1));

    checkTopic(topic, suffix);
    // The station as the collector has it: the topic's, or any text for a topic it
    // would not have taken.
    const auto station = duskel::stationOfTopic(topic, kPrefix, "");
    const std::string name = station ? *station : std::string(topic);
    checkMessage(name, payload, now);
    if (padded) {
        // Blanks after the object keep it JSON: only the length can refuse it.
        QByteArray longer = payload;
        longer.append(std::max<qsizetype>(1, duskel::kLongestReadingJson + 1 - payload.size()), ' ');
        const duskel::MessageCheck check = duskel::checkReading(name, longer, now);
        if (check.reading || check.fault != duskel::MessageFault::Parse)
            fail("a payload over the limit not refused as such", std::to_string(longer.size()) + " bytes");
    }
    return 0;
}
