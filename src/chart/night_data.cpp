// SPDX-License-Identifier: GPL-3.0-or-later
#include "night_data.h"

#include "core/local_time.h"
#include "core/number_text.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace duskel::chart {
namespace {

double medianOf(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

QString number(double value, int decimals) { return QString::fromStdString(fixedText(value, decimals, 0)); }

QString timeOfDay(double t) { return QString::fromStdString(localTimeText(t, "%H:%M:%S")); }

QString readingsText(std::size_t count)
{
    return count == 1 ? QStringLiteral("1 reading") : QStringLiteral("%1 readings").arg(count);
}

QString darkNightText(const DarkNight &dark)
{
    if (dark.readings == 0)
        return QStringLiteral("; no reading in a moonless astronomical night");
    QString text =
        QStringLiteral("; moonless astronomical night: %1, darkest %2, median %3")
            .arg(readingsText(std::size_t(dark.readings)), number(dark.darkest, 2), number(dark.median, 2));
    if (dark.pairs < kVerdictPairs)
        return text + QStringLiteral(", too few to judge the sky");
    text += QStringLiteral(", mean step %1").arg(number(dark.meanStep, 3));
    if (dark.clearSky)
        text += QStringLiteral(", clear-sky level %1").arg(number(*dark.clearSky, 2));
    switch (dark.verdict) {
    case SkyVerdict::Clear:
        return text + QStringLiteral(": clear");
    case SkyVerdict::Cloudy:
        return text + QStringLiteral(": cloudy");
    case SkyVerdict::Undecided:
        break;
    }
    return text + QStringLiteral(", clear-sky level unknown (%1 nights or --clear-sky give it): undecided")
                      .arg(kClearSkyLevelNights);
}

} // namespace

DarkNight darkNightOf(const std::vector<const Reading *> &rows, const std::vector<sky::Period> &dark,
                      std::optional<double> clearSky)
{
    DarkNight night;
    std::vector<double> mpsas;
    std::vector<Reading> inDark;
    for (const Reading *row : rows) {
        if (std::any_of(dark.begin(), dark.end(), [row](const sky::Period &p) { return p.contains(row->t0); })) {
            mpsas.push_back(row->mpsas);
            inDark.push_back(*row);
        }
    }
    night.readings = int(mpsas.size());
    if (mpsas.empty())
        return night;
    night.darkest = *std::max_element(mpsas.begin(), mpsas.end());
    night.median = medianOf(mpsas);
    // Steps across a gap in the readings, or from one dark period to the next, say
    // nothing of the clouds.
    std::vector<double> steps;
    for (std::size_t i = 1; i < inDark.size(); ++i)
        steps.push_back(inDark[i].t0 - inDark[i - 1].t0);
    const double limit = steps.empty() ? 0.0 : 3.0 * medianOf(steps);
    double sum = 0.0;
    for (std::size_t i = 1; i < inDark.size(); ++i) {
        if (steps[i - 1] <= limit) {
            sum += std::abs(inDark[i].mpsas - inDark[i - 1].mpsas);
            ++night.pairs;
        }
    }
    if (night.pairs > 0)
        night.meanStep = sum / night.pairs;
    night.clearSky = clearSky;
    night.verdict = verdictOf(night, clearSky);
    return night;
}

SkyVerdict verdictOf(const DarkNight &night, std::optional<double> clearSky)
{
    if (night.pairs < kVerdictPairs)
        return SkyVerdict::Undecided;
    if (night.meanStep > kClearNightMeanStep)
        return SkyVerdict::Cloudy;
    if (!clearSky)
        return SkyVerdict::Undecided;
    return night.median < *clearSky - kCloudyBrighterBy ? SkyVerdict::Cloudy : SkyVerdict::Clear;
}

std::optional<double> clearSkyLevel(std::vector<double> darkMedians)
{
    if (darkMedians.size() < kClearSkyLevelNights)
        return std::nullopt;
    std::sort(darkMedians.begin(), darkMedians.end(), std::greater<>());
    const std::size_t darkestTenth = (darkMedians.size() + 9) / 10;
    return std::min(darkMedians[darkestTenth - 1], kDarkestNaturalSky);
}

std::vector<QString> summaryLines(const std::vector<Reading> &rows, std::optional<sky::Position> position,
                                  std::optional<double> clearSky)
{
    std::map<std::string, std::vector<const Reading *>> nights;
    for (const Reading &row : rows)
        nights[nightOf(row.t0)].push_back(&row);

    std::optional<sky::Ephemeris> sky;
    if (position)
        sky.emplace(*position);
    std::vector<QString> lines;
    std::vector<DarkNight> darkNights;
    for (const auto &[date, night] : nights) {
        const Reading *darkest = *std::max_element(
            night.begin(), night.end(), [](const Reading *a, const Reading *b) { return a->mpsas < b->mpsas; });
        std::vector<double> mpsas;
        double coldest = night.front()->temp, warmest = coldest;
        for (const Reading *row : night) {
            mpsas.push_back(row->mpsas);
            coldest = std::min(coldest, row->temp);
            warmest = std::max(warmest, row->temp);
        }
        QString line =
            QStringLiteral("%1: %2, %3 to %4, darkest %5 at %6, median %7, temperature %8 to %9 C")
                .arg(QString::fromStdString(date), readingsText(mpsas.size()), timeOfDay(night.front()->t0),
                     timeOfDay(night.back()->t0), number(darkest->mpsas, 2), timeOfDay(darkest->t0),
                     number(medianOf(mpsas), 2), number(coldest, 1), number(warmest, 1));
        if (sky)
            darkNights.push_back(darkNightOf(
                night, sky::moonlessAstronomicalNight(*sky, night.front()->t0, night.back()->t0 + 1.0), clearSky));
        lines.push_back(line);
    }
    if (!sky)
        return lines;
    // Every night is judged against the level that all of them give.
    if (!clearSky) {
        std::vector<double> medians;
        for (const DarkNight &dark : darkNights) {
            if (dark.pairs >= kVerdictPairs)
                medians.push_back(dark.median);
        }
        clearSky = clearSkyLevel(std::move(medians));
    }
    for (std::size_t i = 0; i < lines.size(); ++i) {
        darkNights[i].clearSky = clearSky;
        darkNights[i].verdict = verdictOf(darkNights[i], clearSky);
        lines[i] += darkNightText(darkNights[i]);
    }
    return lines;
}

} // namespace duskel::chart
