#include "ui/main_window.h"

#include <QApplication>
#include <QSerialPortInfo>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QStringList ports;
    for (const QSerialPortInfo &port : QSerialPortInfo::availablePorts())
        ports << port.systemLocation();
    duskel::MainWindow window(ports);
    window.show();
    return app.exec();
}
