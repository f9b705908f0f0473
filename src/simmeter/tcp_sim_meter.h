// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// A meter on the network, simulated on a loopback TCP port: like the Ethernet model it
// serves one client at a time (others wait until that one closes its connection) and
// answers "rx\r" with the responder's line, "ix\r" and "cx\r" with the unit's fixed
// lines. Used by the tests and by duskel_meter_sim --tcp.

#include "simmeter/sim_meter.h"

#include <QByteArray>
#include <QString>

#include <chrono>
#include <mutex>
#include <thread>

namespace duskel {

class TcpSimMeter {
public:
    // Listens on address ("127.0.0.1" or "::1") and port (0: any free one).
    TcpSimMeter(SimMeter::Responder responder, const QString &address = QStringLiteral("127.0.0.1"),
                quint16 port = 0);
    ~TcpSimMeter();
    TcpSimMeter(const TcpSimMeter &) = delete;
    TcpSimMeter &operator=(const TcpSimMeter &) = delete;

    quint16 port() const { return port_; }
    QString name() const; // tcp://address:port

    // Closes the client's connection after the next answer, even when the answer is
    // cut short: the meter that goes away in mid-reply.
    void hangUpAfterNextAnswer(int keepBytes);
    // How long every answer takes at least after its request (none by default).
    void setReplyDelay(std::chrono::milliseconds delay);
    // The serial number its unit information gives (kSimSerialNumber by default).
    void setSerialNumber(std::uint32_t serial);

    int requestCount() const;
    int connectionCount() const;
    QByteArray received() const;

private:
    void run();

    SimMeter::Responder responder_;
    QString address_;
    quint16 port_ = 0;
    int listener_ = -1;
    int wakeRead_ = -1, wakeWrite_ = -1;
    mutable std::mutex mutex_;
    int requests_ = 0;
    int connections_ = 0;
    int hangUpKeep_ = -1;
    std::chrono::milliseconds replyDelay_{0};
    QByteArray unitInfo_ = simUnitInfoAnswer(kSimSerialNumber);
    QByteArray received_;
    bool stopping_ = false;
    std::thread thread_;
};

} // namespace duskel
