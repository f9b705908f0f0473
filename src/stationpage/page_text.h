// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// What the station's pages say, as plain functions of the station's status: the
// sentences, the JSON resources and the HTML pages. Every text that comes from the INI
// file, the meter or a failure is escaped where it goes.

#include "chart/night_data.h"
#include "core/site_metadata.h"
#include "core/station_status.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace duskel {

// What the pages know of the station besides its status.
struct PageFacts {
    SiteMetadata site;
    double intervalMinutes = 1.0;
    std::optional<double> sunBelow;
    bool positionKnown = false;
};

// "reading every 1 min"; "failing since 2024-03-09 21:40:05 (3 attempts): the meter did
// not answer; next attempt at 21:41:05"; "asleep while the sun is higher than -12
// degrees, until 2024-03-09 17:52:10"; "starting: the first reading is on its way".
std::string stateSentence(const StationStatus &status, const PageFacts &facts);
// "connected, 0 readings waiting in the spool"
std::string brokerSentence(const BrokerStatus &broker);
// "12 s ago", "3 min ago", "2 h 5 min ago", "4 days ago"
std::string ageText(double seconds);

// /api/status: the state as fields, now being the station's clock.
QJsonObject statusObject(const StationStatus &status, const std::optional<BrokerStatus> &broker,
                         const PageFacts &facts, double now, const std::string &tonight);

// The pages. tonightChart is the address of tonight's picture.
QByteArray homePage(const StationStatus &status, const std::optional<BrokerStatus> &broker, const PageFacts &facts,
                    double now, const std::string &tonight, bool red);
QByteArray nightsPage(const std::vector<chart::NightSummary> &nights,
                      const std::map<std::string, QString> &downloads, const PageFacts &facts, bool all, bool red);
QByteArray nightPage(const std::string &date, const QString &summary, const QString &download,
                     const PageFacts &facts, bool red);
QByteArray notFoundPage(const QString &what, const PageFacts &facts, bool red);

// A picture that says only text, for a chart with nothing to draw.
QByteArray textPicture(const QString &text);

// A title for the station: its location name, else its instrument ID, else "Duskel station".
QString stationName(const SiteMetadata &site);

} // namespace duskel
