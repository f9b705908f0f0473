// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "settings/settings.h"

#include <mutex>

namespace duskel {

// The settings as the window holds them, readable from any thread. The window writes
// every change here on the user-interface thread; a periodic run reads from here, so
// it never calls a widget and never waits for the user-interface thread. Each read
// gives a whole value, the one before or the one after a change.
class SharedSettings {
public:
    Settings snapshot() const;

    // Applies change to the settings under the lock; change(Settings &) must be short.
    template <typename Change>
    void update(Change change)
    {
        std::lock_guard lock(mutex_);
        change(settings_);
    }

private:
    mutable std::mutex mutex_;
    Settings settings_;
};

} // namespace duskel
