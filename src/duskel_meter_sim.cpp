// SPDX-License-Identifier: GPL-3.0-or-later
// duskel_meter_sim: the simulated meter alone, on a pseudo-terminal, for trying the
// station logger without hardware. It prints the device path to read it by, then
// answers until SIGTERM or SIGINT.

#include "core/command_line.h"
#include "core/stop_signals.h"
#include "simmeter/sim_meter.h"
#include "simmeter/sim_meter_options.h"
#include "simmeter/sky_model.h"
#include "simmeter/tcp_sim_meter.h"

#include <QCoreApplication>
#include <QFile>

#include <cstdio>
#include <exception>
#include <memory>
#include <random>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    // The arguments are read through the application, which was made first so that
    // QCoreApplication::arguments has them.
    const auto parsed = duskel::parseSimMeterCommandLine(QCoreApplication::arguments());
    if (const auto answered =
            duskel::answerCommandLine(parsed, QStringLiteral("duskel_meter_sim"), duskel::simMeterUsage()))
        return *answered;
    const duskel::SimMeterOptions &options = parsed->options;
    // A given seed makes the simulated sky repeat from run to run; without one, each run draws a
    // fresh seed from std::random_device.
    const std::uint64_t seed = options.seed.value_or(std::random_device{}());
    // The lambda builds a responder only when called, so only the branch that runs ever builds
    // one.
    const auto responder = [&] { return duskel::skyResponder(seed, options.site, options.trends); };

    if (options.tcp) {
        std::unique_ptr<duskel::TcpSimMeter> network;
        // The meter's constructor and setters report a failure by throwing; it is caught here and
        // ends the program with status 1.
        try {
            network = std::make_unique<duskel::TcpSimMeter>(responder(), options.tcp->host, options.tcp->port);
            network->setReplyDelay(options.replyDelay);
            network->setSerialNumber(options.serial.value_or(duskel::kSimSerialNumber));
        } catch (const std::exception &e) {
            std::fprintf(stderr, "Starting the simulated meter failed: %s\n", e.what());
            return 1;
        }
        // The flush lets a program reading stdout through a pipe see the line at once, since a
        // pipe buffers standard output.
        std::printf("%s\n", qPrintable(network->name()));
        std::fflush(stdout);
        // A stop signal quits the event loop, so app.exec returns and main ends normally.
        duskel::StopSignals stop([](int) { QCoreApplication::quit(); });
        return app.exec();
    }

    std::unique_ptr<duskel::SimMeter> meter;
    try {
        meter = std::make_unique<duskel::SimMeter>(responder());
        meter->setReplyDelay(options.replyDelay);
        meter->setSerialNumber(options.serial.value_or(duskel::kSimSerialNumber));
    } catch (const std::exception &e) {
        std::fprintf(stderr, "Starting the simulated meter failed: %s\n", e.what());
        return 1;
    }
    if (options.link) {
        // An older file at the link's path is removed first, because QFile::link does not replace
        // an existing file.
        QFile::remove(*options.link);
        if (!QFile::link(meter->devicePath(), *options.link)) {
            std::fprintf(stderr, "Linking the simulated meter failed: cannot make %s\n",
                         qPrintable(*options.link));
            return 1;
        }
    }
    std::printf("%s\n", qPrintable(meter->devicePath()));
    std::fflush(stdout);
    duskel::StopSignals stop([](int) { QCoreApplication::quit(); });
    const int status = app.exec();
    // The link is removed once the event loop has ended, so it never outlives the meter it points
    // to.
    if (options.link)
        QFile::remove(*options.link);
    return status;
}
