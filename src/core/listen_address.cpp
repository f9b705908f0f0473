// SPDX-License-Identifier: GPL-3.0-or-later
#include "listen_address.h"

#include <arpa/inet.h>

namespace duskel {
namespace {

Failure bad(QStringView text, const char *why)
{
    return Failure{"\"" + text.toString().toStdString() + "\" " + why};
}

// Digits only: no sign, no white space, no leading "0x".
std::optional<quint16> portNumber(QStringView text)
{
    if (text.isEmpty() || text.size() > 5)
        return std::nullopt;
    uint number = 0;
    for (const QChar c : text) {
        if (c < u'0' || c > u'9')
            return std::nullopt;
        number = number * 10 + uint(c.unicode() - u'0');
    }
    if (number == 0 || number > 65535)
        return std::nullopt;
    return quint16(number);
}

// The address in the form the socket calls read it (inet_pton), which is where the
// programs listen: dotted decimal for IPv4, no scope and no white space.
bool isAddress(int family, QStringView host)
{
    const QByteArray text = host.toLatin1();
    unsigned char binary[sizeof(in6_addr)];
    return !host.contains(QChar(0)) && ::inet_pton(family, text.constData(), binary) == 1;
}

} // namespace

Expected<ListenAddress> parseListenAddress(QStringView text)
{
    ListenAddress address;
    QStringView port = text;
    if (text.startsWith(u'[')) {
        const qsizetype close = text.indexOf(u']');
        if (close < 0 || text.mid(close + 1, 1) != u":")
            return bad(text, "is not [ADDRESS]:PORT");
        const QStringView host = text.mid(1, close - 1);
        if (!isAddress(AF_INET6, host))
            return bad(host, "in brackets is not an IPv6 address");
        address.host = host.toString();
        port = text.mid(close + 2);
    } else if (text.count(u':') > 1) {
        // "::1" alone could be the address, or "::" and port 1: brackets say which.
        return bad(text, "is not [ADDRESS:]PORT: an IPv6 address goes in brackets, as in [::1]:10001");
    } else if (const qsizetype colon = text.indexOf(u':'); colon >= 0) {
        const QStringView host = text.first(colon);
        if (!isAddress(AF_INET, host))
            return bad(host, "is not an IP address to listen on");
        address.host = host.toString();
        port = text.mid(colon + 1);
    }
    const auto number = portNumber(port);
    if (!number)
        return bad(port, "is not a port number (1 to 65535)");
    address.port = *number;
    return address;
}

QString listenAddressText(const ListenAddress &address)
{
    const bool v6 = address.host.contains(u':');
    return (v6 ? u'[' + address.host + u']' : address.host) + u':' + QString::number(address.port);
}

} // namespace duskel
