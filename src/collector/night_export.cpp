// SPDX-License-Identifier: GPL-3.0-or-later
#include "night_export.h"

#include "core/local_time.h"
#include "core/number_text.h"
#include "core/whole_file.h"
#include "datalog/standard_file.h"

#include <QTimeZone>

#include <cmath>

namespace duskel {

std::optional<int> utcOffsetOf(const std::string &localTime, double utc)
{
    if (localTime.size() < 20)
        return std::nullopt;
    if (localTime.back() == 'Z')
        return 0;
    const std::string_view text(localTime);
    double local = 0.0;
    if (!isoTimeField(text.substr(0, text.size() - 6), local))
        return std::nullopt;
    // The clock's own offset, to the minute, rather than the text's: the two agree
    // for the station's rows. No clock is further from UTC than a zone can be.
    const double offset = std::round((local - utc) / 60.0) * 60.0;
    if (offset < double(QTimeZone::MinUtcOffsetSecs) || offset > double(QTimeZone::MaxUtcOffsetSecs))
        return std::nullopt;
    return int(offset);
}

std::vector<NightRow> rowsOfNight(const std::vector<StoredRow> &rows, CivilDate date)
{
    // Each reading at the offset its own local time shows: a night across a change of
    // clock keeps both, and each reading belongs to the night of its own local noon. A
    // row whose local time tells no offset takes that of the row before it (or, at the
    // start, after it).
    std::vector<std::optional<int>> offsets;
    offsets.reserve(rows.size());
    for (const StoredRow &row : rows)
        offsets.push_back(utcOffsetOf(row.localTime, row.reading.t0));
    std::optional<int> known;
    for (auto it = offsets.rbegin(); it != offsets.rend(); ++it)
        known = it->has_value() ? *it : known;
    std::vector<NightRow> night;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        known = offsets[i].has_value() ? offsets[i] : known;
        if (!known)
            break; // no row tells an offset
        const CivilDate own = nightDateOfWallClock(rows[i].reading.t0 + *known);
        if (own.year == date.year && own.month == date.month && own.day == date.day)
            night.push_back({&rows[i], *known});
    }
    return night;
}

Status exportNight(ReadingStore &store, const NightExport &night)
{
    const auto station = store.station(night.station);
    if (!station)
        return Failure{station.error()};
    if (!*station)
        return Failure{"no station \"" + night.station + "\" in the database"};
    // The night runs from local noon to local noon, wherever on Earth the station is:
    // its readings lie within 14 hours of those instants in UTC.
    const double noonUtc = double(daysFromCivil(night.year, night.month, night.day)) * 86400.0 + 12 * 3600.0;
    const auto near = store.readings(night.station, noonUtc - 15 * 3600.0, noonUtc + 39 * 3600.0);
    if (!near)
        return Failure{near.error()};
    const std::vector<NightRow> rows = rowsOfNight(*near, {night.year, night.month, night.day});
    if (rows.empty())
        return Failure{"no readings of \"" + night.station + "\" in the night of " + night.date};

    SiteMetadata site;
    site.instrumentId = night.station;
    site.direction.clear();
    site.fieldOfView.clear();
    const StationState &known = **station;
    if (known.latitude && known.longitude) {
        site.latitude = shortestText(*known.latitude);
        site.longitude = shortestText(*known.longitude);
        if (known.elevation)
            site.elevation = shortestText(*known.elevation);
    }
    // The database knows the station's offset, not its zone: "UTC+01:00" would read as
    // a zone of the POSIX kind, one hour west. The rows' two times tell the offset.
    QByteArray text;
    for (const std::string &line : standardHeader(site, MeterIdentity{}))
        text += QByteArray::fromStdString(line) + kStandardLineEnding;
    for (const NightRow &row : rows)
        text += QByteArray::fromStdString(standardRow(row.stored->reading, QTimeZone(row.utcOffset))) +
                kStandardLineEnding;
    const QString name = night.output.isEmpty()
                             ? standardFileNameOf({night.year, night.month, night.day}, QString(), night.station)
                             : night.output;
    return replaceFileWhole(name, text);
}

} // namespace duskel
