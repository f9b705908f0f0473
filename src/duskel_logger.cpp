// SPDX-License-Identifier: GPL-3.0-or-later
// duskel_logger: the meter read every interval and logged to the daily data files,
// without a window, for stations left alone for months.

#include "core/command_line.h"
#include "core/file_size_limit.h"
#include "core/local_time.h"
#include "core/report.h"
#include "core/runtime_folder.h"
#include "core/stop_signals.h"
#include "core/version.h"
#include "logger/logger_options.h"
#include "logger/station.h"
#include "meter/meter_scan.h"

#include <QCoreApplication>
#include <QGuiApplication>

#include <cstdio>
#include <memory>
#include <vector>

namespace {

const QString kProgram = QStringLiteral("duskel_logger");

// One line for each port of the scan; success when at least one is a meter.
int listMeters(const duskel::LoggerOptions &options)
{
    const duskel::MeterOpening how{
        .speed = options.speed, .settle = options.timings.settle, .scan = &options.scan};
    bool anyMeter = false;
    for (const duskel::PortFinding &finding : duskel::scanPorts(how)) {
        std::printf("%s\n", duskel::findingLine(finding).c_str());
        anyMeter = anyMeter || finding.meter.has_value();
    }
    if (!anyMeter)
        duskel::reportFailure("Listing the meters",
                              "no meter found on " + options.scan.ports.join(u", ").toStdString());
    return anyMeter ? 0 : 1;
}

} // namespace

int main(int argc, char *argv[])
{
    duskel::failWritesPastTheFileSizeLimit();
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    const auto parsed = duskel::parseLoggerCommandLine(arguments);
    // The pages' charts draw text, which needs the GUI library, but never a display.
    std::unique_ptr<QCoreApplication> app;
    std::vector<char *> qtArguments{argv[0], const_cast<char *>("-platform"), const_cast<char *>("offscreen")};
    int qtArgc = int(qtArguments.size()); // the application keeps a reference to it
    if (parsed && parsed->options.http) {
        duskel::nameRuntimeFolder();
        app = std::make_unique<QGuiApplication>(qtArgc, qtArguments.data());
    } else {
        qtArgc = 1;
        app = std::make_unique<QCoreApplication>(qtArgc, qtArguments.data());
    }
    if (const auto answered = duskel::answerCommandLine(parsed, kProgram, duskel::loggerUsage()))
        return *answered;
    for (const std::string &warning : parsed->warnings)
        duskel::reportLine("duskel_logger: " + warning);
    if (parsed->listMeters)
        return listMeters(parsed->options);
    // The station's rows, files, nights and report lines are in its own zone; the
    // process's zone is set here, before any thread starts.
    if (parsed->options.siteTimeZone && !duskel::useTimeZone(parsed->options.site.timezone))
        return duskel::answerBadUsage("timezone: \"" + parsed->options.site.timezone +
                                          "\" is no zone the system knows",
                                      kProgram, duskel::loggerUsage());

    duskel::Station station(parsed->options);
    // A hang-up ends it the same clean way, so that the broker hears its "offline".
    const duskel::StopSignals stopSignals(station.stopFlag());

    if (parsed->options.once) {
        const auto row = station.readOnce();
        if (!row) {
            duskel::reportFailure("Reading", row.error());
            return 1;
        }
        std::printf("%s\n", row->c_str());
        return 0;
    }
    duskel::reportLine(station.startLine());
    const duskel::Status ran = station.run();
    if (!ran) {
        duskel::reportLine(ran.error());
        return 1;
    }
    return 0;
}
