// SPDX-License-Identifier: GPL-3.0-or-later
#include "periodic_run.h"

#include "core/decimal_number.h"
#include "meter/meter_link.h"

#include <QThread>

namespace duskel {
namespace {

Status runOnce(const RunFlag &running, MeterLink &link, const QString &intervalText, const LoopSetup &setup,
               ReadingSink &sink)
{
    const auto minutes = parseDecimal(QStringView(intervalText));
    if (!minutes)
        return Failure{"the interval \"" + intervalText.toStdString() + "\" is not a number"};
    return readPeriodically(
        running, [&link]() -> Expected<MeterLink *> { return &link; }, *minutes, setup, sink);
}

} // namespace

PeriodicRun::PeriodicRun(const RunFlag &running, MeterLink &link, QString intervalText, LoopSetup setup,
                         ReadingSink &sink, std::function<void(const Status &)> ended)
{
    QThread *home = QThread::currentThread();
    finished_ = finishing_.get_future();
    thread_.reset(QThread::create([this, &running, &link, intervalText = std::move(intervalText),
                                   setup = std::move(setup), &sink, ended = std::move(ended), home] {
        const Status outcome = runOnce(running, link, intervalText, setup, sink);
        // The link goes home before the ready state can allow the next Init or Read.
        link.moveToThread(home);
        ended(outcome);
        finishing_.set_value();
    }));
    link.moveToThread(thread_.get());
    thread_->start();
}

PeriodicRun::~PeriodicRun() { wait(); }

void PeriodicRun::wait()
{
    thread_->wait();
    // The end of the run as ThreadSanitizer sees it too: QThread::wait is a futex it cannot.
    finished_.wait();
}

} // namespace duskel
