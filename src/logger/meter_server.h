// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Sharing one meter: duskel_logger --serve listens for clients that speak the meter's
// own protocol, as if the logger were a network meter, and answers each request from
// the meter itself. The requests wait in one queue that the logger's own thread
// serves between its readings, one at a time, so one request is on the meter at a
// time, a client's request waits while a scheduled reading is under way, and a reading
// that falls due waits for the one client request on the meter, no more. Only the
// requests that read are passed on.

#include "core/failure.h"
#include "core/listen_address.h"
#include "core/run_flag.h"

#include <QByteArray>
#include <QString>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace duskel {

class MeterLink;

// Whether a client's request may reach the meter: the ones that only read.
bool isReadingRequest(const QByteArray &request);

// Client requests on their way to the meter, in the order they came. Any thread may
// add; the meter's thread serves them when fd() is readable.
class RequestQueue {
public:
    using Answer = std::function<void(const QByteArray &)>;
    RequestQueue();
    ~RequestQueue();
    RequestQueue(const RequestQueue &) = delete;
    RequestQueue &operator=(const RequestQueue &) = delete;

    // asker stands for the client: a request whose asker has gone is dropped unasked.
    void add(QByteArray request, Answer answer, std::weak_ptr<const void> asker);
    // Readable while a request waits.
    int fd() const { return wake_; }
    // Serves the first request waiting, one only, so that a scheduled reading waits
    // for at most one client request however often the clients ask. meter gives the
    // link (or nothing when the meter is away: the request gets an empty answer); a
    // cleared keepGoing abandons the request on the meter, with an empty answer.
    void serve(const std::function<MeterLink *()> &meter, std::chrono::milliseconds replyTimeout,
               const RunFlag *keepGoing = nullptr);

private:
    struct Pending {
        QByteArray request;
        Answer answer;
        std::weak_ptr<const void> asker;
    };
    std::mutex mutex_;
    std::deque<Pending> pending_;
    int wake_ = -1;
};

struct ServerLimits {
    int clients = 8;
    // A request line, and all a client may send before its answer: one request waits
    // for each client, and a byte more closes it.
    qsizetype lineBytes = 64;
    // A client that sends nothing this long is closed; the time its request waits for
    // the meter does not count.
    std::chrono::milliseconds silence{60000};
    qint64 unreadBytes = 64 * 1024; // a client that stops reading is dropped past this
    // Refused clients and requests, and closed connections, are reported at most once
    // in this time for each kind: the first at once, the rest in one line with their count.
    std::chrono::milliseconds reportEvery{60000};
};

// The listening side, on a thread of its own with its event loop, from a successful
// listen until the server is destroyed.
class MeterServer {
public:
    MeterServer(RequestQueue &queue, ServerLimits limits, std::function<void(const std::string &)> report);
    ~MeterServer();
    MeterServer(const MeterServer &) = delete;
    MeterServer &operator=(const MeterServer &) = delete;

    Status listen(const ListenAddress &address);

private:
    class Worker; // lives on thread_, made and destroyed there

    void end();

    RequestQueue &queue_;
    ServerLimits limits_;
    std::function<void(const std::string &)> report_;
    RunFlag running_;
    std::thread thread_;
};

} // namespace duskel
