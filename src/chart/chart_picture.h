// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The chart of a night: local time across, MPSAS on the main axis (a darker sky
// higher), NELM on a second axis, temperature in a small panel below; the curves break
// at each gap in the readings (chart/reading_gaps.h).

#include "chart/night_data.h"
#include "core/failure.h"
#include "sky/ephemeris.h"
#include "sky/sky_periods.h"

#include <QByteArray>
#include <QColor>
#include <QPointF>
#include <QRectF>
#include <QSize>

#include <functional>

#include <optional>

class QPainter;

namespace duskel::chart {

inline const QColor kMpsasColour{30, 80, 200};
inline const QColor kNelmColour{230, 140, 20};
inline const QColor kTempColour{200, 40, 40};
inline const QColor kMoonColour{110, 110, 120};
inline const QColor kSunMarkColour{235, 150, 20};   // a reading with the sun above -18 degrees
inline const QColor kMoonMarkColour{120, 120, 140}; // a reading with the moon up

// The background of each part of the day, lighter the more the sun lights the sky.
QColor bandColour(sky::SunPhase phase);

// Where values land in a picture of a given size. Below the panels: the time axis's
// labels and its title (naming the time zone), and, for a chart with the sky drawn,
// the key of its shading and marks, all off the data.
class ChartGeometry {
public:
    ChartGeometry(const std::vector<Reading> &rows, QSize size, bool withSkyKey = false);

    QRectF mainPanel() const { return main_; }
    QRectF tempPanel() const { return temp_; }
    QRectF timeAxisTitle() const { return timeTitle_; }
    QRectF skyKey() const { return key_; } // empty without the sky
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
    QRectF main_, temp_, timeTitle_, key_;
    double t0_, t1_;
    double pixelsPerSecond_ = 0.0;
    Range mpsas_, nelm_, tempValues_;
};

// With the station's position, twilight and night are shaded behind the curves, the
// moon's altitude is drawn (0 to 90 degrees up the main panel) and a strip along the
// bottom of the main panel marks readings taken with the sun above -18 degrees or the
// moon up; the sky key below names each shading and mark. geometry is made with the
// sky key when a position is given.
void drawChart(QPainter &painter, const std::vector<Reading> &rows, const ChartGeometry &geometry,
               const QString &title, std::optional<sky::Position> position = {});

// The strip of marks: its height at the bottom of the main panel.
inline constexpr double kMarkStripHeight = 8.0;

// A picture as PNG or SVG bytes; a path ending in ".svg" (in any case) asks for SVG.
enum class PictureFormat { Png, Svg };
PictureFormat pictureFormatOf(const QString &path);

// The picture that draw makes, in memory. draw gets the title as the picture may show it.
using Drawing = std::function<void(QPainter &, const QString &shownTitle)>;
Expected<QByteArray> drawPicture(PictureFormat format, QSize size, const QString &title, const Drawing &draw);
// The same written to path in the format its name asks for, whole or not at all.
Status writePicture(const QString &path, QSize size, const QString &title, const Drawing &draw);

Expected<QByteArray> chartPicture(const std::vector<Reading> &rows, PictureFormat format, QSize size,
                                  const QString &title, std::optional<sky::Position> position = {});
Status writeChart(const std::vector<Reading> &rows, const QString &path, QSize size, const QString &title,
                  std::optional<sky::Position> position = {});

// Text without control and format characters, as a picture may show it.
QString printableText(const QString &text);

// The title, centred along the top of the picture.
void drawTitle(QPainter &painter, const QString &title);

// The title of a time axis: local time and the zone it is in.
QString localTimeTitle();

// A key's swatch, from its top left corner, and its text after it; returns where the
// next swatch may start.
inline constexpr double kSwatchWidth = 16.0, kSwatchHeight = 10.0;
inline const QColor kSwatchEdgeColour{150, 150, 150}; // around a swatch as pale as the paper
double drawKeyItem(QPainter &painter, QPointF at, const QString &text,
                   const std::function<void(QPainter &, const QRectF &)> &swatch);

} // namespace duskel::chart
