// SPDX-License-Identifier: GPL-3.0-or-later
#include "serial_ports.h"

#include <QSerialPortInfo>

namespace duskel {

// Lists the system location of every serial port found, in the order the serial library reports
// them.
QStringList serialPortNames()
{
    QStringList names;
    for (const QSerialPortInfo &port : QSerialPortInfo::availablePorts())
        names << port.systemLocation();
    return names;
}

} // namespace duskel
