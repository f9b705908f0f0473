// SPDX-License-Identifier: GPL-3.0-or-later
#include "meter_address.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>

namespace duskel {
namespace {

const QString kScheme = QStringLiteral("tcp://");

bool hostNameCharacters(QStringView host)
{
    for (const QChar c : host) {
        const bool allowed = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') ||
                             c == u'-' || c == u'.' || c == u'_';
        if (!allowed)
            return false;
    }
    return !host.isEmpty() && host.size() <= 253;
}

} // namespace

bool isNetworkName(const QString &name) { return name.startsWith(kScheme); }

std::optional<NetworkAddress> parseNetworkName(const QString &name)
{
    if (!isNetworkName(name))
        return std::nullopt;
    QStringView rest = QStringView(name).mid(kScheme.size());
    NetworkAddress address;
    QStringView portText;
    if (rest.startsWith(u'[')) {
        const qsizetype close = rest.indexOf(u']');
        if (close < 0)
            return std::nullopt;
        address.host = rest.mid(1, close - 1).toString();
        QHostAddress ip;
        if (!ip.setAddress(address.host) || ip.protocol() != QAbstractSocket::IPv6Protocol)
            return std::nullopt;
        rest = rest.mid(close + 1);
        if (!rest.isEmpty()) {
            if (!rest.startsWith(u':'))
                return std::nullopt;
            portText = rest.mid(1);
        }
    } else {
        const qsizetype colon = rest.indexOf(u':');
        const QStringView host = colon < 0 ? rest : rest.first(colon);
        if (!hostNameCharacters(host))
            return std::nullopt;
        address.host = host.toString();
        if (colon >= 0)
            portText = rest.mid(colon + 1);
    }
    if (!portText.isNull()) {
        bool ok = false;
        const uint port = portText.toUInt(&ok);
        if (!ok || port == 0 || port > 65535 || portText.startsWith(u'+'))
            return std::nullopt;
        address.port = static_cast<quint16>(port);
    }
    return address;
}

QString networkName(const NetworkAddress &address)
{
    const bool v6 = address.host.contains(u':');
    return kScheme + (v6 ? u'[' + address.host + u']' : address.host) + u':' + QString::number(address.port);
}

MeterList parseMeterList(const QByteArray &content)
{
    MeterList list;
    const QList<QByteArray> lines = content.split('\n');
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QString line = QString::fromUtf8(lines[i]).trimmed();
        if (line.isEmpty() || line.startsWith(u'#'))
            continue;
        if (parseNetworkName(line))
            list.names << line;
        else
            list.skipped.push_back("line " + std::to_string(i + 1) + ": \"" + line.toStdString() +
                                   "\" is no network meter (tcp://HOST or tcp://HOST:PORT)");
    }
    return list;
}

MeterList readMeterList(const QString &folder)
{
    QFile file(QDir(folder).filePath(QLatin1String(kMeterListFileName)));
    if (!QFileInfo(file.fileName()).isFile() || !file.open(QIODevice::ReadOnly))
        return {};
    return parseMeterList(file.read(64 * 1024));
}

} // namespace duskel
