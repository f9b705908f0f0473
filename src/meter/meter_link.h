#pragma once

#include "core/failure.h"

#include <QByteArray>
#include <QString>

#include <chrono>
#include <memory>

class QSerialPort;
class QThread;

namespace duskel {

// The connection to the meter's serial port. It holds the port object itself, so
// that a run can move it to its worker thread and back; the port is used only with
// blocking calls, by one thread at a time.
class MeterLink {
public:
    // Pending input beyond this many bytes without a line feed is noise (a meter at
    // the wrong speed, a flooding device) and is dropped instead of growing.
    static constexpr qint64 kReadBufferBytes = 64 * 1024;

    ~MeterLink();
    MeterLink(MeterLink &&) noexcept;
    MeterLink &operator=(MeterLink &&) noexcept;

    // Opens the port by device name with the serial library's defaults.
    static Expected<MeterLink> open(const QString &deviceName);

    const QString &deviceName() const { return deviceName_; }
    Status setBaudRate(int baud);

    // Writes the three-byte request "rx\r" and waits until it has left.
    Status sendRequest(std::chrono::milliseconds writeTimeout);

    // The first whole line waiting in the input, up to and including its line feed,
    // or an empty array when none arrives within timeout. The bytes behind the line
    // stay waiting for the next call.
    Expected<QByteArray> readLine(std::chrono::milliseconds timeout);

    void close();

    // The thread that may use the link; the calling thread must own it now.
    void moveToThread(QThread *thread);

private:
    explicit MeterLink(std::unique_ptr<QSerialPort> port, QString deviceName);

    std::unique_ptr<QSerialPort> port_;
    QString deviceName_;
};

// The request the meter answers with one reply line.
inline constexpr char kRequest[] = {'r', 'x', '\r'};

} // namespace duskel
