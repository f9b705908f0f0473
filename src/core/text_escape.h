// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Texts this program did not write (the INI file's, the meter's, a failure's cause) as
// they go into a page, a picture or a JSON document: one way to escape each, for every
// place that shows them.

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>

namespace duskel {

// Text for HTML, SVG or XML, as element content and as a quoted attribute value:
// & < > " ' as character references. Control characters, which XML does not allow
// even as references, become "?"; tab, line feed and carriage return stay.
QString htmlEscaped(QStringView text);

// Text for one line of stderr: control characters (line breaks, terminal escapes)
// become "?".
QString oneLineText(QStringView text);

// Compact JSON, with "<", ">" and "&" in strings as \u escapes (and U+2028, U+2029),
// so that the text stays inert inside an HTML page's script as well.
QByteArray jsonText(const QJsonObject &object);
QByteArray jsonText(const QJsonArray &array);

// One JSON string literal, quotes included, escaped as jsonText escapes.
QByteArray jsonString(QStringView text);

} // namespace duskel
