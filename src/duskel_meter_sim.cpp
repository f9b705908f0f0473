// SPDX-License-Identifier: GPL-3.0-or-later
// duskel_meter_sim: the simulated meter alone, on a pseudo-terminal, for trying the
// station logger without hardware. It prints the device path to read it by, then
// answers until SIGTERM or SIGINT.

#include "core/stop_signals.h"
#include "core/version.h"
#include "meter/listen_address.h"
#include "simmeter/sim_meter.h"
#include "simmeter/sky_model.h"
#include "simmeter/tcp_sim_meter.h"
#include "sky/position_options.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <random>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "A simulated sky-brightness meter on a pseudo-terminal; its sky follows the real sun and moon for "
        "its position, with passing clouds. Prints the device path, then answers until it is stopped."));
    const QCommandLineOption link(
        QStringLiteral("link"),
        QStringLiteral("Also make PATH a symbolic link to the device (replaced if there)."),
        QStringLiteral("PATH"));
    const QCommandLineOption help(QStringLiteral("help"), QStringLiteral("Show this help."));
    const QCommandLineOption version(QStringLiteral("version"), QStringLiteral("Show the version."));
    const QCommandLineOption tcp(
        QStringLiteral("tcp"),
        QStringLiteral("Be a network meter on PORT instead (of 127.0.0.1 unless ADDRESS is given)."),
        QStringLiteral("[ADDRESS:]PORT"));
    const QCommandLineOption latitude(
        QStringLiteral("lat"),
        QStringLiteral("The latitude the simulated sky is seen from, degrees north (%1).")
            .arg(duskel::kSimulatedSite.latitude),
        QStringLiteral("DEG"));
    const QCommandLineOption longitude(
        QStringLiteral("lon"),
        QStringLiteral("The longitude, degrees east (%1).").arg(duskel::kSimulatedSite.longitude),
        QStringLiteral("DEG"));
    const QCommandLineOption seed(
        QStringLiteral("seed"),
        QStringLiteral("Start the sky's clouds and noise from N, for the same sky each time."),
        QStringLiteral("N"));
    const QCommandLineOption replyDelay(
        QStringLiteral("reply-delay"),
        QStringLiteral("Answer every request MS milliseconds after it came, as a real meter takes some time (0)."),
        QStringLiteral("MS"));
    parser.addOption(link);
    parser.addOption(replyDelay);
    parser.addOption(tcp);
    parser.addOption(latitude);
    parser.addOption(longitude);
    parser.addOption(seed);
    parser.addOption(help);
    parser.addOption(version);
    if (!parser.parse(QCoreApplication::arguments()) || !parser.positionalArguments().isEmpty()) {
        std::fprintf(
            stderr, "duskel_meter_sim: %s\n%s",
            qPrintable(parser.errorText().isEmpty() ? QStringLiteral("unexpected argument") : parser.errorText()),
            qPrintable(parser.helpText()));
        return 2;
    }
    if (parser.isSet(help)) {
        std::fputs(qPrintable(parser.helpText()), stdout);
        return 0;
    }
    if (parser.isSet(version)) {
        std::printf("duskel_meter_sim %s\n", duskel::kVersion);
        return 0;
    }

    duskel::sky::Position site = duskel::kSimulatedSite;
    const auto given = duskel::sky::parsePositionOptions(
        parser.isSet(latitude) ? std::optional(parser.value(latitude)) : std::nullopt,
        parser.isSet(longitude) ? std::optional(parser.value(longitude)) : std::nullopt);
    if (!given) {
        std::fprintf(stderr, "duskel_meter_sim: %s\n", given.error().c_str());
        return 2;
    }
    if (*given)
        site = **given;
    std::uint64_t seedValue = std::random_device{}();
    if (parser.isSet(seed)) {
        bool ok = false;
        seedValue = parser.value(seed).toULongLong(&ok);
        if (!ok) {
            std::fprintf(stderr, "duskel_meter_sim: --seed needs a whole number\n");
            return 2;
        }
    }
    const auto responder = [&] { return duskel::skyResponder(seedValue, site); };
    std::chrono::milliseconds delay{0};
    if (parser.isSet(replyDelay)) {
        bool ok = false;
        const uint ms = parser.value(replyDelay).toUInt(&ok);
        if (!ok || ms > 600000) {
            std::fprintf(stderr, "duskel_meter_sim: --reply-delay needs a whole number of milliseconds, at most "
                                 "600000\n");
            return 2;
        }
        delay = std::chrono::milliseconds(ms);
    }

    if (parser.isSet(tcp)) {
        const auto where = duskel::parseListenAddress(parser.value(tcp));
        if (!where) {
            std::fprintf(stderr, "duskel_meter_sim: --tcp: %s\n", where.error().c_str());
            return 2;
        }
        std::unique_ptr<duskel::TcpSimMeter> network;
        try {
            network = std::make_unique<duskel::TcpSimMeter>(responder(), where->host, where->port);
            network->setReplyDelay(delay);
        } catch (const std::exception &e) {
            std::fprintf(stderr, "Starting the simulated meter failed: %s\n", e.what());
            return 1;
        }
        std::printf("%s\n", qPrintable(network->name()));
        std::fflush(stdout);
        duskel::StopSignals stop([](int) { QCoreApplication::quit(); });
        return app.exec();
    }

    std::unique_ptr<duskel::SimMeter> meter;
    try {
        meter = std::make_unique<duskel::SimMeter>(responder());
        meter->setReplyDelay(delay);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "Starting the simulated meter failed: %s\n", e.what());
        return 1;
    }
    if (parser.isSet(link)) {
        const QString path = parser.value(link);
        QFile::remove(path);
        if (!QFile::link(meter->devicePath(), path)) {
            std::fprintf(stderr, "Linking the simulated meter failed: cannot make %s\n", qPrintable(path));
            return 1;
        }
    }
    std::printf("%s\n", qPrintable(meter->devicePath()));
    std::fflush(stdout);
    duskel::StopSignals stop([](int) { QCoreApplication::quit(); });
    const int status = app.exec();
    if (parser.isSet(link))
        QFile::remove(parser.value(link));
    return status;
}
