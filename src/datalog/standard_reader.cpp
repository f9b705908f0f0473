// SPDX-License-Identifier: GPL-3.0-or-later
#include "standard_reader.h"

#include "core/decimal_number.h"
#include "core/geo_position.h"
#include "core/local_time.h"
#include "core/nelm.h"
#include "core/number_text.h"
#include "datalog/data_file_reader.h"
#include "datalog/line_stream.h"
#include "datalog/row_fields.h"
#include "datalog/standard_file.h"

#include <charconv>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace duskel {
namespace {

// The columns a reader needs, by position; the local time only tells the station's
// offset from UTC.
struct StandardColumns {
    std::size_t count = 0;
    std::size_t utcTime = 0, temperature = 0, msas = 0;
    std::optional<std::size_t> localTime, counts, frequency;
};

// A whole number that fills the field, or none: the counts and frequency are only
// carried along, so a field that holds no number leaves the row as it is.
std::optional<long long> wholeField(std::string_view text)
{
    text = trimmed(text);
    long long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// Offsets from UTC lie within a day; a row claiming more is taken for no offset.
std::optional<int> offsetOf(double local, double utc)
{
    const double minutes = std::round((local - utc) / 60.0);
    if (std::abs(minutes) > 18 * 60)
        return std::nullopt;
    return int(minutes) * 60;
}

constexpr int kMaxHeaderLines = 1000;
constexpr int kNamesLine = 33;

Failure broken(int line, const std::string &why)
{
    return Failure{"broken header of a community standard file at line " + std::to_string(line) + ": " + why};
}

class StandardReader final : public LayoutReader {
public:
    void begin(DataFile &file) override { file.zone = StationZone{}; }

    bool inHeader(int lineNumber) const override { return lineNumber <= headerLines_; }

    Status headerLine(std::string_view text, bool cut, int lineNumber, DataFile &file) override
    {
        if (cut)
            return broken(lineNumber, "the line is longer than " + std::to_string(kMaxLineBytes) + " bytes");
        if (text.empty() || text.front() != '#')
            return broken(lineNumber, "a header line must start with \"#\"");
        if (lineNumber == 3) {
            constexpr std::string_view label = "# Number of header lines:";
            const auto count = text.substr(0, label.size()) == label ? parseDecimal(text.substr(label.size()))
                                                                     : std::optional<double>();
            if (!count || *count != std::floor(*count) || *count < 6 || *count > kMaxHeaderLines)
                return broken(3, "no \"# Number of header lines: N\" (N from 6 to " +
                                     std::to_string(kMaxHeaderLines) + ")");
            headerLines_ = static_cast<int>(*count);
        }
        constexpr std::string_view position = "# Position (lat, lon, elev(m)):";
        if (text.substr(0, position.size()) == position) {
            const std::vector<std::string_view> values = split(text.substr(position.size()), ',');
            if (values.size() >= 2) {
                if (const auto where = parseGeoPosition(trimmed(values[0]), trimmed(values[1])))
                    file.position = *where;
            }
        }
        constexpr std::string_view instrument = "# Instrument ID:";
        if (text.substr(0, instrument.size()) == instrument)
            file.instrumentId = std::string(trimmed(text.substr(instrument.size())));
        constexpr std::string_view zone = "# Local timezone:";
        if (text.substr(0, zone.size()) == zone)
            file.zone->name = std::string(trimmed(text.substr(zone.size())));
        // The column names stand on line 33; a header that adds lines of its own may
        // instead keep them two lines before its end, above the line of formats.
        if (lineNumber == kNamesLine)
            names_ = std::string(trimmed(text.substr(1)));
        if (lineNumber == headerLines_ - 2)
            namesBeforeFormats_ = std::string(trimmed(text.substr(1)));
        if (lineNumber == headerLines_) {
            if (trimmed(text) != kStandardEndOfHeader)
                return broken(lineNumber, "\"" + std::string(kStandardEndOfHeader) + "\" expected");
            if (headerLines_ > kNamesLine && columns(names_))
                return {};
            if (columns(namesBeforeFormats_))
                return {};
            return broken(headerLines_ > kNamesLine ? kNamesLine : headerLines_ - 2,
                          "the column names need \"UTC Date & Time\", \"Temperature\" (or \"Enclosure "
                          "Temperature\") and \"MSAS\"");
        }
        return {};
    }

    // A row's instant is its UTC time.
    bool row(std::string_view line, Reading &reading) override
    {
        const std::vector<std::string_view> fields = split(line, ';');
        if (fields.size() != columns_.count)
            return false;
        if (!decimalField(fields[columns_.msas], reading.mpsas) ||
            !decimalField(fields[columns_.temperature], reading.temp) ||
            !isoTimeField(trimmed(fields[columns_.utcTime]), reading.t0))
            return false;
        local_ = reading.t0;
        if (columns_.localTime && !isoTimeField(trimmed(fields[*columns_.localTime]), local_))
            return false;
        const auto nelm = mpsas2nelm(reading.mpsas);
        if (!nelm)
            return false;
        reading.nelm = roundToTwoDecimals(*nelm);
        if (columns_.counts)
            reading.counts = wholeField(fields[*columns_.counts]);
        if (columns_.frequency)
            reading.frequency = wholeField(fields[*columns_.frequency]);
        utc_ = reading.t0;
        return true;
    }

    // The first row kept tells the station's offset from UTC.
    void kept(DataFile &file) override
    {
        if (columns_.localTime && !file.zone->utcOffset)
            file.zone->utcOffset = offsetOf(local_, utc_);
    }

    Status finish(int lines) const override
    {
        if (lines < headerLines_)
            return broken(lines + 1, "the header ends early: the file has " + std::to_string(lines) +
                                         " lines, its header says " + std::to_string(headerLines_));
        return {};
    }

private:
    bool columns(const std::string &line)
    {
        const std::vector<std::string_view> names = split(line, ',');
        const auto find = [&](const char *name) -> std::optional<std::size_t> {
            for (std::size_t i = 0; i < names.size(); ++i) {
                if (lowerCase(trimmed(names[i])) == lowerCase(name))
                    return i;
            }
            return std::nullopt;
        };
        const auto utc = find("UTC Date & Time"), msas = find("MSAS");
        auto temperature = find("Temperature");
        if (!temperature)
            temperature = find("Enclosure Temperature"); // beside a sky temperature, which is no air's
        if (!utc || !temperature || !msas)
            return false;
        columns_ = {names.size(),     *utc, *temperature, *msas, find("Local Date & Time"), find("Counts"),
                    find("Frequency")};
        return true;
    }

    int headerLines_ = kMaxHeaderLines; // until line 3 says
    std::string names_, namesBeforeFormats_;
    StandardColumns columns_;
    double local_ = 0.0, utc_ = 0.0; // of the row read last
};

} // namespace

bool startsStandardHeader(std::string_view firstLine)
{
    // Any version of the definition: the header says how to read the rest.
    const std::string_view first(kStandardFirstLine);
    const std::string_view withoutVersion = first.substr(0, first.size() - 4);
    return firstLine.substr(0, withoutVersion.size()) == withoutVersion;
}

std::unique_ptr<LayoutReader> standardReader() { return std::make_unique<StandardReader>(); }

} // namespace duskel
