// SPDX-License-Identifier: GPL-3.0-or-later
#include "stop_signals.h"

#include "core/run_flag.h"

#include <QSocketNotifier>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <stdexcept>

namespace duskel {
namespace {

// signalPipe[0] is the end the notifier reads and signalPipe[1] the end the handler writes; -1
// means no pipe, so with the RunFlag constructor the handler clears the flag and writes nothing.
int signalPipe[2] = {-1, -1};
std::atomic<RunFlag *> flagToClear{nullptr};
static_assert(std::atomic<RunFlag *>::is_always_lock_free, "the handler may only touch lock-free atomics");

constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};

// errno is saved and put back because the handler can run between a failing call and the code that
// reads its errno.
extern "C" void onStopSignal(int number)
{
    const int saved = errno;
    if (RunFlag *flag = flagToClear.load())
        flag->clear();
    // The pipe is non-blocking, so a write to a full pipe fails at once instead of stopping the
    // handler, and its result is ignored.
    if (signalPipe[1] >= 0) {
        const unsigned char byte = static_cast<unsigned char>(number);
        [[maybe_unused]] const ssize_t written = ::write(signalPipe[1], &byte, 1);
    }
    errno = saved;
}

// The event-loop constructor passes SA_RESTART, so interrupted calls resume; the RunFlag
// constructor passes 0, so a blocking call fails with EINTR and its caller sees the cleared flag.
void handleStopSignals(int flags)
{
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = flags;
    for (const int stopping : kStopSignals)
        ::sigaction(stopping, &action, nullptr);
}

} // namespace

StopSignals::StopSignals(std::function<void(int)> onSignal, QObject *parent)
    : QObject(parent), onSignal_(std::move(onSignal))
{
    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        throw std::runtime_error("cannot make the signal pipe");
    notifier_ = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, [this] {
        unsigned char byte = 0;
        // One activation may stand for several signals, so bytes are read until read fails on the
        // empty non-blocking pipe.
        while (::read(signalPipe[0], &byte, 1) == 1)
            onSignal_(byte);
    });
    handleStopSignals(SA_RESTART);
}

StopSignals::StopSignals(RunFlag &flag)
{
    flagToClear.store(&flag);
    handleStopSignals(0);
}

StopSignals::~StopSignals()
{
    // The defaults go back before the flag and pipe go, so a later signal does not reach this
    // handler after they are gone.
    for (const int stopping : kStopSignals)
        ::signal(stopping, SIG_DFL);
    flagToClear.store(nullptr);
    // Only the event-loop constructor sets notifier_, so the pipe is closed only by the object
    // that made it.
    if (notifier_) {
        delete notifier_;
        notifier_ = nullptr;
        ::close(signalPipe[0]);
        ::close(signalPipe[1]);
        signalPipe[0] = signalPipe[1] = -1;
    }
}

} // namespace duskel
