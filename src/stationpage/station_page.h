// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The station's own web pages and their JSON, as routes for the HTTP layer:
//   /                  the station now, updated by its script without a reload
//   /nights            the last 30 nights as a heat map (?all: every night), each linked
//   /night/YYYY-MM-DD  a night's chart, its summary and its data file
//   /files/NAME        the station's own data files
//   /api/latest, /api/status, /api/nights
// The routes run on the HTTP layer's threads; what they read of the station comes from
// its status board, what they draw from the data folder. Tonight's chart is drawn at
// most once per new reading and kept in between; the heat map once per change of its
// files.

#include "core/station_status.h"
#include "http/http_server.h"
#include "stationpage/drawing_thread.h"
#include "stationpage/night_archive.h"
#include "stationpage/page_text.h"

#include <QByteArray>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace duskel {

struct StationPageSettings {
    ArchiveSource archive;
    PageFacts facts;
};

class StationPage {
public:
    StationPage(StationPageSettings settings, const StatusBoard &board, std::function<double()> wallClock);
    StationPage(const StationPage &) = delete;
    StationPage &operator=(const StationPage &) = delete;

    // The routes; they refer to this page, which must outlive the server that runs them.
    std::vector<HttpRoute> routes();

    // The pictures as the routes serve them (SVG).
    QByteArray tonightChart();
    QByteArray nightsHeatMap(bool all);

private:
    HttpResponse home(const HttpRequest &request);
    HttpResponse nights(const HttpRequest &request);
    HttpResponse night(const HttpRequest &request);
    HttpResponse status();
    HttpResponse latest();
    HttpResponse nightsJson();
    std::string tonight() const;

    StationPageSettings settings_;
    const StatusBoard &board_;
    std::function<double()> wallClock_;
    NightArchive archive_;
    DrawingThread drawing_; // every picture is drawn there

    std::mutex nightMutex_; // held while any other night is drawn

    // Tonight's chart, with the count of readings and the night it was drawn for.
    std::mutex tonightMutex_;
    std::uint64_t tonightReadings_ = ~std::uint64_t(0);
    std::string tonightDate_;
    QByteArray tonightChart_;

    // The heat maps (of 30 nights and of all), with the state of the files they show.
    struct HeatMap {
        std::string files; // each file's name, size and time of change
        QByteArray picture;
        std::chrono::steady_clock::time_point drawn;
    };
    std::mutex heatMapMutex_;
    HeatMap heatMaps_[2];
};

} // namespace duskel
