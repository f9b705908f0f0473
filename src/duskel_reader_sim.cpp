// SPDX-License-Identifier: GPL-3.0-or-later
// The program with a simulated meter on a pseudo-terminal, listed with the serial
// ports, so that it can be tried without a meter.

#include "core/file_size_limit.h"
#include "core/stop_signals.h"
#include "meter/serial_ports.h"
#include "simmeter/sim_meter.h"
#include "simmeter/sky_model.h"
#include "ui/main_window.h"
#include "ui/window_command_line.h"

#include <QApplication>

#include <cstdio>
#include <exception>

int main(int argc, char *argv[])
{
    if (const auto answered = duskel::answerHelpOrVersion(
            argc, argv, "duskel_reader_sim",
            "Duskel Reader's window with a simulated meter on a pseudo-terminal, listed first among the serial "
            "ports, to try the program without a meter; it takes no options."))
        return *answered;
    duskel::failWritesPastTheFileSizeLimit();
    // The toolkit is given the program's name alone, so options meant for the toolkit cannot reach
    // it from the command line.
    int toolkitArgc = 1;
    char *toolkitArgv[] = {argc > 0 ? argv[0] : const_cast<char *>("duskel_reader_sim"), nullptr};
    QApplication app(toolkitArgc, toolkitArgv);
    // The meter is declared before the window, so it is destroyed after the window and its device
    // stays open for as long as the window may read it.
    std::unique_ptr<duskel::SimMeter> meter;
    try {
        meter = std::make_unique<duskel::SimMeter>(duskel::skyResponder());
    } catch (const std::exception &e) {
        std::fprintf(stderr, "Starting the simulated meter failed: %s\n", e.what());
        return 1;
    }
    // The simulated meter's device path goes first, ahead of the real serial ports.
    duskel::MainWindow window(QStringList{meter->devicePath()} + duskel::serialPortNames());
    // A stop signal closes the window the same way a close request does.
    duskel::StopSignals stopSignals([&window](int) { window.close(); });
    window.show();
    return app.exec();
}
