#pragma once

// The chart of a night: local time across, MPSAS on the main axis (a darker sky
// higher), NELM on a second axis, temperature in a small panel below; readings more
// than three intervals apart are drawn with a gap between them.

#include "chart/night_data.h"
#include "core/failure.h"

#include <QColor>
#include <QPointF>
#include <QRectF>
#include <QSize>

class QPainter;

namespace duskel::chart {

inline const QColor kMpsasColour{30, 80, 200};
inline const QColor kNelmColour{230, 140, 20};
inline const QColor kTempColour{200, 40, 40};

// Where values land in a picture of a given size.
class ChartGeometry {
public:
    ChartGeometry(const std::vector<Row> &rows, QSize size);

    QRectF mainPanel() const { return main_; }
    QRectF tempPanel() const { return temp_; }
    double x(double t) const;
    double mpsasY(double mpsas) const;
    double nelmY(double nelm) const;
    double tempY(double temp) const;
    double firstTime() const { return t0_; }
    double lastTime() const { return t1_; }
    struct Range {
        double low, high;
    };
    Range mpsasRange() const { return mpsas_; }
    Range nelmRange() const { return nelm_; }
    Range tempRange() const { return tempValues_; }

private:
    QRectF main_, temp_;
    double t0_, t1_;
    Range mpsas_, nelm_, tempValues_;
};

// The typical time between readings: the median of the steps between rows.
double typicalInterval(const std::vector<Row> &rows);

// Runs of rows with no step longer than three typical intervals.
std::vector<std::pair<std::size_t, std::size_t>> unbrokenRuns(const std::vector<Row> &rows);

void drawChart(QPainter &painter, const std::vector<Row> &rows, const ChartGeometry &geometry,
               const QString &title);

// Writes the chart as PNG, or as SVG when path ends in ".svg".
Status writeChart(const std::vector<Row> &rows, const QString &path, QSize size, const QString &title);

} // namespace duskel::chart
