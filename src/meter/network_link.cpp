// SPDX-License-Identifier: GPL-3.0-or-later
#include "network_link.h"

#include "core/boot_clock.h"
#include "core/run_flag.h"

#include <QDeadlineTimer>
#include <QHostInfo>
#include <QTcpSocket>
#include <QThread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace duskel {
namespace {

// Input beyond this many bytes without a line feed is noise, as on a serial line.
constexpr qint64 kReadBufferBytes = 64 * 1024;

} // namespace

// The buffer cap lets readLine drop a full buffer holding no line ending as noise.
NetworkLink::NetworkLink(NetworkAddress address, const RunFlag *keepGoing)
    : address_(std::move(address)), keepGoing_(keepGoing), socket_(std::make_unique<QTcpSocket>())
{
    socket_->setReadBufferSize(kReadBufferBytes);
}

NetworkLink::~NetworkLink() { close(); }

std::string NetworkLink::name() const { return networkName(address_).toStdString(); }

// The connect is made here rather than by the socket's own blocking wait, which cannot
// be cut short: a stop must not wait for a meter that does not answer. The socket then
// takes the connected descriptor over.
Status NetworkLink::connect()
{
    // A connection that is still up is reused, so several requests within one reading share it
    // until endReading. Anything else is aborted first, clearing a failed or half-open state.
    if (socket_->state() == QAbstractSocket::ConnectedState)
        return {};
    socket_->abort();
    const auto cannot = [this](const std::string &cause) {
        return Failure{"cannot connect to " + name() + ": " + cause};
    };
    QList<QHostAddress> addresses;
    // A literal IPv4 or IPv6 address is used as it is. Any other host goes through a blocking
    // QHostInfo::fromName lookup, which the run flag cannot cut short.
    if (QHostAddress literal; literal.setAddress(address_.host)) {
        addresses << literal;
    } else {
        const QHostInfo found = QHostInfo::fromName(address_.host);
        if (found.error() != QHostInfo::NoError)
            return cannot(found.errorString().toStdString());
        addresses = found.addresses();
    }
    // One deadline covers every address, so a name with several addresses waits at most
    // kConnectTimeout in all. A later address may get little or no time.
    const auto deadline = BootClock::now() + kConnectTimeout;
    std::string cause = "no address";
    for (const QHostAddress &address : addresses) {
        sockaddr_storage where{};
        socklen_t size = 0;
        // The socket address is built in network byte order. The IPv6 scope id is the scope text
        // read as a number, which is 0 when that text is not numeric.
        if (address.protocol() == QAbstractSocket::IPv6Protocol) {
            auto *in6 = reinterpret_cast<sockaddr_in6 *>(&where);
            in6->sin6_family = AF_INET6;
            in6->sin6_port = htons(address_.port);
            const Q_IPV6ADDR bytes = address.toIPv6Address();
            std::memcpy(&in6->sin6_addr, &bytes, sizeof bytes);
            in6->sin6_scope_id = address.scopeId().toUInt();
            size = sizeof *in6;
        } else {
            auto *in4 = reinterpret_cast<sockaddr_in *>(&where);
            in4->sin_family = AF_INET;
            in4->sin_port = htons(address_.port);
            in4->sin_addr.s_addr = htonl(address.toIPv4Address());
            size = sizeof *in4;
        }
        // Non-blocking, so the connect can be waited on with poll and abandoned; close-on-exec
        // keeps the descriptor out of child processes.
        const int fd = ::socket(where.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            cause = std::strerror(errno);
            continue;
        }
        int error = 0;
        if (::connect(fd, reinterpret_cast<const sockaddr *>(&where), size) != 0) {
            error = errno;
            if (error == EINPROGRESS) {
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - BootClock::now());
                // If the deadline has already passed, the wait is zero and polls only once.
                const auto waited = waitForFd(fd, POLLOUT, std::max(left, std::chrono::milliseconds(0)));
                if (waited == RunFlag::FdWait::Stopped) {
                    ::close(fd);
                    return cannot("stopped");
                }
                // Once the socket is writable, SO_ERROR tells whether the connect succeeded; a
                // timeout is recorded as ETIMEDOUT instead.
                socklen_t length = sizeof error;
                if (waited == RunFlag::FdWait::TimedOut)
                    error = ETIMEDOUT;
                else if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
                    error = errno;
            }
        }
        // On success the QTcpSocket owns the descriptor. Otherwise it is closed here and the next
        // address is tried, with cause holding the latest reason.
        if (error == 0 && socket_->setSocketDescriptor(fd))
            return {};
        ::close(fd);
        // ETIMEDOUT gives "no answer within 5 s". A connect that succeeded but could not be handed
        // to the socket uses the socket's own error text.
        cause = error == ETIMEDOUT ? "no answer within " + std::to_string(kConnectTimeout.count() / 1000) + " s"
                : error != 0       ? std::string(std::strerror(error))
                                   : socket_->errorString().toStdString();
    }
    return cannot(cause);
}

// With a run flag the wait goes through it, so clearing the flag ends it. Otherwise poll repeats
// on EINTR with the remaining time, and any other result except zero counts as Ready.
RunFlag::FdWait NetworkLink::waitForFd(int fd, short events, std::chrono::milliseconds timeout) const
{
    if (keepGoing_)
        return keepGoing_->waitForFd(fd, events, timeout);
    const auto deadline = BootClock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - BootClock::now());
        pollfd wait{fd, events, 0};
        const int ready = ::poll(&wait, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
        if (ready < 0 && errno == EINTR)
            continue;
        return ready == 0 ? RunFlag::FdWait::TimedOut : RunFlag::FdWait::Ready;
    }
}

// The link is left closed whether or not the connect succeeded.
Status NetworkLink::check()
{
    const Status connected = connect();
    close();
    return connected;
}

// Connects if needed, so the first request of a reading opens the connection.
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

Expected<QByteArray> NetworkLink::readLine(std::chrono::milliseconds timeout, const RunFlag *keepGoing,
                                           LineEnds ends)
{
    const QDeadlineTimer deadline(timeout);
    std::optional<QByteArray> line;
    // The flag is looked at before each line: a meter that never stops talking always
    // has one waiting.
    while (!(keepGoing && !keepGoing->isSet()) && !(line = lines_.take(*socket_, ends))) {
        if (socket_->bytesAvailable() >= kReadBufferBytes)
            socket_->readAll();
        // Closed with nothing waiting means the connection ended between lines. Closed with bytes
        // waiting that form no whole line means it ended in mid-reply.
        if (socket_->state() != QAbstractSocket::ConnectedState && socket_->bytesAvailable() == 0) {
            return Failure{"cannot read from " + name() + ": the meter closed the connection"};
        }
        if (socket_->state() != QAbstractSocket::ConnectedState)
            return Failure{"cannot read from " + name() + ": the meter closed the connection in mid-reply"};
        qint64 left = deadline.remainingTime();
        if (left <= 0)
            return QByteArray();
        // With a flag, each wait lasts at most kAbandonCheck, so the flag is looked at about every
        // 100 ms.
        if (keepGoing)
            left = std::min<qint64>(left, kAbandonCheck.count());
        socket_->waitForReadyRead(static_cast<int>(left));
    }
    if (!line)
        return Failure{"the reading was abandoned"};
    return *line;
}

// A zero wait pulls in bytes that have already arrived, so the count is current.
qint64 NetworkLink::bytesWaiting()
{
    if (socket_->state() == QAbstractSocket::ConnectedState)
        socket_->waitForReadyRead(0);
    return socket_->bytesAvailable();
}

void NetworkLink::discardInput()
{
    if (socket_->state() == QAbstractSocket::ConnectedState) {
        socket_->waitForReadyRead(0);
        socket_->readAll();
    }
    // The cutter is reset as well, so a line feed at the start of new input is not skipped as the
    // end of a dropped line.
    lines_.reset();
}

void NetworkLink::endReading() { close(); }

// disconnectFromHost may leave the socket closing while unsent data drains. abort then drops it at
// once, so the next connect starts unconnected.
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
