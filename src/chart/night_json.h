// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// A night's summary as JSON: one object, the same on the station's page and on the
// network's.

#include "chart/night_data.h"

#include <QJsonObject>
#include <QString>

namespace duskel::chart {

// Its date, readings, first and last reading (UTC), darkest MPSAS and when, median,
// range of temperature, file (download, the link to the night's data file, or null
// for an empty text) and dark (the moonless astronomical night with its verdict, or
// null without the station's position).
QJsonObject nightObject(const NightSummary &night, const QString &download);

} // namespace duskel::chart
