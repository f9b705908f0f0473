// SPDX-License-Identifier: GPL-3.0-or-later
#include "logger_checks.h"

#include "core/decimal_number.h"
#include "core/geo_position.h"
#include "core/local_time.h"
#include "settings/ini_file.h"

#include <QTimeZone>

#include <climits>
#include <tuple>

namespace duskel {
namespace {

// The longest instrument ID whose standard file name stays within NAME_MAX: what the
// name holds besides the ID, taken from the naming itself, leaves the rest to the ID, one
// byte for each of its characters (printable ASCII, each kept or replaced by one).
std::size_t longestInstrumentId()
{
    // Builds a standard name with an empty ID and counts its bytes. Whatever remains of NAME_MAX
    // is what the ID may use: with NAME_MAX 255 and a 30-byte name, the longest ID is 225.
    return NAME_MAX - std::size_t(standardFileName(0.0, QString(), std::string(), true).toUtf8().size());
}

} // namespace

// Returns the first failure in order: instrument ID, time zone, latitude and longitude, elevation,
// field of view. An empty text counts as unset and passes.
Status checkSiteHeader(const SiteMetadata &site, const QString &file)
{
    if (const std::size_t longest = longestInstrumentId(); site.instrumentId.size() > longest)
        return oneLineFailure(
            QStringLiteral("%1: instrument_id: longer than %2 characters, too long for the name of a "
                           "data file")
                .arg(file)
                .arg(longest));
    if (!site.timezone.empty() && !isKnownTimeZone(site.timezone))
        return oneLineFailure(
            QStringLiteral("%1: timezone: \"%2\" is no zone the system's time zone database knows")
                .arg(file, QString::fromStdString(site.timezone)));
    // Each entry pairs a key with a pointer to its text and its parser; the parser's own error
    // text ends up in the message.
    for (const auto &[key, text, parse] : {std::tuple{"latitude", &site.latitude, &parseLatitude},
                                           std::tuple{"longitude", &site.longitude, &parseLongitude}}) {
        if (text->empty())
            continue;
        if (const auto degrees = parse(*text); !degrees)
            return oneLineFailure(QStringLiteral("%1: %2: %3")
                                      .arg(file, QLatin1String(key), QString::fromStdString(degrees.error())));
    }
    // Both bounds are inclusive: an elevation of "9000" passes, "9000.5" fails, and so does text
    // parseDecimal rejects.
    const auto number = [&](const char *key, const std::string &text, double low, double high) -> Status {
        if (text.empty())
            return {};
        const auto value = parseDecimal(std::string_view(text));
        if (!value || *value < low || *value > high)
            return oneLineFailure(QStringLiteral("%1: %2: \"%3\" is not a number from %4 to %5")
                                      .arg(file, QLatin1String(key), QString::fromStdString(text))
                                      .arg(low)
                                      .arg(high));
        return {};
    };
    if (const Status s = number("elevation", site.elevation, -500, 9000); !s)
        return s;
    if (const Status s = number("field_of_view", site.fieldOfView, 0, 180); !s)
        return s;
    return {};
}

// Order matters. The port and instrument checks come first, then the position, which --sun-below
// requires, then the default time zone, then the MQTT credentials.
Status finishLoggerOptions(LoggerSettings &settings, bool listMeters)
{
    LoggerOptions &o = settings.options;
    if (!listMeters && o.port.isEmpty())
        return oneLineFailure(
            QStringLiteral("no port given (--port DEVICE, or port in the [logger] group of --config)"));
    if (o.layout == Layout::Standard && o.site.instrumentId.empty())
        return oneLineFailure(
            QStringLiteral("the standard layout names its files by the instrument: set instrument_id in the "
                           "[site] group of --config"));
    if (o.sunBelow) {
        const auto where = parseGeoPosition(o.site.latitude, o.site.longitude);
        // Any position already set is replaced by the one parsed from the site texts.
        if (o.site.latitude.empty() || o.site.longitude.empty() || !where)
            return oneLineFailure(
                QStringLiteral("--sun-below needs the station's position: --lat and --lon, or latitude "
                               "and longitude in the [site] group of --config"));
        o.position = *where;
    }
    // The page draws the sky behind its charts wherever the position is known.
    if (!o.position && !o.site.latitude.empty() && !o.site.longitude.empty()) {
        if (const auto where = parseGeoPosition(o.site.latitude, o.site.longitude))
            o.position = *where;
    }
    // Records whether the zone came from the configuration before the system's zone fills in an
    // empty one.
    o.siteTimeZone = !o.site.timezone.empty();
    if (o.site.timezone.empty())
        o.site.timezone = QTimeZone::systemTimeZoneId().toStdString();
    if (o.publisher.confirm && !o.mqtt)
        return oneLineFailure(QStringLiteral("--mqtt-confirm needs --mqtt"));
    if (o.mqtt) {
        // Copied only when MQTT is enabled; otherwise the credentials are left where they are.
        o.mqtt->user = settings.credentials.user;
        o.mqtt->password = settings.credentials.password;
        o.mqtt->caFile = settings.credentials.caFile;
    }
    return {};
}

} // namespace duskel
