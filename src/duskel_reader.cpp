#include "meter/serial_ports.h"
#include "ui/main_window.h"

#include <QApplication>

#include <future>

int main(int argc, char *argv[])
{
    // Listing the ports takes longer than anything else at start-up; it runs while
    // the window is built.
    auto ports = std::async(std::launch::async, duskel::serialPortNames);
    QApplication app(argc, argv);
    duskel::MainWindow window(duskel::MainWindow::PortLister([&ports] { return ports.get(); }));
    window.show();
    return app.exec();
}
