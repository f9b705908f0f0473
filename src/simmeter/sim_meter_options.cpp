// SPDX-License-Identifier: GPL-3.0-or-later
#include "sim_meter_options.h"

#include "simmeter/sim_meter.h"
#include "simmeter/sky_model.h"
#include "sky/position_options.h"

#include <QCommandLineParser>

#include <cmath>
#include <tuple>

namespace duskel {
namespace {

const QCommandLineOption kLink(QStringLiteral("link"),
                               QStringLiteral("Also make PATH a symbolic link to the device (replaced if there)."),
                               QStringLiteral("PATH"));
const QCommandLineOption kReplyDelay(
    QStringLiteral("reply-delay"),
    QStringLiteral("Answer every request MS milliseconds after it came, as a real meter takes some time (0)."),
    QStringLiteral("MS"));
const QCommandLineOption
    kTcp(QStringLiteral("tcp"),
         QStringLiteral("Be a network meter on PORT instead (of 127.0.0.1 unless ADDRESS is given)."),
         QStringLiteral("[ADDRESS:]PORT"));
const QCommandLineOption
    kLatitude(QStringLiteral("lat"),
              QStringLiteral("The latitude the simulated sky is seen from, degrees north (%1).")
                  .arg(kSimulatedSite.latitude),
              QStringLiteral("DEG"));
const QCommandLineOption
    kLongitude(QStringLiteral("lon"),
               QStringLiteral("The longitude, degrees east (%1).").arg(kSimulatedSite.longitude),
               QStringLiteral("DEG"));
const QCommandLineOption
    kSeed(QStringLiteral("seed"),
          QStringLiteral("Start the sky's clouds and noise from N, for the same sky each time."),
          QStringLiteral("N"));
const QCommandLineOption kSerial(QStringLiteral("serial"),
                                 QStringLiteral("The serial number its unit information gives (%1), so that "
                                                "several simulated meters tell themselves apart.")
                                     .arg(kSimSerialNumber),
                                 QStringLiteral("N"));
const QCommandLineOption kBrightening(
    QStringLiteral("brightening"),
    QStringLiteral("The dark sky brightens by MPSAS a year from 2020 on, as artificial light grows (0)."),
    QStringLiteral("MPSAS"));
const QCommandLineOption
    kAgeing(QStringLiteral("ageing"),
            QStringLiteral("The meter reads MPSAS a year fainter from 2020 on, as its window yellows (0)."),
            QStringLiteral("MPSAS"));
const QCommandLineOption kMilkyWay(
    QStringLiteral("milky-way"),
    QStringLiteral("The Milky Way brightens the dark zenith by MPSAS at its plane, less away from it (0)."),
    QStringLiteral("MPSAS"));

// Usage and parsing both build their parser here, so the help text names exactly the options that
// are accepted.
void addOptions(QCommandLineParser &parser)
{
    parser.setApplicationDescription(QStringLiteral(
        "A simulated sky-brightness meter on a pseudo-terminal; its sky follows the real sun and moon for "
        "its position, with passing clouds. Prints the device path, then answers until it is stopped."));
    for (const QCommandLineOption *option : {&kLink, &kReplyDelay, &kTcp, &kLatitude, &kLongitude, &kSeed,
                                             &kSerial, &kBrightening, &kAgeing, &kMilkyWay})
        parser.addOption(*option);
    addHelpAndVersion(parser);
}

std::optional<QString> given(const QCommandLineParser &parser, const QCommandLineOption &option)
{
    // An option that is not given becomes nullopt rather than an empty string, so callers can tell
    // it apart from an empty value.
    return parser.isSet(option) ? std::optional(parser.value(option)) : std::nullopt;
}

} // namespace

QString simMeterUsage()
{
    QCommandLineParser parser;
    addOptions(parser);
    return usageText(parser, QStringLiteral("duskel_meter_sim"));
}

Expected<ParsedSimMeterCommandLine> parseSimMeterCommandLine(const QStringList &arguments)
{
    QCommandLineParser parser;
    addOptions(parser);
    const auto request = parseCommandLine(parser, arguments);
    if (!request)
        return Failure{request.error()};
    ParsedSimMeterCommandLine parsed;
    parsed.request = *request;
    // For any request other than Run, no option value is read or checked, so a bad value does not
    // stop those requests.
    if (parsed.request != ProgramRequest::Run)
        return parsed;
    SimMeterOptions &o = parsed.options;
    o.link = given(parser, kLink);
    const auto site = sky::parsePositionOptions(given(parser, kLatitude), given(parser, kLongitude));
    if (!site)
        return Failure{site.error()};
    // An empty result, with neither --lat nor --lon given, falls back to kSimulatedSite; a failure
    // stops parsing with the position's own message.
    o.site = site->value_or(kSimulatedSite);
    if (parser.isSet(kSeed)) {
        bool ok = false;
        o.seed = parser.value(kSeed).toULongLong(&ok);
        if (!ok)
            return Failure{"--seed needs a whole number"};
    }
    if (parser.isSet(kReplyDelay)) {
        bool ok = false;
        const uint ms = parser.value(kReplyDelay).toUInt(&ok);
        // The upper bound is kLongestSimReplyDelay, 600000 ms, so "600001" is refused with the
        // same message as text that is not a number.
        if (!ok || ms > uint(kLongestSimReplyDelay.count()))
            return Failure{"--reply-delay needs a whole number of milliseconds, at most " +
                           std::to_string(kLongestSimReplyDelay.count())};
        o.replyDelay = std::chrono::milliseconds(ms);
    }
    if (parser.isSet(kSerial)) {
        bool ok = false;
        const QString text = parser.value(kSerial);
        const qulonglong serial = text.toULongLong(&ok);
        // The first character must be a digit, so text starting with a sign or a space is refused
        // even if the conversion takes it. The eight-digit unit answer caps the value at 99999999.
        if (!ok || !text.front().isDigit() || serial > kLargestSimSerialNumber)
            return Failure{"--serial needs a whole number from 0 to " + std::to_string(kLargestSimSerialNumber)};
        o.serial = static_cast<std::uint32_t>(serial);
    }
    // Each row gives the option, the field it fills and its inclusive range. The message uses the
    // option's first name, for example "--milky-way needs an MPSAS value from 0 to 2".
    for (const auto &[option, into, low, high] :
         {std::tuple{&kBrightening, &o.trends.brighteningPerYear, -1.0, 1.0},
          std::tuple{&kAgeing, &o.trends.sensitivityLossPerYear, -1.0, 1.0},
          std::tuple{&kMilkyWay, &o.trends.milkyWayAtPlane, 0.0, 2.0}}) {
        if (!parser.isSet(*option))
            continue;
        bool ok = false;
        const double value = parser.value(*option).toDouble(&ok);
        // isfinite turns away inf and nan, which a bare range check could let through.
        if (!ok || !std::isfinite(value) || value < low || value > high)
            return Failure{"--" + option->names().front().toStdString() + " needs an MPSAS value from " +
                           QString::number(low).toStdString() + " to " + QString::number(high).toStdString()};
        *into = value;
    }
    // The options are checked in this order, and the first one that fails is the only one
    // reported.
    if (parser.isSet(kTcp)) {
        const auto where = parseListenAddress(parser.value(kTcp));
        if (!where)
            return Failure{"--tcp: " + where.error()};
        o.tcp = *where;
    }
    // Options not given keep the defaults of SimMeterOptions.
    return parsed;
}

} // namespace duskel
