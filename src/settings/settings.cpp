// SPDX-License-Identifier: GPL-3.0-or-later
#include "settings.h"

#include "core/decimal_number.h"

namespace duskel {

// Reads the field through parseDecimal, so it accepts exactly the texts parseDecimal accepts.
std::optional<double> intervalMinutes(const QString &fieldText) { return parseDecimal(QStringView(fieldText)); }

} // namespace duskel
