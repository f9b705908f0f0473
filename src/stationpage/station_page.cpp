// SPDX-License-Identifier: GPL-3.0-or-later
#include "station_page.h"

#include "chart/chart_picture.h"
#include "chart/heat_map.h"
#include "chart/night_json.h"
#include "core/local_time.h"
#include "core/reading_json.h"
#include "core/text_escape.h"
#include "http/station_files.h"
#include "stationpage/page_assets.h"

#include <QFileInfo>
#include <QJsonArray>

#include <utility>

namespace duskel {
namespace {

constexpr const char *kHtml = "text/html; charset=utf-8";
constexpr const char *kJson = "application/json";
constexpr const char *kSvg = "image/svg+xml";
// Without all, /nights and the heat map start at dateBefore(tonight, 29), so they cover tonight
// and the 29 nights before it.
constexpr int kRecentNights = 30;
// Pixel sizes handed to the chart drawing for one night's chart and for the heat map.
const QSize kChartSize{600, 440};
const QSize kHeatMapSize{900, 480};
// A heat map of a year takes most of a second to draw; it shows a column a night, so it
// is drawn again for a change of its files at most this often.
constexpr std::chrono::minutes kHeatMapFreshness{5};

// The body is copied into the response's std::string; a status other than 200 still carries the
// given content type and body.
HttpResponse answer(int status, const char *type, QByteArray body)
{
    HttpResponse response;
    response.status = status;
    response.contentType = type;
    response.body = body.toStdString();
    return response;
}

// Flags such as all and red are on when the query contains their key; only presence is tested,
// never a value.
bool asked(const HttpRequest &request, const char *key) { return request.query.contains(key); }

// A text is a date only if it is ten characters long, nextDate can read it (an unreadable text
// gives an empty result), and the day before its next day is written exactly as the text was. A
// text that nextDate accepts in another spelling therefore fails the round trip.
bool isDate(const std::string &text)
{
    return text.size() == 10 && !nextDate(text).empty() && dateBefore(nextDate(text), 1) == text;
}

// The link of each file of a listing, by its date.
std::map<std::string, QString> downloads(const std::map<std::string, QString> &files)
{
    std::map<std::string, QString> links;
    for (const auto &[date, path] : files)
        links.emplace(date, QStringLiteral("/files/") + QFileInfo(path).fileName());
    return links;
}

} // namespace

// settings_ is declared before archive_, so it is initialised first and archive_ reads the
// moved-in copy, not the moved-from parameter. A null wallClock falls back to wallClockNow.
StationPage::StationPage(StationPageSettings settings, const StatusBoard &board, std::function<double()> wallClock)
    : settings_(std::move(settings)), board_(board), wallClock_(wallClock ? std::move(wallClock) : wallClockNow),
      archive_(settings_.archive)
{
    // The facts shown on the pages say whether a position is known from the same archive settings
    // the charts are drawn with.
    settings_.facts.positionKnown = settings_.archive.position.has_value();
}

// Every route asks the clock afresh, so "tonight" moves on by itself when nightOf starts giving
// the next date.
std::string StationPage::tonight() const { return nightOf(wallClock_()); }

// Each handler captures this. /night/ is the one route flagged true, and its handler takes the
// date from the rest of the path. Station files are served from the archive folder up to
// kLargestStationFile bytes.
std::vector<HttpRoute> StationPage::routes()
{
    return {
        {"/", false, [this](const HttpRequest &r) { return home(r); }},
        {"/station.css", false, fixedResponse("text/css; charset=utf-8", kStationStyle)},
        {"/station.js", false, fixedResponse("text/javascript; charset=utf-8", kStationScript)},
        {"/tonight.svg", false, [this](const HttpRequest &) { return answer(200, kSvg, tonightChart()); }},
        {"/nights", false, [this](const HttpRequest &r) { return nights(r); }},
        {"/nights.svg", false,
         [this](const HttpRequest &r) { return answer(200, kSvg, nightsHeatMap(asked(r, "all"))); }},
        {"/night/", true, [this](const HttpRequest &r) { return night(r); }},
        stationFilesRoute(settings_.archive.folder, std::size_t(kLargestStationFile)),
        {"/api/status", false, [this](const HttpRequest &) { return status(); }},
        {"/api/latest", false, [this](const HttpRequest &) { return latest(); }},
        {"/api/nights", false, [this](const HttpRequest &) { return nightsJson(); }},
    };
}

HttpResponse StationPage::home(const HttpRequest &request)
{
    return answer(
        200, kHtml,
        homePage(board_.now(), board_.broker(), settings_.facts, wallClock_(), tonight(), asked(request, "red")));
}

HttpResponse StationPage::status()
{
    return answer(200, kJson,
                  jsonText(statusObject(board_.now(), board_.broker(), settings_.facts, wallClock_(), tonight())));
}

// Before the first reading the answer is a 404 with a JSON error object rather than an empty
// reading.
HttpResponse StationPage::latest()
{
    const StationStatus now = board_.now();
    if (!now.latest)
        return answer(404, kJson,
                      jsonText(QJsonObject{{QStringLiteral("error"), QStringLiteral("no reading yet")}}));
    return answer(200, kJson, jsonText(readingObject(*now.latest, settings_.facts.site)));
}

// The file listing is read once and used both for the summaries and for the links, so they
// describe the same files. A night with no file of its date gets an empty link.
HttpResponse StationPage::nightsJson()
{
    const std::map<std::string, QString> files = archive_.files();
    const std::map<std::string, QString> links = downloads(files);
    QJsonArray array;
    for (const chart::NightSummary &night : archive_.summaries(files)) {
        const auto link = links.find(night.date);
        array.append(chart::nightObject(night, link == links.end() ? QString() : link->second));
    }
    return answer(200, kJson, jsonText(array));
}

// Without all, summaries dated before the first of the recent nights are dropped by comparing the
// date texts. Every listed file's link is still passed in.
HttpResponse StationPage::nights(const HttpRequest &request)
{
    const bool all = asked(request, "all");
    const std::map<std::string, QString> files = archive_.files();
    std::vector<chart::NightSummary> nights = archive_.summaries(files);
    if (!all) {
        const std::string first = dateBefore(tonight(), kRecentNights - 1);
        std::erase_if(nights, [&](const chart::NightSummary &n) { return n.date < first; });
    }
    return answer(200, kHtml, nightsPage(nights, downloads(files), settings_.facts, all, asked(request, "red")));
}

HttpResponse StationPage::night(const HttpRequest &request)
{
    // For a request such as /night/YYYY-MM-DD.svg, the date is YYYY-MM-DD and picture becomes
    // true. Without .svg, the HTML page is built.
    std::string date = request.path.substr(std::string("/night/").size());
    const bool picture = date.ends_with(".svg");
    if (picture)
        date.resize(date.size() - 4);
    const bool red = asked(request, "red");
    // A bad date gets the HTML not-found page even when .svg was asked for.
    if (!isDate(date))
        return answer(404, kHtml, notFoundPage(QStringLiteral("There is no such night."), settings_.facts, red));
    // One night drawn at a time: a night's rows and picture are held only while it is
    // drawn, so that a page's memory stays that of one night however many ask at once.
    const std::lock_guard lock(nightMutex_);
    const std::map<std::string, QString> files = archive_.files();
    const std::vector<Reading> rows = NightArchive::rowsOfNights(files, date, date);
    // A valid date without readings answers in the kind that was asked for: a text picture for
    // .svg, an HTML page otherwise.
    if (rows.empty())
        return picture ? answer(404, kSvg, textPicture(QStringLiteral("No reading that night")))
                       : answer(404, kHtml,
                                notFoundPage(QStringLiteral("The station has no reading of the night of %1.")
                                                 .arg(QString::fromStdString(date)),
                                             settings_.facts, red));
    if (picture) {
        const QString title =
            stationName(settings_.facts.site) + QStringLiteral(", night of ") + QString::fromStdString(date);
        // The drawing runs on the drawing thread, while this thread waits with nightMutex_ still
        // held. A drawing error becomes a plain 500.
        auto chart = drawing_.draw([&] {
            return chart::chartPicture(rows, chart::PictureFormat::Svg, kChartSize, title,
                                       settings_.archive.position);
        });
        if (!chart)
            return plainResponse(500, "500 " + chart.error());
        return answer(200, kSvg, std::move(chart).take());
    }
    // The page's summary line is the first summary that nightSummaries finds in the rows, with the
    // clear-sky level taken from the same listing.
    const auto nights = chart::nightSummaries(rows, settings_.archive.position, archive_.clearSkyLevel(files));
    const std::map<std::string, QString> links = downloads(files);
    const auto link = links.find(date);
    return answer(200, kHtml,
                  nightPage(date, nights.empty() ? QString() : chart::summaryLine(nights.front()),
                            link == links.end() ? QString() : link->second, settings_.facts, red));
}

// The cache is keyed on the board's reading count and on tonight's date. tonightReadings_ starts
// at the largest value, so the first call draws. The mutex is held while drawing, so parallel
// requests wait and then share the result.
QByteArray StationPage::tonightChart()
{
    const std::lock_guard lock(tonightMutex_);
    const std::uint64_t readings = board_.now().readings;
    const std::string date = tonight();
    if (readings == tonightReadings_ && date == tonightDate_)
        return tonightChart_;
    const std::vector<Reading> rows = archive_.rowsOfNights(date, date);
    QByteArray picture;
    if (rows.empty()) {
        picture = textPicture(QStringLiteral("No reading tonight yet"));
    } else {
        const QString title =
            stationName(settings_.facts.site) + QStringLiteral(", tonight, ") + QString::fromStdString(date);
        auto chart = drawing_.draw([&] {
            return chart::chartPicture(rows, chart::PictureFormat::Svg, kChartSize, title,
                                       settings_.archive.position);
        });
        // A drawing error is also kept as a text picture and served until the next reading or the
        // next night.
        picture = chart ? std::move(chart).take() : textPicture(QString::fromStdString(chart.error()));
    }
    tonightReadings_ = readings;
    tonightDate_ = date;
    tonightChart_ = picture;
    return picture;
}

// all picks slot 1 of heatMaps_, the recent view slot 0. With all and no files at all, the range
// shrinks to tonight alone.
QByteArray StationPage::nightsHeatMap(bool all)
{
    const std::map<std::string, QString> files = archive_.files();
    const std::string last = tonight();
    const std::string first =
        all ? (files.empty() ? last : files.begin()->first) : dateBefore(last, kRecentNights - 1);
    // What the picture shows, as the files are now: the next day's file may hold the
    // last night's morning.
    std::string state = first + "|" + last;
    // lower_bound also takes in files dated after last, such as the next day's file, because they
    // can change what the picture shows.
    for (auto file = files.lower_bound(first); file != files.end(); ++file) {
        const QFileInfo info(file->second);
        state += "|" + file->first + ":" + std::to_string(info.size()) + ":" +
                 std::to_string(info.lastModified().toMSecsSinceEpoch());
    }
    const std::lock_guard lock(heatMapMutex_);
    HeatMap &kept = heatMaps_[all ? 1 : 0];
    const auto now = std::chrono::steady_clock::now();
    // A kept picture is served if the files' state is unchanged, or, even when it changed, if the
    // picture is under five minutes old. The state string is built before the lock, and drawing
    // happens under it.
    if (!kept.picture.isEmpty() && (kept.files == state || now - kept.drawn < kHeatMapFreshness))
        return kept.picture;
    const std::vector<Reading> rows = archive_.rowsOfNights(first, last);
    QByteArray picture;
    // Too many nights, or no rows, give a text picture that is cached like a drawn one.
    if (rows.empty() || chart::nightsSpanned(rows) > chart::kMostNights) {
        picture = textPicture(rows.empty() ? QStringLiteral("No reading in these nights")
                                           : QStringLiteral("Too many nights for one heat map"));
    } else {
        // The title names the nights of the first and last rows, which can lie inside the range
        // that was asked for.
        const QString title = stationName(settings_.facts.site) + QStringLiteral(", ") +
                              QString::fromStdString(nightOf(rows.front().t0)) + QStringLiteral(" to ") +
                              QString::fromStdString(nightOf(rows.back().t0));
        auto map = drawing_.draw([&] {
            return chart::heatMapPicture(rows, chart::nightSpan(rows), chart::PictureFormat::Svg, kHeatMapSize,
                                         title, settings_.archive.position);
        });
        picture = map ? std::move(map).take() : textPicture(QString::fromStdString(map.error()));
    }
    kept = {std::move(state), picture, now};
    return picture;
}

} // namespace duskel
