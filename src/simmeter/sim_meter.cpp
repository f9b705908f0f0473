// SPDX-License-Identifier: GPL-3.0-or-later
#include "sim_meter.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace duskel {
namespace {

constexpr QByteArrayView kRequestBytes("rx\r");
constexpr QByteArrayView kUnitInfoBytes("ix\r");
constexpr QByteArrayView kCalibrationBytes("cx\r");

} // namespace

// The serial number is padded with zeros to eight digits, so 4475 gives 00004475 as the last
// field, ahead of CR LF.
QByteArray simUnitInfoAnswer(std::uint32_t serial)
{
    return "i,00000004,00000006,00000061," + QByteArray::number(serial).rightJustified(8, '0') + "\r\n";
}

SimMeter::Responder SimMeter::always(QByteArray line)
{
    // The line is copied into the responder, which ignores the request number and asks for no
    // delay of its own.
    return [line](int) { return SimReply{line, std::chrono::milliseconds(0)}; };
}

SimMeter::SimMeter(Responder responder) : responder_(std::move(responder))
{
    char name[256] = {};
    termios raw{};
    // Raw mode keeps the pseudo-terminal from echoing or translating CR and LF, so the bytes each
    // side writes arrive unchanged.
    cfmakeraw(&raw);
    if (openpty(&master_, &slave_, name, &raw, nullptr) != 0)
        throw std::runtime_error(std::string("openpty: ") + std::strerror(errno));
    devicePath_ = QString::fromLocal8Bit(name);
    // The pipe lets other threads wake run() out of poll(): a byte written to it makes its read
    // end readable.
    int pipeFds[2];
    if (pipe(pipeFds) != 0)
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    wakeRead_ = pipeFds[0];
    wakeWrite_ = pipeFds[1];
    // The thread starts last because run() uses every descriptor opened above.
    thread_ = std::thread([this] { run(); });
}

SimMeter::~SimMeter()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    // Without the wake byte, poll() could block with no timeout and join() would never return;
    // joining before closing keeps the thread from using closed descriptors.
    wake();
    if (thread_.joinable())
        thread_.join();
    // Descriptors that run() already closed after disappear() are -1 by now and are skipped.
    for (int fd : {master_, slave_, wakeRead_, wakeWrite_}) {
        if (fd >= 0)
            ::close(fd);
    }
}

void SimMeter::setIdentityAnswers(QByteArray unitInfo, QByteArray calibration)
{
    std::lock_guard lock(mutex_);
    unitInfo_ = std::move(unitInfo);
    calibration_ = std::move(calibration);
}

void SimMeter::setSerialNumber(std::uint32_t serial)
{
    std::lock_guard lock(mutex_);
    // Only the "ix\r" answer changes; the calibration answer stays as it was.
    unitInfo_ = simUnitInfoAnswer(serial);
}

void SimMeter::setResponder(Responder responder)
{
    std::lock_guard lock(mutex_);
    responder_ = std::move(responder);
}

void SimMeter::setReplyDelay(std::chrono::milliseconds delay)
{
    std::lock_guard lock(mutex_);
    replyDelay_ = delay;
}

void SimMeter::send(const QByteArray &bytes)
{
    std::lock_guard lock(mutex_);
    // Due at once, so run() writes it on its next pass; the wake makes that pass happen now rather
    // than at its next timeout.
    pending_.push_back({Clock::now(), bytes});
    wake();
}

void SimMeter::disappear()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake();
    if (thread_.joinable())
        thread_.join();
}

int SimMeter::requestCount() const
{
    std::lock_guard lock(mutex_);
    return static_cast<int>(requests_.size());
}

std::vector<SimMeter::Clock::time_point> SimMeter::requestTimes() const
{
    std::lock_guard lock(mutex_);
    return requests_;
}

QByteArray SimMeter::received() const
{
    std::lock_guard lock(mutex_);
    return received_;
}

void SimMeter::wake()
{
    const char byte = 'x';
    (void)::write(wakeWrite_, &byte, 1);
}

// Loops over partial writes and retries after a signal; any other error or a zero-byte write drops
// the rest silently.
void SimMeter::writeAll(const QByteArray &bytes)
{
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(master_, bytes.constData() + done, static_cast<size_t>(bytes.size() - done));
        if (n <= 0) {
            if (n < 0 && errno == EINTR)
                continue;
            return;
        }
        done += n;
    }
}

void SimMeter::run()
{
    QByteArray unmatched; // request bytes seen so far that do not yet form "rx\r"
    for (;;) {
        // -1 makes poll() wait with no limit, which holds while nothing is queued.
        int timeout = -1;
        std::vector<QByteArray> dueNow;
        {
            std::lock_guard lock(mutex_);
            if (stopping_)
                break;
            const auto now = Clock::now();
            // Bytes not yet due stay at the front. The stable order keeps answers that fall due
            // together in the order they were queued.
            auto due = std::stable_partition(pending_.begin(), pending_.end(),
                                             [now](const Pending &p) { return p.due > now; });
            for (auto it = due; it != pending_.end(); ++it)
                dueNow.push_back(it->bytes);
            pending_.erase(due, pending_.end());
            for (const Pending &p : pending_) {
                // Rounding up keeps poll() from waking before the answer is due: 2.3 ms left gives
                // 3 ms.
                const auto wait = std::chrono::ceil<std::chrono::milliseconds>(p.due - now).count();
                timeout = timeout < 0 ? int(wait) : std::min(timeout, int(wait));
            }
        }
        // Writing outside the lock keeps a slow write from holding up the setters and the request
        // counters.
        for (const QByteArray &bytes : dueNow)
            writeAll(bytes);

        pollfd fds[2] = {{master_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
        if (::poll(fds, 2, timeout) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        // One read takes up to 64 wake bytes, so several wakes cost a single pass.
        if (fds[1].revents & POLLIN) {
            char drain[64];
            (void)::read(wakeRead_, drain, sizeof drain);
        }
        if (!(fds[0].revents & POLLIN))
            continue;
        char buffer[512];
        const ssize_t n = ::read(master_, buffer, sizeof buffer);
        if (n <= 0)
            continue;
        // All requests in one read share this arrival time, and every delay counts from it.
        const auto arrived = Clock::now();
        std::lock_guard lock(mutex_);
        received_.append(buffer, n);
        unmatched.append(buffer, n);
        // The requests in the order they came: readings, and the unit information and
        // calibration, which are answered at once with their fixed lines.
        for (;;) {
            // The earliest of the three matches goes first. With "ix\rrx\r" pending, the unit
            // request at 0 is answered before the reading at 3.
            const qsizetype reading = unmatched.indexOf(kRequestBytes);
            const qsizetype unit = unmatched.indexOf(kUnitInfoBytes);
            const qsizetype calibration = unmatched.indexOf(kCalibrationBytes);
            qsizetype at = -1;
            for (qsizetype found : {reading, unit, calibration}) {
                if (found >= 0 && (at < 0 || found < at))
                    at = found;
            }
            if (at < 0)
                break;
            // Any bytes before the match are dropped with it; this works for all three requests
            // because each is three bytes long.
            unmatched.remove(0, at + kRequestBytes.size());
            if (at == reading) {
                requests_.push_back(arrived);
                // The responder runs under the lock, so it must not call this meter's locking
                // methods: std::mutex is not recursive and the thread would block on itself.
                const SimReply reply = responder_(static_cast<int>(requests_.size()));
                if (!reply.bytes.isEmpty())
                    pending_.push_back({arrived + replyDelay_ + reply.delay, reply.bytes});
                if (!reply.stray.isEmpty())
                    pending_.push_back({arrived + reply.strayDelay, reply.stray});
            } else {
                const QByteArray &answer = at == unit ? unitInfo_ : calibration_;
                if (!answer.isEmpty())
                    pending_.push_back({arrived + replyDelay_, answer});
            }
        }
        // After more than 64 bytes without a match, only the last two are kept, since they may
        // begin a request that the next read completes.
        if (unmatched.size() > 64)
            unmatched = unmatched.right(kRequestBytes.size() - 1);
    }
    // Leaving the loop on disappear() closes the meter's side at once.
    std::lock_guard lock(mutex_);
    // If poll() fails, stopping_ is still false and the descriptors are left for the destructor;
    // setting them to -1 keeps the destructor from closing them a second time.
    if (stopping_ && master_ >= 0) {
        ::close(master_);
        master_ = -1;
        ::close(slave_);
        slave_ = -1;
    }
}

} // namespace duskel
