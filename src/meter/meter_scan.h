// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Finding meters by what they are rather than where they are plugged: each serial port
// named by the scan is asked, once, for the unit information ("ix"), and nothing else.
// A port that another program holds is not asked at all.

#include "core/failure.h"
#include "meter/meter_link.h"
#include "meter/open_meter.h"
#include "meter/port_holder.h"
#include "meter/reply.h"

#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace duskel {

// The devices the scan names, each once: patterns expanded, symbolic links followed to
// the device, missing ones left out; in the order of the scan, each pattern's in the
// order of their names. A pattern that is no wildcard pattern (an unclosed "[") names none.
QStringList scannedDevices(const QStringList &ports);

// A device path, or a wildcard pattern of names that is one.
bool isScanPort(const QString &port);

// The device's stable name under /dev/serial/by-id/ (where udev links each USB serial
// device by its maker, product and serial number), or an empty text.
QString stableDeviceName(const QString &device, const QString &folder = QStringLiteral("/dev/serial/by-id"));

struct PortFinding {
    QString device;     // the device itself, as /dev/ttyUSB0
    QString stableName; // under /dev/serial/by-id/, or empty
    std::optional<PortHold> heldBy;
    std::optional<UnitInfo> meter;
    std::string problem; // what stands in the way of a meter, when there is none
};

// Asks the one port for its unit information (unless held). With keep given, a port
// found to be a meter stays open in it.
PortFinding probePort(const QString &device, const MeterOpening &how, std::unique_ptr<MeterLink> *keep = nullptr);

// Every port the scan names, asked in turn.
std::vector<PortFinding> scanPorts(const MeterOpening &how);

// "/dev/ttyUSB0 (/dev/serial/by-id/...): meter, protocol 4, model 6, feature 61, serial
// 4475"; "...: held by duskel_logger (pid 812)"; "...: no meter: no answer to ix in 1500 ms".
std::string findingLine(const PortFinding &finding);

// The ports the scan names are asked in turn until one gives serial; that one is opened
// into `into`. A port held meanwhile is asked when it is let go within the time one look
// takes (how.settle and the answer's time-out). None: a failure that says what each port
// is. how.scan must be given.
Status openMeterBySerialNumber(const std::string &serial, const MeterOpening &how,
                               std::unique_ptr<MeterLink> &into);

} // namespace duskel
