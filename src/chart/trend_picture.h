// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The trend as a picture: each night's value as a dot against its date, the monthly
// medians, the fitted line with its yearly harmonic and, when the meter's ageing is
// corrected, the corrected line; the title states the answer.

#include "chart/trend_analysis.h"
#include "core/failure.h"

#include <QSize>
#include <QString>

class QPainter;

namespace duskel::chart {

// report states a trend.
void drawTrend(QPainter &painter, const TrendReport &report, QSize size, const QString &title);

// As PNG, or as SVG when path ends in ".svg".
Status writeTrendPicture(const TrendReport &report, const QString &path, QSize size, const QString &title);

} // namespace duskel::chart
