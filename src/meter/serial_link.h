// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "meter/meter_link.h"

#include <QString>

#include <memory>

class QSerialPort;

namespace duskel {

// The meter on a serial port. It holds the port object itself, so that a run can move
// it to its worker thread and back.
class SerialLink final : public MeterLink {
public:
    // Pending input beyond this many bytes without a line feed is noise (a meter at
    // the wrong speed, a flooding device) and is dropped instead of growing.
    static constexpr qint64 kReadBufferBytes = 64 * 1024;

    ~SerialLink() override;

    // Opens the port by device name with the serial library's defaults.
    static Expected<std::unique_ptr<SerialLink>> open(const QString &deviceName);

    Status setBaudRate(int baud);

    Status sendRequest(std::string_view request, std::chrono::milliseconds writeTimeout) override;
    Expected<QByteArray> readLine(std::chrono::milliseconds timeout, const RunFlag *keepGoing = nullptr,
                                  LineEnds ends = LineEnds::LineFeed) override;
    qint64 bytesWaiting() override;
    void discardInput() override;
    void close() override;
    void moveToThread(QThread *thread) override;

private:
    SerialLink(std::unique_ptr<QSerialPort> port, QString deviceName);

    std::unique_ptr<QSerialPort> port_;
    QString deviceName_;
    LineCutter lines_;
};

} // namespace duskel
