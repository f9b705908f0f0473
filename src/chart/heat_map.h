// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// A season at a glance: one column per night, the local time of night running down
// from evening to morning, each reading's colour from its MPSAS, with a colour bar.
// Nights and hours without readings stay blank; with the station's position, the
// hours with the moon up are tinted and outlined, and keyed.

#include "chart/chart_picture.h"
#include "chart/night_data.h"
#include "core/failure.h"
#include "sky/ephemeris.h"

#include <QColor>
#include <QRectF>
#include <QSize>
#include <QString>

#include <optional>
#include <vector>

class QPainter;

namespace duskel::chart {

// Every night from the first reading's to the last reading's, each from local noon
// to the next local noon and named by its evening's date (nightOf). A time of night is
// local clock time since noon, so that after a change of clock each reading keeps the
// row of its clock hour: the spring leaves its lost hour blank, the autumn draws its
// repeated hour's passes over each other.
struct NightSpan {
    std::vector<QString> dates;  // "2024-03-09"
    std::vector<double> noons;   // the instant each night starts; one more than dates, ending the last
    double firstOffset = 0.0;    // clock seconds after noon shown at the top (a whole hour)
    double lastOffset = 86400.0; // and at the bottom
};
NightSpan nightSpan(const std::vector<Reading> &rows);

// The local clock time of t, in seconds after the noon that starts the night.
double clockOffset(const NightSpan &span, std::size_t night, double t);
// The instant a clock time of the night shows (in a repeated hour, either pass).
double instantAt(const NightSpan &span, std::size_t night, double offset);

// A heat map shows at most ten years of nights; longer spans are drawn as a curve.
inline constexpr double kMostNights = 3660;
// The nights from the first reading to the last, without counting them one by one.
double nightsSpanned(const std::vector<Reading> &rows);

// The MPSAS the colours run over: the darkest six magnitudes up to the darkest reading
// (rounded up to half a magnitude); brighter readings take the brightest colour.
struct ColourRange {
    double darkest, brightest;
};
ColourRange colourRange(const std::vector<Reading> &rows);
QColor heatColour(double mpsas, ColourRange range);

// The colour of sky that no reading covers.
inline const QColor kBlankColour{255, 255, 255};
inline const QColor kMoonOutlineColour{200, 210, 255, 150};
inline const QColor kMoonTintColour{190, 205, 255, 80}; // over the hours with the moon up

class HeatMapGeometry {
public:
    HeatMapGeometry(const NightSpan &nights, QSize size);
    QRectF plot() const { return plot_; }
    QRectF colourBar() const { return bar_; }
    int nights() const { return nights_; }
    double columnLeft(int night) const;
    double columnWidth() const { return plot_.width() / nights_; }
    // The height for a time of night: offset clock seconds after the night's noon.
    double y(double offset) const;

private:
    QRectF plot_, bar_;
    int nights_;
    double firstOffset_, lastOffset_;
};

void drawHeatMap(QPainter &painter, const std::vector<Reading> &rows, const NightSpan &nights,
                 const HeatMapGeometry &geometry, const QString &title, std::optional<sky::Position> position);

Expected<QByteArray> heatMapPicture(const std::vector<Reading> &rows, const NightSpan &nights,
                                    PictureFormat format, QSize size, const QString &title,
                                    std::optional<sky::Position> position);
Status writeHeatMap(const std::vector<Reading> &rows, const NightSpan &nights, const QString &path, QSize size,
                    const QString &title, std::optional<sky::Position> position);

} // namespace duskel::chart
