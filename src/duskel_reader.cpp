// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/file_size_limit.h"
#include "core/stop_signals.h"
#include "meter/serial_ports.h"
#include "ui/main_window.h"
#include "ui/window_command_line.h"

#include <QApplication>

#include <future>

int main(int argc, char *argv[])
{
    if (const auto answered = duskel::answerHelpOrVersion(
            argc, argv, "duskel_reader",
            "The window of Duskel Reader: reads a sky-brightness meter on a serial port or the network, a "
            "reading now or one every N minutes, and appends each reading to the daily data file. It keeps its "
            "settings (duskel_config.txt) and data files in the folder it is started from; it takes no options."))
        return *answered;
    duskel::failWritesPastTheFileSizeLimit();
    // Listing the ports takes longer than anything else at start-up; it runs while
    // the window is built.
    auto ports = std::async(std::launch::async, duskel::serialPortNames);
    // The program has no command line: the toolkit sees the program's name alone, so
    // that its own options (-style, -reverse, -qwindowtitle) cannot change the window.
    int toolkitArgc = 1;
    char *toolkitArgv[] = {argc > 0 ? argv[0] : const_cast<char *>("duskel_reader"), nullptr};
    QApplication app(toolkitArgc, toolkitArgv);
    duskel::MainWindow window(duskel::MainWindow::PortLister([&ports] { return ports.get(); }));
    // A session that ends sends SIGTERM: closed as a close request would close it.
    duskel::StopSignals stopSignals([&window](int) { window.close(); });
    window.show();
    return app.exec();
}
