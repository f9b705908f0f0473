// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Where a program of ours listens, as its options write it: "[ADDRESS:]PORT". The
// address is an IPv4 address in dotted decimal, or an IPv6 address in brackets
// ("[::1]:10001"), each as the socket calls take it; without one it is 127.0.0.1, so
// that nothing is reachable from the network unless asked for.

#include "core/failure.h"

#include <QString>

namespace duskel {

struct ListenAddress {
    QString host = QStringLiteral("127.0.0.1"); // without brackets
    quint16 port = 0;
};

// The address, or a failure that quotes the text and says what is wrong with it.
Expected<ListenAddress> parseListenAddress(QStringView text);

// "127.0.0.1:10001", "[::1]:10001": the form parseListenAddress reads.
QString listenAddressText(const ListenAddress &address);

} // namespace duskel
