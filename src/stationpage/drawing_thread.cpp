// SPDX-License-Identifier: GPL-3.0-or-later
#include "drawing_thread.h"

#include <utility>

namespace duskel {

// thread_ is declared last, so it starts only after the mutex, condition variable, queue and flag
// are built, and run() may use them at once.
DrawingThread::DrawingThread() : thread_([this] { run(); }) {}

DrawingThread::~DrawingThread()
{
    {
        const std::lock_guard lock(mutex_);
        ending_ = true;
    }
    asked_.notify_one();
    thread_.join();
}

Expected<QByteArray> DrawingThread::draw(std::function<Expected<QByteArray>()> drawing)
{
    std::packaged_task<Expected<QByteArray>()> task(std::move(drawing));
    std::future<Expected<QByteArray>> drawn = task.get_future();
    {
        const std::lock_guard lock(mutex_);
        drawings_.push_back(std::move(task));
    }
    asked_.notify_one();
    return drawn.get();
}

void DrawingThread::run()
{
    for (;;) {
        std::unique_lock lock(mutex_);
        asked_.wait(lock, [this] { return ending_ || !drawings_.empty(); });
        // Only an empty queue ends the loop. Once ending_ is set, tasks still queued are drawn
        // first, so a caller blocked in draw() still gets its answer.
        if (drawings_.empty())
            return;
        std::packaged_task<Expected<QByteArray>()> task = std::move(drawings_.front());
        drawings_.pop_front();
        lock.unlock();
        task();
    }
}

} // namespace duskel
