// SPDX-License-Identifier: GPL-3.0-or-later
#include "meter_address.h"

#include "meter/reply.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QUrl>

namespace duskel {
namespace {

const QString kScheme = QStringLiteral("tcp://");
const QString kSerialNumberPrefix = QStringLiteral("meter:");
constexpr auto kLongestSerialNumber = qsizetype(kLongestUnitInfoField);

// Allows only ASCII letters, digits, '-', '.' and '_'. The loop accepts an empty host, so the
// final check is what refuses it, along with any host over 253 characters.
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
    const QUrl url(name, QUrl::StrictMode);
    // A name is a host and a port: nothing else a URL may carry, and a colon only
    // before a port ("tcp://meter:" is no name).
    if (!url.isValid() || !url.userInfo().isEmpty() || !url.path().isEmpty() || url.hasQuery() ||
        url.hasFragment() || name.endsWith(u':'))
        return std::nullopt;
    NetworkAddress address;
    address.host = url.host();
    // A colon in the host can only come from a bracketed address. It must also parse as IPv6, so a
    // bracketed text that QHostAddress reads as something else is refused.
    if (address.host.contains(u':')) {
        // QUrl takes an IPv6 address only in brackets, and checks it.
        QHostAddress ip;
        if (!ip.setAddress(address.host) || ip.protocol() != QAbstractSocket::IPv6Protocol)
            return std::nullopt;
    } else if (!hostNameCharacters(address.host)) {
        return std::nullopt;
    }
    const int port = url.port(kMeterTcpPort);
    if (port <= 0 || port > 65535)
        return std::nullopt;
    address.port = static_cast<quint16>(port);
    return address;
}

QString networkName(const NetworkAddress &address)
{
    const bool v6 = address.host.contains(u':');
    return kScheme + (v6 ? u'[' + address.host + u']' : address.host) + u':' + QString::number(address.port);
}

bool isSerialNumberName(const QString &name) { return name.startsWith(kSerialNumberPrefix); }

std::optional<std::string> parseSerialNumberName(const QString &name)
{
    if (!isSerialNumberName(name))
        return std::nullopt;
    // The text after "meter:" must be a non-empty run of ASCII digits no longer than
    // kLongestSerialNumber. Leading zeros are dropped so it compares equal to a serial read from a
    // meter.
    const QStringView digits = QStringView(name).mid(kSerialNumberPrefix.size());
    if (digits.isEmpty() || digits.size() > kLongestSerialNumber)
        return std::nullopt;
    for (const QChar c : digits) {
        if (c < u'0' || c > u'9')
            return std::nullopt;
    }
    return withoutLeadingZeros(digits.toLatin1().toStdString());
}

MeterList parseMeterList(const QByteArray &content)
{
    MeterList list;
    // Lines are split on line feeds only; trimming removes a trailing carriage return and spaces.
    // Line numbers in skipped messages count from 1 and include blank and comment lines.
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
    // A missing file, a folder, or a file that cannot be opened all give an empty list with
    // nothing skipped. A longer file is cut at 64 KiB, so its last line there may be partial.
    if (!QFileInfo(file.fileName()).isFile() || !file.open(QIODevice::ReadOnly))
        return {};
    return parseMeterList(file.read(64 * 1024));
}

} // namespace duskel
