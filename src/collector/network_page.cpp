// SPDX-License-Identifier: GPL-3.0-or-later
#include "network_page.h"

#include "chart/chart_picture.h"
#include "chart/heat_map.h"
#include "chart/night_data.h"
#include "chart/png_encoding.h"
#include "chart/reading_gaps.h"
#include "core/local_time.h"
#include "core/text_escape.h"

#include <QImage>
#include <QJsonArray>
#include <QJsonObject>
#include <QPainter>

#include <atomic>
#include <cmath>
#include <mutex>

namespace duskel {
namespace {

constexpr double kHeatMapNights = 30;
const QSize kChartSize(900, 500);
const QSize kHeatMapSize(900, 500);

// The ephemeris keeps caches of its own that are not safe on two threads at once.
std::mutex &skyMutex()
{
    static std::mutex mutex;
    return mutex;
}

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

HttpResponse html(const QString &body, const QString &title)
{
    HttpResponse response;
    response.contentType = "text/html; charset=utf-8";
    response.body =
        (QStringLiteral("<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\">"
                        "<meta name=\"viewport\" content=\"width=device-width\"><title>") +
         htmlEscaped(title) +
         QStringLiteral("</title><style>body{font-family:sans-serif;margin:1em}table{border-collapse:"
                        "collapse}td,th{padding:.2em .6em;border-bottom:1px solid #ccc;text-align:left}"
                        "th{cursor:pointer}tr.silent{background:#fdd}img{max-width:100%}</style></head>"
                        "<body>") +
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

std::optional<sky::Position> positionOf(const StationState &station)
{
    if (!station.latitude || !station.longitude)
        return std::nullopt;
    return sky::Position{*station.latitude, *station.longitude};
}

struct NightSummary {
    std::string night;
    int readings = 0;
    double darkest = 0.0;
    std::string verdict; // "clear", "cloudy", "undecided", or "" without the station's position
};

// The nights of rows by nightOf, oldest first.
std::vector<NightSummary> nightsOf(const std::vector<Reading> &rows, std::optional<sky::Position> position)
{
    std::map<std::string, std::vector<const Reading *>> nights;
    for (const Reading &row : rows)
        nights[nightOf(row.t0)].push_back(&row);
    std::vector<NightSummary> summaries;
    std::lock_guard lock(skyMutex());
    std::optional<sky::Ephemeris> ephemeris;
    if (position)
        ephemeris.emplace(*position, sky::Ephemeris::Accuracy::Coarse);
    for (const auto &[date, night] : nights) {
        NightSummary summary{date, int(night.size()), night.front()->mpsas, {}};
        for (const Reading *row : night)
            summary.darkest = std::max(summary.darkest, row->mpsas);
        if (ephemeris) {
            const auto dark = chart::darkNightOf(
                night, sky::moonlessAstronomicalNight(*ephemeris, night.front()->t0, night.back()->t0 + 1.0), {});
            summary.verdict = dark.verdict == chart::SkyVerdict::Clear    ? "clear"
                              : dark.verdict == chart::SkyVerdict::Cloudy ? "cloudy"
                                                                          : "undecided";
        }
        summaries.push_back(summary);
    }
    return summaries;
}

struct StationView {
    StationState state;
    std::optional<NightSummary> lastNight;
    std::optional<double> interval; // the typical step between its recent readings
    bool silent = false;
};

Expected<std::vector<StationView>> stationViews(ReadingStore &store, double now)
{
    const auto stations = store.stations();
    if (!stations)
        return Failure{stations.error()};
    std::vector<StationView> views;
    for (const StationState &station : *stations) {
        StationView view{station, {}, {}, false};
        if (station.latestReading) {
            const auto rows =
                store.readings(station.id, *station.latestReading - 86400.0, *station.latestReading + 1);
            if (!rows)
                return Failure{rows.error()};
            const std::vector<Reading> readings = readingsOf(*rows);
            if (readings.size() >= 2)
                view.interval = chart::typicalInterval(readings);
            std::vector<Reading> last;
            const std::string lastNight = nightOf(*station.latestReading);
            for (const Reading &r : readings)
                if (nightOf(r.t0) == lastNight)
                    last.push_back(r);
            if (const auto nights = nightsOf(last, positionOf(station)); !nights.empty())
                view.lastNight = nights.back();
            view.silent = view.interval && now - *station.latestReading > 3 * *view.interval;
        }
        views.push_back(std::move(view));
    }
    return views;
}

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
        object.insert(QStringLiteral("last_night"), QString::fromStdString(view.lastNight->night));
        object.insert(QStringLiteral("last_night_darkest"), view.lastNight->darkest);
        object.insert(QStringLiteral("last_night_verdict"), QString::fromStdString(view.lastNight->verdict));
    }
    return object;
}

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
        const QString place =
            s.latitude && s.longitude
                ? QStringLiteral("%1, %2").arg(*s.latitude, 0, 'f', 4).arg(*s.longitude, 0, 'f', 4)
                : QString();
        // One pass of arg(): a second would take a "%3" in a station's name or link for its own.
        const QString lastNight = view.lastNight
                                      ? QStringLiteral("<td>%1</td><td>%2</td>")
                                            .arg(numberText(view.lastNight->darkest, 2),
                                                 htmlEscaped(QString::fromStdString(view.lastNight->verdict)))
                                      : QStringLiteral("<td></td><td></td>");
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
    const QString body =
        QStringLiteral(
            "<h1>The network</h1><p>%1 stations; a red row has been silent for more than three of its "
            "intervals.</p><table id=\"stations\"><thead><tr><th>Station</th><th>Location</th><th>State</th>"
            "<th>Last reading</th><th>MPSAS</th><th>Last night's darkest</th><th>Verdict</th></tr></thead>"
            "<tbody>%2</tbody></table><script>"
            "document.querySelectorAll('#stations th').forEach(function(th,i){th.onclick=function(){"
            "var b=document.querySelector('#stations tbody'),r=Array.from(b.rows),d=th.dataset.d=="
            "'1'?-1:1;th.dataset.d=d>0?'1':'0';r.sort(function(x,y){var a=x.cells[i],c=y.cells[i],"
            "p=a.dataset.sort||a.textContent,q=c.dataset.sort||c.textContent,m=parseFloat(p),n="
            "parseFloat(q);return d*(isNaN(m)||isNaN(n)?p.localeCompare(q):m-n);});r.forEach("
            "function(x){b.appendChild(x);});};});</script>")
            .arg(views->size())
            .arg(rows);
    return html(body, QStringLiteral("The network"));
}

HttpResponse stationsApi(const DatabaseTarget &database)
{
    std::string failure;
    const auto store = openStore(database, failure);
    const double now = wallClockNow();
    const auto views = store ? stationViews(*store, now) : Expected<std::vector<StationView>>(Failure{failure});
    if (!views)
        return plainResponse(503, "503 The database is not available");
    QJsonArray array;
    for (const StationView &view : *views)
        array.append(stationJson(view, now));
    return json(jsonText(array));
}

// The last 30 nights up to the station's newest reading.
Expected<std::vector<Reading>> recentNights(ReadingStore &store, const StationState &station)
{
    if (!station.latestReading)
        return std::vector<Reading>();
    const auto rows =
        store.readings(station.id, *station.latestReading - kHeatMapNights * 86400.0, *station.latestReading + 1);
    if (!rows)
        return Failure{rows.error()};
    return readingsOf(*rows);
}

HttpResponse stationRequest(const DatabaseTarget &database, const std::string &path)
{
    // /station/ID, /station/ID/chart.png, /station/ID/heatmap.png; /api/station/ID/nights
    const bool api = path.rfind("/api/station/", 0) == 0;
    std::string rest = path.substr(api ? 13 : 9);
    std::string what;
    for (const char *suffix : {"/chart.png", "/heatmap.png", "/nights"}) {
        const std::string s(suffix);
        if (rest.size() > s.size() && rest.compare(rest.size() - s.size(), s.size(), s) == 0) {
            what = s;
            rest.resize(rest.size() - s.size());
            break;
        }
    }
    if (api != (what == "/nights"))
        return plainResponse(404, "404 Not Found");
    std::string failure;
    const auto store = openStore(database, failure);
    if (!store)
        return plainResponse(503, "503 The database is not available");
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
        for (const NightSummary &night : nightsOf(*rows, positionOf(**station)))
            nights.append(QJsonObject{{QStringLiteral("night"), QString::fromStdString(night.night)},
                                      {QStringLiteral("readings"), night.readings},
                                      {QStringLiteral("darkest"), night.darkest},
                                      {QStringLiteral("verdict"), QString::fromStdString(night.verdict)}});
        return json(jsonText(QJsonObject{{QStringLiteral("id"), id}, {QStringLiteral("nights"), nights}}));
    }
    if (what.empty()) {
        const QString link = htmlEscaped(stationLink(rest));
        return html(QStringLiteral("<p><a href=\"/\">The network</a></p><h1>%1</h1><p>%2 readings in the last 30 "
                                   "nights.</p><img alt=\"Tonight\" src=\"%3/chart.png\"><img alt=\"The last 30 "
                                   "nights\" src=\"%3/heatmap.png\">")
                        .arg(htmlEscaped(id), QString::number(rows->size()), link),
                    id);
    }
    if (rows->empty())
        return plainResponse(404, "404 No readings");
    QImage image(what == "/chart.png" ? kChartSize : kHeatMapSize, QImage::Format_RGB32);
    image.fill(Qt::white);
    {
        QPainter painter(&image);
        const auto position = positionOf(**station);
        std::lock_guard lock(skyMutex());
        if (what == "/chart.png") {
            const std::string tonight = nightOf(rows->back().t0);
            std::vector<Reading> night;
            for (const Reading &r : *rows)
                if (nightOf(r.t0) == tonight)
                    night.push_back(r);
            const chart::ChartGeometry geometry(night, image.size(), position.has_value());
            chart::drawChart(
                painter, night, geometry,
                chart::printableText(id + QStringLiteral(", the night of ") + QString::fromStdString(tonight)),
                position);
        } else {
            const chart::NightSpan span = chart::nightSpan(*rows);
            const chart::HeatMapGeometry geometry(span, image.size());
            chart::drawHeatMap(painter, *rows, span, geometry,
                               chart::printableText(id + QStringLiteral(", the last 30 nights")), position);
        }
    }
    const auto encoded = chart::encodePng(image);
    if (!encoded)
        return plainResponse(500, "500 The picture cannot be drawn");
    return png(*encoded);
}

} // namespace

std::vector<HttpRoute> networkRoutes(const DatabaseTarget &database)
{
    return {
        {"/", false, [database](const HttpRequest &) { return overview(database); }},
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
