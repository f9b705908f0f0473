// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// What duskel_logger is told: its command line and its INI file, checked before
// anything is opened.

#include "core/command_line.h"
#include "core/failure.h"
#include "datalog/layout.h"
#include "datalog/standard_file.h"
#include "logger/meter_server.h"
#include "meter/open_meter.h"
#include "publish/mqtt_publisher.h"
#include "publish/mqtt_target.h"
#include "sky/ephemeris.h"

#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QString>
#include <QStringList>

#include <chrono>

namespace duskel {

struct LoggerTimings {
    std::chrono::milliseconds replyWait{5000};
    std::chrono::milliseconds replyTimeout{90000};
    std::chrono::milliseconds settle{1000};     // after the port opens, before its speed is set
    std::chrono::milliseconds check{100};       // the spacing of a run's request instants
    std::chrono::milliseconds firstRetry{5000}; // the first pause after a failed reading, doubled each time
    std::chrono::milliseconds longestRetry{300000};
    std::chrono::milliseconds lineQuiet{5000};   // after a reply time-out, before the next request
    std::chrono::milliseconds sunCheck{3600000}; // the longest sleep before the sun is looked at again
};

// The longest interval between readings: a week, in minutes.
inline constexpr double kLongestIntervalMinutes = 7 * 24 * 60;

struct LoggerOptions {
    QString port;   // a device, tcp://HOST[:PORT], or meter:SERIAL
    MeterScan scan; // where a meter:SERIAL is looked for (scan=)
    int speed = 115200;
    double intervalMinutes = 1.0;
    QString folder = QStringLiteral(".");
    Layout layout = Layout::Plain;
    SiteMetadata site;         // the [site] group; written into the standard layout's header
    bool siteTimeZone = false; // site.timezone was given: the station's local times are in it
    bool newFileAfterMidnight = false;
    bool once = false;
    std::optional<ListenAddress> serve;    // --serve: share the meter with other programs
    std::optional<ListenAddress> http;     // --http: the station's web page
    std::optional<MqttTarget> mqtt;        // --mqtt: publish every reading to a broker
    std::optional<double> sunBelow;        // --sun-below: read only while the sun is lower than this
    std::optional<sky::Position> position; // from [site] or --lat and --lon, when given
    PublisherSettings publisher;
    ServerLimits serverLimits;
    LoggerTimings timings;
};

struct ParsedCommandLine {
    ProgramRequest request = ProgramRequest::Run;
    bool listMeters = false; // --list-meters: the run lists the meters of the scan
    LoggerOptions options;
    std::vector<std::string> warnings; // lines for stderr, such as an INI key that is not known
};

// arguments with the program's name first. A failure is bad usage: one line that
// names the problem.
Expected<ParsedCommandLine> parseLoggerCommandLine(const QStringList &arguments);

// The usage text that --help prints and bad usage repeats.
QString loggerUsage();

} // namespace duskel
