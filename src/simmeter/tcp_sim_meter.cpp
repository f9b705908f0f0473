// SPDX-License-Identifier: GPL-3.0-or-later
#include "tcp_sim_meter.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace duskel {
namespace {

// The three requests answered; each is matched against the last three bytes before a carriage
// return.
constexpr QByteArrayView kReading("rx\r"), kUnitInfo("ix\r"), kCalibration("cx\r");
// The same calibration reply goes out for every "cx\r", whatever serial number is set.
const QByteArray kCalibrationAnswer = "c,00000019.84m,0000151.517s, 039.4C,00000008.71m, 029.5C\r\n";

// Sends until every byte is out, retrying on EINTR; any other error or a zero return gives up,
// leaving the rest unsent. MSG_NOSIGNAL keeps a peer that has closed from raising SIGPIPE.
void writeAll(int fd, const QByteArray &bytes)
{
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n =
            ::send(fd, bytes.constData() + done, static_cast<size_t>(bytes.size() - done), MSG_NOSIGNAL);
        if (n <= 0) {
            if (n < 0 && errno == EINTR)
                continue;
            return;
        }
        done += n;
    }
}

} // namespace

TcpSimMeter::TcpSimMeter(SimMeter::Responder responder, const QString &address, quint16 port)
    : responder_(std::move(responder)), address_(address)
{
    const bool v6 = address.contains(u':');
    listener_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0)
        throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    // SO_REUSEADDR lets a fixed port be bound again while an earlier listener's connections linger
    // in TIME_WAIT.
    const int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_storage where{};
    socklen_t size = 0;
    const QByteArray host = address.toLatin1();
    if (v6) {
        auto *in6 = reinterpret_cast<sockaddr_in6 *>(&where);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        ::inet_pton(AF_INET6, host.constData(), &in6->sin6_addr);
        size = sizeof *in6;
    } else {
        auto *in4 = reinterpret_cast<sockaddr_in *>(&where);
        in4->sin_family = AF_INET;
        in4->sin_port = htons(port);
        ::inet_pton(AF_INET, host.constData(), &in4->sin_addr);
        size = sizeof *in4;
    }
    // Clients beyond the one being served wait in the kernel's backlog of 8 until run() accepts
    // them.
    if (::bind(listener_, reinterpret_cast<sockaddr *>(&where), size) != 0 || ::listen(listener_, 8) != 0)
        throw std::runtime_error(std::string("bind: ") + std::strerror(errno));
    ::getsockname(listener_, reinterpret_cast<sockaddr *>(&where), &size);
    // With port 0 the kernel picks a free port; getsockname just above reads it back so port()
    // gives the real one.
    port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6 *>(&where)->sin6_port
                     : reinterpret_cast<sockaddr_in *>(&where)->sin_port);
    // The pipe wakes the thread out of poll: the destructor writes one byte to wakeWrite_, making
    // wakeRead_ readable.
    int pipeFds[2];
    if (::pipe(pipeFds) != 0)
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    wakeRead_ = pipeFds[0];
    wakeWrite_ = pipeFds[1];
    // The thread starts last, once every descriptor it polls is open.
    thread_ = std::thread([this] { run(); });
}

TcpSimMeter::~TcpSimMeter()
{
    {
        std::lock_guard lock(mutex_);
        // Set under the lock before the wake byte, so the woken loop sees it at its next check.
        // The descriptors are closed only after join, so the thread never polls a closed one.
        stopping_ = true;
    }
    const char byte = 'x';
    (void)::write(wakeWrite_, &byte, 1);
    thread_.join();
    for (int fd : {listener_, wakeRead_, wakeWrite_})
        ::close(fd);
}

QString TcpSimMeter::name() const
{
    const bool v6 = address_.contains(u':');
    return QStringLiteral("tcp://") + (v6 ? u'[' + address_ + u']' : address_) + u':' + QString::number(port_);
}

void TcpSimMeter::hangUpAfterNextAnswer(int keepBytes)
{
    std::lock_guard lock(mutex_);
    // Armed when keepBytes is 0 or more; run() disarms it after the first batch that has an
    // answer. 0 closes without sending anything.
    hangUpKeep_ = keepBytes;
}

void TcpSimMeter::setSerialNumber(std::uint32_t serial)
{
    std::lock_guard lock(mutex_);
    unitInfo_ = simUnitInfoAnswer(serial);
}

void TcpSimMeter::setReplyDelay(std::chrono::milliseconds delay)
{
    std::lock_guard lock(mutex_);
    replyDelay_ = delay;
}

int TcpSimMeter::requestCount() const
{
    std::lock_guard lock(mutex_);
    return requests_;
}

int TcpSimMeter::connectionCount() const
{
    std::lock_guard lock(mutex_);
    return connections_;
}

QByteArray TcpSimMeter::received() const
{
    std::lock_guard lock(mutex_);
    return received_;
}

void TcpSimMeter::run()
{
    // -1 means no client, so poll watches the listener instead.
    int client = -1;
    // Bytes after the last carriage return, so a request split across recv calls is answered once
    // its end arrives; cleared for each new connection.
    QByteArray unmatched;
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (stopping_)
                break;
        }
        // One client at a time: the next connection is taken only once this one ends.
        pollfd fds[2] = {{wakeRead_, POLLIN, 0}, {client >= 0 ? client : listener_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        // The wake byte is never read, so this branch is taken only on the way to the stop.
        if (fds[0].revents & POLLIN)
            continue; // stopping is looked at above
        // POLLHUP and POLLERR lead to recv as well, so a closed client is noticed and dropped.
        if (!(fds[1].revents & (POLLIN | POLLHUP | POLLERR)))
            continue;
        if (client < 0) {
            // A failed accept leaves client at -1 and the listener is polled again; only
            // successful accepts are counted.
            client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            std::lock_guard lock(mutex_);
            if (client >= 0)
                ++connections_;
            unmatched.clear();
            continue;
        }
        char buffer[512];
        const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
        // End of stream or an error closes the client; the next poll returns to the listener.
        if (n <= 0) {
            ::close(client);
            client = -1;
            continue;
        }
        QByteArray answers;
        int keep = -1;
        std::chrono::milliseconds delay{0};
        {
            std::lock_guard lock(mutex_);
            // Every byte of every connection is kept, answered or not.
            received_.append(buffer, n);
            unmatched.append(buffer, n);
            for (;;) {
                const qsizetype at = unmatched.indexOf('\r');
                if (at < 0)
                    break;
                // Only the three bytes ending at the carriage return are compared: "xxrx\r" counts
                // as a reading, and an unknown request such as "zx\r" is consumed without an
                // answer.
                const QByteArray request = unmatched.left(at + 1).right(3);
                unmatched.remove(0, at + 1);
                if (request == kReading) {
                    // Incremented first, so the responder gets 1 for the first reading; only
                    // "rx\r" is counted.
                    answers += responder_(++requests_).bytes;
                } else if (request == kUnitInfo) {
                    answers += unitInfo_;
                } else if (request == kCalibration) {
                    answers += kCalibrationAnswer;
                }
            }
            // Copied under the lock so the delay and the writes run outside it.
            delay = replyDelay_;
            keep = hangUpKeep_;
            // A batch without an answer leaves the hang-up armed for a later one.
            if (keep >= 0 && !answers.isEmpty())
                hangUpKeep_ = -1;
        }
        // The delay is applied once per received batch, not once per request.
        if (delay.count() > 0 && !answers.isEmpty()) {
            // One client at a time: the meter is busy while it answers. A stop ends the wait.
            pollfd stop{wakeRead_, POLLIN, 0};
            ::poll(&stop, 1, static_cast<int>(delay.count()));
        }
        if (keep >= 0 && !answers.isEmpty()) {
            // left() with keep beyond the size sends the whole answer; the connection is closed
            // either way.
            writeAll(client, answers.left(keep));
            ::close(client);
            client = -1;
            continue;
        }
        writeAll(client, answers);
    }
    if (client >= 0)
        ::close(client);
}

} // namespace duskel
