// SPDX-License-Identifier: GPL-3.0-or-later
#include "serial_link.h"

#include "core/run_flag.h"

#include <QDeadlineTimer>
#include <QFileInfo>
#include <QSerialPort>
#include <QThread>

#include <algorithm>

namespace duskel {
namespace {

std::string portError(const QSerialPort &port) { return port.errorString().toStdString(); }

// A port that goes away during a read or a write gives Qt's "Unknown error" or an ioctl's
// complaint, which tell the user nothing; the device node missing, or a hang-up, says
// what happened.
std::string linkError(const QSerialPort &port, const QString &deviceName)
{
    const auto error = port.error();
    if (error == QSerialPort::ResourceError || error == QSerialPort::UnknownError ||
        !QFileInfo::exists(deviceName))
        return "the meter's port went away (unplugged?)";
    return portError(port);
}

} // namespace

SerialLink::SerialLink(std::unique_ptr<QSerialPort> port, QString deviceName)
    : port_(std::move(port)), deviceName_(std::move(deviceName))
{
}

SerialLink::~SerialLink() = default;

Expected<std::unique_ptr<SerialLink>> SerialLink::open(const QString &deviceName)
{
    if (deviceName.isEmpty())
        return Failure{"no port chosen"};
    auto port = std::make_unique<QSerialPort>();
    port->setPortName(deviceName);
    port->setReadBufferSize(kReadBufferBytes);
    if (!port->open(QIODevice::ReadWrite))
        return Failure{"cannot open " + deviceName.toStdString() + ": " + portError(*port)};
    return std::unique_ptr<SerialLink>(new SerialLink(std::move(port), deviceName));
}

Status SerialLink::setBaudRate(int baud)
{
    if (!port_->setBaudRate(baud))
        return Failure{"cannot set the line speed of " + deviceName_.toStdString() + " to " +
                       std::to_string(baud) + ": " + portError(*port_)};
    return {};
}

Status SerialLink::sendRequest(std::string_view request, std::chrono::milliseconds writeTimeout)
{
    const auto cannotWrite = [this] {
        return Failure{"cannot write the request to " + deviceName_.toStdString() + ": " +
                       linkError(*port_, deviceName_)};
    };
    const auto size = static_cast<qint64>(request.size());
    if (port_->write(request.data(), size) != size)
        return cannotWrite();
    while (port_->bytesToWrite() > 0) {
        if (!port_->waitForBytesWritten(static_cast<int>(writeTimeout.count())))
            return cannotWrite();
    }
    return {};
}

Expected<QByteArray> SerialLink::readLine(std::chrono::milliseconds timeout, const RunFlag *keepGoing,
                                          LineEnds ends)
{
    const QDeadlineTimer deadline(timeout);
    // Take in what the system holds already: input that waited before the request
    // counts, and comes first.
    port_->waitForReadyRead(0);
    std::optional<QByteArray> line;
    // The flag is looked at before each line: a meter that never stops talking always
    // has one waiting.
    while (!(keepGoing && !keepGoing->isSet()) && !(line = lines_.take(*port_, ends))) {
        if (port_->bytesAvailable() >= kReadBufferBytes)
            port_->readAll(); // a full buffer without a line end is noise
        qint64 left = deadline.remainingTime();
        if (left <= 0)
            return QByteArray();
        if (keepGoing)
            left = std::min<qint64>(left, kAbandonCheck.count());
        if (!port_->waitForReadyRead(static_cast<int>(left))) {
            const auto error = port_->error();
            if (error != QSerialPort::NoError && error != QSerialPort::TimeoutError)
                return Failure{"cannot read from " + deviceName_.toStdString() + ": " +
                               linkError(*port_, deviceName_)};
            port_->clearError();
        }
    }
    if (!line)
        return Failure{"the reading was abandoned"};
    return *line;
}

qint64 SerialLink::bytesWaiting()
{
    port_->waitForReadyRead(0);
    return port_->bytesAvailable();
}

void SerialLink::discardInput()
{
    port_->waitForReadyRead(0);
    port_->readAll();
    port_->clear(QSerialPort::Input);
    lines_.reset();
}

void SerialLink::close()
{
    if (port_)
        port_->close();
}

void SerialLink::moveToThread(QThread *thread) { port_->moveToThread(thread); }

} // namespace duskel
