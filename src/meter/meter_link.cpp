/*
 * Wraps a QSerialPort in a link that owns it through a unique_ptr. open creates the port, caps its
 * read buffer and opens it read-write before handing it to the constructor. setBaudRate adjusts
 * the open port, sendRequest writes kRequest and blocks until it has left, and readLine blocks for
 * a line-feed-ended line. Failures become texts naming the device and the port's error string. A
 * moved-from link holds no port: close checks for that, but the other calls assume a port.
 */
#include "meter_link.h"

#include <QDeadlineTimer>
#include <QSerialPort>
#include <QThread>

namespace duskel {
namespace {

std::string portError(const QSerialPort &port) { return port.errorString().toStdString(); }

} // namespace

MeterLink::MeterLink(std::unique_ptr<QSerialPort> port, QString deviceName)
    : port_(std::move(port)), deviceName_(std::move(deviceName))
{
}

MeterLink::~MeterLink() = default;
MeterLink::MeterLink(MeterLink &&) noexcept = default;
MeterLink &MeterLink::operator=(MeterLink &&) noexcept = default;

Expected<MeterLink> MeterLink::open(const QString &deviceName)
{
    if (deviceName.isEmpty())
        return Failure{"no port chosen"};
    auto port = std::make_unique<QSerialPort>();
    port->setPortName(deviceName);
    port->setReadBufferSize(kReadBufferBytes);
    if (!port->open(QIODevice::ReadWrite))
        return Failure{"cannot open " + deviceName.toStdString() + ": " + portError(*port)};
    return MeterLink(std::move(port), deviceName);
}

Status MeterLink::setBaudRate(int baud)
{
    if (!port_->setBaudRate(baud))
        return Failure{"cannot set the line speed of " + deviceName_.toStdString() + " to " +
                       std::to_string(baud) + ": " + portError(*port_)};
    return {};
}

Status MeterLink::sendRequest(std::chrono::milliseconds writeTimeout)
{
    const auto cannotWrite = [this] {
        return Failure{"cannot write the request to " + deviceName_.toStdString() + ": " +
                       portError(*port_)};
    };
    // A short write is a failure. Each wait while draining may take up to writeTimeout, so the
    // whole send can last longer than one timeout.
    if (port_->write(kRequest, sizeof kRequest) != qint64(sizeof kRequest))
        return cannotWrite();
    while (port_->bytesToWrite() > 0) {
        if (!port_->waitForBytesWritten(static_cast<int>(writeTimeout.count())))
            return cannotWrite();
    }
    return {};
}

Expected<QByteArray> MeterLink::readLine(std::chrono::milliseconds timeout)
{
    const QDeadlineTimer deadline(timeout);
    // Take in what the system holds already: input that waited before the request
    // counts, and comes first.
    port_->waitForReadyRead(0);
    while (!port_->canReadLine()) {
        // The buffer was capped at kReadBufferBytes in open; once full with no line feed, no line
        // can complete, so everything is dropped to make room.
        if (port_->bytesAvailable() >= kReadBufferBytes)
            port_->readAll(); // a full buffer without a line feed is noise
        const auto left = deadline.remainingTime();
        // Running out of time gives an empty array rather than a failure, so callers can tell
        // silence from an error.
        if (left <= 0)
            return QByteArray();
        if (!port_->waitForReadyRead(static_cast<int>(left))) {
            const auto error = port_->error();
            // A timeout is expected while waiting; clearing it keeps the next round from seeing a
            // stale error.
            if (error != QSerialPort::NoError && error != QSerialPort::TimeoutError)
                return Failure{"cannot read from " + deviceName_.toStdString() + ": " +
                               portError(*port_)};
            port_->clearError();
        }
    }
    return port_->readLine();
}

void MeterLink::close()
{
    if (port_)
        port_->close();
}

void MeterLink::moveToThread(QThread *thread) { port_->moveToThread(thread); }

} // namespace duskel
