// SPDX-License-Identifier: GPL-3.0-or-later
#include "shared_settings.h"

namespace duskel {

Settings SharedSettings::snapshot() const
{
    std::lock_guard lock(mutex_);
    return settings_;
}

} // namespace duskel
