// SPDX-License-Identifier: GPL-3.0-or-later
#include "text_escape.h"

#include <QJsonDocument>

namespace duskel {
namespace {

// QJsonDocument writes these characters only inside strings, so that escaping them
// over the whole document escapes exactly the strings.
QByteArray inertInHtml(QByteArray json)
{
    return json.replace('<', "\\u003c")
        .replace('>', "\\u003e")
        .replace('&', "\\u0026")
        .replace("\xe2\x80\xa8", "\\u2028")
        .replace("\xe2\x80\xa9", "\\u2029");
}

} // namespace

QString oneLineText(QStringView text)
{
    QString line = text.toString();
    for (QChar &c : line) {
        if (c.category() == QChar::Other_Control)
            c = u'?';
    }
    return line;
}

QString htmlEscaped(QStringView text)
{
    QString escaped;
    escaped.reserve(text.size());
    for (const QChar c : text) {
        switch (c.unicode()) {
        case u'&':
            escaped += QLatin1String("&amp;");
            break;
        case u'<':
            escaped += QLatin1String("&lt;");
            break;
        case u'>':
            escaped += QLatin1String("&gt;");
            break;
        case u'"':
            escaped += QLatin1String("&quot;");
            break;
        case u'\'':
            escaped += QLatin1String("&#39;");
            break;
        case u'\t':
        case u'\n':
        case u'\r':
            escaped += c;
            break;
        default:
            escaped += (c.unicode() < 0x20 || c.unicode() == 0x7f) ? QChar(u'?') : c;
        }
    }
    return escaped;
}

QByteArray jsonText(const QJsonObject &object)
{
    return inertInHtml(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

QByteArray jsonText(const QJsonArray &array)
{
    return inertInHtml(QJsonDocument(array).toJson(QJsonDocument::Compact));
}

QByteArray jsonString(QStringView text)
{
    // A document holds an array or an object: the string is the array's one element.
    const QByteArray array = jsonText(QJsonArray{text.toString()});
    return array.mid(1, array.size() - 2);
}

} // namespace duskel
