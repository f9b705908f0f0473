// SPDX-License-Identifier: GPL-3.0-or-later
// The texts the programs' options take for where to listen: what each one gives, and
// the exact line a wrong one is refused with.

#include "core/listen_address.h"
#include "meter/meter_address.h"

#include <QTest>

using namespace duskel;

// QTest runs each test slot once per row its _data slot adds, fetching that row's columns by name.
class AddressesTest : public QObject {
    Q_OBJECT
private slots:
    void listenAddress_data();
    void listenAddress();
    void listenAddressText_data();
    void listenAddressText();
    void serialNumberName_data();
    void serialNumberName();
};

void AddressesTest::listenAddress_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("result"); // host, space, port; or the failure
    QTest::newRow("port alone") << "10001"
                                << "127.0.0.1 10001";
    QTest::newRow("IPv4 and port") << "0.0.0.0:10001"
                                   << "0.0.0.0 10001";
    QTest::newRow("IPv6 in brackets") << "[::1]:10001"
                                      << "::1 10001";
    QTest::newRow("IPv6 any") << "[::]:1"
                              << ":: 1";
    QTest::newRow("highest port") << "65535"
                                  << "127.0.0.1 65535";
    // A bare IPv6 address, with or without a port, gets a hint naming the bracket form instead of
    // a generic refusal.
    QTest::newRow("bare IPv6") << "::1"
                               << "\"::1\" is not [ADDRESS:]PORT: an IPv6 address goes in brackets, as in "
                                  "[::1]:10001";
    QTest::newRow("bare IPv6 and port")
        << "::1:10001"
        << "\"::1:10001\" is not [ADDRESS:]PORT: an IPv6 address goes in brackets, as in [::1]:10001";
    // Once the text starts with a bracket, a missing "]:" or missing port gives the bracket form's
    // message, with the whole text quoted.
    QTest::newRow("brackets, no port") << "[::1]"
                                       << "\"[::1]\" is not [ADDRESS]:PORT";
    QTest::newRow("brackets, no colon") << "[::1]10001"
                                        << "\"[::1]10001\" is not [ADDRESS]:PORT";
    QTest::newRow("unclosed bracket") << "[::1:10001"
                                      << "\"[::1:10001\" is not [ADDRESS]:PORT";
    // Here and in the address rows below, the message quotes only the address part, without
    // brackets or port.
    QTest::newRow("IPv4 in brackets") << "[127.0.0.1]:10001"
                                      << "\"127.0.0.1\" in brackets is not an IPv6 address";
    // Forms a looser reader takes, which the listening sockets would not bind as given.
    QTest::newRow("short IPv4") << "127.1:10001"
                                << "\"127.1\" is not an IP address to listen on";
    QTest::newRow("IPv4 with leading zero") << "127.0.0.01:10001"
                                            << "\"127.0.0.01\" is not an IP address to listen on";
    QTest::newRow("space before address") << " 127.0.0.1:10001"
                                          << "\" 127.0.0.1\" is not an IP address to listen on";
    QTest::newRow("IPv6 with scope") << "[fe80::1%lo]:10001"
                                     << "\"fe80::1%lo\" in brackets is not an IPv6 address";
    QTest::newRow("host name") << "localhost:10001"
                               << "\"localhost\" is not an IP address to listen on";
    // An empty address before the colon is refused as an address, not taken as the port-alone
    // form.
    QTest::newRow("empty address") << ":10001"
                                   << "\"\" is not an IP address to listen on";
    // With no address part, the whole text is read as the port, so the empty text fails the port
    // check.
    QTest::newRow("empty") << ""
                           << "\"\" is not a port number (1 to 65535)";
    QTest::newRow("no port") << "127.0.0.1:"
                             << "\"\" is not a port number (1 to 65535)";
    QTest::newRow("port 0") << "0"
                            << "\"0\" is not a port number (1 to 65535)";
    QTest::newRow("port too large") << "65536"
                                    << "\"65536\" is not a port number (1 to 65535)";
    // The value here is 10001, inside the range, yet it is refused: the check goes by the text's
    // form, not only its number.
    QTest::newRow("many digits") << "0000010001"
                                 << "\"0000010001\" is not a port number (1 to 65535)";
    QTest::newRow("signed port") << "+10001"
                                 << "\"+10001\" is not a port number (1 to 65535)";
    // The port part is quoted as it stands, so the leading space shows inside the quotes.
    QTest::newRow("space in port") << "127.0.0.1: 10001"
                                   << "\" 10001\" is not a port number (1 to 65535)";
    QTest::newRow("words") << "ten"
                           << "\"ten\" is not a port number (1 to 65535)";
}

void AddressesTest::listenAddress()
{
    QFETCH(QString, text);
    QFETCH(QString, result);
    // A good result prints as host, space, port, and a failure prints its error text, so one
    // column checks both.
    const auto address = parseListenAddress(text);
    const QString got =
        address ? address->host + u' ' + QString::number(address->port) : QString::fromStdString(address.error());
    QCOMPARE(got, result);
}

void AddressesTest::listenAddressText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("written");
    // The written form always carries the host, even when the option gave a port alone.
    QTest::newRow("port alone") << "10001"
                                << "127.0.0.1:10001";
    QTest::newRow("IPv4") << "0.0.0.0:4000"
                          << "0.0.0.0:4000";
    QTest::newRow("IPv6") << "[::1]:4000"
                          << "[::1]:4000";
}

// What the start line says can be given back as it is.
void AddressesTest::listenAddressText()
{
    QFETCH(QString, text);
    QFETCH(QString, written);
    const auto address = parseListenAddress(text);
    QVERIFY(address.ok());
    QCOMPARE(duskel::listenAddressText(*address), written);
    // Writing and parsing again must not fail, so the start line's text can be passed back as an
    // option.
    QVERIFY(parseListenAddress(written).ok());
}

void AddressesTest::serialNumberName_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("serial"); // "-" for no serial-number name
    // Leading zeros are dropped, so both spellings name the same serial number.
    QTest::newRow("as the meter gives it") << "meter:00004475"
                                           << "4475";
    QTest::newRow("without zeros") << "meter:4475"
                                   << "4475";
    // Only zeros leave a single 0, not an empty name.
    QTest::newRow("all zeros") << "meter:0000"
                               << "0";
    QTest::newRow("sixteen digits") << "meter:1234567890123456"
                                    << "1234567890123456";
    // Sixteen digits pass and seventeen do not, so the digit count is bounded.
    QTest::newRow("seventeen digits") << "meter:12345678901234567"
                                      << "-";
    QTest::newRow("empty") << "meter:"
                           << "-";
    QTest::newRow("a letter") << "meter:44a75"
                              << "-";
    QTest::newRow("a space") << "meter: 4475"
                             << "-";
    QTest::newRow("a sign") << "meter:-4475"
                            << "-";
    // Digits outside ASCII are refused, as are signs, spaces and letters.
    QTest::newRow("other digits") << QString::fromUtf8("meter:\u0664\u0664") << "-";
    QTest::newRow("a device") << "/dev/ttyUSB0"
                              << "-";
    // The meter: prefix is matched with its case.
    QTest::newRow("capitals") << "METER:4475"
                              << "-";
}

void AddressesTest::serialNumberName()
{
    QFETCH(QString, name);
    QFETCH(QString, serial);
    const auto parsed = parseSerialNumberName(name);
    // An absent result shows as "-", the table's mark for no serial-number name.
    QCOMPARE(parsed ? QString::fromStdString(*parsed) : QStringLiteral("-"), serial);
}

// Runs the tests under a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(AddressesTest)
#include "tst_addresses.moc"
