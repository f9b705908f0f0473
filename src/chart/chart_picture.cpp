// SPDX-License-Identifier: GPL-3.0-or-later
#include "chart_picture.h"

#include "chart/png_encoding.h"
#include "chart/reading_gaps.h"
#include "core/local_time.h"
#include "core/number_text.h"
#include "core/whole_file.h"

#include <QBuffer>
#include <QFontMetricsF>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QSvgGenerator>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <new>

namespace duskel::chart {
namespace {

// The rows under the panels: the time labels, the axis's title and the sky key's lines.
constexpr double kTickLabelHeight = 20, kAxisTitleHeight = 18, kKeyLineHeight = 18;
constexpr int kSkyKeyLines = 2;

ChartGeometry::Range rangeOf(const std::vector<Reading> &rows, double Reading::*field, double margin)
{
    double low = rows.front().*field, high = low;
    for (const Reading &row : rows) {
        low = std::min(low, row.*field);
        high = std::max(high, row.*field);
    }
    const double pad = std::max((high - low) * 0.05, margin);
    return {low - pad, high + pad};
}

double scale(double value, ChartGeometry::Range range, double bottom, double top)
{
    return bottom + (value - range.low) / (range.high - range.low) * (top - bottom);
}

// Hour ticks: a step of whole hours that gives at most about 16 ticks.
std::vector<double> timeTicks(double t0, double t1, double &step)
{
    const double span = std::max(t1 - t0, 1.0);
    step = 3600.0;
    for (double hours : {1.0, 2.0, 3.0, 6.0, 12.0, 24.0, 48.0, 168.0, 720.0}) {
        step = hours * 3600.0;
        if (span / step <= 16)
            break;
    }
    if (span / step > 16) // longer than months: whole days, so ticks stay few
        step = std::ceil(span / 16 / 86400.0) * 86400.0;
    std::vector<double> ticks;
    // The first full local hour at or after t0, then whole steps from it.
    const int minuteSeconds = localSecondOfHour(t0);
    double tick = std::floor(t0) + (minuteSeconds == 0 ? 0 : 3600 - minuteSeconds);
    if (step >= 7200.0) {
        while (localHour(tick) % int(std::min(step / 3600.0, 24.0)) != 0 && tick < t1)
            tick += 3600.0;
    }
    for (; tick <= t1; tick += step)
        ticks.push_back(tick);
    return ticks;
}

// Ticks at a step of 1, 2 or 5 times a power of ten that gives at most six, each
// label with the decimals that step needs (at least fewestDecimals), so that no two
// labels read the same however narrow the range.
struct ValueTicks {
    std::vector<double> values;
    int decimals = 0;
};
ValueTicks valueTicks(ChartGeometry::Range range, int fewestDecimals)
{
    const double span = range.high - range.low;
    double step = std::pow(10.0, std::floor(std::log10(span / 5.0)));
    for (double factor : {1.0, 2.0, 5.0, 10.0}) {
        if (span / (step * factor) <= 6) {
            step *= factor;
            break;
        }
    }
    ValueTicks ticks;
    ticks.decimals = std::max(fewestDecimals, int(std::ceil(-std::log10(step) - 1e-9)));
    // Whole multiples of the step, so that no sum of steps drifts off them.
    const double first = std::ceil(range.low / step - 1e-9), last = std::floor(range.high / step + 1e-9);
    for (double k = first; k <= last; ++k)
        ticks.values.push_back(k * step);
    return ticks;
}

// Adding 0.0 turns a tick computed as -0.0 into 0.0.
QString valueLabel(double v, int decimals) { return QString::fromStdString(fixedText(v + 0.0, decimals, 0)); }

// Draws one series as lines, broken at gaps; points that share a pixel column are
// reduced to their lowest and highest, so a year of readings draws quickly.
using Runs = std::vector<std::pair<std::size_t, std::size_t>>;

// A run of at least two readings a pixel column, with no column skipped by more than
// one, looks the same as one bar a column, from its lowest to its highest point and to
// where the column before it ended, as wide as the pen; bars fill ten times faster
// than a wide pen strokes the same segments. line holds each column's lowest and then
// its highest point. Returns false, drawing nothing, for a sparser run.
bool drawAsBars(QPainter &painter, const QPolygonF &line, std::size_t readings)
{
    std::size_t columns = 0;
    for (qsizetype i = 0; i < line.size(); ++i) {
        if (i == 0 || line[i].x() != line[i - 1].x()) {
            ++columns;
            if (i > 0 && line[i].x() - line[i - 1].x() > 2.0)
                return false;
        }
    }
    if (readings < 2 * columns)
        return false;
    const double width = std::max(painter.pen().widthF(), 1.0);
    QList<QRectF> bars;
    bars.reserve(qsizetype(columns));
    double previousEnd = line.front().y();
    for (qsizetype i = 0; i < line.size();) {
        const double x = line[i].x();
        double low = std::min(line[i].y(), previousEnd), high = std::max(line[i].y(), previousEnd);
        previousEnd = line[i].y();
        for (++i; i < line.size() && line[i].x() == x; ++i) {
            low = std::min(low, line[i].y());
            high = std::max(high, line[i].y());
            previousEnd = line[i].y();
        }
        bars << QRectF(x - width / 2, low - width / 2, width, high - low + width);
    }
    const QBrush brush(painter.pen().color());
    for (const QRectF &bar : bars)
        painter.fillRect(bar, brush);
    return true;
}

template <typename Point>
void drawSeries(QPainter &painter, const std::vector<Reading> &rows, const Runs &runs, const Point &point)
{
    // Runs that stay within one pixel column are gathered per column and drawn once
    // there, so the number of drawn elements is bounded by the width however many
    // broken runs there are.
    std::map<long, std::pair<double, double>> lone;
    for (const auto &[first, last] : runs) {
        QPolygonF line;
        long column = LONG_MIN;
        double low = 0, high = 0;
        const auto flush = [&] {
            if (column == LONG_MIN)
                return;
            line << QPointF(double(column), low);
            if (high != low)
                line << QPointF(double(column), high);
        };
        for (std::size_t i = first; i <= last; ++i) {
            const QPointF p = point(rows[i]);
            const long c = long(p.x() + 0.5); // x lies right of the panel's left edge: lround, faster
            if (c != column) {
                flush();
                column = c;
                low = high = p.y();
            } else {
                low = std::min(low, p.y());
                high = std::max(high, p.y());
            }
        }
        flush();
        if (line.size() <= 2 && line.front().x() == line.back().x()) {
            const auto [at, added] = lone.try_emplace(column, low, high);
            if (!added)
                at->second = {std::min(at->second.first, low), std::max(at->second.second, high)};
            continue;
        }
        if (drawAsBars(painter, line, last - first + 1))
            continue;
        // Separate segments: a dense zig-zag stroked as one outline costs seconds.
        QList<QLineF> segments;
        segments.reserve(line.size() - 1);
        for (qsizetype i = 1; i < line.size(); ++i)
            segments << QLineF(line[i - 1], line[i]);
        painter.drawLines(segments);
    }
    for (const auto &[column, range] : lone) {
        if (range.first == range.second)
            painter.drawPoint(QPointF(double(column), range.first));
        else
            painter.drawLine(QPointF(double(column), range.first), QPointF(double(column), range.second));
    }
}

} // namespace

ChartGeometry::ChartGeometry(const std::vector<Reading> &rows, QSize size, bool withSkyKey)
    : t0_(rows.front().t0), t1_(std::max(rows.back().t0, rows.front().t0 + 60.0)),
      mpsas_(rangeOf(rows, &Reading::mpsas, 0.1)), nelm_(rangeOf(rows, &Reading::nelm, 0.1)),
      tempValues_(rangeOf(rows, &Reading::temp, 0.5))
{
    const double keyHeight = withSkyKey ? kSkyKeyLines * kKeyLineHeight + 2 : 0.0;
    const double left = 70, right = size.width() - 70.0, top = 50;
    const double bottom = size.height() - 4.0 - kTickLabelHeight - kAxisTitleHeight - keyHeight - 2.0;
    const double tempHeight = (bottom - top) * 0.22;
    main_ = QRectF(QPointF(left, top), QPointF(right, bottom - tempHeight - 30));
    temp_ = QRectF(QPointF(left, bottom - tempHeight), QPointF(right, bottom));
    timeTitle_ = QRectF(left, bottom + 4 + kTickLabelHeight, right - left, kAxisTitleHeight);
    if (withSkyKey)
        key_ = QRectF(left, timeTitle_.bottom() + 2, right - left, kSkyKeyLines * kKeyLineHeight);
    pixelsPerSecond_ = main_.width() / (t1_ - t0_);
}

double ChartGeometry::x(double t) const { return main_.left() + (t - t0_) * pixelsPerSecond_; }

double ChartGeometry::mpsasY(double mpsas) const
{
    return scale(mpsas, mpsas_, main_.bottom(), main_.top()); // darker (larger) is higher
}

double ChartGeometry::nelmY(double nelm) const { return scale(nelm, nelm_, main_.bottom(), main_.top()); }

double ChartGeometry::tempY(double temp) const { return scale(temp, tempValues_, temp_.bottom(), temp_.top()); }

QColor bandColour(sky::SunPhase phase)
{
    switch (phase) {
    case sky::SunPhase::Day:
        return {255, 251, 238};
    case sky::SunPhase::Civil:
        return {238, 238, 246};
    case sky::SunPhase::Nautical:
        return {218, 222, 238};
    case sky::SunPhase::Astronomical:
        return {198, 205, 228};
    case sky::SunPhase::Night:
        return {178, 187, 218};
    }
    return Qt::white;
}

namespace {

QString percent(double fraction) { return QString::number(std::lround(fraction * 100.0)) + u'%'; }

QPen moonPen() { return QPen(kMoonColour, 1.5, Qt::DashLine); }

// Bands and the moon behind the curves.
void drawSky(QPainter &painter, const ChartGeometry &g, sky::Ephemeris &sky)
{
    const QRectF main = g.mainPanel();
    const double from = g.firstTime(), to = g.lastTime();
    for (const sky::PhaseBand &band : sky::twilightBands(sky, from, to)) {
        const double left = g.x(band.period.from), right = g.x(band.period.to);
        painter.fillRect(QRectF(QPointF(left, main.top()), QPointF(right, main.bottom())), bandColour(band.phase));
    }

    // The moon's altitude, one point a pixel column, drawn while it is up.
    const auto moonY = [&main](double altitude) { return main.bottom() - altitude / 90.0 * main.height(); };
    painter.setPen(moonPen());
    QPolygonF arc;
    const auto flush = [&] {
        if (arc.size() > 1)
            painter.drawPolyline(arc);
        arc.clear();
    };
    for (double x = main.left(); x <= main.right(); x += 1.0) {
        const double t = from + (x - main.left()) / main.width() * (to - from);
        const double altitude = sky.moonAltitude(t);
        if (altitude > 0.0)
            arc << QPointF(x, moonY(altitude));
        else
            flush();
    }
    flush();
}

// The key below the time axis: the shading of each part of the day on its first line,
// the moon's curve and the marks on the second.
void drawSkyKey(QPainter &painter, const QRectF &key, double moonFraction)
{
    const double line = key.height() / kSkyKeyLines;
    const auto top = [&](int i) { return key.top() + line * i + (line - kSwatchHeight) / 2; };
    const std::pair<sky::SunPhase, const char *> bands[] = {
        {sky::SunPhase::Day, "Day"},
        {sky::SunPhase::Civil, "Civil twilight"},
        {sky::SunPhase::Nautical, "Nautical twilight"},
        {sky::SunPhase::Astronomical, "Astronomical twilight"},
        {sky::SunPhase::Night, "Night"},
    };
    double x = key.left();
    for (const auto &[phase, name] : bands) {
        x = drawKeyItem(painter, {x, top(0)}, QString::fromLatin1(name),
                        [colour = bandColour(phase)](QPainter &p, const QRectF &r) {
                            p.fillRect(r, colour);
                            p.setPen(kSwatchEdgeColour);
                            p.setBrush(Qt::NoBrush);
                            p.drawRect(r);
                        });
    }
    x = drawKeyItem(painter, {key.left(), top(1)},
                    QStringLiteral("Moon's altitude, 0 to 90 degrees (%1 lit)").arg(percent(moonFraction)),
                    [](QPainter &p, const QRectF &r) {
                        p.setPen(moonPen());
                        p.drawLine(QPointF(r.left(), r.center().y()), QPointF(r.right(), r.center().y()));
                    });
    const auto mark = [](const QColor &colour) {
        return [colour](QPainter &p, const QRectF &r) {
            p.fillRect(QRectF(r.left(), r.center().y() - kMarkStripHeight / 4, r.width(), kMarkStripHeight / 2),
                       colour);
        };
    };
    x = drawKeyItem(painter, {x, top(1)}, QStringLiteral("Mark: sun above -18 degrees"), mark(kSunMarkColour));
    drawKeyItem(painter, {x, top(1)}, QStringLiteral("Mark: moon up"), mark(kMoonMarkColour));
}

// Marks along the bottom of the main panel, one a pixel column that holds readings.
void drawMarks(QPainter &painter, const std::vector<Reading> &rows, const ChartGeometry &g, sky::Ephemeris &sky)
{
    // Whole pixels: the sun's marks in the upper half of the strip, the moon's below.
    const int top = int(std::ceil(g.mainPanel().bottom() - kMarkStripHeight));
    const int half = int(kMarkStripHeight / 2);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, false);
    long column = LONG_MIN;
    for (const Reading &row : rows) {
        const long c = std::lround(g.x(row.t0));
        if (c == column)
            continue;
        column = c;
        if (sky.sunAltitude(row.t0) > sky::kAstronomicalDusk)
            painter.fillRect(QRect(int(c), top, 1, half), kSunMarkColour);
        if (sky.moonAltitude(row.t0) > 0.0)
            painter.fillRect(QRect(int(c), top + half, 1, half - 1), kMoonMarkColour);
    }
    painter.restore();
}

} // namespace

void drawChart(QPainter &painter, const std::vector<Reading> &rows, const ChartGeometry &g, const QString &title,
               std::optional<sky::Position> position)
{
    const QRectF main = g.mainPanel(), temp = g.tempPanel();
    std::optional<sky::Ephemeris> sky;
    if (position)
        sky.emplace(*position);
    if (sky)
        drawSky(painter, g, *sky);
    drawTitle(painter, title);

    // Time ticks and their grid lines across both panels.
    double step = 3600;
    const std::vector<double> ticks = timeTicks(g.firstTime(), g.lastTime(), step);
    const char *format = step >= 366 * 86400.0 ? "%Y-%m-%d" : step >= 86400.0 ? "%m-%d" : "%H:%M";
    for (double tick : ticks) {
        const double x = g.x(tick);
        painter.setPen(QColor(225, 225, 225));
        painter.drawLine(QPointF(x, main.top()), QPointF(x, main.bottom()));
        painter.drawLine(QPointF(x, temp.top()), QPointF(x, temp.bottom()));
        painter.setPen(QColor(70, 70, 70));
        painter.drawText(QRectF(x - 40, temp.bottom() + 4, 80, 20), Qt::AlignHCenter | Qt::AlignTop,
                         QString::fromStdString(localTimeText(tick, format)));
    }
    const ValueTicks mpsasTicks = valueTicks(g.mpsasRange(), 1);
    for (double v : mpsasTicks.values) {
        painter.setPen(QColor(235, 235, 235));
        painter.drawLine(QPointF(main.left(), g.mpsasY(v)), QPointF(main.right(), g.mpsasY(v)));
        painter.setPen(kMpsasColour);
        painter.drawText(QRectF(0, g.mpsasY(v) - 10, main.left() - 6, 20), Qt::AlignRight | Qt::AlignVCenter,
                         valueLabel(v, mpsasTicks.decimals));
    }
    painter.setPen(kNelmColour);
    const ValueTicks nelmTicks = valueTicks(g.nelmRange(), 1);
    for (double v : nelmTicks.values)
        painter.drawText(QRectF(main.right() + 6, g.nelmY(v) - 10, 64, 20), Qt::AlignLeft | Qt::AlignVCenter,
                         valueLabel(v, nelmTicks.decimals));
    painter.setPen(kTempColour);
    const ValueTicks tempTicks = valueTicks(g.tempRange(), 0);
    for (double v : tempTicks.values)
        painter.drawText(QRectF(0, g.tempY(v) - 10, temp.left() - 6, 20), Qt::AlignRight | Qt::AlignVCenter,
                         valueLabel(v, tempTicks.decimals));
    painter.drawText(QRectF(temp.right() + 6, temp.top(), 64, 20), Qt::AlignLeft, QStringLiteral("Temp C"));
    painter.setPen(kMpsasColour);
    painter.drawText(QRectF(main.left(), main.top() - 20, 200, 18), Qt::AlignLeft, QStringLiteral("MPSAS"));
    painter.setPen(kNelmColour);
    painter.drawText(QRectF(main.right() - 200, main.top() - 20, 200, 18), Qt::AlignRight, QStringLiteral("NELM"));

    painter.setPen(QColor(150, 150, 150));
    painter.setBrush(Qt::NoBrush);
    painter.drawRect(main);
    painter.drawRect(temp);

    // Antialiased lines only where they are few: a denser curve fills its columns anyway.
    const Runs runs = unbrokenRuns(rows);
    painter.setRenderHint(QPainter::Antialiasing, double(rows.size()) < 4.0 * main.width());
    painter.setClipRect(main.adjusted(-2, -2, 2, 2));
    painter.setPen(QPen(kNelmColour, 1.5));
    drawSeries(painter, rows, runs, [&g](const Reading &r) { return QPointF(g.x(r.t0), g.nelmY(r.nelm)); });
    painter.setPen(QPen(kMpsasColour, 2.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    drawSeries(painter, rows, runs, [&g](const Reading &r) { return QPointF(g.x(r.t0), g.mpsasY(r.mpsas)); });
    painter.setClipRect(temp.adjusted(-2, -2, 2, 2));
    painter.setPen(QPen(kTempColour, 2.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    drawSeries(painter, rows, runs, [&g](const Reading &r) { return QPointF(g.x(r.t0), g.tempY(r.temp)); });
    painter.setClipping(false);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setPen(QColor(70, 70, 70));
    painter.drawText(g.timeAxisTitle(), Qt::AlignHCenter | Qt::AlignTop, localTimeTitle());
    if (sky) {
        drawMarks(painter, rows, g, *sky);
        drawSkyKey(painter, g.skyKey(), sky->moonFraction((g.firstTime() + g.lastTime()) / 2.0));
    }
}

QString localTimeTitle() { return QStringLiteral("Local time, %1").arg(QString::fromStdString(timeZoneLabel())); }

double drawKeyItem(QPainter &painter, QPointF at, const QString &text,
                   const std::function<void(QPainter &, const QRectF &)> &swatch)
{
    const QRectF box(at, QSizeF(kSwatchWidth, kSwatchHeight));
    painter.save();
    swatch(painter, box);
    painter.restore();
    const QFontMetricsF metrics(painter.font());
    painter.setPen(QColor(70, 70, 70));
    const QPointF textAt(box.right() + 5, box.center().y() - metrics.height() / 2 + metrics.ascent());
    painter.drawText(textAt, text);
    return textAt.x() + metrics.horizontalAdvance(text) + 18;
}

void drawTitle(QPainter &painter, const QString &title)
{
    QFont titleFont = painter.font();
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.4);
    titleFont.setBold(true);
    painter.save();
    painter.setFont(titleFont);
    painter.setPen(QColor(70, 70, 70));
    painter.drawText(QRectF(0, 8, painter.device()->width(), 34), Qt::AlignCenter, title);
    painter.restore();
}

QString printableText(const QString &text)
{
    QString printable;
    printable.reserve(text.size());
    for (const QChar c : text) {
        if (c.category() != QChar::Other_Control && c.category() != QChar::Other_Format &&
            c.category() != QChar::Other_Surrogate && c.category() != QChar::Other_NotAssigned)
            printable += c;
    }
    return printable;
}

Expected<QByteArray> chartPicture(const std::vector<Reading> &rows, PictureFormat format, QSize size,
                                  const QString &title, std::optional<sky::Position> position)
{
    const ChartGeometry geometry(rows, size, position.has_value());
    return drawPicture(format, size, title, [&](QPainter &painter, const QString &shownTitle) {
        drawChart(painter, rows, geometry, shownTitle, position);
    });
}

Status writeChart(const std::vector<Reading> &rows, const QString &path, QSize size, const QString &title,
                  std::optional<sky::Position> position)
{
    auto picture = chartPicture(rows, pictureFormatOf(path), size, title, position);
    if (!picture)
        return Failure{picture.error()};
    return replaceFileWhole(path, *picture);
}

PictureFormat pictureFormatOf(const QString &path)
{
    return path.endsWith(QLatin1String(".svg"), Qt::CaseInsensitive) ? PictureFormat::Svg : PictureFormat::Png;
}

Expected<QByteArray> drawPicture(PictureFormat format, QSize size, const QString &title, const Drawing &draw)
{
    const QString shownTitle = printableText(title);
    if (format == PictureFormat::Svg) {
        QBuffer picture;
        picture.open(QIODevice::WriteOnly);
        QSvgGenerator svg;
        svg.setOutputDevice(&picture);
        svg.setSize(size);
        svg.setViewBox(QRect(QPoint(0, 0), size));
        // The generator writes the document title as it is given.
        svg.setTitle(shownTitle.toHtmlEscaped());
        QPainter painter;
        if (!painter.begin(&svg))
            return Failure{"cannot draw the chart as SVG"};
        painter.fillRect(QRect(QPoint(0, 0), size), Qt::white);
        draw(painter, shownTitle);
        painter.end();
        return std::move(picture.buffer());
    }
    // The pixels in a block from new[], not QImage's malloc: duskel_chart puts such
    // large blocks on huge pages, which spares it a page fault per 4 KiB drawn.
    const qsizetype bytesPerLine = qsizetype(size.width()) * 4;
    const std::unique_ptr<uchar[]> pixels(new (std::nothrow) uchar[std::size_t(bytesPerLine) * size.height()]);
    if (!pixels)
        return Failure{"cannot draw the chart: out of memory"};
    QImage image(pixels.get(), size.width(), size.height(), bytesPerLine, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    draw(painter, shownTitle);
    painter.end();
    return encodePng(image);
}

Status writePicture(const QString &path, QSize size, const QString &title, const Drawing &draw)
{
    // Drawn into memory first (the picture's size bounds it), so that writing it is
    // one write whose failure names its cause.
    auto picture = drawPicture(pictureFormatOf(path), size, title, draw);
    if (!picture)
        return Failure{picture.error()};
    // A temporary file beside path replaces it only once all of it is written: a full
    // disk leaves the old file as it was and no cut picture behind.
    return replaceFileWhole(path, *picture);
}

} // namespace duskel::chart
