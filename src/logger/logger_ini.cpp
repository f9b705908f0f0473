// SPDX-License-Identifier: GPL-3.0-or-later
#include "logger_ini.h"

#include "core/decimal_number.h"
#include "logger/logger_checks.h"
#include "settings/ini_file.h"

#include <cmath>
#include <set>

namespace duskel {
namespace {

// A value of the [site] group: one line of printable ASCII, or a failure naming where.
Expected<std::string> siteText(const QString &value, const QString &where)
{
    // The check runs before trimming, so a trailing tab or line break fails even though trimmed()
    // would remove it. Each QChar is one UTF-16 unit, so any non-ASCII character fails here, as
    // one unit or as a surrogate pair. For example, "Kitt Peak\t" is refused at the tab.
    for (const QChar c : value) {
        if (c.unicode() < 0x20 || c.unicode() > 0x7e)
            return oneLineFailure(
                QStringLiteral("%1: holds a character that cannot stand in the header line (a line break, "
                               "a tab, a control or non-ASCII character)")
                    .arg(where));
    }
    // Only printable ASCII gets this far. Leading and trailing spaces pass the check and are
    // dropped here, so "  North field " is stored as "North field".
    return value.trimmed().toStdString();
}

// Each member pointer becomes its own plain function. A LoggerIniKey can then hold it as a
// HeaderField function pointer, which could not carry a member pointer chosen at run time.
template <std::string SiteMetadata::*member>
std::string &field(SiteMetadata &site)
{
    return site.*member;
}
// Each index becomes one function in the same way. kIniKeys maps comment1 to comment5 onto indices
// 0 to 4.
template <std::size_t n>
std::string &comment(SiteMetadata &site)
{
    return site.comments[n];
}

// cover_offset is the one [site] key with its own parser. siteText never sees it, and because it
// follows comment5 it is not part of the run of header texts that checkSiteHeader checks.
Status coverOffset(LoggerSettings &into, const QString &value, const QString &where)
{
    const auto offset = parseDecimal(QStringView(value));
    // Both bounds are inclusive: "-20" passes and "20.5" fails. The failure quotes the raw text.
    if (!offset || std::abs(*offset) > 20)
        return oneLineFailure(QStringLiteral("%1: \"%2\" is not a number of magnitudes").arg(where, value));
    into.options.site.coverOffset = *offset;
    return {};
}

// The broker's credentials: only in the file, never on the command line or in a report.
template <QString MqttCredentials::*member>
Status credential(LoggerSettings &into, const QString &value, const QString &)
{
    // The value is stored exactly as the file holds it: untrimmed, unchecked, and possibly empty.
    into.credentials.*member = value;
    return {};
}

Status spoolLimit(LoggerSettings &into, const QString &value, const QString &where)
{
    // The number must be whole. It runs from 1 to 10,000,000, so a limit of 0 is refused, and the
    // cast to std::size_t below never sees a negative value.
    const auto limit = parseInteger(QStringView(value));
    if (!limit || *limit < 1 || *limit > 10'000'000)
        return oneLineFailure(QStringLiteral("%1: not a number of readings from 1 to 10000000").arg(where));
    into.options.publisher.spoolLimit = static_cast<std::size_t>(*limit);
    return {};
}

// A wait of [timing]: shorter waits, for tests and for meters that answer early.
template <auto part, auto wait>
Status milliseconds(LoggerSettings &into, const QString &value, const QString &where)
{
    // Waits run from 0 to one day, which is 86,400,000 ms, so a zero wait is accepted here.
    const auto ms = millisecondsOf(value, 0, 24LL * 3600 * 1000);
    if (!ms)
        return oneLineFailure(QStringLiteral("%1: \"%2\" is not a number of milliseconds").arg(where, value));
    // The first member pointer picks the part of the options and the second picks the wait. For
    // example, milliseconds<&LoggerOptions::publisher, &PublisherSettings::keepAlive> writes
    // into.options.publisher.keepAlive.
    into.options.*part.*wait = *ms;
    return {};
}

// In the order they are read: [logger]'s keys shared with the command line, [site]'s,
// then those only the file holds.
const LoggerIniKey kIniKeys[] = {
    {"logger", "port", setting::port},
    {"logger", "scan", setting::scan},
    {"logger", "speed", setting::speed},
    {"logger", "interval", setting::interval},
    {"logger", "folder", setting::folder},
    {"logger", "layout", setting::layout},
    {"logger", "new_file_after_midnight", setting::newFileAfterMidnight},
    {"logger", "serve", setting::serve},
    {"logger", "http", setting::http},
    {"logger", "mqtt", setting::mqtt},
    {"logger", "mqtt_confirm", setting::mqttConfirm},
    {"logger", "sun_below", setting::sunBelow},
    {"site", "device_type", nullptr, field<&SiteMetadata::deviceType>},
    {"site", "instrument_id", nullptr, field<&SiteMetadata::instrumentId>},
    {"site", "data_supplier", nullptr, field<&SiteMetadata::dataSupplier>},
    {"site", "location_name", nullptr, field<&SiteMetadata::locationName>},
    {"site", "latitude", nullptr, field<&SiteMetadata::latitude>},
    {"site", "longitude", nullptr, field<&SiteMetadata::longitude>},
    {"site", "elevation", nullptr, field<&SiteMetadata::elevation>},
    {"site", "timezone", nullptr, field<&SiteMetadata::timezone>},
    {"site", "time_sync", nullptr, field<&SiteMetadata::timeSync>},
    {"site", "filter", nullptr, field<&SiteMetadata::filter>},
    {"site", "direction", nullptr, field<&SiteMetadata::direction>},
    {"site", "field_of_view", nullptr, field<&SiteMetadata::fieldOfView>},
    {"site", "comment1", nullptr, comment<0>},
    {"site", "comment2", nullptr, comment<1>},
    {"site", "comment3", nullptr, comment<2>},
    {"site", "comment4", nullptr, comment<3>},
    {"site", "comment5", nullptr, comment<4>},
    {"site", "cover_offset", coverOffset},
    {"logger", "mqtt_user", credential<&MqttCredentials::user>},
    {"logger", "mqtt_password", credential<&MqttCredentials::password>},
    {"logger", "mqtt_ca_file", credential<&MqttCredentials::caFile>},
    {"logger", "mqtt_spool_limit", spoolLimit},
    {"timing", "reply_wait_ms", milliseconds<&LoggerOptions::timings, &LoggerTimings::replyWait>},
    {"timing", "reply_timeout_ms", milliseconds<&LoggerOptions::timings, &LoggerTimings::replyTimeout>},
    {"timing", "settle_ms", milliseconds<&LoggerOptions::timings, &LoggerTimings::settle>},
    {"timing", "check_ms", milliseconds<&LoggerOptions::timings, &LoggerTimings::check>},
    {"timing", "first_retry_ms", milliseconds<&LoggerOptions::timings, &LoggerTimings::firstRetry>},
    {"timing", "longest_retry_ms", milliseconds<&LoggerOptions::timings, &LoggerTimings::longestRetry>},
    {"timing", "line_quiet_ms", milliseconds<&LoggerOptions::timings, &LoggerTimings::lineQuiet>},
    {"timing", "sun_check_ms", milliseconds<&LoggerOptions::timings, &LoggerTimings::sunCheck>},
    {"timing", "client_silence_ms", milliseconds<&LoggerOptions::serverLimits, &ServerLimits::silence>},
    {"timing", "refusal_report_ms", milliseconds<&LoggerOptions::serverLimits, &ServerLimits::reportEvery>},
    {"timing", "mqtt_first_retry_ms", milliseconds<&LoggerOptions::publisher, &PublisherSettings::firstRetry>},
    {"timing", "scan_timeout_ms", milliseconds<&LoggerOptions::scan, &MeterScan::answerTimeout>},
    {"timing", "mqtt_confirm_wait_ms", milliseconds<&LoggerOptions::publisher, &PublisherSettings::confirmWait>},
    {"timing", "mqtt_keep_alive_ms", milliseconds<&LoggerOptions::publisher, &PublisherSettings::keepAlive>},
};

// Reads one key of the file, if the file has it.
Status readKey(const IniFile &ini, const LoggerIniKey &key, LoggerSettings &into)
{
    // The lookup name is "group/key", for example "timing/settle_ms".
    const QString name = iniName(key);
    // A key the file lacks leaves its field at the default, or at whatever an earlier step set.
    if (!ini.contains(name))
        return {};
    const auto text = ini.text(name);
    if (!text)
        return Failure{text.error()};
    // Messages name the file and the bare key, without its group.
    const QString where = ini.name() + QStringLiteral(": ") + QLatin1String(key.key);
    // Keys without a header function go to their own parser. Header texts must pass siteText
    // before they are stored.
    if (!key.header)
        return key.parse(into, *text, where);
    const auto header = siteText(*text, where);
    if (!header)
        return Failure{header.error()};
    // header() returns a reference to one string of the site's metadata, and the text is assigned
    // through it.
    key.header(into.options.site) = *header;
    return {};
}

} // namespace

// The span views a static array, so it stays valid for the whole run.
std::span<const LoggerIniKey> loggerIniKeys() { return kIniKeys; }

std::set<QString> loggerIniKeyNames()
{
    // The set drops duplicates and keeps the names sorted.
    std::set<QString> names;
    for (const LoggerIniKey &key : kIniKeys)
        names.insert(iniName(key));
    return names;
}

QString iniName(const LoggerIniKey &key) { return QLatin1String(key.group) + u'/' + QLatin1String(key.key); }

Status readLoggerIni(const QString &file, LoggerSettings &into, std::vector<std::string> &warnings)
{
    const auto opened = IniFile::open(file, QStringLiteral(", too long for an INI file of the logger"));
    if (!opened)
        return Failure{opened.error()};
    const IniFile &ini = *opened;
    const std::span<const LoggerIniKey> keys = kIniKeys;
    // warnings is replaced, not appended to. It holds the file's keys that no entry of kIniKeys
    // names.
    warnings = ini.unknownKeys(loggerIniKeyNames());
    // An index is used instead of a range for, because lastHeaderText must look at the next entry.
    // The loop stops at the first failing key, and the keys before it stay applied in into.
    for (std::size_t k = 0; k < keys.size(); ++k) {
        if (const Status read = readKey(ini, keys[k], into); !read)
            return read;
        // The header's texts are checked together, once the last of them is read.
        const bool lastHeaderText = keys[k].header && (k + 1 == keys.size() || !keys[k + 1].header);
        if (lastHeaderText) {
            if (const Status header = checkSiteHeader(into.options.site, file); !header)
                return header;
        }
    }
    // timing/check_ms may be 0, but the spacing of request instants is kept at least 1 ms.
    if (into.options.timings.check.count() == 0)
        into.options.timings.check = std::chrono::milliseconds(1);
    return {};
}

} // namespace duskel
