// SPDX-License-Identifier: GPL-3.0-or-later
#include "connection_stream.h"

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

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// What finish reads away at most, and for how long.
constexpr std::size_t kLingerBytes = 64 * 1024;
constexpr milliseconds kLingerTime{500};

// Only IPv4 and IPv6 addresses fill in the port; for any other family, port is left untouched and
// ip becomes empty, since text starts zeroed.
void addressText(const sockaddr_storage &address, std::string &ip, int &port)
{
    std::array<char, INET6_ADDRSTRLEN> text{};
    if (address.ss_family == AF_INET6) {
        const auto &v6 = reinterpret_cast<const sockaddr_in6 &>(address);
        inet_ntop(AF_INET6, &v6.sin6_addr, text.data(), text.size());
        port = ntohs(v6.sin6_port);
    } else if (address.ss_family == AF_INET) {
        const auto &v4 = reinterpret_cast<const sockaddr_in &>(address);
        inet_ntop(AF_INET, &v4.sin_addr, text.data(), text.size());
        port = ntohs(v4.sin_port);
    }
    ip = text.data();
}

} // namespace

// The head deadline is set once, here, so the whole request head must arrive within
// limits.requestHead of the stream's creation, however the bytes trickle in.
ConnectionStream::ConnectionStream(int fd, int stopFd, const HttpLimits &limits)
    : fd_(fd), stopFd_(stopFd), limits_(limits), headDeadline_(Clock::now() + limits.requestHead)
{
}

// Polls the socket together with the stop descriptor, working out the time left again after each
// EINTR; a readable stop descriptor counts as Stopped even when the socket is ready too.
ConnectionStream::Wait ConnectionStream::waitFor(short events, milliseconds timeout) const
{
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
        if (left.count() < 0)
            return Wait::TimedOut;
        std::array<pollfd, 2> fds{pollfd{fd_, events, 0}, pollfd{stopFd_, POLLIN, 0}};
        // The extra millisecond keeps poll from waking just before the deadline because the
        // milliseconds were truncated; with 0 ms left it still waits 1 ms.
        const int n = ::poll(fds.data(), fds.size(), int(left.count()) + 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 || fds[1].revents != 0)
            return Wait::Stopped;
        if (n == 0)
            return Wait::TimedOut;
        return Wait::Ready; // ready, or an error or hang-up that the next call reports
    }
}

// For example, with 5 s idle and the head deadline 2 s away this gives 2 s; once the deadline has
// passed it gives 0, and waitFor then polls for 1 ms.
milliseconds ConnectionStream::readTimeout() const
{
    const auto toDeadline = std::chrono::duration_cast<milliseconds>(headDeadline_ - Clock::now());
    return std::max(milliseconds(0), std::min(limits_.idle, toDeadline));
}

bool ConnectionStream::is_readable() const
{
    // Bytes still in the buffer make the stream readable without polling.
    return begin_ < end_ || waitFor(POLLIN, readTimeout()) == Wait::Ready;
}

bool ConnectionStream::is_writable() const { return waitFor(POLLOUT, limits_.write) == Wait::Ready; }

ssize_t ConnectionStream::read(char *ptr, size_t size)
{
    // Every byte read on this stream counts against requestHeadBytes; once the count is spent,
    // reads report end of stream.
    if (delivered_ >= limits_.requestHeadBytes)
        return 0;
    if (begin_ == end_) {
        ssize_t n = -1;
        while (n < 0) {
            if (waitFor(POLLIN, readTimeout()) != Wait::Ready)
                return -1;
            n = ::recv(fd_, buffer_.data(), buffer_.size(), 0);
            // EINTR, EAGAIN and EWOULDBLOCK lead back to waiting with a fresh timeout; any other
            // error ends the read.
            if (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)
                return -1;
        }
        if (n == 0)
            return 0;
        begin_ = 0;
        end_ = std::size_t(n);
    }
    // For example, asked for 4096 bytes with 100 in the buffer and 30 left under the limit, it
    // copies 30.
    const std::size_t count = std::min({size, end_ - begin_, limits_.requestHeadBytes - delivered_});
    std::memcpy(ptr, buffer_.data() + begin_, count);
    begin_ += count;
    delivered_ += count;
    return ssize_t(count);
}

ssize_t ConnectionStream::write(const char *ptr, size_t size)
{
    std::size_t sent = 0;
    while (sent < size) {
        // MSG_NOSIGNAL makes a closed peer show up as an error here instead of a SIGPIPE; each
        // wait for room gets the full write limit again.
        const ssize_t n = ::send(fd_, ptr + sent, size - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += std::size_t(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (waitFor(POLLOUT, limits_.write) != Wait::Ready)
                return -1;
        } else {
            return -1;
        }
    }
    return ssize_t(sent);
}

void ConnectionStream::get_remote_ip_and_port(std::string &ip, int &port) const
{
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getpeername(fd_, reinterpret_cast<sockaddr *>(&address), &length) == 0)
        addressText(address, ip, port);
}

void ConnectionStream::get_local_ip_and_port(std::string &ip, int &port) const
{
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd_, reinterpret_cast<sockaddr *>(&address), &length) == 0)
        addressText(address, ip, port);
}

// Closing a socket that still holds unread received data makes the system send a reset, which can
// throw away the response before the peer reads it; shutting the write side and then discarding
// input for a while avoids that.
void ConnectionStream::finish()
{
    ::shutdown(fd_, SHUT_WR);
    const auto deadline = Clock::now() + kLingerTime;
    std::size_t drained = 0;
    while (drained < kLingerBytes) {
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
        // Stops at the linger deadline, at a stop request, when no input comes in time, at the
        // peer's end of stream, or on any real error.
        if (left.count() <= 0 || waitFor(POLLIN, left) != Wait::Ready)
            return;
        const ssize_t n = ::recv(fd_, buffer_.data(), buffer_.size(), 0);
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK))
            return;
        if (n > 0)
            drained += std::size_t(n);
    }
}

} // namespace duskel
