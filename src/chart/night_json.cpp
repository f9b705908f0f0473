// SPDX-License-Identifier: GPL-3.0-or-later
#include "night_json.h"

#include "core/local_time.h"

#include <QJsonValue>

namespace duskel::chart {

// The flat keys are always present, with "file" null for an empty download; "dark" is added
// afterwards, as null or as an object, depending on whether the night has its dark night.
QJsonObject nightObject(const NightSummary &night, const QString &download)
{
    // Every instant in the object (first, last, darkest_at) goes through this one conversion, so
    // all are UTC text written with ZoneMark::Written.
    const auto iso = [](double t) { return QString::fromStdString(isoUtcTime(t, ZoneMark::Written)); };
    QJsonObject object{
        {QStringLiteral("night"), QString::fromStdString(night.date)},
        {QStringLiteral("readings"), night.readings},
        {QStringLiteral("first"), iso(night.first)},
        {QStringLiteral("last"), iso(night.last)},
        {QStringLiteral("darkest"), night.darkest},
        {QStringLiteral("darkest_at"), iso(night.darkestAt)},
        {QStringLiteral("median"), night.median},
        {QStringLiteral("temperature_min"), night.coldest},
        {QStringLiteral("temperature_max"), night.warmest},
        {QStringLiteral("file"), download.isEmpty() ? QJsonValue() : QJsonValue(download)},
    };
    // A night without its dark night still carries the "dark" key, as null, so every night object
    // has the same keys.
    if (!night.dark) {
        object.insert(QStringLiteral("dark"), QJsonValue());
        return object;
    }
    const DarkNight &dark = *night.dark;
    // Within the dark night, darkest and median become null when no reading fell in it, and
    // mean_step null when there were no consecutive pairs, so the zero defaults of DarkNight never
    // read as measured values.
    const QJsonObject darkObject{
        {QStringLiteral("readings"), dark.readings},
        {QStringLiteral("darkest"), dark.readings > 0 ? QJsonValue(dark.darkest) : QJsonValue()},
        {QStringLiteral("median"), dark.readings > 0 ? QJsonValue(dark.median) : QJsonValue()},
        {QStringLiteral("mean_step"), dark.pairs > 0 ? QJsonValue(dark.meanStep) : QJsonValue()},
        {QStringLiteral("pairs"), dark.pairs},
        {QStringLiteral("clear_sky_level"), dark.clearSky ? QJsonValue(*dark.clearSky) : QJsonValue()},
        {QStringLiteral("verdict"), QLatin1String(verdictName(dark.verdict))},
    };
    object.insert(QStringLiteral("dark"), darkObject);
    return object;
}

} // namespace duskel::chart
