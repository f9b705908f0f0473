// SPDX-License-Identifier: GPL-3.0-or-later
// duskel_collector: every station's readings from the broker, stored once in the
// network's database, and the network on a page.

#include "collector/collector.h"
#include "collector/collector_options.h"
#include "collector/network_page.h"
#include "collector/night_export.h"
#include "core/command_line.h"
#include "core/file_size_limit.h"
#include "core/report.h"
#include "core/run_flag.h"
#include "core/runtime_folder.h"
#include "core/stop_signals.h"
#include "core/version.h"

#include <QGuiApplication>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

int main(int argc, char *argv[])
{
    duskel::failWritesPastTheFileSizeLimit();
    // The page's charts draw text, which needs the GUI library but no display.
    std::vector<char *> qtArguments{argv[0], const_cast<char *>("-platform"), const_cast<char *>("offscreen")};
    int qtArgc = int(qtArguments.size());
    const bool page = std::any_of(argv + 1, argv + argc, [](const char *argument) {
        return std::strcmp(argument, "--http") == 0 || std::strncmp(argument, "--http=", 7) == 0;
    });
    if (page)
        duskel::nameRuntimeFolder();
    const std::unique_ptr<QCoreApplication> app =
        page ? std::make_unique<QGuiApplication>(qtArgc, qtArguments.data())
             : std::make_unique<QCoreApplication>(qtArgc, qtArguments.data());
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    const auto parsed = duskel::parseCollectorCommandLine(arguments);
    if (const auto answered =
            duskel::answerCommandLine(parsed, QStringLiteral("duskel_collector"), duskel::collectorUsage()))
        return *answered;
    for (const std::string &warning : parsed->warnings)
        duskel::reportLine("duskel_collector: " + warning);
    const duskel::CollectorOptions &options = parsed->options;

    {
        // Made or brought up to date here, so that a database that cannot be used ends the
        // program at once; the collector opens its own on the thread that commits.
        auto store = duskel::ReadingStore::open(options.settings.database, QStringLiteral("collector"));
        if (!store) {
            duskel::reportFailure("Opening the database", store.error());
            return 1;
        }
        if (options.exportNight) {
            const duskel::Status exported = duskel::exportNight(**store, *options.exportNight);
            if (!exported) {
                duskel::reportFailure("Exporting", exported.error());
                return 1;
            }
            return 0;
        }
    }

    duskel::RunFlag flag;
    flag.set();
    const duskel::StopSignals stopSignals(flag);

    std::unique_ptr<duskel::HttpServer> server;
    if (options.http) {
        auto started = duskel::startNetworkPage(*options.http, options.settings.database);
        if (!started) {
            duskel::reportFailure("Serving the network's page", started.error());
            return 1;
        }
        server = std::move(started).take();
    }
    duskel::reportLine("duskel_collector " + std::string(duskel::kVersion) + ": " +
                       duskel::mqttUrlText(options.settings.mqtt).toStdString() + " into " +
                       duskel::databaseUrlText(options.settings.database).toStdString() +
                       (server ? ", the page on port " + std::to_string(server->port()) : std::string()));
    duskel::Collector collector(options.settings, [](const std::string &line) { duskel::reportLine(line); });
    collector.run(flag);
    server.reset();
    return 0;
}
