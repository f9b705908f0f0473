// SPDX-License-Identifier: GPL-3.0-or-later
#include "logger_settings.h"

#include "core/decimal_number.h"
#include "meter/meter_address.h"
#include "meter/meter_scan.h"
#include "settings/ini_file.h"

#include <algorithm>
#include <optional>

namespace duskel {
namespace {

// "where: "value" what", the value quoted.
Failure badValue(const QString &value, const QString &where, const char *what)
{
    // An empty value is shown as (empty), not as "". With where "--interval" and value "x", the
    // text is: --interval: "x" is not a number of minutes.
    return oneLineFailure(
        QStringLiteral("%1: %2 %3")
            .arg(where, value.isEmpty() ? QStringLiteral("(empty)") : QStringLiteral("\"%1\"").arg(value),
                 QString::fromUtf8(what)));
}

std::optional<bool> yesNo(const QString &text)
{
    // Matching ignores case and surrounding spaces, so " YES " gives true, while "y" and "2" give
    // nullopt.
    const QString t = text.trimmed().toLower();
    if (t == u"true" || t == u"yes" || t == u"on" || t == u"1")
        return true;
    if (t == u"false" || t == u"no" || t == u"off" || t == u"0")
        return false;
    return std::nullopt;
}

// On failure, into keeps its previous value.
Status yesNoInto(bool &into, const QString &value, const QString &where)
{
    const auto on = yesNo(value);
    if (!on)
        return badValue(value, where, "is neither true nor false");
    into = *on;
    return {};
}

Status listenAddressInto(std::optional<ListenAddress> &into, const QString &value, const QString &where)
{
    // The address parser's own message follows where.
    const auto address = parseListenAddress(value.trimmed());
    if (!address)
        return oneLineFailure(QStringLiteral("%1: %2").arg(where, QString::fromStdString(address.error())));
    into = *address;
    return {};
}

} // namespace

namespace setting {

Status port(LoggerSettings &into, const QString &value, const QString &where)
{
    QString &port = into.options.port;
    port = value.trimmed();
    if (isSerialNumberName(port) && !parseSerialNumberName(port))
        return badValue(value, where,
                        "is no meter's serial number (meter:DIGITS, as its unit information gives it)");
    return {};
}

Status scan(LoggerSettings &into, const QString &value, const QString &where)
{
    QStringList ports;
    // Empty pieces are skipped, and pieces of only spaces are dropped after trimming. "a, ,b"
    // gives [a, b], and ", ," gives nothing, which fails.
    for (const QString &port : value.split(u',', Qt::SkipEmptyParts))
        if (!port.trimmed().isEmpty())
            ports << port.trimmed();
    if (ports.isEmpty())
        return badValue(value, where, "names no serial port");
    // Every entry must pass isScanPort, or the whole value is refused.
    if (!std::all_of(ports.begin(), ports.end(), isScanPort))
        return badValue(value, where, "holds a pattern that is no wildcard pattern (an unclosed [)");
    // The list replaces the ports of the scan; it does not add to them.
    into.options.scan.ports = ports;
    return {};
}

Status speed(LoggerSettings &into, const QString &value, const QString &where)
{
    const auto speed = parseInteger(QStringView(value));
    // The speed is a whole number from 1 to 100,000,000 baud, so the cast to int cannot overflow.
    if (!speed || *speed <= 0 || *speed > 100'000'000)
        return badValue(value, where, "is not a line speed (a whole number of baud)");
    into.options.speed = static_cast<int>(*speed);
    return {};
}

Status interval(LoggerSettings &into, const QString &value, const QString &where)
{
    // Zero is allowed and means readings back to back. The upper bound is kLongestIntervalMinutes,
    // which is 7 × 24 × 60 = 10080.
    const auto minutes = parseDecimal(QStringView(value));
    if (!minutes)
        return badValue(value, where, "is not a number of minutes");
    if (*minutes < 0)
        return badValue(value, where, "is below zero");
    if (*minutes > kLongestIntervalMinutes)
        return badValue(value, where, "is more than a week (10080 minutes)");
    into.options.intervalMinutes = *minutes;
    return {};
}

Status folder(LoggerSettings &into, const QString &value, const QString &where)
{
    // A value of only spaces counts as no folder.
    if (value.trimmed().isEmpty())
        return badValue(value, where, "is no folder");
    into.options.folder = value.trimmed();
    return {};
}

Status layout(LoggerSettings &into, const QString &value, const QString &where)
{
    // The trimmed name is looked up; any name layoutNamed does not know fails.
    const auto layout = layoutNamed(value.trimmed().toStdString());
    if (!layout)
        return badValue(value, where, "is no layout (plain, csv or standard)");
    into.options.layout = *layout;
    return {};
}

Status newFileAfterMidnight(LoggerSettings &into, const QString &value, const QString &where)
{
    return yesNoInto(into.options.newFileAfterMidnight, value, where);
}

Status serve(LoggerSettings &into, const QString &value, const QString &where)
{
    return listenAddressInto(into.options.serve, value, where);
}

Status http(LoggerSettings &into, const QString &value, const QString &where)
{
    return listenAddressInto(into.options.http, value, where);
}

Status mqtt(LoggerSettings &into, const QString &value, const QString &where)
{
    // The parsed target is moved out of the Expected; a failure passes on the URL parser's message
    // after where.
    auto target = parseMqttUrl(value.trimmed());
    if (!target)
        return oneLineFailure(QStringLiteral("%1: %2").arg(where, QString::fromStdString(target.error())));
    into.options.mqtt = std::move(target).take();
    return {};
}

Status mqttConfirm(LoggerSettings &into, const QString &value, const QString &where)
{
    return yesNoInto(into.options.publisher.confirm, value, where);
}

Status sunBelow(LoggerSettings &into, const QString &value, const QString &where)
{
    const auto degrees = parseDecimal(QStringView(value));
    // Both bounds are inclusive: -90 and 90 pass, -90.5 fails.
    if (!degrees || *degrees < -90 || *degrees > 90)
        return badValue(value, where, "is not a number of degrees from -90 to 90");
    into.options.sunBelow = *degrees;
    return {};
}

} // namespace setting

} // namespace duskel
