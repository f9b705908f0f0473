// SPDX-License-Identifier: GPL-3.0-or-later
#include "command_line.h"

#include "core/version.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QTextStream>

#include <cstdio>

namespace duskel {
namespace {

// These names are shared by addHelpAndVersion and parseCommandLine, so that the isSet checks ask
// about exactly the options that were added.
const QString kHelpName = QStringLiteral("help");
const QString kVersionName = QStringLiteral("version");

} // namespace

void addHelpAndVersion(QCommandLineParser &parser, bool shortHelp)
{
    // The short -h is added only when shortHelp asks for it; otherwise only --help exists.
    parser.addOption(
        QCommandLineOption(shortHelp ? QStringList{QStringLiteral("h"), kHelpName} : QStringList{kHelpName},
                           QStringLiteral("Show this help.")));
    parser.addOption(QCommandLineOption(kVersionName, QStringLiteral("Show the version.")));
}

Expected<ProgramRequest> parseCommandLine(QCommandLineParser &parser, const QStringList &arguments,
                                          Positionals positionals)
{
    // A parse error such as an unknown option or a missing value fails before anything else, so a
    // bad command line still fails even when --help is given.
    if (!parser.parse(arguments))
        return Failure{parser.errorText().toStdString()};
    // Only the first unexpected positional argument is named in the failure.
    if (positionals == Positionals::Refused && !parser.positionalArguments().isEmpty())
        return Failure{"unexpected argument \"" + parser.positionalArguments().constFirst().toStdString() + "\""};
    // Help is checked before version, so a command line with both prints the usage.
    if (parser.isSet(kHelpName))
        return ProgramRequest::Help;
    if (parser.isSet(kVersionName))
        return ProgramRequest::Version;
    return ProgramRequest::Run;
}

QString usageText(const QCommandLineParser &parser, const QString &program)
{
    // The parser's own text names the program by argv[0], or by "<executable_name>" when there is
    // no application object; the prefix is rebuilt the same way so that it can be cut off.
    const QString text = parser.helpText();
    // QCommandLineParser names the program by its first argument as it was started.
    const QString started =
        QStringLiteral("Usage: ") + (QCoreApplication::instance() ? QCoreApplication::arguments().value(0)
                                                                  : QStringLiteral("<executable_name>"));
    // Text that does not start with the expected usage line is returned unchanged.
    if (!text.startsWith(started))
        return text;
    // For example, "Usage: ./bin/tool [options]" becomes "Usage: tool [options]" for the program
    // "tool".
    return QStringLiteral("Usage: ") + program + text.mid(started.size());
}

std::optional<int> answerRequest(QTextStream &out, ProgramRequest request, const QString &program,
                                 const QString &usage)
{
    // Only Help and Version end the program; Run gives nothing back, so the caller goes on.
    switch (request) {
    case ProgramRequest::Help:
        out << usage;
        return 0;
    case ProgramRequest::Version:
        out << program << ' ' << kVersion << '\n';
        return 0;
    case ProgramRequest::Run:
        break;
    }
    return std::nullopt;
}

int answerBadUsage(QTextStream &err, const QString &problem, const QString &program, const QString &usage)
{
    // The problem comes on one line, and then the full usage follows.
    err << program << ": " << problem << '\n' << usage;
    return kExitBadUsage;
}

std::optional<int> answerRequest(ProgramRequest request, const QString &program, const QString &usage)
{
    // The stream writes through to stdout and is flushed when it is destroyed on return.
    QTextStream out(stdout);
    return answerRequest(out, request, program, usage);
}

int answerBadUsage(const std::string &problem, const QString &program, const QString &usage)
{
    QTextStream err(stderr);
    return answerBadUsage(err, QString::fromStdString(problem), program, usage);
}

} // namespace duskel
