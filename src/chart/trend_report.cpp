// SPDX-License-Identifier: GPL-3.0-or-later
#include "trend_report.h"

#include "core/number_text.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

#include <cmath>

namespace duskel::chart {
namespace {

QString fixed(double value, int decimals) { return QString::fromStdString(fixedText(value, decimals, 0)); }

QString signedFixed(double value, int decimals)
{
    // Only a positive value gets a "+". A negative value carries its own minus from fixed, and
    // zero gets no sign: 0.0331 with 4 decimals gives "+0.0331", and 0.0 gives "0.0000".
    return (value > 0.0 ? QStringLiteral("+") : QString()) + fixed(value, decimals);
}

// The radiance change's error for a slope's: the slope of radiancePercentPerYear there.
double radianceError(double slope, double error)
{
    // The factor is the magnitude of the derivative of 100·10^(-0.4·slope) with respect to slope,
    // so the error is propagated linearly. For example, slope 0 with error 0.01 gives
    // 0.4·2.3026·1·100·0.01 ≈ 0.92.
    return 0.4 * std::log(10.0) * std::pow(10.0, -0.4 * slope) * 100.0 * error;
}

QString limitText(const std::optional<double> &limit, const char *unit)
{
    // An unset limit reads "off". A set one is the number followed by its unit, so -18 with "°"
    // gives "-18°", and an empty unit leaves the bare number.
    return limit ? QString::number(*limit) + QString::fromUtf8(unit) : QStringLiteral("off");
}

QString count(long long n) { return QString::number(n); }

// "4.7 % ± 0.5 brighter" or "1.2 % ± 0.4 darker".
QString radianceText(double slope, double error)
{
    // The percent is printed as its magnitude, and its sign becomes the word. A change of exactly
    // zero reads as "brighter".
    const double percent = radiancePercentPerYear(slope);
    return QStringLiteral("%1 % ± %2 %3")
        .arg(fixed(std::abs(percent), 1), fixed(radianceError(slope, error), 1),
             percent >= 0.0 ? QStringLiteral("brighter") : QStringLiteral("darker"));
}

} // namespace

QString dateText(const CivilDate &date)
{
    // Each field is zero-padded to width 4, 2 and 2, so year 2021, month 3, day 7 gives
    // "2021-03-07".
    return QStringLiteral("%1-%2-%3")
        .arg(date.year, 4, 10, QLatin1Char('0'))
        .arg(date.month, 2, 10, QLatin1Char('0'))
        .arg(date.day, 2, 10, QLatin1Char('0'));
}

std::vector<QString> trendSummary(const TrendReport &report, const TrendFilters &filters, bool correctAgeing)
{
    std::vector<QString> lines;
    const RemovedReadings &r = report.removed;
    // Kept is the total minus every removal count, short nights included. For example, 1000
    // readings with 300 sun, 50 moon, 100 clouds, 20 Milky Way and 30 short-night removals leaves
    // 500.
    const long long kept = report.readings - r.sun - r.moon - r.clouds - r.milkyWay - r.shortNights;
    // The template has twelve markers, and one multi-argument QString::arg call fills at most
    // nine. So the first call fills %1 to %9, the second fills the two lowest markers left, %10
    // and %11, and the third fills %12 with the night minimum.
    lines.push_back(QStringLiteral("%1 readings, %2 kept; removed: %3 with the sun above %4, %5 with the moon "
                                   "above %6, %7 under cloud (mean step above %8 MPSAS), %9 with the Milky Way "
                                   "near the zenith (galactic latitude under %10), %11 of nights with fewer than "
                                   "%12 kept")
                        .arg(count(report.readings), count(kept), count(r.sun), limitText(filters.sunBelow, "°"),
                             count(r.moon), limitText(filters.moonBelow, "°"), count(r.clouds),
                             limitText(filters.clearStep, ""), count(r.milkyWay))
                        .arg(limitText(filters.galacticLatitude, "°"), count(r.shortNights))
                        .arg(filters.nightReadings));
    // The next line reads front() and back() of nights, so with no nights the summary stops after
    // the removal counts.
    if (report.nights.empty())
        return lines;
    lines.push_back(QStringLiteral("%1 nights from %2 to %3; the site's natural darkness: median %4 MPSAS, "
                                   "darkest 10 % %5 MPSAS and darker")
                        .arg(report.nights.size())
                        .arg(dateText(report.nights.front().date), dateText(report.nights.back().date),
                             fixed(report.naturalMedian, 2), fixed(report.naturalDarkest10, 2)));
    for (const int year : report.yearsWithoutNights)
        lines.push_back(QStringLiteral("no night of %1 was kept").arg(year));
    // The lines below dereference report.raw, and in the applied case report.ageing.fit, so they
    // are reached only when no refusal is recorded.
    if (!report.refusal.empty())
        return lines;
    lines.push_back(QStringLiteral("trend: %1 ± %2 MPSAS a year (a line and a yearly harmonic by least squares)")
                        .arg(signedFixed(report.raw->slope, 4), fixed(report.raw->slopeError, 4)));
    // There are three cases. The caller turned correction off; or it is on but was not applied,
    // and the recorded reason is shown; or it was applied, and the ageing slope, twilight count
    // and band limits are shown.
    if (!correctAgeing)
        lines.push_back(QStringLiteral("the meter's ageing is not corrected (--no-ageing)"));
    else if (!report.ageingApplied)
        lines.push_back(QStringLiteral("the meter's ageing is not known, so not corrected: %1")
                            .arg(QString::fromStdString(report.ageing.missing)));
    else
        lines.push_back(QStringLiteral("the meter's ageing: %1 ± %2 MPSAS a year, from %3 clear twilights with "
                                       "the sun from %4° to %5°")
                            .arg(signedFixed(report.ageing.fit->slope, 4), fixed(report.ageing.fit->slopeError, 4))
                            .arg(report.ageing.twilights.size())
                            .arg(kTwilightLow)
                            .arg(kTwilightHigh));
    // The label follows report.ageingApplied, not the correctAgeing argument. So an unapplied
    // ageing reads "uncorrected" in both of the first two cases.
    lines.push_back(
        QStringLiteral("%1: %2 ± %3 MPSAS a year, the sky %4 a year")
            .arg(report.ageingApplied ? QStringLiteral("corrected for the ageing") : QStringLiteral("uncorrected"),
                 signedFixed(report.corrected(), 4), fixed(report.correctedError(), 4),
                 radianceText(report.corrected(), report.correctedError())));
    if (report.theilSen)
        lines.push_back(QStringLiteral("Theil-Sen slope of %1 monthly medians: %2 MPSAS a year (uncorrected)")
                            .arg(report.months.size())
                            .arg(signedFixed(*report.theilSen, 4)));
    return lines;
}

QByteArray trendJson(const TrendReport &report)
{
    // NaN and infinities become JSON null, since JSON has no number for them.
    const auto number = [](double value) {
        return std::isfinite(value) ? QJsonValue(value) : QJsonValue(QJsonValue::Null);
    };
    const QJsonValue unknown(QJsonValue::Null);
    const RemovedReadings &r = report.removed;
    // The counts are converted to double because QJsonValue holds numbers as double.
    QJsonObject removed{{QStringLiteral("sun"), double(r.sun)},
                        {QStringLiteral("moon"), double(r.moon)},
                        {QStringLiteral("clouds"), double(r.clouds)},
                        {QStringLiteral("milky_way"), double(r.milkyWay)},
                        {QStringLiteral("short_nights"), double(r.shortNights)}};
    // front(), back() and raw-> are used unconditionally, so nights must not be empty. The ageing
    // keys are null unless the ageing was applied, and theil_sen is null when absent.
    QJsonObject object{
        {QStringLiteral("nights"), double(report.nights.size())},
        {QStringLiteral("first_night"), dateText(report.nights.front().date)},
        {QStringLiteral("last_night"), dateText(report.nights.back().date)},
        {QStringLiteral("slope"), number(report.raw->slope)},
        {QStringLiteral("slope_error"), number(report.raw->slopeError)},
        {QStringLiteral("ageing"), report.ageingApplied ? number(report.ageing.fit->slope) : unknown},
        {QStringLiteral("ageing_error"), report.ageingApplied ? number(report.ageing.fit->slopeError) : unknown},
        {QStringLiteral("corrected"), number(report.corrected())},
        {QStringLiteral("corrected_error"), number(report.correctedError())},
        {QStringLiteral("radiance_percent_per_year"), number(radiancePercentPerYear(report.corrected()))},
        {QStringLiteral("theil_sen"), report.theilSen ? number(*report.theilSen) : unknown},
        {QStringLiteral("natural_median"), number(report.naturalMedian)},
        {QStringLiteral("natural_darkest10"), number(report.naturalDarkest10)},
        {QStringLiteral("removed"), removed},
    };
    // The output is compact and ends in a newline, so the object is a single line of output.
    return QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
}

QByteArray nightsCsv(const std::vector<NightValue> &nights)
{
    QByteArray text = "night,median,p10,p90,readings\n";
    // Median and percentiles get three decimals, giving a row such as
    // "2023-01-15,21.345,21.102,21.560,143". An empty vector yields the header alone.
    for (const NightValue &night : nights)
        text += QStringLiteral("%1,%2,%3,%4,%5\n")
                    .arg(dateText(night.date), fixed(night.median, 3), fixed(night.p10, 3), fixed(night.p90, 3))
                    .arg(night.readings)
                    .toUtf8();
    return text;
}

QString trendTitle(const TrendReport &report)
{
    // The title shows the corrected slope with three decimals, against four in the summary. Only
    // the first and last nights' years appear, so nights must not be empty.
    const double slope = report.corrected(), error = report.correctedError();
    return QStringLiteral("sky %1 a year (%2 ± %3 MPSAS/yr), %4 nights, %5-%6")
        .arg(radianceText(slope, error), signedFixed(slope, 3), fixed(error, 3))
        .arg(report.nights.size())
        .arg(report.nights.front().date.year)
        .arg(report.nights.back().date.year);
}

} // namespace duskel::chart
