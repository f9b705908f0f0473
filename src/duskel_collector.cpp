// SPDX-License-Identifier: GPL-3.0-or-later
// duskel_collector: every station's readings from the broker, stored once in the
// network's database, and the network on a page.

#include "collector/collector.h"
#include "collector/collector_options.h"
#include "collector/network_page.h"
#include "collector/night_export.h"
#include "core/file_size_limit.h"
#include "core/report.h"
#include "core/run_flag.h"
#include "core/version.h"

#include <QCoreApplication>

#include <csignal>
#include <cstdio>

namespace {

duskel::RunFlag *running = nullptr;

extern "C" void onStopSignal(int)
{
    if (running)
        running->clear();
}

int badUsage(const std::string &problem)
{
    std::fprintf(stderr, "duskel_collector: %s\n%s", problem.c_str(), qPrintable(duskel::collectorUsage()));
    return 2;
}

} // namespace

int main(int argc, char *argv[])
{
    duskel::failWritesPastTheFileSizeLimit();
    QCoreApplication app(argc, argv);
    const auto parsed = duskel::parseCollectorCommandLine(QCoreApplication::arguments());
    if (!parsed)
        return badUsage(parsed.error());
    if (parsed->request == duskel::CollectorRequest::Help) {
        std::fputs(qPrintable(duskel::collectorUsage()), stdout);
        return 0;
    }
    if (parsed->request == duskel::CollectorRequest::Version) {
        std::printf("duskel_collector %s\n", duskel::kVersion);
        return 0;
    }
    for (const std::string &warning : parsed->warnings)
        duskel::reportLine("duskel_collector: " + warning);
    const duskel::CollectorOptions &options = parsed->options;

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

    duskel::RunFlag flag;
    flag.set();
    running = &flag;
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    for (const int stopping : {SIGTERM, SIGINT, SIGHUP})
        sigaction(stopping, &action, nullptr);

    std::unique_ptr<duskel::HttpServer> page;
    if (options.http) {
        auto started = duskel::startNetworkPage(*options.http, options.settings.database);
        if (!started) {
            duskel::reportFailure("Serving the network's page", started.error());
            return 1;
        }
        page = std::move(started).take();
    }
    duskel::reportLine("duskel_collector " + std::string(duskel::kVersion) + ": " +
                       duskel::mqttUrlText(options.settings.mqtt).toStdString() + " into " +
                       duskel::databaseUrlText(options.settings.database).toStdString() +
                       (page ? ", the page on port " + std::to_string(page->port()) : std::string()));
    duskel::Collector collector(options.settings, std::move(store).take(),
                                [](const std::string &line) { duskel::reportLine(line); });
    collector.run(flag);
    page.reset();
    running = nullptr;
    return 0;
}
