#include "shared_settings.h"

namespace duskel {

Settings SharedSettings::snapshot() const
{
    std::lock_guard lock(mutex_);
    return settings_;
}

QString SharedSettings::intervalText() const
{
    std::lock_guard lock(mutex_);
    return intervalText_;
}

void SharedSettings::setIntervalText(const QString &text)
{
    std::lock_guard lock(mutex_);
    intervalText_ = text;
}

} // namespace duskel
