// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The names a meter is reached by: a serial device ("/dev/ttyUSB0"), a meter on the
// network as tcp://HOST[:PORT] (HOST a name, an IPv4 address, or an IPv6 address in
// brackets; port 10001 when none is given), or a meter on whichever serial port it is
// plugged into, by the serial number its unit information gives, as meter:SERIAL.

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <string>
#include <vector>

#include <optional>

namespace duskel {

inline constexpr quint16 kMeterTcpPort = 10001;

struct NetworkAddress {
    QString host; // without brackets
    quint16 port = kMeterTcpPort;
};

bool isNetworkName(const QString &name); // starts with "tcp://"

// The address of a well-formed tcp:// name, or nothing.
std::optional<NetworkAddress> parseNetworkName(const QString &name);

// "tcp://host:port", brackets around an IPv6 address.
QString networkName(const NetworkAddress &address);

bool isSerialNumberName(const QString &name); // starts with "meter:"

// The serial number of a well-formed meter:SERIAL name (1 to 16 digits), without its
// leading zeros as the unit information is read, or nothing.
std::optional<std::string> parseSerialNumberName(const QString &name);

// The file in the working folder that names the network meters the window offers.
inline constexpr char kMeterListFileName[] = "duskel_meters.txt";

struct MeterList {
    QStringList names;                // in the file's order, as written
    std::vector<std::string> skipped; // "line N: ..." for each line that is no tcp:// name
};

// One name a line; blank lines and lines starting with "#" are passed over.
MeterList parseMeterList(const QByteArray &content);

// Reads the list in folder (at most its first 64 KiB); no file, no meters.
MeterList readMeterList(const QString &folder);

} // namespace duskel
