// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "core/reading.h"
#include "datalog/standard_file.h"

#include <QByteArray>
#include <QJsonObject>

namespace duskel {

// One reading as the station publishes it: one compact JSON object, UTC and local time
// in ISO 8601, MPSAS, NELM, temperature, counts and frequency when known, and the
// instrument ID and position when the site sets them.
QByteArray readingJson(const Reading &reading, const SiteMetadata &site);
// The same object, for a document that holds it.
QJsonObject readingObject(const Reading &reading, const SiteMetadata &site);

} // namespace duskel
