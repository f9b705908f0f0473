// SPDX-License-Identifier: GPL-3.0-or-later
#include "heat_map.h"

#include "chart/chart_picture.h"
#include "chart/reading_gaps.h"
#include "core/local_time.h"
#include "core/number_text.h"
#include "core/whole_file.h"

#include <QFontMetricsF>
#include <QImage>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>
#include <future>

namespace duskel::chart {
namespace {

constexpr double kColourSpan = 6.0; // magnitudes from the darkest colour to the brightest
constexpr double kMoonStep = 600.0; // seconds between the moon's samples
constexpr int kMoonStride = 3;      // samples asked first; between them only where they differ

// The colours from the darkest sky to the brightest: black through purple and red to
// pale yellow, each step as much lighter as the last.
struct Stop {
    double at;
    int r, g, b;
};
constexpr Stop kStops[] = {
    {0.00, 0, 0, 4}, {0.25, 81, 18, 124}, {0.50, 183, 55, 121}, {0.75, 252, 137, 97}, {1.00, 252, 253, 191},
};

QString hourLabel(double offset)
{
    const long hour = (12 + std::lround(offset / 3600.0)) % 24;
    return QStringLiteral("%1:00").arg(hour, 2, 10, QLatin1Char('0'));
}

} // namespace

NightSpan nightSpan(const std::vector<Reading> &rows)
{
    NightSpan span;
    if (rows.empty())
        return span;
    const CivilDate first = nightDate(rows.front().t0);
    const double last = rows.back().t0;
    for (int n = 0;; ++n) {
        const double noon = localHourInstant(first.year, first.month, first.day + n, 12);
        span.noons.push_back(noon);
        if (noon > last)
            break;
        span.dates.push_back(QString::fromStdString(nightOf(noon)));
    }
    double earliest = 86400.0, latest = 0.0;
    std::size_t night = 0;
    for (const Reading &row : rows) {
        while (row.t0 >= span.noons[night + 1])
            ++night;
        const double offset = clockOffset(span, night, row.t0);
        earliest = std::min(earliest, offset);
        latest = std::max(latest, offset);
    }
    span.firstOffset = std::floor(earliest / 3600.0) * 3600.0;
    span.lastOffset = std::max(std::ceil((latest + 1.0) / 3600.0) * 3600.0, span.firstOffset + 3600.0);
    return span;
}

double clockOffset(const NightSpan &span, std::size_t night, double t)
{
    const double noon = span.noons[night];
    if (span.noons[night + 1] - noon == 86400.0) // no change of clock in this night
        return t - noon;
    return t - noon + utcOffsetAt(t) - utcOffsetAt(noon);
}

double instantAt(const NightSpan &span, std::size_t night, double offset)
{
    const double noon = span.noons[night], t = noon + offset;
    if (span.noons[night + 1] - noon == 86400.0)
        return t;
    return t - (utcOffsetAt(t) - utcOffsetAt(noon));
}

double nightsSpanned(const std::vector<Reading> &rows)
{
    return rows.empty() ? 0.0 : std::floor((rows.back().t0 - rows.front().t0) / 86400.0) + 1.0;
}

ColourRange colourRange(const std::vector<Reading> &rows)
{
    double darkest = rows.front().mpsas;
    for (const Reading &row : rows)
        darkest = std::max(darkest, row.mpsas);
    darkest = std::ceil(darkest * 2.0) / 2.0;
    return {darkest, darkest - kColourSpan};
}

namespace {

QRgb heatRgb(double mpsas, ColourRange range)
{
    // The colour map in 4,097 steps, worked out once: a cell's colour is a look-up.
    static const std::vector<QRgb> table = [] {
        std::vector<QRgb> colours(4097);
        for (std::size_t k = 0; k < colours.size(); ++k) {
            const double u = double(k) / double(colours.size() - 1);
            std::size_t i = 1;
            while (i + 1 < std::size(kStops) && kStops[i].at < u)
                ++i;
            const Stop &a = kStops[i - 1], &b = kStops[i];
            const double f = (u - a.at) / (b.at - a.at);
            const auto mix = [f](int from, int to) { return int(std::lround(from + (to - from) * f)); };
            colours[k] = qRgb(mix(a.r, b.r), mix(a.g, b.g), mix(a.b, b.b));
        }
        return colours;
    }();
    const double u = std::clamp((range.darkest - mpsas) / (range.darkest - range.brightest), 0.0, 1.0);
    return table[std::size_t(u * double(table.size() - 1) + 0.5)];
}

} // namespace

QColor heatColour(double mpsas, ColourRange range) { return QColor(heatRgb(mpsas, range)); }

HeatMapGeometry::HeatMapGeometry(const NightSpan &nights, QSize size)
    : nights_(std::max(int(nights.dates.size()), 1)), firstOffset_(nights.firstOffset),
      lastOffset_(nights.lastOffset)
{
    const double left = 70, top = 50, right = size.width() - 100.0, bottom = size.height() - 45.0;
    plot_ = QRectF(QPointF(left, top), QPointF(right, bottom));
    bar_ = QRectF(QPointF(right + 24, top), QPointF(right + 42, bottom));
}

double HeatMapGeometry::columnLeft(int night) const { return plot_.left() + night * columnWidth(); }

double HeatMapGeometry::y(double offset) const
{
    return plot_.top() + (offset - firstOffset_) / (lastOffset_ - firstOffset_) * plot_.height();
}

namespace {

// The moon's samples down a night: one every kMoonStep from the top of the map.
int moonSamples(const NightSpan &nights)
{
    return int(std::ceil((nights.lastOffset - nights.firstOffset) / kMoonStep));
}

// Whether the moon is up, per night and ten minutes of it, night by night.
class MoonUp {
public:
    MoonUp(int columns, int samples, std::vector<char> up)
        : columns_(columns), samples_(samples), up_(std::move(up))
    {
    }
    int samples() const { return samples_; }
    // Outside the map the moon counts as down, which closes its outline at the edges.
    bool at(int x, int j) const
    {
        return x >= 0 && x < columns_ && j >= 0 && j < samples_ && up_[std::size_t(x) * samples_ + j];
    }

private:
    int columns_, samples_;
    std::vector<char> up_;
};

MoonUp moonUpSamples(const NightSpan &nights, int columns, sky::Position where)
{
    const int samples = moonSamples(nights);
    sky::Ephemeris sky(where, sky::Ephemeris::Accuracy::Coarse);
    std::vector<char> up(std::size_t(columns) * samples);
    // Every third sample first; the two between are asked only where those
    // differ, as the moon does not rise and set again within half an hour.
    for (int x = 0; x < columns; ++x) {
        char *column = up.data() + std::size_t(x) * samples;
        const auto ask = [&](int j) {
            return sky.moonAltitude(
                       instantAt(nights, std::size_t(x), nights.firstOffset + (j + 0.5) * kMoonStep)) > 0.0;
        };
        for (int j = 0; j < samples; j += kMoonStride)
            column[j] = ask(j);
        for (int j = 0; j < samples; j += kMoonStride) {
            const int next = j + kMoonStride;
            for (int k = j + 1; k < next && k < samples; ++k)
                column[k] = next < samples && column[next] == column[j] ? column[j] : ask(k);
        }
    }
    return MoonUp(columns, samples, std::move(up));
}

// One pixel of the cells a night and a row of the plot, each the colour of the mean of
// the readings over it; each reading covers the rows from its own time to the next
// reading's; across a gap, for one interval.
QImage cellColours(const std::vector<Reading> &rows, const NightSpan &nights, int columns, int height,
                   ColourRange range)
{
    // The sums and counts of a cell side by side, in one block large enough for huge pages.
    struct CellTotal {
        float sum = 0.0f;
        int count = 0;
    };
    std::vector<CellTotal> totals(std::size_t(columns) * height);
    const double typical = std::max(typicalInterval(rows), 1.0), limit = gapLimit(typical);
    const double pixelsPerSecond = height / (nights.lastOffset - nights.firstOffset);
    std::size_t night = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Reading &row = rows[i];
        while (row.t0 >= nights.noons[night + 1])
            ++night;
        const double offset = clockOffset(nights, night, row.t0) - nights.firstOffset;
        const double step = i + 1 < rows.size() ? rows[i + 1].t0 - row.t0 : INFINITY;
        const double cover = step <= limit ? step : typical;
        const int from = std::clamp(int(offset * pixelsPerSecond), 0, height - 1);
        const int to = std::clamp(int((offset + cover) * pixelsPerSecond), from + 1, height);
        for (int y = from; y < to; ++y) {
            CellTotal &total = totals[std::size_t(y) * columns + night];
            total.sum += float(row.mpsas);
            ++total.count;
        }
    }
    QImage cells(columns, height, QImage::Format_RGB32);
    const QRgb blank = kBlankColour.rgb();
    for (int y = 0; y < height; ++y) {
        auto *line = reinterpret_cast<QRgb *>(cells.scanLine(y));
        const CellTotal *total = totals.data() + std::size_t(y) * columns;
        for (int x = 0; x < columns; ++x)
            line[x] = total[x].count ? heatRgb(total[x].sum / float(total[x].count), range) : blank;
    }
    return cells;
}

// The moon's hours tinted and outlined over the cells.
void drawMoonHours(QPainter &painter, const MoonUp &up, const NightSpan &nights, const HeatMapGeometry &g)
{
    const QRectF plot = g.plot();
    const int columns = g.nights(), samples = up.samples();
    const auto sampleY = [&](int j) { return std::min(g.y(nights.firstOffset + j * kMoonStep), plot.bottom()); };
    // Each column's runs as rects of one path, filled once so that no two rects tint a
    // pixel twice. A path a column: the rasterizer's time grows with the square of the
    // edges a pixel row crosses, and one path of all columns took longer than the rest
    // of the picture.
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, false);
    painter.setPen(Qt::NoPen);
    for (int x = 0; x < columns; ++x) {
        QPainterPath tinted;
        tinted.setFillRule(Qt::WindingFill);
        for (int j = 0; j < samples;) {
            if (!up.at(x, j)) {
                ++j;
                continue;
            }
            const int first = j;
            while (up.at(x, j))
                ++j;
            tinted.addRect(
                QRectF(QPointF(g.columnLeft(x), sampleY(first)), QPointF(g.columnLeft(x + 1), sampleY(j))));
        }
        if (!tinted.isEmpty())
            painter.fillPath(tinted, kMoonTintColour);
    }
    painter.restore();
    QList<QLineF> outline;
    for (int x = 0; x <= columns; ++x) {
        for (int j = 0; j <= samples; ++j) {
            // The edge above sample j in column x, and the edge left of it.
            if (x < columns && up.at(x, j) != up.at(x, j - 1))
                outline << QLineF(g.columnLeft(x), sampleY(j), g.columnLeft(x + 1), sampleY(j));
            if (j < samples && up.at(x, j) != up.at(x - 1, j))
                outline << QLineF(g.columnLeft(x), sampleY(j), g.columnLeft(x), sampleY(j + 1));
        }
    }
    painter.setPen(QPen(kMoonOutlineColour, 1.0));
    painter.drawLines(outline);
}

// Hours down the left, dates under the columns, as many as fit, and what the dates are.
void drawNightAxes(QPainter &painter, const NightSpan &nights, const HeatMapGeometry &g)
{
    const QRectF plot = g.plot();
    const QFontMetricsF metrics(painter.font());
    painter.setPen(QColor(70, 70, 70));
    const double hours = (nights.lastOffset - nights.firstOffset) / 3600.0;
    const double hourStep = std::max(1.0, std::ceil(hours * metrics.height() * 1.5 / plot.height()));
    for (double offset = nights.firstOffset; offset <= nights.lastOffset; offset += hourStep * 3600.0)
        painter.drawText(QRectF(0, g.y(offset) - 10, plot.left() - 6, 20), Qt::AlignRight | Qt::AlignVCenter,
                         hourLabel(offset));
    const double labelWidth = metrics.horizontalAdvance(QStringLiteral("00-00")) + 8;
    const int dateStep = std::max(1, int(std::ceil(labelWidth / g.columnWidth())));
    for (int x = 0; x < g.nights() && x < int(nights.dates.size()); x += dateStep) {
        const double centre = g.columnLeft(x) + g.columnWidth() / 2.0;
        painter.drawText(QRectF(centre - labelWidth / 2, plot.bottom() + 4, labelWidth, 20), Qt::AlignCenter,
                         nights.dates[std::size_t(x)].mid(5));
    }
    painter.drawText(QRectF(plot.left(), plot.bottom() + 22, plot.width(), 20), Qt::AlignCenter,
                     QStringLiteral("Night (evening date)"));
}

// The key of the moon's tint, at the right end of the line under the dates: the tint
// over the darkest, a middle and the brightest colour.
void drawMoonKey(QPainter &painter, const QRectF &plot, ColourRange range)
{
    const QFontMetricsF metrics(painter.font());
    const QString moonUpText = QStringLiteral("Moon up");
    const double width = kSwatchWidth + 5 + metrics.horizontalAdvance(moonUpText);
    drawKeyItem(painter, {plot.right() - width, plot.bottom() + 32 - kSwatchHeight / 2}, moonUpText,
                [&range](QPainter &p, const QRectF &r) {
                    const double third = r.width() / 3;
                    for (int i = 0; i < 3; ++i)
                        p.fillRect(QRectF(r.left() + i * third, r.top(), third, r.height()),
                                   heatColour(range.darkest - i * kColourSpan / 2, range));
                    p.fillRect(r, kMoonTintColour);
                    p.setPen(QPen(kMoonOutlineColour, 1.0));
                    p.setBrush(Qt::NoBrush);
                    p.drawRect(r);
                });
}

// The time zone of the hours, along them.
void drawZoneTitle(QPainter &painter, const QRectF &plot)
{
    painter.save();
    painter.translate(14, plot.center().y());
    painter.rotate(-90);
    painter.drawText(QRectF(-plot.height() / 2, -9, plot.height(), 18), Qt::AlignCenter, localTimeTitle());
    painter.restore();
}

// The colour bar: the darkest sky at the top, a label at each whole magnitude.
void drawColourBar(QPainter &painter, const QRectF &bar, ColourRange range)
{
    for (int y = 0; y < int(bar.height()); ++y) {
        const double mpsas = range.darkest - (y + 0.5) / bar.height() * (range.darkest - range.brightest);
        painter.fillRect(QRectF(bar.left(), bar.top() + y, bar.width(), 1.0), heatColour(mpsas, range));
    }
    painter.setPen(QColor(150, 150, 150));
    painter.drawRect(bar);
    painter.setPen(QColor(70, 70, 70));
    for (double m = std::floor(range.darkest); m >= range.brightest; m -= 1.0) {
        const double y = bar.top() + (range.darkest - m) / (range.darkest - range.brightest) * bar.height();
        painter.drawText(QRectF(bar.right() + 4, y - 10, 50, 20), Qt::AlignLeft | Qt::AlignVCenter,
                         QString::fromStdString(fixedText(m, 0, 0)));
    }
    painter.drawText(QRectF(bar.left() - 20, bar.top() - 22, 80, 18), Qt::AlignLeft, QStringLiteral("MPSAS"));
}

} // namespace

void drawHeatMap(QPainter &painter, const std::vector<Reading> &rows, const NightSpan &nights,
                 const HeatMapGeometry &g, const QString &title, std::optional<sky::Position> position)
{
    const QRectF plot = g.plot();
    const ColourRange range = colourRange(rows);
    // The moon is worked out on a second thread while this one colours the cells.
    std::future<MoonUp> moonUp;
    if (position)
        moonUp = std::async(std::launch::async, [&nights, columns = g.nights(), where = *position] {
            return moonUpSamples(nights, columns, where);
        });
    painter.drawImage(plot, cellColours(rows, nights, g.nights(), std::max(int(plot.height()), 1), range));
    if (moonUp.valid())
        drawMoonHours(painter, moonUp.get(), nights, g);

    painter.setPen(QColor(150, 150, 150));
    painter.setBrush(Qt::NoBrush);
    painter.drawRect(plot);
    drawTitle(painter, title);
    drawNightAxes(painter, nights, g);
    if (position)
        drawMoonKey(painter, plot, range);
    drawZoneTitle(painter, plot);
    drawColourBar(painter, g.colourBar(), range);
}

Expected<QByteArray> heatMapPicture(const std::vector<Reading> &rows, const NightSpan &nights,
                                    PictureFormat format, QSize size, const QString &title,
                                    std::optional<sky::Position> position)
{
    const HeatMapGeometry geometry(nights, size);
    return drawPicture(format, size, title, [&](QPainter &painter, const QString &shownTitle) {
        drawHeatMap(painter, rows, nights, geometry, shownTitle, position);
    });
}

Status writeHeatMap(const std::vector<Reading> &rows, const NightSpan &nights, const QString &path, QSize size,
                    const QString &title, std::optional<sky::Position> position)
{
    auto picture = heatMapPicture(rows, nights, pictureFormatOf(path), size, title, position);
    if (!picture)
        return Failure{picture.error()};
    return replaceFileWhole(path, *picture);
}

} // namespace duskel::chart
