// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "core/failure.h"

#include <QByteArrayView>
#include <QStringView>

#include <optional>
#include <string>
#include <string_view>

namespace duskel {

// The two values a meter reply carries.
struct Measurement {
    double mpsas = 0.0; // sky brightness, magnitudes per square arcsecond, as sent
    double temp = 0.0;  // degrees Celsius, as sent
    std::optional<long long> counts =
        std::nullopt; // a field between them ending in "c", when one holds a whole number
    std::optional<long long> frequency = std::nullopt; // a field between them ending in "Hz", likewise
};

// Parses one reply line (the bytes up to and including its line feed, or an empty
// array when no reply came). The line must be strict UTF-8; trimmed and cut at every
// comma it must give at least two fields. MPSAS is field 1 without its last
// character. The temperature is the last field, from field 1 on, whose last character
// is "C" (newer firmware appends fields such as a serial number behind it), or the
// last field when none ends in "C"; its last character is dropped too. A value
// outside the plausible bounds (core/plausible_values.h) is refused: a meter that sends
// one is faulty, and the row would be damage in every layout.
Expected<Measurement> parseReply(QByteArrayView line);

// The unattended station's rule, which feeds files, brokers and trends: a reply is a
// reading only when it is whole, as the meter writes it. The tag "r", then MPSAS
// ("-12.34m", two decimals), the frequency ("0000005915Hz"), the counts
// ("0000000000c"), the period ("0000000.000s", three decimals) and the temperature
// ("-012.5C", one decimal), each number with only spaces before it; and at most one
// field behind them, all digits (the serial number newer firmware appends). A
// corrupted reply (a lost mark, a comma for a point, a stale half line in front) is a
// failure that names the field that does not fit and quotes the reply. The plausible
// bounds hold as in parseReply.
Expected<Measurement> parseWholeReply(QByteArrayView line);

// Whether a line offers itself as a reading reply, whole or not: its first field is
// the tag "r". A line that does not is no answer to a reading request (noise, an
// empty line) and can be passed over.
bool isReplyShaped(QByteArrayView line);

// The meter's answer to the unit information request,
// "i,PPPPPPPP,MMMMMMMM,FFFFFFFF,SSSSSSSS": its protocol, model, feature and serial
// number, each without its leading zeros; nothing for an answer that is not one (fewer
// fields, another first field, a field that is empty, not all digits or longer than
// kLongestUnitInfoField).
inline constexpr std::size_t kLongestUnitInfoField = 16; // twice what meters send
struct UnitInfo {
    std::string protocol;
    std::string model;
    std::string feature;
    std::string serial;
};
std::optional<UnitInfo> parseUnitInfo(std::string_view answer);

// A field of the unit information as it is read: "00004475" is "4475", "0000" is "0".
// digits must not be empty.
std::string withoutLeadingZeros(std::string_view digits);

// How a failure quotes what the meter sent: in quotes, at most kQuotedBytes of it (cut
// at a whole character), and when longer, its length in bytes behind.
inline constexpr qsizetype kQuotedBytes = 200;
std::string quoted(QStringView text);

} // namespace duskel
