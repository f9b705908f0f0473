// SPDX-License-Identifier: GPL-3.0-or-later
#include "reading_json.h"

#include "core/decimal_number.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimeZone>

#include <cmath>

namespace duskel {

namespace {

// "2024-03-09T21:40:05.000+01:00": the local time with its offset, also when it is 0.
QString localIso(const QDateTime &local)
{
    const int offset = local.offsetFromUtc();
    const int minutes = std::abs(offset) / 60;
    return local.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")) + (offset < 0 ? u'-' : u'+') +
           QStringLiteral("%1:%2")
               .arg(minutes / 60, 2, 10, QLatin1Char('0'))
               .arg(minutes % 60, 2, 10, QLatin1Char('0'));
}

} // namespace

QByteArray readingJson(const Reading &reading, const SiteMetadata &site)
{
    const auto ms = static_cast<qint64>(std::floor(reading.t0 * 1000.0));
    const QDateTime utc = QDateTime::fromMSecsSinceEpoch(ms).toUTC();
    const QDateTime local = QDateTime::fromMSecsSinceEpoch(ms);
    QJsonObject object{
        {QStringLiteral("utc"), utc.toString(Qt::ISODateWithMs)},
        {QStringLiteral("local"), localIso(local)},
        {QStringLiteral("mpsas"), reading.mpsas},
        {QStringLiteral("nelm"), reading.nelm},
        {QStringLiteral("temperature"), reading.temp},
    };
    if (reading.counts)
        object.insert(QStringLiteral("counts"), double(*reading.counts));
    if (reading.frequency)
        object.insert(QStringLiteral("frequency"), double(*reading.frequency));
    if (!site.instrumentId.empty())
        object.insert(QStringLiteral("instrument_id"), QString::fromStdString(site.instrumentId));
    const auto coordinate = [&object](const char *key, const std::string &text) {
        if (const auto value = parseDecimal(std::string_view(text)))
            object.insert(QLatin1String(key), *value);
    };
    coordinate("latitude", site.latitude);
    coordinate("longitude", site.longitude);
    coordinate("elevation", site.elevation);
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

} // namespace duskel
