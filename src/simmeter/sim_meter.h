// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// A meter simulated on a pseudo-terminal. The program opens its device path like any
// serial port; every "rx\r" request that arrives is answered by the responder, after
// the delay it asks for; "ix\r" and "cx\r" get the unit's fixed answers. Every answer
// comes the reply delay (none by default) after its request at the earliest, as a real
// meter takes some tens of milliseconds to answer. Used by the tests and by the
// simulator build of the program.

#include <QByteArray>
#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace duskel {

// The serial number a simulated meter gives unless told another.
inline constexpr std::uint32_t kSimSerialNumber = 4475;
inline constexpr std::uint32_t kLargestSimSerialNumber = 99999999; // the answer's eight digits

// The answer to "ix\r" of a simulated meter: protocol 4, model 6, feature 61 and serial.
QByteArray simUnitInfoAnswer(std::uint32_t serial);

struct SimReply {
    QByteArray bytes;                   // what goes back; empty to stay silent
    std::chrono::milliseconds delay{0}; // after the request has arrived
    // Sent as well, unasked, strayDelay after the request (and with no reply delay): a
    // line of a meter that reports by itself, or noise on the line.
    QByteArray stray = {};
    std::chrono::milliseconds strayDelay{0};
};

class SimMeter {
public:
    using Clock = std::chrono::steady_clock;
    // Called on the simulator's thread with the number of the request (from 1).
    using Responder = std::function<SimReply(int request)>;

    // Answers every request with one fixed reply line.
    static Responder always(QByteArray line);

    explicit SimMeter(Responder responder);
    ~SimMeter();
    SimMeter(const SimMeter &) = delete;
    SimMeter &operator=(const SimMeter &) = delete;

    // Path of the pseudo-terminal's slave side, such as /dev/pts/3.
    QString devicePath() const { return devicePath_; }

    void setResponder(Responder responder);
    // How long every answer takes at least; the responder's delay comes on top.
    void setReplyDelay(std::chrono::milliseconds delay);
    // The lines that answer "ix\r" and "cx\r" (each with its line ending); empty to stay
    // silent. By default a meter of protocol 4, model 6, feature 61, serial 4475.
    void setIdentityAnswers(QByteArray unitInfo, QByteArray calibration);
    // The unit information of a meter with another serial number.
    void setSerialNumber(std::uint32_t serial);
    // Writes bytes to the program at once, unasked.
    void send(const QByteArray &bytes);
    // Closes the meter's side of the line, as when its cable is pulled; closed when it
    // returns, and silent from then on.
    void disappear();

    int requestCount() const;
    std::vector<Clock::time_point> requestTimes() const;
    QByteArray received() const; // every byte the program has written

private:
    void run();
    void wake(); // makes the thread look at its state again
    void writeAll(const QByteArray &bytes);

    int master_ = -1;
    int slave_ = -1; // held open so that the line stays up between the program's opens
    int wakeRead_ = -1;
    int wakeWrite_ = -1;
    QString devicePath_;

    mutable std::mutex mutex_;
    Responder responder_;
    std::chrono::milliseconds replyDelay_{0};
    QByteArray unitInfo_ = simUnitInfoAnswer(kSimSerialNumber);
    QByteArray calibration_ = "c,00000019.84m,0000151.517s, 039.4C,00000008.71m, 029.5C\r\n";
    std::vector<Clock::time_point> requests_;
    QByteArray received_;
    struct Pending {
        Clock::time_point due;
        QByteArray bytes;
    };
    std::vector<Pending> pending_;
    bool stopping_ = false;
    std::thread thread_;
};

} // namespace duskel
