// SPDX-License-Identifier: GPL-3.0-or-later
#include "http_client.h"

#include <QElapsedTimer>
#include <QList>

#include <algorithm>

namespace duskel::test {

QByteArray Reply::header(const QByteArray &name) const
{
    // Head lines are split on '\n' only, and trimming drops the '\r' that HTTP leaves on each
    // line.
    for (const QByteArray &line : head.split('\n')) {
        const qsizetype colon = line.indexOf(':');
        // Names compare case-insensitively and the first matching line wins; a line with no colon,
        // such as the status line, never matches, and an absent header gives an empty array.
        if (colon > 0 && line.first(colon).trimmed().toLower() == name.toLower())
            return line.mid(colon + 1).trimmed();
    }
    return {};
}

Reply parsed(const QByteArray &bytes, bool closed)
{
    Reply reply;
    reply.closedByServer = closed;
    const qsizetype end = bytes.indexOf("\r\n\r\n");
    // Without a blank line ending the head, all bytes count as head and the body is empty.
    reply.head = end < 0 ? bytes : bytes.first(end);
    reply.body = end < 0 ? QByteArray() : bytes.mid(end + 4);
    // The status stays 0 unless the first word starts with "HTTP/1."; in "HTTP/1.1 200 OK" the
    // second word gives 200.
    const QList<QByteArray> statusLine = reply.head.split(' ');
    if (statusLine.size() >= 2 && statusLine[0].startsWith("HTTP/1."))
        reply.status = statusLine[1].toInt();
    return reply;
}

Reply readReply(QTcpSocket &socket, int wait)
{
    QByteArray bytes;
    QElapsedTimer timer;
    timer.start();
    // Each wait for data is capped by the time left, but at least 1 ms.
    while (socket.state() == QAbstractSocket::ConnectedState && timer.elapsed() < wait) {
        if (socket.bytesAvailable() > 0 ||
            socket.waitForReadyRead(int(std::max<qint64>(1, wait - timer.elapsed()))))
            bytes += socket.readAll();
    }
    // Bytes that came after the loop's last read, such as those buffered when the server closed,
    // are kept too.
    bytes += socket.readAll();
    // closedByServer is false when the wait ran out with the connection still open.
    return parsed(bytes, socket.state() != QAbstractSocket::ConnectedState);
}

bool connectTo(QTcpSocket &socket, quint16 port, const QString &host)
{
    socket.connectToHost(host, port);
    return socket.waitForConnected(replyWait());
}

Reply exchange(quint16 port, const QByteArray &request, const QString &host)
{
    QTcpSocket socket;
    // A connection that fails gives the default Reply: status 0 and empty head and body.
    if (!connectTo(socket, port, host))
        return {};
    socket.write(request);
    socket.waitForBytesWritten(replyWait());
    return readReply(socket);
}

QByteArray get(const QByteArray &path) { return "GET " + path + " HTTP/1.1\r\nHost: station\r\n\r\n"; }

} // namespace duskel::test
