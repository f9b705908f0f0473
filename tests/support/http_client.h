// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// A plain HTTP client in raw bytes, for tests that send malformed requests too: one
// request a connection, the whole reply read until the server closes.

#include "test_support.h"

#include <QByteArray>
#include <QString>
#include <QTcpSocket>

namespace duskel::test {

// Milliseconds, through the time scale; every exchange ends long before.
inline int replyWait() { return limitMs(5000); }

struct Reply {
    int status = 0;
    QByteArray head;
    QByteArray body;
    bool closedByServer = false;

    QByteArray header(const QByteArray &name) const;
};

Reply parsed(const QByteArray &bytes, bool closed);
// Reads what the server sends until it closes the connection, or wait passes.
Reply readReply(QTcpSocket &socket, int wait = replyWait());
bool connectTo(QTcpSocket &socket, quint16 port, const QString &host = QStringLiteral("127.0.0.1"));
Reply exchange(quint16 port, const QByteArray &request, const QString &host = QStringLiteral("127.0.0.1"));
QByteArray get(const QByteArray &path);

} // namespace duskel::test
