// SPDX-License-Identifier: GPL-3.0-or-later
#include "reply.h"

#include "core/decimal_number.h"
#include "core/plausible_values.h"

#include <QList>

#include <QString>
#include <QStringDecoder>
#include <algorithm>
#include <vector>

namespace duskel {
namespace {

// The field without its last character (a whole code point, also outside the BMP).
QStringView withoutLastCharacter(QStringView field)
{
    if (field.size() >= 2 && field.back().isLowSurrogate() && field[field.size() - 2].isHighSurrogate())
        return field.first(field.size() - 2);
    return field.first(field.size() - 1);
}

Expected<double> fieldNumber(QStringView field, const char *what)
{
    if (field.isEmpty())
        return Failure{std::string(what) + " field is empty"};
    if (const auto number = parseDecimal(withoutLastCharacter(field)))
        return *number;
    return Failure{std::string(what) + " is not a number: " + quoted(field)};
}

std::string boundsText(Bounds bounds)
{
    return QStringLiteral("%1 to %2").arg(bounds.low).arg(bounds.high).toStdString();
}

} // namespace

std::string quoted(QStringView text)
{
    const qsizetype length = text.toUtf8().size();
    // A reply can hold any bytes: no control character (an escape sequence, a carriage
    // return) reaches the terminal or the journal as it came.
    QString shown = text.toString();
    for (QChar &c : shown) {
        const char16_t code = c.unicode();
        if (code < 0x20 || (code >= 0x7f && code < 0xa0))
            c = u'?';
    }
    const QByteArray bytes = shown.toUtf8();
    if (length <= kQuotedBytes)
        return "\"" + bytes.toStdString() + "\"";
    qsizetype end = std::min(kQuotedBytes, bytes.size());
    while (end > 0 && end < bytes.size() && (static_cast<unsigned char>(bytes[end]) & 0xc0) == 0x80)
        --end; // not inside a character
    return "\"" + bytes.first(end).toStdString() + "...\" (" + std::to_string(length) + " bytes)";
}

Expected<Measurement> parseReply(QByteArrayView line)
{
    QStringDecoder decoder(QStringDecoder::Utf8,
                           QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    const QString decoded = decoder.decode(line);
    if (decoder.hasError())
        return Failure{"reply is not valid UTF-8"};
    const QString text = decoded.trimmed();
    if (text.isEmpty())
        return Failure{"no reply from the meter"};

    const QList<QStringView> fields = QStringView(text).split(u',');
    if (fields.size() < 2)
        return Failure{"reply has fewer than two fields: " + quoted(text)};

    const auto mpsas = fieldNumber(fields[1], "MPSAS");
    if (!mpsas)
        return Failure{mpsas.error()};

    qsizetype tempField = fields.size() - 1;
    for (qsizetype i = fields.size() - 1; i >= 1; --i) {
        if (fields[i].endsWith(u'C')) {
            tempField = i;
            break;
        }
    }
    const auto temp = fieldNumber(fields[tempField], "temperature");
    if (!temp)
        return Failure{temp.error()};
    if (!kMpsasBounds.contains(*mpsas))
        return Failure{"MPSAS outside the plausible " + boundsText(kMpsasBounds) + ": " + quoted(text)};
    if (!kTempBounds.contains(*temp))
        return Failure{"temperature outside the plausible " + boundsText(kTempBounds) +
                       " degrees C: " + quoted(text)};
    Measurement measured{*mpsas, *temp, {}, {}};
    // The fields in between are not needed for a reading; counts and frequency are
    // taken from them when the meter sends them ("0000000020c", "0000022921Hz").
    const auto whole = [](QStringView field, qsizetype suffix) -> std::optional<long long> {
        const QStringView digits = field.trimmed().chopped(suffix);
        if (digits.isEmpty() ||
            !std::all_of(digits.begin(), digits.end(), [](QChar c) { return c.isDigit() && c.unicode() < 128; }))
            return std::nullopt;
        return parseInteger(digits);
    };
    for (qsizetype i = 2; i < tempField; ++i) {
        const QStringView field = fields[i].trimmed();
        if (field.endsWith(u"Hz") && !measured.frequency)
            measured.frequency = whole(field, 2);
        else if (field.endsWith(u'c') && !measured.counts)
            measured.counts = whole(field, 1);
    }
    return measured;
}

std::string withoutLeadingZeros(std::string_view digits)
{
    const auto first = digits.find_first_not_of('0');
    return std::string(first == std::string_view::npos ? digits.substr(digits.size() - 1) : digits.substr(first));
}

std::optional<UnitInfo> parseUnitInfo(std::string_view answer)
{
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    for (std::size_t comma; (comma = answer.find(',', start)) != std::string_view::npos; start = comma + 1)
        fields.push_back(answer.substr(start, comma - start));
    fields.push_back(answer.substr(start));
    if (fields.size() < 5 || fields[0] != "i")
        return std::nullopt;
    for (std::size_t i = 1; i <= 4; ++i) {
        if (fields[i].empty() || fields[i].size() > kLongestUnitInfoField ||
            fields[i].find_first_not_of("0123456789") != std::string_view::npos)
            return std::nullopt;
    }
    return UnitInfo{withoutLeadingZeros(fields[1]), withoutLeadingZeros(fields[2]), withoutLeadingZeros(fields[3]),
                    withoutLeadingZeros(fields[4])};
}

} // namespace duskel
