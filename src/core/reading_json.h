// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "core/reading.h"
#include "core/site_metadata.h"

#include <QByteArray>
#include <QJsonObject>

#include <optional>
#include <string>

namespace duskel {

// One reading as the station publishes it: one compact JSON object, UTC and local time
// in ISO 8601, MPSAS, NELM, temperature, counts and frequency when known, and the
// instrument ID and position when the site sets them.
QByteArray readingJson(const Reading &reading, const SiteMetadata &site);
// The same object, for a document that holds it.
QJsonObject readingObject(const Reading &reading, const SiteMetadata &site);

// A published reading as a receiver takes it back.
struct PublishedReading {
    Reading reading;          // t0 from "utc"
    std::string localTime;    // "local", as published
    std::string instrumentId; // empty when none was published
    std::optional<double> latitude, longitude, elevation;
    // The instant of the reading published before it, when the station waits for
    // its readings to be confirmed (the "after" field): a receiver can tell a gap.
    std::optional<double> after;
};

// Longer payloads are no reading of a station's.
inline constexpr qsizetype kLongestReadingJson = 4096;

enum class ReadingFault { NotJson, TooLong, MissingField, WrongType, BadTime };
const char *readingFaultName(ReadingFault fault);

struct ReadingParse {
    std::optional<PublishedReading> reading;
    ReadingFault fault = ReadingFault::NotJson; // when there is no reading
    std::string detail;                         // which field, for a report
};

// Takes a payload apart by the fields readingJson writes. Values are not checked for
// plausibility here: that is the receiver's rule.
ReadingParse parseReadingJson(const QByteArray &payload);

// "after" added to a published reading, for a station that waits for confirmations.
QByteArray withAfter(const QByteArray &json, double after);

} // namespace duskel
