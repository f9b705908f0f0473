// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Whether another program holds a serial port, found without disturbing it: the two
// marks a program leaves on a port it holds, the lock file ("LCK..ttyUSB0" in the
// system's lock folders, holding its process ID) and the exclusive mode of the line.
// A program that leaves neither mark is not seen.

#include <QString>

#include <optional>
#include <vector>

namespace duskel {

struct PortUser {
    qint64 pid = 0;
    QString program; // its command name, empty when it cannot be read
};

struct PortHold {
    // The process that holds the port, by its lock file; else every other process that
    // has the port open. Empty when none can be seen (another user's processes).
    std::vector<PortUser> users;
    // A lock file's place taken by something no lock file is (a named pipe, a link, a
    // file far too long): nobody reads it, and the port counts as held.
    QString strangeLockFile;
};

// The folders a serial port's lock file may be in; the serial-port access puts its own
// in the first of them that it can write.
const std::vector<QString> &portLockFolders();

// "LCK..ttyUSB0" for /dev/ttyUSB0, "LCK..pts_3" for /dev/pts/3.
QString portLockFileName(const QString &devicePath);

// The hold on the port at devicePath (the device itself, no symbolic link), or nothing
// when it is free or cannot be opened at all.
std::optional<PortHold> portHold(const QString &devicePath);

// Whether portHold would give a hold, without looking for who has the port open.
bool portIsHeld(const QString &devicePath);

// "duskel_logger (pid 1234)", several joined by ", "; "another program" when unknown;
// "another program (/var/lock/LCK..ttyUSB0 is no lock file)".
QString portHoldText(const PortHold &hold);

} // namespace duskel
