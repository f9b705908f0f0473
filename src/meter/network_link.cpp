// SPDX-License-Identifier: GPL-3.0-or-later
#include "network_link.h"

#include "core/loop_flag.h"

#include <QDeadlineTimer>
#include <QTcpSocket>
#include <QThread>

#include <algorithm>

namespace duskel {
namespace {

// Input beyond this many bytes without a line feed is noise, as on a serial line.
constexpr qint64 kReadBufferBytes = 64 * 1024;

} // namespace

NetworkLink::NetworkLink(NetworkAddress address)
    : address_(std::move(address)), socket_(std::make_unique<QTcpSocket>())
{
    socket_->setReadBufferSize(kReadBufferBytes);
}

NetworkLink::~NetworkLink() { close(); }

std::string NetworkLink::name() const { return networkName(address_).toStdString(); }

Status NetworkLink::connect()
{
    if (socket_->state() == QAbstractSocket::ConnectedState)
        return {};
    socket_->abort();
    socket_->connectToHost(address_.host, address_.port);
    if (!socket_->waitForConnected(static_cast<int>(kConnectTimeout.count()))) {
        const std::string cause = socket_->error() == QAbstractSocket::SocketTimeoutError
                                      ? "no answer within 5 s"
                                      : socket_->errorString().toStdString();
        socket_->abort();
        return Failure{"cannot connect to " + name() + ": " + cause};
    }
    return {};
}

Status NetworkLink::check()
{
    const Status connected = connect();
    close();
    return connected;
}

Status NetworkLink::sendRequest(std::string_view request, std::chrono::milliseconds writeTimeout)
{
    if (const Status connected = connect(); !connected)
        return connected;
    const auto size = static_cast<qint64>(request.size());
    if (socket_->write(request.data(), size) != size)
        return Failure{"cannot write the request to " + name() + ": " + socket_->errorString().toStdString()};
    while (socket_->bytesToWrite() > 0) {
        if (!socket_->waitForBytesWritten(static_cast<int>(writeTimeout.count())))
            return Failure{"cannot write the request to " + name() + ": " + socket_->errorString().toStdString()};
    }
    return {};
}

Expected<QByteArray> NetworkLink::readLine(std::chrono::milliseconds timeout, const LoopFlag *keepGoing)
{
    const QDeadlineTimer deadline(timeout);
    while (!socket_->canReadLine()) {
        if (socket_->bytesAvailable() >= kReadBufferBytes)
            socket_->readAll();
        if (socket_->state() != QAbstractSocket::ConnectedState && socket_->bytesAvailable() == 0) {
            return Failure{"cannot read from " + name() + ": the meter closed the connection"};
        }
        if (socket_->state() != QAbstractSocket::ConnectedState)
            return Failure{"cannot read from " + name() + ": the meter closed the connection in mid-reply"};
        if (keepGoing && !keepGoing->isSet())
            return Failure{"the reading was abandoned"};
        qint64 left = deadline.remainingTime();
        if (left <= 0)
            return QByteArray();
        if (keepGoing)
            left = std::min<qint64>(left, kAbandonCheck.count());
        socket_->waitForReadyRead(static_cast<int>(left));
    }
    return socket_->readLine();
}

void NetworkLink::discardInput()
{
    if (socket_->state() == QAbstractSocket::ConnectedState) {
        socket_->waitForReadyRead(0);
        socket_->readAll();
    }
}

void NetworkLink::endReading() { close(); }

void NetworkLink::close()
{
    if (socket_ && socket_->state() != QAbstractSocket::UnconnectedState) {
        socket_->disconnectFromHost();
        if (socket_->state() != QAbstractSocket::UnconnectedState)
            socket_->abort();
    }
}

void NetworkLink::moveToThread(QThread *thread) { socket_->moveToThread(thread); }

} // namespace duskel
