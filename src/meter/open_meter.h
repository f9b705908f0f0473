// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "core/failure.h"
#include "meter/meter_link.h"

#include <QString>

#include <chrono>
#include <memory>

namespace duskel {

class LoopFlag;

// Opens the meter by its name: a serial device is opened, given settle to come up,
// and set to speed; a network meter (tcp://...) is checked to answer a connection, and
// speed does not apply to it. With keepGoing given, the settle and every connect of a
// network meter end early once that flag is cleared.
Expected<std::unique_ptr<MeterLink>> openMeter(const QString &name, int speed, std::chrono::milliseconds settle,
                                               const LoopFlag *keepGoing = nullptr);

} // namespace duskel
