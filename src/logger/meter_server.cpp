// SPDX-License-Identifier: GPL-3.0-or-later
#include "meter_server.h"

#include "meter/meter_link.h"
#include "meter/take_reading.h"

#include <QEventLoop>
#include <QHostAddress>
#include <QSocketNotifier>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <future>
#include <map>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace duskel {

bool isReadingRequest(const QByteArray &request)
{
    return request == "rx" || request == "ix" || request == "cx" || request == "ux";
}

RequestQueue::RequestQueue() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE))
{
    if (wake_ < 0)
        throw std::runtime_error("cannot make the request queue's wake-up");
}

RequestQueue::~RequestQueue() { ::close(wake_); }

void RequestQueue::add(QByteArray request, Answer answer, std::weak_ptr<const void> asker)
{
    {
        std::lock_guard lock(mutex_);
        // Requests of clients that went away stay no longer: the queue holds at most
        // one request for each client there is.
        std::erase_if(pending_, [](const Pending &p) { return p.asker.expired(); });
        pending_.push_back({std::move(request), std::move(answer), std::move(asker)});
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(wake_, &one, sizeof one);
}

void RequestQueue::serve(const std::function<MeterLink *()> &meter, std::chrono::milliseconds replyTimeout,
                         const RunFlag *keepGoing)
{
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t drained = ::read(wake_, &count, sizeof count);
    std::optional<Pending> next;
    {
        std::lock_guard lock(mutex_);
        while (!next && !pending_.empty()) {
            if (!pending_.front().asker.expired())
                next = std::move(pending_.front());
            pending_.pop_front();
        }
        if (!pending_.empty()) { // readable again: the rest is served one by one
            const std::uint64_t one = 1;
            [[maybe_unused]] const ssize_t written = ::write(wake_, &one, sizeof one);
        }
    }
    if (!next)
        return;
    QByteArray answer;
    if (MeterLink *link = meter()) {
        const std::string request = next->request.toStdString() + "\r";
        if (const auto line = askMeter(*link, request, replyTimeout, keepGoing); line && !line->isEmpty())
            answer = *line + "\r\n";
    }
    next->answer(answer);
}

namespace {

std::string spanText(std::chrono::milliseconds span)
{
    return span.count() % 1000 == 0 ? std::to_string(span.count() / 1000) + " s"
                                    : std::to_string(span.count()) + " ms";
}

} // namespace

// The meter's answers on their way from the meter's thread to the server's: any thread
// puts, and fd() is readable while an answer waits to be taken.
class AnswerMailbox {
public:
    AnswerMailbox() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
    {
        if (wake_ < 0)
            throw std::runtime_error("cannot make the answers' wake-up");
    }
    ~AnswerMailbox() { ::close(wake_); }
    AnswerMailbox(const AnswerMailbox &) = delete;
    AnswerMailbox &operator=(const AnswerMailbox &) = delete;

    int fd() const { return wake_; }

    void put(std::uint64_t client, QByteArray answer)
    {
        {
            const std::lock_guard lock(mutex_);
            answers_.emplace_back(client, std::move(answer));
        }
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(wake_, &one, sizeof one);
    }

    std::vector<std::pair<std::uint64_t, QByteArray>> takeAll()
    {
        std::uint64_t count = 0;
        [[maybe_unused]] const ssize_t drained = ::read(wake_, &count, sizeof count);
        const std::lock_guard lock(mutex_);
        return std::exchange(answers_, {});
    }

private:
    std::mutex mutex_;
    std::vector<std::pair<std::uint64_t, QByteArray>> answers_;
    int wake_ = -1;
};

// The stderr lines of refused clients and requests and of closed connections, so that
// a flood of them cannot flood the journal: of each kind the first is written at once,
// and the rest of the period are counted, then written as one line, the last of them
// with the count. Lives on the server's thread.
class RefusalReports final : public QObject {
public:
    RefusalReports(std::chrono::milliseconds period, std::function<void(const std::string &)> report,
                   QObject *parent)
        : QObject(parent), period_(std::max(period, std::chrono::milliseconds(1))), report_(std::move(report))
    {
    }

    ~RefusalReports() override
    {
        for (const auto &[kind, counted] : kinds_)
            summarise(counted);
    }

    void add(const std::string &kind, const std::string &line)
    {
        const auto found = kinds_.find(kind);
        if (found != kinds_.end()) {
            ++found->second.count;
            found->second.last = line;
            return;
        }
        report_(line);
        Counted &counted = kinds_[kind];
        counted.timer = new QTimer(this);
        counted.timer->setInterval(period_);
        QObject::connect(counted.timer, &QTimer::timeout, this, [this, kind] { periodEnded(kind); });
        counted.timer->start();
    }

private:
    struct Counted {
        QTimer *timer = nullptr;
        long long count = 0; // since the last line of this kind
        std::string last;
    };

    void periodEnded(const std::string &kind)
    {
        const auto found = kinds_.find(kind);
        if (found == kinds_.end())
            return;
        if (found->second.count == 0) { // a quiet period: the next one is written at once
            found->second.timer->deleteLater();
            kinds_.erase(found);
            return;
        }
        summarise(found->second);
        found->second.count = 0;
    }

    void summarise(const Counted &counted) const
    {
        if (counted.count > 0)
            report_(counted.last + " (" + std::to_string(counted.count) + " such in the last " +
                    spanText(period_) + ")");
    }

    std::chrono::milliseconds period_;
    std::function<void(const std::string &)> report_;
    std::map<std::string, Counted> kinds_;
};

// Lives on the server's thread: the listening socket and every client.
class MeterServer::Worker final : public QObject {
public:
    Worker(RequestQueue &queue, ServerLimits limits, std::function<void(const std::string &)> report)
        : queue_(queue), limits_(limits),
          reports_(new RefusalReports(limits.reportEvery, std::move(report), this)),
          answered_(new QSocketNotifier(answers_->fd(), QSocketNotifier::Read, this))
    {
        connect(answered_, &QSocketNotifier::activated, this, &Worker::deliverAnswers);
    }

    Status listen(const ListenAddress &address)
    {
        server_ = new QTcpServer(this);
        server_->setMaxPendingConnections(limits_.clients);
        if (!server_->listen(QHostAddress(address.host), address.port))
            return Failure{"cannot listen on " + address.host.toStdString() + ":" + std::to_string(address.port) +
                           ": " + server_->errorString().toStdString()};
        connect(server_, &QTcpServer::newConnection, this, &Worker::accept);
        return {};
    }

private:
    struct Client {
        QByteArray buffer; // at most one request line, never more than lineBytes
        // A request of its own is on its way to the meter; the client may send nothing
        // more until its answer, but the line feed of a CR LF.
        bool waiting = false;
        bool lineFeedMayFollow = false;
        QTimer *silence = nullptr;
        std::shared_ptr<const int> asker = std::make_shared<const int>(0); // gone with the client
        std::uint64_t id = 0; // names the client to the meter's thread, which never sees its socket
    };

    static std::string peer(const QTcpSocket *socket)
    {
        return socket->peerAddress().toString().toStdString() + ":" + std::to_string(socket->peerPort());
    }

    void accept()
    {
        while (QTcpSocket *socket = server_->nextPendingConnection()) {
            if (int(clients_.size()) >= limits_.clients) {
                reports_->add("refused a client", "Serving: refused a client from " + peer(socket) + ": already " +
                                                      std::to_string(limits_.clients) + " clients");
                socket->abort();
                socket->deleteLater();
                continue;
            }
            socket->setParent(this);
            // What waits unread in the socket stays small too; the kernel holds the rest back.
            socket->setReadBufferSize(4 * limits_.lineBytes);
            Client &client = clients_[socket];
            client.id = ++lastClientId_;
            client.silence = new QTimer(socket);
            client.silence->setSingleShot(true);
            client.silence->setInterval(limits_.silence);
            connect(client.silence, &QTimer::timeout, socket,
                    [this, socket] { drop(socket, "was silent too long"); });
            client.silence->start();
            connect(socket, &QTcpSocket::readyRead, this, [this, socket] { take(socket); });
            connect(socket, &QTcpSocket::disconnected, this, [this, socket] { forget(socket); });
            connect(socket, &QTcpSocket::bytesWritten, this, [this, socket] { take(socket); });
        }
    }

    void take(QTcpSocket *socket)
    {
        const auto found = clients_.find(socket);
        if (found == clients_.end())
            return;
        Client &client = found->second;
        const QByteArray arrived = socket->readAll();
        QByteArrayView rest(arrived);
        if (client.lineFeedMayFollow && !rest.isEmpty()) {
            client.lineFeedMayFollow = false;
            if (rest.front() == '\n')
                rest = rest.sliced(1);
        }
        if (client.waiting) {
            if (!rest.isEmpty())
                drop(socket, "sent more before the answer to its request");
            return;
        }
        if (!arrived.isEmpty())
            client.silence->start();
        client.buffer += rest;
        while (!client.waiting) {
            const qsizetype end = endOfLine(client.buffer);
            if (end < 0 ? client.buffer.size() > limits_.lineBytes : end > limits_.lineBytes) {
                drop(socket, "sent a request line longer than " + std::to_string(limits_.lineBytes) + " bytes");
                return;
            }
            if (end < 0)
                return;
            const QByteArray request = client.buffer.left(end).trimmed();
            qsizetype taken = end + 1;
            if (client.buffer[end] == '\r') {
                if (taken < client.buffer.size() && client.buffer[taken] == '\n')
                    ++taken;
                else if (taken == client.buffer.size())
                    client.lineFeedMayFollow = true;
            }
            client.buffer.remove(0, taken);
            if (request.isEmpty())
                continue;
            if (!isReadingRequest(request)) {
                reports_->add("refused a request", "Serving: refused the request \"" + printable(request) +
                                                       "\" from " + peer(socket) +
                                                       "; only rx, ix, cx and ux reach the meter");
                continue;
            }
            if (!client.buffer.isEmpty()) {
                drop(socket, "sent more before the answer to its request");
                return;
            }
            client.waiting = true;
            client.silence->stop(); // waiting for the meter is not silence
            // The answer comes back on the meter's thread; it is handed over through the
            // mailbox, whose lock ThreadSanitizer sees, where a queued call would hand it
            // over under Qt's locks, which it cannot see. The mailbox outlives the worker
            // for as long as a request holds it.
            queue_.add(
                request,
                [answers = answers_, id = client.id](const QByteArray &answer) { answers->put(id, answer); },
                client.asker);
        }
    }

    static qsizetype endOfLine(const QByteArray &bytes)
    {
        for (qsizetype i = 0; i < bytes.size(); ++i) {
            if (bytes[i] == '\r' || bytes[i] == '\n')
                return i;
        }
        return -1;
    }

    void deliverAnswers()
    {
        for (auto &[id, answer] : answers_->takeAll()) {
            const auto found = std::find_if(clients_.begin(), clients_.end(),
                                            [id = id](const auto &client) { return client.second.id == id; });
            if (found != clients_.end()) // else the client has gone meanwhile
                deliver(found->first, answer);
        }
    }

    void deliver(QTcpSocket *socket, const QByteArray &answer)
    {
        Client &client = clients_.at(socket);
        client.waiting = false;
        client.silence->start();
        if (socket->bytesToWrite() + answer.size() > limits_.unreadBytes) {
            drop(socket, "did not read its answers");
            return;
        }
        socket->write(answer);
        take(socket); // what came meanwhile
    }

    void drop(QTcpSocket *socket, const std::string &why)
    {
        reports_->add("closed: " + why, "Serving: closed the connection of " + peer(socket) + ": it " + why);
        socket->abort();
        forget(socket);
    }

    void forget(QTcpSocket *socket)
    {
        if (clients_.erase(socket) > 0)
            socket->deleteLater();
    }

    static std::string printable(const QByteArray &bytes)
    {
        std::string text;
        for (const char c : bytes.left(64))
            text += (c >= 0x20 && c < 0x7f) ? c : '?';
        return text;
    }

    RequestQueue &queue_;
    ServerLimits limits_;
    RefusalReports *reports_; // a child
    std::shared_ptr<AnswerMailbox> answers_ = std::make_shared<AnswerMailbox>();
    QSocketNotifier *answered_; // a child
    QTcpServer *server_ = nullptr;
    std::map<QTcpSocket *, Client> clients_;
    std::uint64_t lastClientId_ = 0;
};

MeterServer::MeterServer(RequestQueue &queue, ServerLimits limits, std::function<void(const std::string &)> report)
    : queue_(queue), limits_(limits), report_(std::move(report))
{
}

MeterServer::~MeterServer() { end(); }

void MeterServer::end()
{
    running_.clear();
    if (thread_.joinable())
        thread_.join();
}

Status MeterServer::listen(const ListenAddress &address)
{
    end(); // a thread whose listen failed has ended already
    running_.set();
    // The worker is made, listens and ends on a thread of its own, which takes what it
    // needs at its start and hands the outcome back through a promise: a call queued to
    // a QThread would hand both over, and a QThread end, under locks that
    // ThreadSanitizer cannot see. A clear of running_ ends its event loop.
    std::promise<Status> listening;
    std::future<Status> outcome = listening.get_future();
    thread_ = std::thread([this, address, &listening] {
        QEventLoop loop; // first: it gives the thread the event dispatcher the sockets need
        Worker worker(queue_, limits_, report_);
        const Status result = worker.listen(address);
        const bool serving = result.ok();
        listening.set_value(result); // the promise is gone from here on
        if (!serving)
            return;
        const QSocketNotifier stop(running_.clearedFd(), QSocketNotifier::Read);
        QObject::connect(&stop, &QSocketNotifier::activated, &loop, &QEventLoop::quit);
        loop.exec();
    });
    return outcome.get();
}

} // namespace duskel
