// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The command line as every program meets it first: --help and --version, the usage
// under the program's own name, and bad usage told as one line, then the usage, with
// exit status 2.

#include "core/failure.h"

#include <QString>
#include <QStringList>

#include <optional>
#include <string>

class QCommandLineParser;
class QTextStream;

namespace duskel {

inline constexpr int kExitBadUsage = 2;

enum class ProgramRequest { Run, Help, Version };

// Adds --help (with -h, where a program has always had it) and --version.
void addHelpAndVersion(QCommandLineParser &parser, bool shortHelp = false);

enum class Positionals { Refused, Taken };

// parser.parse() of arguments, the program's name first. The failure is the parser's own
// error text, or `unexpected argument "X"` for a program that takes no argument besides
// its options; then --help, and --version, ask for nothing else to be checked.
Expected<ProgramRequest> parseCommandLine(QCommandLineParser &parser, const QStringList &arguments,
                                          Positionals positionals = Positionals::Refused);

// The parser's help text, its usage line naming program rather than the path that
// started it, so that the text is the same however the program was run.
QString usageText(const QCommandLineParser &parser, const QString &program);

// --help prints the usage on out and --version "PROGRAM VERSION", each with the exit
// status 0; a Run is left to the program.
std::optional<int> answerRequest(QTextStream &out, ProgramRequest request, const QString &program,
                                 const QString &usage);
// "PROGRAM: problem" and then the usage on err; kExitBadUsage.
int answerBadUsage(QTextStream &err, const QString &problem, const QString &program, const QString &usage);

// The same on the standard output and error streams, for a main.
std::optional<int> answerRequest(ProgramRequest request, const QString &program, const QString &usage);
int answerBadUsage(const std::string &problem, const QString &program, const QString &usage);

// A main's answer to its parsed command line (a Parsed has a ProgramRequest request):
// the exit status when the command line ends the program, nothing when it goes on.
template <typename Parsed>
std::optional<int> answerCommandLine(const Expected<Parsed> &parsed, const QString &program, const QString &usage)
{
    if (!parsed)
        return answerBadUsage(parsed.error(), program, usage);
    return answerRequest(parsed->request, program, usage);
}

} // namespace duskel
