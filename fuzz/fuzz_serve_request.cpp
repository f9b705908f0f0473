// SPDX-License-Identifier: GPL-3.0-or-later
// What a --serve client sends, cut into pieces as the network may deliver it, goes
// through the shared meter's line framing on loopback; only the reading requests ever
// reach the meter, each as its own line, and the server neither crashes nor hangs.
#include "logger/meter_server.h"
#include "meter/meter_link.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTcpSocket>

#include <poll.h>

#include <cstdint>
#include <cstdlib>
#include <memory>

namespace {

// Stands for the meter: notes each request and answers it at once.
class AnsweringMeter : public duskel::MeterLink {
public:
    duskel::Status sendRequest(std::string_view request, std::chrono::milliseconds) override
    {
        if (!duskel::isReadingRequest(QByteArray(request.data(), qsizetype(request.size())).chopped(1)) ||
            !request.ends_with('\r'))
            std::abort();
        return {};
    }
    duskel::Expected<QByteArray> readLine(std::chrono::milliseconds, const duskel::RunFlag *,
                                          duskel::LineEnds) override
    {
        return QByteArray("r, 20.00m\r\n");
    }
    qint64 bytesWaiting() override { return 0; }
    void discardInput() override {}
    void close() override {}
    void moveToThread(QThread *) override {}
};

struct Served {
    duskel::RequestQueue queue;
    duskel::MeterServer server{queue, duskel::ServerLimits{}, [](const std::string &) {}};
    quint16 port = 0;
};

Served &served()
{
    static int argc = 1;
    static char name[] = "fuzz_serve_request";
    static char *argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    static Served *s = [] {
        auto *fresh = new Served; // lives as long as the process, as the fuzzer's inputs do
        for (quint16 port = 47000; port < 47100; ++port) {
            if (fresh->server.listen({QStringLiteral("127.0.0.1"), port})) {
                fresh->port = port;
                return fresh;
            }
        }
        std::abort();
    }();
    return *s;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Served &s = served();
    AnsweringMeter meter;
    QTcpSocket client;
    client.connectToHost(QStringLiteral("127.0.0.1"), s.port);
    if (!client.waitForConnected(2000))
        std::abort();
    // The first byte says how the rest is cut: pieces of 1 to 16 bytes.
    const qsizetype piece = size > 0 ? (data[0] % 16) + 1 : 1;
    const char *bytes = reinterpret_cast<const char *>(data) + (size > 0 ? 1 : 0);
    const qsizetype count = size > 0 ? qsizetype(size) - 1 : 0;
    QElapsedTimer quiet;
    quiet.start();
    for (qsizetype at = 0;; at += piece) {
        if (at < count && client.state() == QAbstractSocket::ConnectedState) {
            client.write(bytes + at, std::min(piece, count - at));
            client.waitForBytesWritten(100);
        } else if (quiet.elapsed() > 10) {
            break; // nothing happened for a while: the server has taken it all
        }
        pollfd ready{s.queue.fd(), POLLIN, 0};
        if (::poll(&ready, 1, 1) > 0) {
            s.queue.serve([&meter]() -> duskel::MeterLink * { return &meter; }, std::chrono::milliseconds(100));
            quiet.restart();
        }
        if (client.waitForReadyRead(1)) {
            client.readAll();
            quiet.restart();
        }
        if (client.state() != QAbstractSocket::ConnectedState && at >= count)
            break;
    }
    client.abort();
    return 0;
}
