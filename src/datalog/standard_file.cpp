// SPDX-License-Identifier: GPL-3.0-or-later
#include "standard_file.h"

#include "core/local_time.h"
#include "core/number_text.h"
#include "datalog/data_file.h"

#include <cmath>
#include <string_view>

namespace duskel {
namespace {

// The file is ASCII without tabs: every other byte of a value (a control character, an
// escape sequence, a byte of UTF-8) becomes "?", and a line break cannot add a line.
std::string printableAscii(std::string text)
{
    // If char is signed, UTF-8 bytes are negative and fail c < 0x20; if it is unsigned, they are
    // above 0x7e; either way they become "?", as do a tab and DEL.
    for (char &c : text) {
        if (c < 0x20 || c > 0x7e)
            c = '?';
    }
    return text;
}

std::string labelled(const char *label, const std::string &value)
{
    // An empty value leaves "# Label:" with no trailing blank.
    return value.empty() ? std::string("# ") + label + ":"
                         : std::string("# ") + label + ": " + printableAscii(value);
}

// A meter's answer as the header quotes it: a real one is some 60 characters; a longer
// one is cut here, so that its line stays one that readers take.
std::string quoted(const std::string &answer) { return answer.substr(0, kMeterAnswerChars); }

// Whether content, a whole file, holds part of a header as saveStandardReading writes
// it and no row: it begins as the header's first line does, each of its lines starts
// with "#", and none is the end of the header with its line ending.
bool isCutHeader(std::string_view content)
{
    // Both sides are cut to the shorter length, so content shorter than the first line must be a
    // prefix of it, and longer content must start with all of it; "# Def" passes, "# X" does not.
    const std::string_view firstLine = kStandardFirstLine;
    if (content.substr(0, firstLine.size()) != firstLine.substr(0, content.size()))
        return false;
    for (std::size_t start = 0; start < content.size();) {
        const std::size_t end = content.find('\n', start);
        // Without a further '\n', the rest of content is the last line.
        std::string_view line = content.substr(start, end == std::string_view::npos ? end : end - start);
        // A blank line or a line without "#" is no header line, so the content is not a cut
        // header.
        if (line.empty() || line.front() != '#')
            return false;
        if (end == std::string_view::npos)
            break; // the line the cut went through
        if (line.back() == '\r')
            line.remove_suffix(1);
        // The end marker means the whole header was written, and anything after it would be rows.
        if (line == kStandardEndOfHeader)
            return false;
        start = end + 1;
    }
    return true;
}

} // namespace

std::vector<std::string> standardHeader(const SiteMetadata &site, const MeterIdentity &meter)
{
    std::string position;
    // The position stays empty only when all three parts are empty; otherwise the parts are joined
    // even when some are blank, so a latitude of "51.5" alone gives "51.5, , ".
    if (!site.latitude.empty() || !site.longitude.empty() || !site.elevation.empty())
        position = site.latitude + ", " + site.longitude + ", " + site.elevation;
    std::vector<std::string> lines{
        kStandardFirstLine,
        "# URL: http://www.darksky.org/NSBM/sdf1.0.pdf",
        "# Number of header lines: " + std::to_string(kStandardHeaderLines),
        // One line, split to fit the width.
        // NOLINTNEXTLINE(bugprone-suspicious-missing-comma)
        "# This data is released under the following license: ODbL 1.0 "
        "http://opendatacommons.org/licenses/odbl/summary/",
        labelled("Device type", site.deviceType),
        labelled("Instrument ID", site.instrumentId),
        labelled("Data supplier", site.dataSupplier),
        labelled("Location name", site.locationName),
        labelled("Position (lat, lon, elev(m))", position),
        labelled("Local timezone", site.timezone),
        labelled("Time Synchronization", site.timeSync),
        "# Moving / Stationary position: STATIONARY",
        "# Moving / Fixed look direction: FIXED",
        "# Number of channels: 1",
        labelled("Filters per channel", site.filter),
        labelled("Measurement direction per channel", site.direction),
        labelled("Field of view (degrees)", site.fieldOfView),
        "# Number of fields per line: 6",
        labelled("Meter serial number", meter.serialNumber),
        labelled("Meter firmware version", meter.firmware),
        labelled("Meter cover offset value", fixedText(site.coverOffset, 2, 0)),
        labelled("Meter readout test ix", quoted(meter.unitInfo)),
        labelled("Meter readout test rx", quoted(meter.reading)),
        labelled("Meter readout test cx", quoted(meter.calibration)),
    };
    for (const std::string &comment : site.comments)
        lines.push_back(labelled("Comment", comment));
    for (int line = 30; line <= 32; ++line)
        lines.push_back("# blank line " + std::to_string(line));
    lines.push_back("# UTC Date & Time, Local Date & Time, Temperature, Counts, Frequency, MSAS");
    lines.push_back("# YYYY-MM-DDTHH:mm:ss.fff;YYYY-MM-DDTHH:mm:ss.fff;Celsius;number;Hz;mag/arcsec^2");
    lines.push_back(kStandardEndOfHeader);
    return lines;
}

namespace {

std::string standardRowAt(const Reading &reading, const std::string &localTime)
{
    const auto optional = [](const std::optional<long long> &value) {
        // A missing count or frequency leaves an empty field, ";;", so each row keeps its six
        // fields.
        return value ? std::to_string(*value) : std::string();
    };
    // A width of 0 pads nothing; the temperature has one decimal and the brightness two, after the
    // UTC and local times, as the header's field line lists them.
    return isoUtcTime(reading.t0, ZoneMark::Omitted) + ";" + localTime + ";" + fixedText(reading.temp, 1, 0) +
           ";" + optional(reading.counts) + ";" + optional(reading.frequency) + ";" +
           fixedText(reading.mpsas, 2, 0);
}

} // namespace

std::string standardRow(const Reading &reading)
{
    // The local time is taken in the process's own time zone.
    return standardRowAt(reading, isoLocalTime(reading.t0, ZoneMark::Omitted));
}

std::string standardRow(const Reading &reading, const QTimeZone &zone)
{
    return standardRowAt(reading, isoLocalTime(reading.t0, zone, ZoneMark::Omitted));
}

std::string fileNameId(const std::string &instrumentId)
{
    std::string id = instrumentId;
    for (char &c : id) {
        // Only ASCII letters, digits, "-" and "." are kept, so "a b/c" becomes "a_b_c", and each
        // byte of a multibyte character becomes its own "_".
        const bool plain =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
        if (!plain)
            c = '_';
    }
    // An ID of exactly "." or ".." becomes "_" or "__"; longer runs of dots stay as they are.
    if (id == "." || id == "..")
        id = std::string(id.size(), '_');
    return id;
}

QString standardFileName(double moment, const QString &folder, const std::string &instrumentId, bool midnight)
{
    // nightFileName gets the midnight flag and hands the lambda the instant whose local date names
    // the file.
    return nightFileName(moment, midnight, [&](double instant) {
        const LocalParts day = localPartsAt(instant);
        return standardFileNameOf({day.year, day.month, day.day}, folder, instrumentId);
    });
}

QString standardFileNameOf(CivilDate date, const QString &folder, const std::string &instrumentId)
{
    // For 2024-03-09 and the ID "SQM 1" this gives folder + "duskel_2024_03_09_SQM_1.dat"; folder
    // is joined as it stands, with no separator added.
    return folder +
           QStringLiteral("duskel_%1_%2_%3_")
               .arg(date.year, 4, 10, QLatin1Char('0'))
               .arg(date.month, 2, 10, QLatin1Char('0'))
               .arg(date.day, 2, 10, QLatin1Char('0')) +
           QString::fromStdString(fileNameId(instrumentId)) + QLatin1String(extension(Layout::Standard));
}

namespace {

DataFileHeader standardFileHeader(const SiteMetadata &site, const MeterIdentity &meter)
{
    // The text is built only when the lambda is called, with CR LF after every line, the end
    // marker included; site and meter are captured by reference and must outlive the returned
    // header's use.
    return {[&site, &meter] {
                std::string text;
                for (const std::string &line : standardHeader(site, meter))
                    text += line + kStandardLineEnding;
                return text;
            },
            isCutHeader, kLongestCutHeader};
}

} // namespace

bool standardFileNeedsHeader(const QString &name)
{
    // The empty site and meter are temporaries that the header's lambda refers to, and they live
    // until startsWithHeader returns.
    return startsWithHeader(name, standardFileHeader(SiteMetadata{}, MeterIdentity{}));
}

Status saveStandardReading(const Reading &reading, const QString &name, const SiteMetadata &site,
                           const std::optional<MeterIdentity> &identity)
{
    // Without an identity, the header quotes empty answers, so lines such as "# Meter readout test
    // ix:" have no value.
    const MeterIdentity meter = identity.value_or(MeterIdentity{});
    return appendToDataFile(name, standardFileHeader(site, meter), standardRow(reading) + kStandardLineEnding,
                            kStandardLineEnding);
}

bool holdsOnlyACutHeader(std::string_view content)
{
    // Content longer than the bound holds a row or is a foreign file, so it is rejected before any
    // line is scanned.
    if (qint64(content.size()) > kLongestCutHeader)
        return false;
    // An empty file also counts; the standard header is tried first, then the plain and CSV
    // headers.
    return content.empty() || isCutHeader(content) || lineHeader(Layout::Plain).isCut(content) ||
           lineHeader(Layout::Csv).isCut(content);
}

} // namespace duskel
