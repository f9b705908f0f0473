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
    // A character outside the BMP is a high surrogate followed by a low one; dropping only the
    // last unit would leave half a character behind.
    if (field.size() >= 2 && field.back().isLowSurrogate() && field[field.size() - 2].isHighSurrogate())
        return field.first(field.size() - 2);
    return field.first(field.size() - 1);
}

// The last character is the unit mark and is dropped unchecked: "21.34m" passes "21.34" to
// parseDecimal, and so would "21.34x".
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
    // Counted before the replacement below. A C1 control takes two UTF-8 bytes but its "?" takes
    // one, so the length reported and the bytes cut from can differ.
    const qsizetype length = text.toUtf8().size();
    // A reply can hold any bytes: no control character (an escape sequence, a carriage
    // return) reaches the terminal or the journal as it came.
    QString shown = text.toString();
    for (QChar &c : shown) {
        const char16_t code = c.unicode();
        // Replaces C0 controls, DEL and C1 controls; surrogates (from 0xd800) are left as they
        // are.
        if (code < 0x20 || (code >= 0x7f && code < 0xa0))
            c = u'?';
    }
    const QByteArray bytes = shown.toUtf8();
    if (length <= kQuotedBytes)
        return "\"" + bytes.toStdString() + "\"";
    // Steps back over continuation bytes (10xxxxxx) so the cut falls before the first byte of a
    // character: if byte 200 continues a character that starts at 199, only 199 bytes are shown.
    // When the shown bytes are fewer than kQuotedBytes, end is their size and the loop does not
    // run.
    qsizetype end = std::min(kQuotedBytes, bytes.size());
    while (end > 0 && end < bytes.size() && (static_cast<unsigned char>(bytes[end]) & 0xc0) == 0x80)
        --end; // not inside a character
    return "\"" + bytes.first(end).toStdString() + "...\" (" + std::to_string(length) + " bytes)";
}

namespace {

// A reply as text: strict UTF-8, trimmed.
Expected<QString> replyText(QByteArrayView line)
{
    // Stateless decodes each line on its own, and a leading byte-order mark is dropped. Any
    // invalid sequence sets hasError, which refuses the whole reply.
    QStringDecoder decoder(QStringDecoder::Utf8,
                           QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    const QString decoded = decoder.decode(line);
    if (decoder.hasError())
        return Failure{"reply is not valid UTF-8"};
    return decoded.trimmed();
}

Status withinBounds(const Measurement &measured, const QString &text)
{
    // MPSAS is checked first, so a reply with both values out of bounds names only MPSAS.
    if (!kMpsasBounds.contains(measured.mpsas))
        return Failure{"MPSAS outside the plausible " + boundsText(kMpsasBounds) + ": " + quoted(text)};
    if (!kTempBounds.contains(measured.temp))
        return Failure{"temperature outside the plausible " + boundsText(kTempBounds) +
                       " degrees C: " + quoted(text)};
    return {};
}

// Only 0 to 9; QChar::isDigit would also take digits of other scripts.
bool isAsciiDigit(QChar c) { return c.unicode() >= u'0' && c.unicode() <= u'9'; }

// One field of the whole reply as the meter writes it.
struct FieldForm {
    // name and example appear in parseWholeReply's failure text.
    const char *name;
    const char *example;
    QStringView mark; // behind the number
    int decimals;     // digits behind the point; 0 for a whole number, which has none
    bool mayBeNegative;
};

// In the order of reply fields 1 to 5; parseWholeReply pairs field i with entry i - 1. The period
// is checked for its form but never read.
constexpr FieldForm kReplyFields[] = {
    {"MPSAS", "21.34m", u"m", 2, true},        {"frequency", "0000005915Hz", u"Hz", 0, false},
    {"counts", "0000000000c", u"c", 0, false}, {"period", "0000000.000s", u"s", 3, false},
    {"temperature", "012.5C", u"C", 1, true},
};
constexpr qsizetype kReplyFieldCount = 1 + std::size(kReplyFields); // with the tag
constexpr qsizetype kLongestSerialNumber = 16;

// The number of field when it has the form, spaces in front of it dropped.
std::optional<QStringView> numberOfForm(QStringView field, const FieldForm &form)
{
    // Only spaces before the number are dropped; a space between the number and the mark fails the
    // final length check. Example for temperature: " -012.5C" loses "C", then its space, takes the
    // sign, three digits, the point and one decimal, and gives "-012.5".
    if (!field.endsWith(form.mark))
        return std::nullopt;
    QStringView number = field.chopped(form.mark.size());
    while (!number.isEmpty() && number.front() == u' ')
        number = number.sliced(1);
    qsizetype i = form.mayBeNegative && number.startsWith(u'-') ? 1 : 0;
    const qsizetype whole = i;
    while (i < number.size() && isAsciiDigit(number[i]))
        ++i;
    // At least one digit before the point: ".50m" or "-m" is refused.
    if (i == whole)
        return std::nullopt;
    if (form.decimals > 0) {
        if (i == number.size() || number[i] != u'.')
            return std::nullopt;
        const qsizetype fraction = ++i;
        while (i < number.size() && isAsciiDigit(number[i]))
            ++i;
        // Exactly the form's decimals: "21.3m" is refused for MPSAS. A whole-number form has no
        // point, so "59.15Hz" fails the length check.
        if (i - fraction != form.decimals)
            return std::nullopt;
    }
    if (i != number.size())
        return std::nullopt;
    return number;
}

bool allDigits(QStringView text) { return !text.isEmpty() && std::all_of(text.begin(), text.end(), isAsciiDigit); }

} // namespace

Expected<Measurement> parseReply(QByteArrayView line)
{
    const auto decoded = replyText(line);
    if (!decoded)
        return Failure{decoded.error()};
    const QString &text = *decoded;
    if (text.isEmpty())
        return Failure{"no reply from the meter"};

    // Empty fields stay, so "r,,x" gives three fields.
    const QList<QStringView> fields = QStringView(text).split(u',');
    if (fields.size() < 2)
        return Failure{"reply has fewer than two fields: " + quoted(text)};

    // Field 0, the tag, is never looked at here.
    const auto mpsas = fieldNumber(fields[1], "MPSAS");
    if (!mpsas)
        return Failure{mpsas.error()};

    // Searches back from the last field to field 1. In "r,21.34m,...,012.5C,00004475" the serial
    // number does not end in "C", so field 5 is taken. With only "r,21.34m" and no "C" anywhere,
    // the temperature is read from the MPSAS field itself.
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
    Measurement measured{*mpsas, *temp, {}, {}};
    if (const Status plausible = withinBounds(measured, text); !plausible)
        return Failure{plausible.error()};
    // The fields in between are not needed for a reading; counts and frequency are
    // taken from them when the meter sends them ("0000000020c", "0000022921Hz").
    const auto whole = [](QStringView field, qsizetype suffix) -> std::optional<long long> {
        // The field is already trimmed, so a space before the mark stays in digits and allDigits
        // refuses it: "0000000020c" gives 20, "20 c" gives nothing.
        const QStringView digits = field.trimmed().chopped(suffix);
        if (!allDigits(digits))
            return std::nullopt;
        return parseInteger(digits);
    };
    // Only fields strictly between MPSAS and the temperature. The first field of each kind that
    // reads wins; one that does not read leaves the value empty, so a later field of that kind can
    // still fill it.
    for (qsizetype i = 2; i < tempField; ++i) {
        const QStringView field = fields[i].trimmed();
        if (field.endsWith(u"Hz") && !measured.frequency)
            measured.frequency = whole(field, 2);
        else if (field.endsWith(u'c') && !measured.counts)
            measured.counts = whole(field, 1);
    }
    return measured;
}

Expected<Measurement> parseWholeReply(QByteArrayView line)
{
    const auto decoded = replyText(line);
    // Unlike parseReply, the bad reply is quoted; fromUtf8 shows its invalid bytes as replacement
    // characters.
    if (!decoded)
        return Failure{decoded.error() + ": " + quoted(QString::fromUtf8(line).trimmed())};
    const QString &text = *decoded;
    if (text.isEmpty())
        return Failure{"an empty line came for a reply"};
    const auto unfit = [&text](const std::string &what) {
        return Failure{"the reply does not fit the meter's form, " + what + ": " + quoted(text)};
    };

    const QList<QStringView> fields = QStringView(text).split(u',');
    // Splitting non-empty text always gives at least one field, so fields[0] exists.
    if (fields[0] != u"r")
        return unfit("its tag is " + quoted(fields[0]) + ", not \"r\"");
    std::optional<QStringView> numbers[std::size(kReplyFields)];
    // Forms are checked before the count, so "r,21.34m,0000005915Hz" passes its two fields and
    // then fails as having 3 fields, not 6, while a misfit field ends the check at that field.
    for (qsizetype i = 1; i < std::min(fields.size(), kReplyFieldCount); ++i) {
        const FieldForm &form = kReplyFields[i - 1];
        numbers[i - 1] = numberOfForm(fields[i], form);
        if (!numbers[i - 1])
            return unfit("field " + std::to_string(i) + " " + quoted(fields[i]) + " is not " + form.name +
                         " such as \"" + form.example + "\"");
    }
    if (fields.size() < kReplyFieldCount)
        return unfit("it has " + std::to_string(fields.size()) + " fields, not " +
                     std::to_string(kReplyFieldCount));
    if (fields.size() > kReplyFieldCount + 1)
        return unfit("it has " + std::to_string(fields.size()) + " fields, not " +
                     std::to_string(kReplyFieldCount) + " or " + std::to_string(kReplyFieldCount + 1));
    // The one extra field allowed must be digits only, at most kLongestSerialNumber of them.
    if (fields.size() == kReplyFieldCount + 1 &&
        (!allDigits(fields.back()) || fields.back().size() > kLongestSerialNumber))
        return unfit("field " + std::to_string(kReplyFieldCount) + " " + quoted(fields.back()) +
                     " is not a serial number such as \"00004475\"");

    // The forms hold only digits, a point and a sign: every number reads.
    const auto mpsas = parseDecimal(*numbers[0]);
    // The forms guarantee digits, but a value too large for the type can still fail here.
    const auto frequency = parseInteger(*numbers[1]);
    const auto counts = parseInteger(*numbers[2]);
    const auto temp = parseDecimal(*numbers[4]);
    if (!mpsas || !temp || !frequency || !counts)
        return unfit("a number out of range");
    // Measurement's order is mpsas, temp, counts, frequency, unlike the reply's.
    const Measurement measured{*mpsas, *temp, counts, frequency};
    if (const Status plausible = withinBounds(measured, text); !plausible)
        return Failure{plausible.error()};
    return measured;
}

bool isReplyShaped(QByteArrayView line)
{
    const QByteArrayView text = line.trimmed();
    const qsizetype comma = text.indexOf(',');
    // "r" with no comma also counts, and so does " r ,..."; an empty line or "i,..." does not.
    return (comma < 0 ? text : text.first(comma)).trimmed() == "r";
}

std::string withoutLeadingZeros(std::string_view digits)
{
    const auto first = digits.find_first_not_of('0');
    // "00004475" gives "4475"; with no digit other than zero, the last character is kept, so
    // "0000" gives "0".
    return std::string(first == std::string_view::npos ? digits.substr(digits.size() - 1) : digits.substr(first));
}

std::optional<UnitInfo> parseUnitInfo(std::string_view answer)
{
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    // Every comma splits, empty fields kept. Fields beyond the fifth are allowed and ignored.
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
