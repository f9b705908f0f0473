// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// What duskel_collector is told: its command line and the [collector] group of its
// INI file, the only place for credentials.

#include "collector/collector.h"
#include "core/command_line.h"
#include "core/failure.h"
#include "core/listen_address.h"

#include <QString>
#include <QStringList>

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace duskel {

struct NightExport {
    std::string station;
    std::string date; // "YYYY-MM-DD"
    int year = 0, month = 0, day = 0;
    QString output; // empty: the standard file's own name, in the working folder
};

struct CollectorOptions {
    CollectorSettings settings;
    bool mqttGiven = false;
    std::optional<ListenAddress> http;
    std::optional<NightExport> exportNight;
};

struct ParsedCollectorLine {
    ProgramRequest request = ProgramRequest::Run;
    CollectorOptions options;
    std::vector<std::string> warnings;
};

// arguments with the program's name first; a failure is bad usage, one line.
Expected<ParsedCollectorLine> parseCollectorCommandLine(const QStringList &arguments);

QString collectorUsage();

// Every key the INI file may hold, as "group/key": what the file is checked against, and
// what its manual and the commented file of the package must each name.
std::set<QString> collectorIniKeys();

} // namespace duskel
