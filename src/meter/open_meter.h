// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "core/failure.h"
#include "meter/meter_link.h"

#include <QString>

#include <chrono>
#include <functional>
#include <memory>

namespace duskel {

// Opens the meter by its name: a serial device is opened, given settle to come up,
// and set to speed; a network meter (tcp://...) is checked to answer a connection, and
// speed does not apply to it. settle waits with the given function, so that a stop can
// cut it short; without one it sleeps.
Expected<std::unique_ptr<MeterLink>> openMeter(const QString &name, int speed, std::chrono::milliseconds settle,
                                               const std::function<bool(std::chrono::milliseconds)> &wait = {});

} // namespace duskel
