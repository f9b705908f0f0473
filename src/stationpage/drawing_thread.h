// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The one thread the pages' pictures are drawn on. Qt keeps its font caches for each
// thread that draws text, so pictures drawn on whichever of the HTTP layer's 32 threads
// took the request would leave up to 32 caches behind (most of a megabyte each); drawn
// here, there is one. A caller waits for its picture; pictures are drawn one at a time,
// in the order asked.

#include "core/failure.h"

#include <QByteArray>

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

namespace duskel {

class DrawingThread {
public:
    DrawingThread();
    // Draws what is asked already, then ends the thread.
    ~DrawingThread();
    DrawingThread(const DrawingThread &) = delete;
    DrawingThread &operator=(const DrawingThread &) = delete;

    // Runs drawing on the thread and returns what it gave; any thread.
    Expected<QByteArray> draw(std::function<Expected<QByteArray>()> drawing);

private:
    void run();

    std::mutex mutex_;
    std::condition_variable asked_;
    std::deque<std::packaged_task<Expected<QByteArray>()>> drawings_;
    bool ending_ = false;
    std::thread thread_;
};

} // namespace duskel
