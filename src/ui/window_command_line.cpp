// SPDX-License-Identifier: GPL-3.0-or-later
#include "window_command_line.h"

#include "core/version.h"

#include <QCommandLineParser>
#include <QCoreApplication>

#include <cstdio>
#include <cstring>

namespace duskel {

std::optional<int> answerHelpOrVersion(int argc, char *argv[], const char *name, const char *description)
{
    // Every argument list except exactly one "--help" or "--version" gives nothing, so the window
    // starts; "-h" alone or "--help --version" (argc 3) both fall through.
    if (argc != 2 || (std::strcmp(argv[1], "--help") != 0 && std::strcmp(argv[1], "--version") != 0))
        return std::nullopt;
    // The version answer needs no application object, so it prints before any toolkit setup.
    if (std::strcmp(argv[1], "--version") == 0) {
        std::printf("%s %s\n", name, kVersion);
        return 0;
    }
    // The parser's help names the program by the application's arguments.
    QCoreApplication app(argc, argv);
    // The parser never processes the arguments; it is only filled so that its help text lists the
    // description and both options.
    QCommandLineParser parser;
    parser.setApplicationDescription(QString::fromUtf8(description));
    parser.addOption(QCommandLineOption(QStringLiteral("help"), QStringLiteral("Show this help.")));
    parser.addOption(QCommandLineOption(QStringLiteral("version"), QStringLiteral("Show the version.")));
    std::fputs(qPrintable(parser.helpText()), stdout);
    return 0;
}

} // namespace duskel
