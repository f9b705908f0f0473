// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "core/run_flag.h"
#include "meter/meter_address.h"
#include "meter/meter_link.h"

#include <memory>

class QTcpSocket;

namespace duskel {

// A meter on the network. Such a meter serves one client at a time, so the link
// connects for each reading (at its request) and closes the connection when the
// reading ends, giving other clients their turn.
class NetworkLink final : public MeterLink {
public:
    static constexpr std::chrono::milliseconds kConnectTimeout{5000};

    // With keepGoing given, a connect under way ends early once that flag is cleared.
    explicit NetworkLink(NetworkAddress address, const RunFlag *keepGoing = nullptr);
    ~NetworkLink() override;

    // Connects once and closes again: whether the meter can be reached now.
    Status check();

    Status sendRequest(std::string_view request, std::chrono::milliseconds writeTimeout) override;
    Expected<QByteArray> readLine(std::chrono::milliseconds timeout, const RunFlag *keepGoing = nullptr,
                                  LineEnds ends = LineEnds::LineFeed) override;
    qint64 bytesWaiting() override;
    void discardInput() override;
    void endReading() override;
    void close() override;
    void moveToThread(QThread *thread) override;

private:
    Status connect();
    RunFlag::FdWait waitForFd(int fd, short events, std::chrono::milliseconds timeout) const;
    std::string name() const;

    NetworkAddress address_;
    const RunFlag *keepGoing_ = nullptr;
    std::unique_ptr<QTcpSocket> socket_;
    LineCutter lines_;
};

} // namespace duskel
