// SPDX-License-Identifier: GPL-3.0-or-later
#include "reading_json.h"

#include "core/decimal_number.h"
#include "core/local_time.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QJsonValue>

#include <cmath>
#include <string_view>
#include <utility>

namespace duskel {

// Compact output puts the object on one line with no spaces.
QByteArray readingJson(const Reading &reading, const SiteMetadata &site)
{
    return QJsonDocument(readingObject(reading, site)).toJson(QJsonDocument::Compact);
}

// The five fields utc, local, mpsas, nelm and temperature are always written, and they are the
// ones parseReadingJson requires. The other keys are added only when their value is known.
QJsonObject readingObject(const Reading &reading, const SiteMetadata &site)
{
    QJsonObject object{
        {QStringLiteral("utc"), QString::fromStdString(isoUtcTime(reading.t0, ZoneMark::Written))},
        {QStringLiteral("local"), QString::fromStdString(isoLocalTime(reading.t0, ZoneMark::Written))},
        {QStringLiteral("mpsas"), reading.mpsas},
        {QStringLiteral("nelm"), reading.nelm},
        {QStringLiteral("temperature"), reading.temp},
    };
    // JSON has only one number type, so counts go out as a double. parseReadingJson takes them
    // back only as whole numbers that a double holds exactly.
    if (reading.counts)
        object.insert(QStringLiteral("counts"), double(*reading.counts));
    if (reading.frequency)
        object.insert(QStringLiteral("frequency"), double(*reading.frequency));
    // An empty ID means none, and it is then left out, so a parse of the payload gives an empty
    // instrumentId again.
    if (!site.instrumentId.empty())
        object.insert(QStringLiteral("instrument_id"), QString::fromStdString(site.instrumentId));
    // The coordinates are stored as text in the settings. They are published as numbers only when
    // parseDecimal accepts them; any other text is left out rather than written as a string.
    const auto coordinate = [&object](const char *key, const std::string &text) {
        if (const auto value = parseDecimal(std::string_view(text)))
            object.insert(QLatin1String(key), *value);
    };
    coordinate("latitude", site.latitude);
    coordinate("longitude", site.longitude);
    coordinate("elevation", site.elevation);
    return object;
}

namespace {

// Builds a ReadingParse without a reading, whose fault and detail tell the reason.
ReadingParse fault(ReadingFault kind, std::string detail)
{
    ReadingParse parse;
    parse.fault = kind;
    parse.detail = std::move(detail);
    return parse;
}

// "2024-03-09T20:40:05.123Z" as seconds since the epoch.
bool utcTimeText(const QString &text, double &seconds)
{
    const std::string bytes = text.toStdString();
    // At least 20 bytes, as in "2024-03-09T20:40:05Z". The 'Z' is dropped before isoTimeField
    // reads the rest.
    return bytes.size() >= 20 && bytes.back() == 'Z' &&
           isoTimeField(std::string_view(bytes).substr(0, bytes.size() - 1), seconds);
}

// "2024-03-09T21:40:05.123+01:00" (or "Z").
bool localTimeText(const QString &text)
{
    const std::string bytes = text.toStdString();
    double seconds = 0.0;
    // The length limit and the seconds that are thrown away show that the local text is only
    // checked for its form; it is kept as published.
    if (bytes.size() > 40)
        return false;
    if (!bytes.empty() && bytes.back() == 'Z')
        return isoTimeField(std::string_view(bytes).substr(0, bytes.size() - 1), seconds);
    // With an offset, the shortest form is 19 bytes of time plus the six of "+01:00".
    if (bytes.size() < 25)
        return false;
    const std::string_view zone = std::string_view(bytes).substr(bytes.size() - 6);
    int hours = 0, minutes = 0;
    // The last six bytes must be ±HH:MM with hours at most 23 and minutes at most 59, and what
    // comes before them must parse as a time.
    return (zone[0] == '+' || zone[0] == '-') && zone[3] == ':' && digitsAt(zone, 1, 2, hours) &&
           digitsAt(zone, 4, 2, minutes) && hours <= 23 && minutes <= 59 &&
           isoTimeField(std::string_view(bytes).substr(0, bytes.size() - 6), seconds);
}

// A whole number that a double holds exactly.
std::optional<long long> wholeNumber(double value)
{
    // Above 2^53 a double skips whole numbers, so a whole value there may not be the number that
    // was sent. The limit also keeps the cast within the range of long long.
    constexpr double kExact = 9007199254740992.0; // 2^53
    if (!std::isfinite(value) || value != std::floor(value) || std::fabs(value) > kExact)
        return std::nullopt;
    return static_cast<long long>(value);
}

} // namespace

const char *readingFaultName(ReadingFault fault)
{
    switch (fault) {
    case ReadingFault::NotJson:
        return "not a JSON object";
    case ReadingFault::TooLong:
        return "over 4 KiB";
    case ReadingFault::MissingField:
        return "a field missing";
    case ReadingFault::WrongType:
        return "a field of the wrong type";
    case ReadingFault::BadTime:
        return "a time that does not parse";
    }
    // Reached only for a value that is not one of the named faults.
    return "?";
}

ReadingParse parseReadingJson(const QByteArray &payload)
{
    // The size is checked before parsing, so an oversized payload is never parsed.
    if (payload.size() > kLongestReadingJson)
        return fault(ReadingFault::TooLong, std::to_string(payload.size()) + " bytes");
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(payload, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return fault(ReadingFault::NotJson, {});
    const QJsonObject object = document.object();
    PublishedReading published;
    // Every required field is checked for presence first, so a missing field is reported as
    // MissingField even when another field has the wrong type.
    for (const char *key : {"utc", "local", "mpsas", "nelm", "temperature"})
        if (!object.contains(QLatin1String(key)))
            return fault(ReadingFault::MissingField, key);
    // Both lambdas store the converted value even on a type mismatch (an empty string or 0) and
    // return whether the type matched; the caller fails on false.
    const auto text = [&object](const char *key, QString &value) {
        const QJsonValue field = object.value(QLatin1String(key));
        value = field.toString();
        return field.isString();
    };
    const auto number = [&object](const char *key, double &value) {
        const QJsonValue field = object.value(QLatin1String(key));
        value = field.toDouble();
        return field.isDouble();
    };
    QString utc, local;
    if (!text("utc", utc))
        return fault(ReadingFault::WrongType, "utc");
    if (!text("local", local))
        return fault(ReadingFault::WrongType, "local");
    // Only "utc" sets t0; "local" is only checked.
    if (!utcTimeText(utc, published.reading.t0))
        return fault(ReadingFault::BadTime, "utc");
    if (!localTimeText(local))
        return fault(ReadingFault::BadTime, "local");
    published.localTime = local.toStdString();
    if (!number("mpsas", published.reading.mpsas))
        return fault(ReadingFault::WrongType, "mpsas");
    if (!number("nelm", published.reading.nelm))
        return fault(ReadingFault::WrongType, "nelm");
    if (!number("temperature", published.reading.temp))
        return fault(ReadingFault::WrongType, "temperature");
    // Counts and frequency may be absent. When present, a value that is not a number, or not a
    // whole one (12.5, for example), is a WrongType fault.
    for (const auto &[key, target] :
         {std::pair{"counts", &published.reading.counts}, std::pair{"frequency", &published.reading.frequency}}) {
        if (!object.contains(QLatin1String(key)))
            continue;
        double value = 0.0;
        const auto whole = number(key, value) ? wholeNumber(value) : std::nullopt;
        if (!whole)
            return fault(ReadingFault::WrongType, key);
        *target = whole;
    }
    if (object.contains(QStringLiteral("instrument_id"))) {
        QString id;
        if (!text("instrument_id", id))
            return fault(ReadingFault::WrongType, "instrument_id");
        published.instrumentId = id.toStdString();
    }
    // Coordinates may be absent too, but when one is present it must be a number.
    for (const auto &[key, target] :
         {std::pair{"latitude", &published.latitude}, std::pair{"longitude", &published.longitude},
          std::pair{"elevation", &published.elevation}}) {
        if (!object.contains(QLatin1String(key)))
            continue;
        double value = 0.0;
        if (!number(key, value))
            return fault(ReadingFault::WrongType, key);
        *target = value;
    }
    // "after" comes only from withAfter and has the same UTC form as "utc".
    if (object.contains(QStringLiteral("after"))) {
        QString after;
        double seconds = 0.0;
        if (!text("after", after))
            return fault(ReadingFault::WrongType, "after");
        if (!utcTimeText(after, seconds))
            return fault(ReadingFault::BadTime, "after");
        published.after = seconds;
    }
    ReadingParse parse;
    parse.reading = std::move(published);
    return parse;
}

// The text is edited rather than parsed again: the closing brace is dropped and the field is
// appended, with no comma when the object was empty, so "{}" becomes {"after":"…"}. A payload that
// does not end in '}' is returned unchanged.
QByteArray withAfter(const QByteArray &json, double after)
{
    if (!json.endsWith('}'))
        return json;
    QByteArray text = json.chopped(1);
    text += (text.endsWith('{') ? "" : ",") + QByteArray("\"after\":\"") +
            isoUtcTime(after, ZoneMark::Written).c_str() + "\"}";
    return text;
}

} // namespace duskel
