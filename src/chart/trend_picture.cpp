// SPDX-License-Identifier: GPL-3.0-or-later
#include "trend_picture.h"

#include "chart/chart_picture.h"
#include "chart/trend_report.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

namespace duskel::chart {
namespace {

// The night dots are translucent (alpha 110), so that where nights crowd, the overlapping dots
// show darker.
const QColor kNightColour{30, 80, 200, 110};
const QColor kMonthColour{230, 120, 20};
const QColor kFitColour{20, 30, 90};
const QColor kCorrectedColour{20, 150, 70};
const QColor kGridColour{225, 225, 225};
const QColor kTextColour{70, 70, 70};

// Margins in pixels; the bottom one holds the year labels and both rows of the key, which sit 34
// and 56 pixels below the panel.
constexpr double kLeft = 80.0, kRight = 30.0, kTop = 50.0, kBottom = 96.0;

// Across: the nights' span in years; up: MPSAS, a darker sky higher, bounded by the
// nights between the 1st and 99th percentile so that a stray night does not flatten
// the rest.
class TrendAxes {
public:
    // The span runs from the first night at 0 to the last night's years, kept to at least 1e-3, so
    // that a single night still gives x a nonzero width.
    TrendAxes(const TrendReport &report, QSize size)
        : panel_(kLeft, kTop, size.width() - kLeft - kRight, size.height() - kTop - kBottom),
          x1_(std::max((report.nights.back().t - report.origin) / kSecondsPerYear, 1e-3))
    {
        std::vector<double> medians;
        for (const NightValue &night : report.nights)
            medians.push_back(night.median);
        // Padded by 0.1 beyond the percentiles and widened to at least half a magnitude:
        // percentiles of 21.0 and 21.2 give 20.9 to 21.3, which is less than 0.5 wide and becomes
        // 20.85 to 21.35.
        low_ = quantile(medians, 0.01) - 0.1;
        high_ = quantile(medians, 0.99) + 0.1;
        if (high_ - low_ < 0.5) {
            const double middle = (low_ + high_) / 2.0;
            low_ = middle - 0.25;
            high_ = middle + 0.25;
        }
    }
    const QRectF &panel() const { return panel_; }
    double firstYear() const { return x0_; }
    double lastYear() const { return x1_; }
    double low() const { return low_; }
    double high() const { return high_; }
    double x(double years) const { return panel_.left() + (years - x0_) / (x1_ - x0_) * panel_.width(); }
    // Turned over, so a higher MPSAS, a darker sky, lies higher in the panel.
    double y(double mpsas) const { return panel_.bottom() - (mpsas - low_) / (high_ - low_) * panel_.height(); }

private:
    QRectF panel_;
    double x0_ = 0.0, x1_;
    double low_ = 0.0, high_ = 0.0;
};

// A line every tenth, fifth or half of a magnitude, and at each new year, each labelled.
void drawGrid(QPainter &painter, const TrendReport &report, const TrendAxes &axes)
{
    const QRectF &panel = axes.panel();
    const QFontMetricsF metrics(painter.font());
    const double low = axes.low(), high = axes.high();
    // A range of more than 2 magnitudes gets half-magnitude lines, more than 1 gets fifths, and
    // anything less gets tenths; the least range, 0.5, therefore gets about five lines.
    const double step = high - low > 2.0 ? 0.5 : (high - low > 1.0 ? 0.2 : 0.1);
    painter.setPen(QPen(kGridColour, 1));
    // The first line sits at the first multiple of step at or above low.
    for (double v = std::ceil(low / step) * step; v <= high; v += step) {
        // Set again on every pass, because drawing the previous label switched the pen to the text
        // colour.
        painter.setPen(QPen(kGridColour, 1));
        painter.drawLine(QPointF(panel.left(), axes.y(v)), QPointF(panel.right(), axes.y(v)));
        painter.setPen(kTextColour);
        const QString label = QString::number(v, 'f', 1);
        painter.drawText(
            QPointF(panel.left() - 8 - metrics.horizontalAdvance(label), axes.y(v) + metrics.ascent() / 2 - 1),
            label);
    }
    const double x0 = axes.firstYear(), x1 = axes.lastYear();
    const CivilDate first = report.nights.front().date, last = report.nights.back().date;
    // The loop runs one year past the last night's date, because a night is named by its evening
    // while its mean instant can fall after midnight, in the next year.
    for (int year = first.year; year <= last.year + 1; ++year) {
        // The start of 1 January, as days times seconds a day, converted to years from the origin.
        const double at = (double(daysFromCivil(year, 1, 1)) * kSecondsPerDay - report.origin) / kSecondsPerYear;
        // Year lines are drawn only inside the span; a label may still belong to a year whose
        // start lies before it.
        if (at >= x0 && at <= x1) {
            painter.setPen(QPen(kGridColour, 1));
            painter.drawLine(QPointF(axes.x(at), panel.top()), QPointF(axes.x(at), panel.bottom()));
        }
        // The year's label in the middle of its part of the span.
        const double from = std::max(at, x0), to = std::min(at + 1.0, x1);
        // A year whose part of the span is 0.08 of a year (about a month) or less gets no label,
        // so slivers at the ends do not crowd.
        if (to - from > 0.08) {
            painter.setPen(kTextColour);
            const QString label = QString::number(year);
            painter.drawText(QPointF((axes.x(from) + axes.x(to)) / 2 - metrics.horizontalAdvance(label) / 2,
                                     panel.bottom() + 6 + metrics.ascent()),
                             label);
        }
    }
}

// The panel's frame, and what its height measures along it.
void drawFrame(QPainter &painter, const QRectF &panel)
{
    const QFontMetricsF metrics(painter.font());
    painter.setPen(QPen(QColor(150, 150, 150), 1));
    painter.setBrush(Qt::NoBrush);
    painter.drawRect(panel);
    painter.save();
    painter.setPen(kTextColour);
    // Moved to 18 pixels in from the left edge, at the panel's mid-height, and turned a quarter,
    // so the axis title reads upwards; restore undoes the turn for the rest of the drawing.
    painter.translate(18, panel.center().y());
    painter.rotate(-90);
    const QString axis = QStringLiteral("night's value, MPSAS (a darker sky higher)");
    painter.drawText(QPointF(-metrics.horizontalAdvance(axis) / 2, metrics.ascent() / 2), axis);
    painter.restore();
}

// Within the panel: a dot a night, the fit, its line, the corrected line where it
// differs, and the months' medians over them.
void drawValues(QPainter &painter, const TrendReport &report, const TrendAxes &axes)
{
    const QRectF &panel = axes.panel();
    const double x0 = axes.firstYear(), x1 = axes.lastYear();
    painter.save();
    // The clip keeps nights outside the percentile bounds, and curves that run off the range, from
    // spilling into the margins.
    painter.setClipRect(panel);
    painter.setPen(Qt::NoPen);
    painter.setBrush(kNightColour);
    for (const NightValue &night : report.nights)
        painter.drawEllipse(QPointF(axes.x((night.t - report.origin) / kSecondsPerYear), axes.y(night.median)),
                            2.2, 2.2);
    const auto curve = [&](const auto &value) {
        QPainterPath path;
        // Each curve is sampled every 2 pixels across the panel, each pixel's x converted back to
        // years.
        for (double px = 0; px <= panel.width(); px += 2.0) {
            const double years = x0 + px / panel.width() * (x1 - x0);
            const QPointF point(panel.left() + px, axes.y(value(years)));
            // The first sample starts the path and every later one extends it.
            px == 0 ? path.moveTo(point) : path.lineTo(point);
        }
        return path;
    };
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(kFitColour, 1.6));
    painter.drawPath(curve([&](double years) { return report.raw->at(years); }));
    painter.setPen(QPen(kFitColour, 1.4, Qt::DashLine));
    // The straight line leaves out the harmonic; the corrected line uses the raw offset too, so
    // both start from the same value at year 0 and part only by their slopes.
    const auto trendLine = [&](double slope) {
        return curve([&report, slope](double years) { return report.raw->offset + slope * years; });
    };
    painter.drawPath(trendLine(report.raw->slope));
    // The corrected line is drawn only when the ageing changes the slope by more than 1e-4 MPSAS a
    // year; below that it would lie on the dashed line.
    if (report.ageingApplied && std::abs(report.corrected() - report.raw->slope) > 1e-4) {
        painter.setPen(QPen(kCorrectedColour, 2.2));
        painter.drawPath(trendLine(report.corrected()));
    }
    // The month squares are drawn last, with a white edge, so they stay visible on top of the dots
    // and the curves.
    painter.setPen(QPen(Qt::white, 1));
    painter.setBrush(kMonthColour);
    for (const MonthValue &month : report.months)
        painter.drawRect(QRectF(axes.x(month.years) - 3.5, axes.y(month.median) - 3.5, 7, 7));
    painter.restore();
}

// The key, below the years: the marks in a line, and the corrected trend's under them.
void drawKey(QPainter &painter, const TrendReport &report, const QRectF &panel)
{
    // Each drawKeyItem call returns the x after its item, so the items follow one another along a
    // single row.
    double at = panel.left();
    const double keyY = panel.bottom() + 34;
    at = drawKeyItem(painter, QPointF(at, keyY), QStringLiteral("a night (median of its kept readings)"),
                     [](QPainter &p, const QRectF &box) {
                         p.setRenderHint(QPainter::Antialiasing);
                         p.setPen(Qt::NoPen);
                         p.setBrush(kNightColour);
                         p.drawEllipse(box.center(), 2.2, 2.2);
                     });
    at = drawKeyItem(painter, QPointF(at, keyY), QStringLiteral("a month's median"),
                     [](QPainter &p, const QRectF &box) {
                         p.setPen(QPen(Qt::white, 1));
                         p.setBrush(kMonthColour);
                         p.drawRect(QRectF(box.center().x() - 3.5, box.center().y() - 3.5, 7, 7));
                     });
    at = drawKeyItem(painter, QPointF(at, keyY), QStringLiteral("fit: line and yearly harmonic"),
                     [](QPainter &p, const QRectF &box) {
                         p.setPen(QPen(kFitColour, 1.6));
                         p.drawLine(QPointF(box.left(), box.center().y()), QPointF(box.right(), box.center().y()));
                     });
    drawKeyItem(
        painter, QPointF(at, keyY),
        QStringLiteral("its line: %1 MPSAS/yr as measured").arg(QString::number(report.raw->slope, 'f', 3)),
        [](QPainter &p, const QRectF &box) {
            p.setPen(QPen(kFitColour, 1.4, Qt::DashLine));
            p.drawLine(QPointF(box.left(), box.center().y()), QPointF(box.right(), box.center().y()));
        });
    // The corrected trend gets its own row, 22 pixels lower and starting again at the panel's
    // left, since its text is long.
    if (report.ageingApplied)
        drawKeyItem(painter, QPointF(panel.left(), keyY + 22),
                    QStringLiteral("the sky's own trend, the meter's ageing (%1 MPSAS/yr, from clear twilight) "
                                   "taken off: %2 MPSAS/yr")
                        .arg(QString::number(report.ageing.fit->slope, 'f', 3),
                             QString::number(report.corrected(), 'f', 3)),
                    [](QPainter &p, const QRectF &box) {
                        p.setPen(QPen(kCorrectedColour, 2.2));
                        p.drawLine(QPointF(box.left(), box.center().y()), QPointF(box.right(), box.center().y()));
                    });
}

} // namespace

void drawTrend(QPainter &painter, const TrendReport &report, QSize size, const QString &title)
{
    // Needs a report without a refusal, since raw and the nights are read as they are; each step
    // paints over the ones before it, so the values lie over the grid and the frame.
    painter.setRenderHint(QPainter::Antialiasing);
    drawTitle(painter, title);
    const TrendAxes axes(report, size);
    drawGrid(painter, report, axes);
    drawFrame(painter, axes.panel());
    drawValues(painter, report, axes);
    drawKey(painter, report, axes.panel());
}

Status writeTrendPicture(const TrendReport &report, const QString &path, QSize size, const QString &title)
{
    // writePicture hands over the painter and the title to show, and that shownTitle, not title,
    // is what gets drawn.
    return writePicture(path, size, title, [&](QPainter &painter, const QString &shownTitle) {
        drawTrend(painter, report, size, shownTitle);
    });
}

} // namespace duskel::chart
