// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// One accepted connection as cpp-httplib reads and writes it. Every wait is bounded by
// the limits and cut short by the server's stop, and no more than the request head's
// bytes are ever handed to the parser: past them the connection reads as closed, so
// that the parser answers 400 for a head that is too long.

#include "http/http_server.h"
#include "http/unique_fd.h"

#include <httplib.h>

#include <array>
#include <chrono>

namespace duskel {

class ConnectionStream final : public httplib::Stream {
public:
    // stopFd becomes readable when the server stops.
    ConnectionStream(int fd, int stopFd, const HttpLimits &limits);

    bool is_readable() const override;
    bool is_writable() const override;
    ssize_t read(char *ptr, size_t size) override;
    ssize_t write(const char *ptr, size_t size) override;
    void get_remote_ip_and_port(std::string &ip, int &port) const override;
    void get_local_ip_and_port(std::string &ip, int &port) const override;
    socket_t socket() const override { return fd_; }

    // After the response: ends the sending side and reads away what the client still
    // sends (a refused body), a bounded amount for a bounded time, so that closing the
    // socket does not reset the connection before the client has read the response.
    void finish();

private:
    enum class Wait { Ready, TimedOut, Stopped };
    Wait waitFor(short events, std::chrono::milliseconds timeout) const;
    std::chrono::milliseconds readTimeout() const;

    int fd_;
    int stopFd_;
    const HttpLimits &limits_;
    std::chrono::steady_clock::time_point headDeadline_;
    std::size_t delivered_ = 0;
    std::array<char, 4096> buffer_{};
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

} // namespace duskel
