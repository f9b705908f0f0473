// SPDX-License-Identifier: GPL-3.0-or-later
#include "ini_file.h"

#include "core/decimal_number.h"
#include "core/text_escape.h"

#include <QFile>
#include <QFileInfo>

#include <cstring>

namespace duskel {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }
bool isLineBreak(char c) { return c == '\n' || c == '\r'; }

// A key or group as a line of the file quotes it: a file of any bytes gives INI keys of
// any characters, which must not reach a terminal or the journal as they are.
QString printableKey(const QString &key)
{
    constexpr qsizetype kLongest = 64;
    QString text = key.left(kLongest);
    for (QChar &c : text) {
        if (c.unicode() < 0x20 || c.unicode() > 0x7e)
            c = u'?';
    }
    return key.size() > kLongest ? text + QStringLiteral("...") : text;
}

// Each key's value as its line has it, split into lines as QSettings splits them: a
// line ends at a line break or at a ';' outside quotes (the rest is a comment), and a
// backslash joins the next line to it; QSettings reads a line break inside quotes as
// part of the value, which here is the failure, with the number of the line the quote
// is on.
Expected<std::map<QString, QByteArray>> writtenValues(QByteArrayView data, const QString &file)
{
    std::map<QString, QByteArray> values;
    QByteArray group; // "" outside any group, else "name/"
    int lineNumber = 1;
    qsizetype at = data.startsWith("\xef\xbb\xbf") ? 3 : 0;
    const qsizetype end = data.size();
    const auto unmatchedQuote = [&file](int line) {
        return oneLineFailure(
            QStringLiteral("--config %1: line %2: a quote (\") not closed on its line, which would "
                           "take the lines below into its value; write \\\" for a quote mark")
                .arg(file)
                .arg(line));
    };
    while (true) {
        while (at < end && (isBlank(data[at]) || isLineBreak(data[at]))) {
            lineNumber += data[at] == '\n';
            ++at;
        }
        if (at == end)
            break;
        if (data[at] == ';') {
            while (at < end && !isLineBreak(data[at]))
                ++at;
            continue;
        }
        const qsizetype start = at;
        const int firstLine = lineNumber;
        qsizetype equals = -1;
        bool quoted = false;
        for (; at < end; ++at) {
            const char c = data[at];
            if (isLineBreak(c)) {
                if (quoted)
                    return unmatchedQuote(firstLine);
                break;
            }
            if (c == ';' && !quoted)
                break;
            if (c == '=' && !quoted && equals < 0) {
                equals = at;
            } else if (c == '"') {
                quoted = !quoted;
            } else if (c == '\\' && at + 1 < end) {
                // The escaped character, and a line break's second half with it.
                ++at;
                lineNumber += data[at] == '\n';
                if (at + 1 < end && isLineBreak(data[at]) && isLineBreak(data[at + 1]) &&
                    data[at] != data[at + 1]) {
                    ++at;
                    lineNumber += data[at] == '\n';
                }
            }
        }
        if (quoted)
            return unmatchedQuote(firstLine);
        const QByteArrayView line = data.sliced(start, at - start);
        if (line.startsWith('[')) {
            const qsizetype close = line.indexOf(']');
            const QByteArray name = line.sliced(1, (close < 0 ? line.size() : close) - 1).trimmed().toByteArray();
            group = name.compare("general", Qt::CaseInsensitive) == 0 ? QByteArray() : name + '/';
        } else if (equals >= 0) {
            const QByteArray key = data.sliced(start, equals - start).trimmed().toByteArray();
            values[QString::fromUtf8(group + key)] = data.sliced(equals + 1, at - equals - 1).toByteArray();
        }
    }
    return values;
}

// What QSettings drops of a value it reads: the text between the items of the list it
// makes at each comma outside quotes, and whether a backslash starts no escape.
struct ValueLayout {
    QStringList separators; // each comma with the blanks around it, in order
    bool droppedEscape = false;
};

bool isEscape(QByteArrayView value, qsizetype at)
{
    const char c = value[at];
    if ((c != '\0' && std::strchr("abfnrtv\"?'\\", c)) || (c >= '0' && c <= '7') || isLineBreak(c))
        return true;
    const auto isHexDigit = [](char d) {
        return (d >= '0' && d <= '9') || (d >= 'a' && d <= 'f') || (d >= 'A' && d <= 'F');
    };
    return c == 'x' && at + 1 < value.size() && isHexDigit(value[at + 1]);
}

ValueLayout layoutOf(QByteArrayView value)
{
    ValueLayout layout;
    qsizetype at = 0;
    while (at < value.size() && isBlank(value[at]))
        ++at;
    bool quoted = false;
    qsizetype blanksFrom = -1; // the blanks just before at, outside quotes
    while (at < value.size()) {
        const char c = value[at++];
        if (c == '\\') {
            if (at == value.size() || !isEscape(value, at))
                layout.droppedEscape = true;
            ++at;
            blanksFrom = -1;
        } else if (c == '"') {
            quoted = !quoted;
            blanksFrom = -1;
        } else if (c == ',' && !quoted) {
            const qsizetype from = blanksFrom < 0 ? at - 1 : blanksFrom;
            qsizetype next = at;
            while (next < value.size() && isBlank(value[next]))
                ++next;
            // Blanks that end the value are no part of it.
            const qsizetype to = next < value.size() ? next : at;
            layout.separators << QString::fromLatin1(value.sliced(from, to - from));
            at = next;
            blanksFrom = -1;
        } else if (isBlank(c) && !quoted) {
            if (blanksFrom < 0)
                blanksFrom = at - 1;
        } else {
            blanksFrom = -1;
        }
    }
    return layout;
}

} // namespace

Failure oneLineFailure(const QString &text) { return Failure{oneLineText(text).toStdString()}; }

IniFile::IniFile(QString name, std::unique_ptr<QSettings> settings, std::map<QString, QByteArray> written)
    : name_(std::move(name)), settings_(std::move(settings)), written_(std::move(written))
{
}

Expected<IniFile> IniFile::open(const QString &file, const QString &tooLongNote)
{
    const QFileInfo info(file);
    QFile content(file);
    if (!info.isFile() || !content.open(QIODevice::ReadOnly))
        return oneLineFailure(QStringLiteral("--config %1: no readable file there").arg(file));
    if (info.size() > kIniFileBytes)
        return oneLineFailure(QStringLiteral("--config %1: longer than %2 bytes%3")
                                  .arg(file, QString::number(kIniFileBytes), tooLongNote));
    auto written = writtenValues(content.read(kIniFileBytes), file);
    if (!written)
        return Failure{written.error()};
    auto settings = std::make_unique<QSettings>(file, QSettings::IniFormat);
    if (settings->status() != QSettings::NoError)
        return oneLineFailure(QStringLiteral("--config %1: not an INI file").arg(file));
    return IniFile(file, std::move(settings), std::move(written).take());
}

Expected<QString> IniFile::text(const QString &key) const
{
    const auto written = written_.find(key);
    const ValueLayout layout = layoutOf(written == written_.end() ? QByteArrayView() : written->second);
    if (layout.droppedEscape)
        return oneLineFailure(
            QStringLiteral("%1: %2: a backslash that starts no escape, which QSettings would drop "
                           "with the character after it; write \\\\ for a backslash")
                .arg(name_, printableKey(key.section(u'/', -1))));
    // QSettings reads the bytes as UTF-8, each invalid one as U+FFFD: another value.
    if (written != written_.end() && !written->second.isValidUtf8())
        return oneLineFailure(QStringLiteral("%1: %2: not UTF-8 text, which QSettings would read with "
                                             "replacement characters; write it in UTF-8")
                                  .arg(name_, printableKey(key.section(u'/', -1))));
    const QVariant value = settings_->value(key);
    if (value.typeId() != QMetaType::QStringList && value.typeId() != QMetaType::QVariantList)
        return value.toString();
    const QStringList items = value.toStringList();
    // Only a key QSettings spells otherwise than its line (%-escapes) has no layout.
    if (layout.separators.size() != items.size() - 1)
        return items.join(u", ");
    QString text = items.front();
    for (qsizetype i = 1; i < items.size(); ++i)
        text += layout.separators[i - 1] + items[i];
    return text;
}

std::vector<std::string> IniFile::unknownKeys(const std::set<QString> &known) const
{
    constexpr int kNamedKeys = 10;
    std::vector<std::string> lines;
    int unknown = 0;
    for (const QString &key : settings_->allKeys()) {
        const qsizetype slash = key.indexOf(u'/');
        // QSettings takes "#key=value" for a key; its author meant it commented out.
        if (known.count(key) || key.mid(slash + 1).startsWith(u'#'))
            continue;
        if (++unknown > kNamedKeys)
            continue;
        const QString where = slash < 0 ? QStringLiteral("outside any group")
                                        : QStringLiteral("in [%1]").arg(printableKey(key.left(slash)));
        lines.push_back(QStringLiteral("%1: unknown key %2 %3, ignored")
                            .arg(name_, printableKey(slash < 0 ? key : key.mid(slash + 1)), where)
                            .toStdString());
    }
    if (unknown > kNamedKeys)
        lines.push_back(QStringLiteral("%1: %2 more unknown keys, ignored")
                            .arg(name_)
                            .arg(unknown - kNamedKeys)
                            .toStdString());
    return lines;
}

std::optional<std::chrono::milliseconds> millisecondsOf(const QString &text, qint64 low, qint64 high)
{
    const auto ms = parseInteger(QStringView(text));
    if (!ms || *ms < low || *ms > high)
        return std::nullopt;
    return std::chrono::milliseconds(*ms);
}

} // namespace duskel
