// SPDX-License-Identifier: GPL-3.0-or-later
#include "reading_json.h"

#include "core/decimal_number.h"
#include "core/local_time.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace duskel {

QByteArray readingJson(const Reading &reading, const SiteMetadata &site)
{
    // The compact form has no line breaks, so one reading fits on one spool line.
    return QJsonDocument(readingObject(reading, site)).toJson(QJsonDocument::Compact);
}

QJsonObject readingObject(const Reading &reading, const SiteMetadata &site)
{
    QJsonObject object{
        {QStringLiteral("utc"), QString::fromStdString(isoUtcTime(reading.t0, ZoneMark::Written))},
        {QStringLiteral("local"), QString::fromStdString(isoLocalTime(reading.t0, ZoneMark::Written))},
        {QStringLiteral("mpsas"), reading.mpsas},
        {QStringLiteral("nelm"), reading.nelm},
        {QStringLiteral("temperature"), reading.temp},
    };
    // counts and frequency appear only when the reading has them, converted to double for JSON
    // numbers.
    if (reading.counts)
        object.insert(QStringLiteral("counts"), double(*reading.counts));
    if (reading.frequency)
        object.insert(QStringLiteral("frequency"), double(*reading.frequency));
    if (!site.instrumentId.empty())
        object.insert(QStringLiteral("instrument_id"), QString::fromStdString(site.instrumentId));
    // A coordinate is included only when its text parses as a decimal; text that does not parse
    // leaves the key out.
    const auto coordinate = [&object](const char *key, const std::string &text) {
        if (const auto value = parseDecimal(std::string_view(text)))
            object.insert(QLatin1String(key), *value);
    };
    coordinate("latitude", site.latitude);
    coordinate("longitude", site.longitude);
    coordinate("elevation", site.elevation);
    return object;
}

} // namespace duskel
