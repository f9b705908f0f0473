// SPDX-License-Identifier: GPL-3.0-or-later
#include "night_data.h"

#include "chart/order_statistics.h"
#include "chart/reading_gaps.h"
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

QString number(double value, int decimals) { return QString::fromStdString(fixedText(value, decimals, 0)); }

QString timeOfDay(double t) { return QString::fromStdString(localTimeText(t, "%H:%M:%S")); }

// Uses the singular only for exactly one reading; zero and every larger count take the plural.
QString readingsText(std::size_t count)
{
    return count == 1 ? QStringLiteral("1 reading") : QStringLiteral("%1 readings").arg(count);
}

// Builds the tail of a night's summary line, starting with "; ", and stops at the first case that
// applies: no dark readings, too few steps to judge, then the mean step, the clear-sky level and
// the verdict.
QString darkNightText(const DarkNight &dark)
{
    if (dark.readings == 0)
        return QStringLiteral("; no reading in a moonless astronomical night");
    QString text =
        QStringLiteral("; moonless astronomical night: %1, darkest %2, median %3")
            .arg(readingsText(std::size_t(dark.readings)), number(dark.darkest, 2), number(dark.median, 2));
    // With fewer than kVerdictPairs steps, verdictOf would give Undecided anyway, so the mean step
    // and verdict are left out.
    if (dark.pairs < kVerdictPairs)
        return text + QStringLiteral(", too few to judge the sky");
    text += QStringLiteral(", mean step %1").arg(number(dark.meanStep, 3));
    if (dark.clearSky)
        text += QStringLiteral(", clear-sky level %1").arg(number(*dark.clearSky, 2));
    // With enough steps, Undecided comes only from a missing clear-sky level, so the text names
    // the two ways to supply one.
    if (dark.verdict == SkyVerdict::Undecided)
        text += QStringLiteral(", clear-sky level unknown (%1 nights or --clear-sky give it)")
                    .arg(kClearSkyLevelNights);
    return text + QStringLiteral(": ") + QLatin1String(verdictName(dark.verdict));
}

} // namespace

const char *verdictName(SkyVerdict verdict)
{
    // Undecided breaks out to the final return, which also answers for any value the cases do not
    // name.
    switch (verdict) {
    case SkyVerdict::Clear:
        return "clear";
    case SkyVerdict::Cloudy:
        return "cloudy";
    case SkyVerdict::Undecided:
        break;
    }
    return "undecided";
}

// Keeps the readings that fall in any of the dark periods, in the order of rows. It then takes
// their count, darkest value and median, and the mean absolute step between consecutive kept
// readings that lie within the gap limit.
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
    night.median = median(mpsas);
    // Steps across a gap in the readings, or from one dark period to the next, say
    // nothing of the clouds.
    const double limit = gapLimit(typicalInterval(inDark));
    double sum = 0.0;
    for (std::size_t i = 1; i < inDark.size(); ++i) {
        if (inDark[i].t0 - inDark[i - 1].t0 <= limit) {
            sum += std::abs(inDark[i].mpsas - inDark[i - 1].mpsas);
            ++night.pairs;
        }
    }
    // With no counted pair, meanStep keeps its default.
    if (night.pairs > 0)
        night.meanStep = sum / night.pairs;
    // This verdict uses only the level passed in; judgeNights later overwrites both fields with
    // the level shared by all nights.
    night.clearSky = clearSky;
    night.verdict = verdictOf(night, clearSky);
    return night;
}

// Checks in order: too few steps give Undecided; a mean step above kClearNightMeanStep gives
// Cloudy whatever the level; without a level it is Undecided; otherwise a median more than
// kCloudyBrighterBy brighter (lower MPSAS) than the level gives Cloudy.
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
    // The medians are sorted darkest first, so the index picks the boundary of the darkest tenth,
    // rounded up. For example, 25 medians give (25 + 9) / 10 = 3, the third darkest.
    std::sort(darkMedians.begin(), darkMedians.end(), std::greater<>());
    const std::size_t darkestTenth = (darkMedians.size() + 9) / 10;
    // The level never exceeds kDarkestNaturalSky.
    return std::min(darkMedians[darkestTenth - 1], kDarkestNaturalSky);
}

std::vector<NightSummary> nightSummaries(const std::vector<Reading> &rows, std::optional<sky::Position> position,
                                         std::optional<double> clearSky)
{
    // Grouping by the night's date string in a std::map yields nights in key order. Each night
    // keeps its rows' input order, and its pointers point into rows.
    std::map<std::string, std::vector<const Reading *>> nights;
    for (const Reading &row : rows)
        nights[nightOf(row.t0)].push_back(&row);

    // Without a position there is no ephemeris, so dark stays empty and summary lines carry no
    // dark-night part.
    std::optional<sky::Ephemeris> sky;
    if (position)
        sky.emplace(*position);
    std::vector<NightSummary> summaries;
    for (const auto &[date, night] : nights) {
        NightSummary summary;
        summary.date = date;
        summary.readings = int(night.size());
        summary.first = night.front()->t0;
        summary.last = night.back()->t0;
        // On ties, max_element keeps the first such reading.
        const Reading *darkest = *std::max_element(
            night.begin(), night.end(), [](const Reading *a, const Reading *b) { return a->mpsas < b->mpsas; });
        summary.darkest = darkest->mpsas;
        summary.darkestAt = darkest->t0;
        std::vector<double> mpsas;
        summary.coldest = summary.warmest = night.front()->temp;
        for (const Reading *row : night) {
            mpsas.push_back(row->mpsas);
            summary.coldest = std::min(summary.coldest, row->temp);
            summary.warmest = std::max(summary.warmest, row->temp);
        }
        summary.median = median(std::move(mpsas));
        if (sky)
            summary.dark = darkNightOf(
                night, sky::moonlessAstronomicalNight(*sky, night.front()->t0, night.back()->t0 + 1.0), clearSky);
        summaries.push_back(std::move(summary));
    }
    // Runs only after every night is summarised, because the clear-sky level is drawn from all of
    // them.
    judgeNights(summaries, clearSky);
    return summaries;
}

std::optional<double> clearSkyLevelOf(const std::vector<NightSummary> &nights, std::optional<double> clearSky)
{
    // A level passed in is used as given; only without one is it derived from the nights.
    if (clearSky)
        return clearSky;
    std::vector<double> medians;
    for (const NightSummary &night : nights) {
        // Only nights with enough steps to judge contribute their dark median.
        if (night.dark && night.dark->pairs >= kVerdictPairs)
            medians.push_back(night.dark->median);
    }
    return clearSkyLevel(std::move(medians));
}

void judgeNights(std::vector<NightSummary> &nights, std::optional<double> clearSky)
{
    // Every night is judged against the level that all of them give.
    const std::optional<double> level = clearSkyLevelOf(nights, clearSky);
    for (NightSummary &night : nights) {
        if (night.dark) {
            night.dark->clearSky = level;
            night.dark->verdict = verdictOf(*night.dark, level);
        }
    }
}

QString summaryLine(const NightSummary &night)
{
    QString line = QStringLiteral("%1: %2, %3 to %4, darkest %5 at %6, median %7, temperature %8 to %9 C")
                       .arg(QString::fromStdString(night.date), readingsText(std::size_t(night.readings)),
                            timeOfDay(night.first), timeOfDay(night.last), number(night.darkest, 2),
                            timeOfDay(night.darkestAt), number(night.median, 2), number(night.coldest, 1),
                            number(night.warmest, 1));
    if (night.dark)
        line += darkNightText(*night.dark);
    return line;
}

std::vector<QString> summaryLines(const std::vector<Reading> &rows, std::optional<sky::Position> position,
                                  std::optional<double> clearSky)
{
    std::vector<QString> lines;
    for (const NightSummary &night : nightSummaries(rows, position, clearSky))
        lines.push_back(summaryLine(night));
    return lines;
}

} // namespace duskel::chart
