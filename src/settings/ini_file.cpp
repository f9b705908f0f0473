// SPDX-License-Identifier: GPL-3.0-or-later
#include "ini_file.h"

#include "core/decimal_number.h"
#include "core/text_escape.h"

#include <QFileInfo>

namespace duskel {

Failure oneLineFailure(const QString &text) { return Failure{oneLineText(text).toStdString()}; }

Expected<std::unique_ptr<QSettings>> openIniFile(const QString &file, const QString &tooLongNote)
{
    const QFileInfo info(file);
    if (!info.isFile() || !info.isReadable())
        return oneLineFailure(QStringLiteral("--config %1: no readable file there").arg(file));
    if (info.size() > kIniFileBytes)
        return oneLineFailure(QStringLiteral("--config %1: longer than %2 bytes%3")
                                  .arg(file, QString::number(kIniFileBytes), tooLongNote));
    auto ini = std::make_unique<QSettings>(file, QSettings::IniFormat);
    if (ini->status() != QSettings::NoError)
        return oneLineFailure(QStringLiteral("--config %1: not an INI file").arg(file));
    return ini;
}

std::optional<std::chrono::milliseconds> millisecondsOf(const QString &text, qint64 low, qint64 high)
{
    const auto ms = parseInteger(QStringView(text));
    if (!ms || *ms < low || *ms > high)
        return std::nullopt;
    return std::chrono::milliseconds(*ms);
}

} // namespace duskel
