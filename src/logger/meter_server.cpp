// SPDX-License-Identifier: GPL-3.0-or-later
#include "meter_server.h"

#include "meter/meter_link.h"
#include "meter/take_reading.h"

#include <QHostAddress>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>

namespace duskel {

Expected<ServeAddress> parseServeAddress(const QString &text)
{
    ServeAddress address;
    QString port = text;
    if (text.startsWith(u'[')) {
        const qsizetype close = text.indexOf(QStringLiteral("]:"));
        if (close < 0)
            return Failure{"\"" + text.toStdString() + "\" is not [ADDRESS]:PORT"};
        address.host = text.mid(1, close - 1);
        port = text.mid(close + 2);
    } else if (const qsizetype colon = text.lastIndexOf(u':'); colon >= 0) {
        address.host = text.left(colon);
        port = text.mid(colon + 1);
    }
    QHostAddress ip;
    if (!ip.setAddress(address.host))
        return Failure{"\"" + address.host.toStdString() + "\" is not an IP address to listen on"};
    bool ok = false;
    const uint number = port.toUInt(&ok);
    if (!ok || number == 0 || number > 65535)
        return Failure{"\"" + port.toStdString() + "\" is not a port number"};
    address.port = static_cast<quint16>(number);
    return address;
}

bool isReadingRequest(const QByteArray &request)
{
    return request == "rx" || request == "ix" || request == "cx" || request == "ux";
}

RequestQueue::RequestQueue() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    if (wake_ < 0)
        throw std::runtime_error("cannot make the request queue's wake-up");
}

RequestQueue::~RequestQueue() { ::close(wake_); }

void RequestQueue::add(QByteArray request, Answer answer)
{
    {
        std::lock_guard lock(mutex_);
        pending_.push_back({std::move(request), std::move(answer)});
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(wake_, &one, sizeof one);
}

void RequestQueue::serve(const std::function<MeterLink *()> &meter, std::chrono::milliseconds replyTimeout)
{
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t drained = ::read(wake_, &count, sizeof count);
    for (;;) {
        Pending next;
        {
            std::lock_guard lock(mutex_);
            if (pending_.empty())
                return;
            next = std::move(pending_.front());
            pending_.pop_front();
        }
        QByteArray answer;
        if (MeterLink *link = meter()) {
            const std::string request = next.request.toStdString() + "\r";
            if (const auto line = askMeter(*link, request, replyTimeout); line && !line->isEmpty())
                answer = *line + "\r\n";
        }
        next.answer(answer);
    }
}

// Lives on the server's thread: the listening socket and every client.
class MeterServer::Worker final : public QObject {
public:
    Worker(RequestQueue &queue, ServerLimits limits, std::function<void(const std::string &)> report)
        : queue_(queue), limits_(limits), report_(std::move(report))
    {
    }

    Status listen(const ServeAddress &address)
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
        QByteArray buffer;
        bool waiting = false; // a request of its own is on its way to the meter
        QTimer *silence = nullptr;
    };

    static std::string peer(const QTcpSocket *socket)
    {
        return socket->peerAddress().toString().toStdString() + ":" + std::to_string(socket->peerPort());
    }

    void accept()
    {
        while (QTcpSocket *socket = server_->nextPendingConnection()) {
            if (int(clients_.size()) >= limits_.clients) {
                report_("Serving: refused a client from " + peer(socket) + ": already " +
                        std::to_string(limits_.clients) + " clients");
                socket->abort();
                socket->deleteLater();
                continue;
            }
            socket->setParent(this);
            Client &client = clients_[socket];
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
        if (!arrived.isEmpty())
            client.silence->start();
        client.buffer += arrived;
        while (!client.waiting) {
            qsizetype end = -1;
            for (qsizetype i = 0; i < client.buffer.size(); ++i) {
                if (client.buffer[i] == '\r' || client.buffer[i] == '\n') {
                    end = i;
                    break;
                }
            }
            if (end < 0) {
                if (client.buffer.size() > limits_.lineBytes)
                    drop(socket,
                         "sent a request line longer than " + std::to_string(limits_.lineBytes) + " bytes");
                return;
            }
            if (end > limits_.lineBytes) {
                drop(socket, "sent a request line longer than " + std::to_string(limits_.lineBytes) + " bytes");
                return;
            }
            const QByteArray request = client.buffer.left(end).trimmed();
            client.buffer.remove(0, end + 1);
            if (request.isEmpty())
                continue;
            if (!isReadingRequest(request)) {
                report_("Serving: refused the request \"" + printable(request) + "\" from " + peer(socket) +
                        "; only rx, ix, cx and ux reach the meter");
                continue;
            }
            client.waiting = true;
            QPointer<QTcpSocket> alive(socket);
            queue_.add(request, [this, alive](const QByteArray &answer) {
                QMetaObject::invokeMethod(
                    this, [this, alive, answer] { deliver(alive, answer); }, Qt::QueuedConnection);
            });
        }
    }

    void deliver(const QPointer<QTcpSocket> &socket, const QByteArray &answer)
    {
        if (!socket)
            return;
        const auto found = clients_.find(socket.data());
        if (found == clients_.end())
            return;
        found->second.waiting = false;
        if (socket->bytesToWrite() + answer.size() > limits_.unreadBytes) {
            drop(socket.data(), "did not read its answers");
            return;
        }
        socket->write(answer);
        take(socket.data()); // the next request it sent meanwhile
    }

    void drop(QTcpSocket *socket, const std::string &why)
    {
        report_("Serving: closed the connection of " + peer(socket) + ": it " + why);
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
    std::function<void(const std::string &)> report_;
    QTcpServer *server_ = nullptr;
    std::map<QTcpSocket *, Client> clients_;
};

MeterServer::MeterServer(RequestQueue &queue, ServerLimits limits, std::function<void(const std::string &)> report)
    : thread_(std::make_unique<QThread>())
{
    worker_ = new Worker(queue, limits, std::move(report));
    worker_->moveToThread(thread_.get());
    QObject::connect(thread_.get(), &QThread::finished, worker_, &QObject::deleteLater);
    thread_->start();
}

MeterServer::~MeterServer()
{
    thread_->quit();
    thread_->wait();
}

Status MeterServer::listen(const ServeAddress &address)
{
    Status result;
    QMetaObject::invokeMethod(
        worker_, [this, &address, &result] { result = worker_->listen(address); }, Qt::BlockingQueuedConnection);
    return result;
}

} // namespace duskel
