// SPDX-License-Identifier: GPL-3.0-or-later
// duskel_chart: draws Duskel Reader data files as a chart, or summarises their nights.

#include "chartcommand/chart_command.h"
#include "core/file_size_limit.h"
#include "core/runtime_folder.h"

#include <QGuiApplication>
#include <QTextStream>

#include <cstdio>
#include <vector>

int main(int argc, char *argv[])
{
    duskel::failWritesPastTheFileSizeLimit();
    // Drawing text needs the GUI library, but no display: the picture goes to a file.
    std::vector<char *> qtArguments{argv[0], const_cast<char *>("-platform"), const_cast<char *>("offscreen")};
    int qtArgc = int(qtArguments.size());
    duskel::nameRuntimeFolder();
    QGuiApplication app(qtArgc, qtArguments.data());
    QStringList arguments;
    for (int i = 1; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    QTextStream out(stdout);
    QTextStream err(stderr);
    return duskel::chart::runChart(arguments, out, err);
}
