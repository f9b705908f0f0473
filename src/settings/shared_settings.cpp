#include "shared_settings.h"

namespace duskel {

Settings SharedSettings::snapshot() const
{
    std::lock_guard lock(mutex_);
    return settings_;
}

} // namespace duskel
