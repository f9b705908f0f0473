// SPDX-License-Identifier: GPL-3.0-or-later
#include "network_page.h"
#include "collector/network_assets.h"

#include "chart/chart_picture.h"
#include "chart/heat_map.h"
#include "chart/night_data.h"
#include "chart/night_json.h"
#include "chart/reading_gaps.h"
#include "core/local_time.h"
#include "core/text_escape.h"

#include <QJsonArray>
#include <QJsonObject>

#include <algorithm>
#include <atomic>
#include <cmath>

namespace duskel {
namespace {

constexpr int kRecentNights = 30;
// The newest night's chart, in pixels.
const QSize kChartSize(900, 500);
const QSize kHeatMapSize(900, 500);

// Each request opens its own store under a name of its own (page-0, page-1, and so on). The
// counter is atomic, so requests at once never draw the same number.
std::unique_ptr<ReadingStore> openStore(const DatabaseTarget &database, std::string &failure)
{
    static std::atomic<unsigned> next{0};
    auto store = ReadingStore::open(database, QStringLiteral("page-%1").arg(next++));
    if (!store) {
        failure = store.error();
        return nullptr;
    }
    return std::move(store).take();
}

// The title is escaped here, but the body goes in as given: callers escape what they put in it.
HttpResponse html(const QString &body, const QString &title)
{
    HttpResponse response;
    response.contentType = "text/html; charset=utf-8";
    response.body = (QStringLiteral("<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\">"
                                    "<meta name=\"viewport\" content=\"width=device-width\"><title>") +
                     htmlEscaped(title) +
                     QStringLiteral("</title><link rel=\"stylesheet\" href=\"/network.css\"></head><body>") +
                     body + QStringLiteral("</body></html>"))
                        .toStdString();
    return response;
}

HttpResponse json(const QByteArray &text)
{
    HttpResponse response;
    response.contentType = "application/json";
    response.body = text.toStdString();
    return response;
}

HttpResponse png(const QByteArray &bytes)
{
    HttpResponse response;
    response.contentType = "image/png";
    response.body = bytes.toStdString();
    return response;
}

std::vector<Reading> readingsOf(const std::vector<StoredRow> &rows)
{
    std::vector<Reading> readings;
    readings.reserve(rows.size());
    for (const StoredRow &row : rows)
        readings.push_back(row.reading);
    return readings;
}

// A position needs both latitude and longitude; one alone gives none.
std::optional<sky::Position> positionOf(const StationState &station)
{
    if (!station.latitude || !station.longitude)
        return std::nullopt;
    return sky::Position{*station.latitude, *station.longitude};
}

// The last 30 nights up to the station's newest reading, each whole from its noon.
Expected<std::vector<Reading>> recentNights(ReadingStore &store, const StationState &station)
{
    // A station with no reading yet has no nights: an empty list, not a failure.
    if (!station.latestReading)
        return std::vector<Reading>();
    const CivilDate last = nightDate(*station.latestReading);
    // Noon of the day 29 days before the newest night's date, so that night is one of the 30. The
    // range reaches a second past the newest reading so that the reading falls inside it.
    const double from = localHourInstant(last.year, last.month, last.day - (kRecentNights - 1), 12);
    const auto rows = store.readings(station.id, from, *station.latestReading + 1);
    if (!rows)
        return Failure{rows.error()};
    return readingsOf(*rows);
}

// Every night of rows summed up and judged as the station's own page does it: against
// the clear-sky level that these nights give.
std::vector<chart::NightSummary> nightsOf(const std::vector<Reading> &rows, const StationState &station)
{
    return chart::nightSummaries(rows, positionOf(station), std::nullopt);
}

struct StationView {
    StationState state;
    std::optional<chart::NightSummary> lastNight;
    std::optional<double> interval; // the typical step between its readings of the last day
    bool silent = false;
};

// One query for the stations, then one for the readings of each station that has any. A single
// failure fails the whole list.
Expected<std::vector<StationView>> stationViews(ReadingStore &store, double now)
{
    const auto stations = store.stations();
    if (!stations)
        return Failure{stations.error()};
    std::vector<StationView> views;
    for (const StationState &station : *stations) {
        StationView view{station, {}, {}, false};
        if (station.latestReading) {
            const auto rows = recentNights(store, station);
            if (!rows)
                return Failure{rows.error()};
            // Relies on the rows being in time order; finds the first reading within a day of the
            // newest.
            const auto lastDay = std::partition_point(rows->begin(), rows->end(), [&](const Reading &r) {
                return r.t0 < *station.latestReading - 86400.0;
            });
            // An interval needs at least two readings in the last day.
            if (rows->end() - lastDay >= 2)
                view.interval = chart::typicalInterval(std::vector<Reading>(lastDay, rows->end()));
            // Last night judged among the nights before it, as the station's page judges it.
            if (auto nights = nightsOf(*rows, station); !nights.empty())
                view.lastNight = std::move(nights.back());
            // Silent for longer than a gap in its readings.
            view.silent = view.interval && now - *station.latestReading > chart::gapLimit(*view.interval);
        }
        views.push_back(std::move(view));
    }
    return views;
}

// The verdict's word, or an empty text without the station's position.
QString verdictText(const chart::NightSummary &night)
{
    return night.dark ? QLatin1String(chart::verdictName(night.dark->verdict)) : QString();
}

// Truncated to whole units: 5400 s is "90 min", 90000 s is "25 h", and 200000 s is "2 days".
QString ageText(double seconds)
{
    if (seconds < 120)
        return QStringLiteral("%1 s").arg(qint64(seconds));
    if (seconds < 7200)
        return QStringLiteral("%1 min").arg(qint64(seconds / 60));
    if (seconds < 172800)
        return QStringLiteral("%1 h").arg(qint64(seconds / 3600));
    return QStringLiteral("%1 days").arg(qint64(seconds / 86400));
}

QString numberText(std::optional<double> value, int decimals)
{
    return value ? QString::number(*value, 'f', decimals) : QString();
}

// Missing values are JSON nulls. The three last-night fields are present only when there is a last
// night.
QJsonObject stationJson(const StationView &view, double now)
{
    const StationState &s = view.state;
    const auto orNull = [](std::optional<double> value) { return value ? QJsonValue(*value) : QJsonValue(); };
    QJsonObject object{
        {QStringLiteral("id"), QString::fromStdString(s.id)},
        {QStringLiteral("latitude"), orNull(s.latitude)},
        {QStringLiteral("longitude"), orNull(s.longitude)},
        {QStringLiteral("elevation"), orNull(s.elevation)},
        {QStringLiteral("status"), QString::fromStdString(s.status)},
        {QStringLiteral("latest_utc"),
         s.latestReading ? QJsonValue(QString::fromStdString(isoUtcTime(*s.latestReading, ZoneMark::Written)))
                         : QJsonValue()},
        {QStringLiteral("age_seconds"),
         s.latestReading ? QJsonValue(std::floor(now - *s.latestReading)) : QJsonValue()},
        {QStringLiteral("latest_mpsas"), orNull(s.latestMpsas)},
        {QStringLiteral("silent"), view.silent},
    };
    if (view.lastNight) {
        object.insert(QStringLiteral("last_night"), QString::fromStdString(view.lastNight->date));
        object.insert(QStringLiteral("last_night_darkest"), view.lastNight->darkest);
        object.insert(QStringLiteral("last_night_verdict"), verdictText(*view.lastNight));
    }
    return object;
}

// A station named "my roof" links to "/station/my%20roof". The link is still HTML-escaped where it
// sits in an attribute.
QString stationLink(const std::string &id)
{
    return QStringLiteral("/station/") + QString::fromUtf8(QUrl::toPercentEncoding(QString::fromStdString(id)));
}

HttpResponse overview(const DatabaseTarget &database)
{
    std::string failure;
    const auto store = openStore(database, failure);
    if (!store)
        return plainResponse(503, "503 The database is not available");
    const double now = wallClockNow();
    const auto views = stationViews(*store, now);
    if (!views)
        return plainResponse(503, "503 The database is not available");
    QString rows;
    for (const StationView &view : *views) {
        const StationState &s = view.state;
        // Four decimals of latitude and longitude, or an empty cell without both.
        const QString place =
            s.latitude && s.longitude
                ? QStringLiteral("%1, %2").arg(*s.latitude, 0, 'f', 4).arg(*s.longitude, 0, 'f', 4)
                : QString();
        // One pass of arg(): a second would take a "%3" in a station's name or link for its own.
        const QString lastNight = view.lastNight ? QStringLiteral("<td>%1</td><td>%2</td>")
                                                       .arg(numberText(view.lastNight->darkest, 2),
                                                            htmlEscaped(verdictText(*view.lastNight)))
                                                 : QStringLiteral("<td></td><td></td>");
        // The age's `data-sort` holds whole seconds, so the script sorts ages numerically. A
        // station with no reading gets -1 and comes first in ascending order.
        rows +=
            QStringLiteral("<tr%1><td><a href=\"%2\">%3</a></td><td>%4</td><td>%5</td><td data-sort=\"%6\">%7</td>"
                           "<td>%8</td>%9</tr>")
                .arg(view.silent ? QStringLiteral(" class=\"silent\"") : QString(), htmlEscaped(stationLink(s.id)),
                     htmlEscaped(QString::fromStdString(s.id)), place,
                     htmlEscaped(QString::fromStdString(s.status.empty() ? "unknown" : s.status)),
                     s.latestReading ? QString::number(qint64(now - *s.latestReading)) : QStringLiteral("-1"),
                     s.latestReading ? ageText(now - *s.latestReading) : QString(), numberText(s.latestMpsas, 2),
                     lastNight);
    }
    // The count is put in first and the rows last, so no later `arg` sees text from a station's
    // name.
    const QString body =
        QStringLiteral(
            "<h1>The network</h1><p>%1 stations; a red row has been silent for more than three of its "
            "intervals.</p><table id=\"stations\"><thead><tr><th>Station</th><th>Location</th><th>State</th>"
            "<th>Last reading</th><th>MPSAS</th><th>Last night's darkest</th><th>Verdict</th></tr></thead>"
            "<tbody>%2</tbody></table><script src=\"/network.js\"></script>")
            .arg(views->size())
            .arg(rows);
    return html(body, QStringLiteral("The network"));
}

HttpResponse stationsApi(const DatabaseTarget &database)
{
    std::string failure;
    const auto store = openStore(database, failure);
    const double now = wallClockNow();
    // A store that cannot be opened becomes a failed result, so one test answers both failures
    // with 503.
    const auto views = store ? stationViews(*store, now) : Expected<std::vector<StationView>>(Failure{failure});
    if (!views)
        return plainResponse(503, "503 The database is not available");
    QJsonArray array;
    for (const StationView &view : *views)
        array.append(stationJson(view, now));
    return json(jsonText(array));
}

// The chart of the night of the newest of rows.
Expected<QByteArray> newestNightChart(const std::vector<Reading> &rows, const QString &id,
                                      std::optional<sky::Position> position)
{
    const std::string newest = nightOf(rows.back().t0);
    std::vector<Reading> night;
    std::copy_if(rows.begin(), rows.end(), std::back_inserter(night),
                 [&](const Reading &r) { return nightOf(r.t0) == newest; });
    return chart::chartPicture(night, chart::PictureFormat::Png, kChartSize,
                               id + QStringLiteral(", the night of ") + QString::fromStdString(newest), position);
}

HttpResponse stationRequest(const DatabaseTarget &database, const std::string &path)
{
    // /station/ID, /station/ID/chart.png, /station/ID/heatmap.png; /api/station/ID/nights
    const bool api = path.rfind("/api/station/", 0) == 0;
    // 13 and 9 are the lengths of "/api/station/" and "/station/". "/station/roof/chart.png"
    // leaves "roof" as the ID and "/chart.png" as what is asked.
    std::string rest = path.substr(api ? 13 : 9);
    std::string what;
    for (const char *suffix : {"/chart.png", "/heatmap.png", "/nights"}) {
        const std::string s(suffix);
        // The suffix must be longer than nothing before it, so a bare suffix is never taken for an
        // empty ID.
        if (rest.size() > s.size() && rest.compare(rest.size() - s.size(), s.size(), s) == 0) {
            what = s;
            rest.resize(rest.size() - s.size());
            break;
        }
    }
    // Nights are served only under the API, and the API serves only nights. "/api/station/roof"
    // and "/station/roof/nights" are both 404.
    if (api != (what == "/nights"))
        return plainResponse(404, "404 Not Found");
    std::string failure;
    const auto store = openStore(database, failure);
    if (!store)
        return plainResponse(503, "503 The database is not available");
    // A failed query is a 503, while a station the database does not know is a 404.
    const auto station = store->station(rest);
    if (!station)
        return plainResponse(503, "503 The database is not available");
    if (!*station)
        return plainResponse(404, "404 No such station");
    const auto rows = recentNights(*store, **station);
    if (!rows)
        return plainResponse(503, "503 The database is not available");
    const QString id = QString::fromStdString(rest);
    if (what == "/nights") {
        QJsonArray nights;
        for (const chart::NightSummary &night : nightsOf(*rows, **station))
            nights.append(chart::nightObject(night, QString())); // the database keeps no file of it
        return json(jsonText(QJsonObject{{QStringLiteral("id"), id}, {QStringLiteral("nights"), nights}}));
    }
    // The page itself; its two pictures are asked for through the same route with their suffixes.
    if (what.empty()) {
        const QString link = htmlEscaped(stationLink(rest));
        return html(QStringLiteral("<p><a href=\"/\">The network</a></p><h1>%1</h1><p>%2 readings in the last 30 "
                                   "nights.</p><img alt=\"Tonight\" src=\"%3/chart.png\"><img alt=\"The last 30 "
                                   "nights\" src=\"%3/heatmap.png\">")
                        .arg(htmlEscaped(id), QString::number(rows->size()), link),
                    id);
    }
    // Both pictures need at least one reading.
    if (rows->empty())
        return plainResponse(404, "404 No readings");
    const auto position = positionOf(**station);
    const auto picture =
        what == "/chart.png"
            ? newestNightChart(*rows, id, position)
            : chart::heatMapPicture(*rows, chart::nightSpan(*rows), chart::PictureFormat::Png, kHeatMapSize,
                                    id + QStringLiteral(", the last 30 nights"), position);
    if (!picture)
        return plainResponse(500, "500 The picture cannot be drawn");
    return png(*picture);
}

} // namespace

// Each handler holds its own copy of the database target. The two station routes hand the
// request's whole path to `stationRequest`, which takes the ID from it.
std::vector<HttpRoute> networkRoutes(const DatabaseTarget &database)
{
    return {
        {"/", false, [database](const HttpRequest &) { return overview(database); }},
        {"/network.css", false, fixedResponse("text/css; charset=utf-8", kNetworkStyle)},
        {"/network.js", false, fixedResponse("text/javascript; charset=utf-8", kNetworkScript)},
        {"/api/stations", false, [database](const HttpRequest &) { return stationsApi(database); }},
        {"/station/", true, [database](const HttpRequest &r) { return stationRequest(database, r.path); }},
        {"/api/station/", true, [database](const HttpRequest &r) { return stationRequest(database, r.path); }},
    };
}

Expected<std::unique_ptr<HttpServer>> startNetworkPage(const ListenAddress &address,
                                                       const DatabaseTarget &database)
{
    HttpLimits limits;
    limits.connections = 8; // each may hold a database connection
    return HttpServer::start(address, networkRoutes(database), limits);
}

} // namespace duskel
