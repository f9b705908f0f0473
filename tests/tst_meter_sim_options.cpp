// SPDX-License-Identifier: GPL-3.0-or-later
// duskel_meter_sim's command line: what each option makes of the simulated meter, and
// the line a wrong one is refused with.

#include "simmeter/sim_meter_options.h"

#include <QTest>

using namespace duskel;

namespace {

// The options as one line, each field named, so that a table can give them exactly.
QString describe(const SimMeterOptions &o)
{
    // The trends part is added only when at least one trend is non-zero, so every row that gives
    // no trend option expects no " trends=" text; the "years" row gives 0.03, 0.02 and 0.4 and
    // expects "trends=0.03,0.02,0.4".
    QString trends;
    if (o.trends.brighteningPerYear != 0.0 || o.trends.sensitivityLossPerYear != 0.0 ||
        o.trends.milkyWayAtPlane != 0.0)
        trends = QStringLiteral(" trends=%1,%2,%3")
                     .arg(o.trends.brighteningPerYear)
                     .arg(o.trends.sensitivityLossPerYear)
                     .arg(o.trends.milkyWayAtPlane);
    // Options that are not set print as "-", the reply delay prints as its count (milliseconds,
    // going by the messages below), and the serial is added only when it is set.
    return QStringLiteral("link=%1 tcp=%2 site=%3,%4 seed=%5 delay=%6")
               .arg(o.link.value_or(QStringLiteral("-")), o.tcp ? listenAddressText(*o.tcp) : QStringLiteral("-"))
               .arg(o.site.latitude)
               .arg(o.site.longitude)
               .arg(o.seed ? QString::number(*o.seed) : QStringLiteral("-"))
               .arg(o.replyDelay.count()) +
           (o.serial ? QStringLiteral(" serial=%1").arg(*o.serial) : QString()) + trends;
}

} // namespace

// Data-driven: commandLine_data gives one row per command line, and commandLine parses each row
// and compares one string with the expected one.
class MeterSimOptionsTest : public QObject {
    Q_OBJECT
private slots:
    void commandLine_data();
    void commandLine();
};

void MeterSimOptionsTest::commandLine_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("result"); // the options, "help", "version", or the failure
    // With no options the site is 52,12.5, the reply delay is 0, and link, tcp and seed stay
    // unset.
    QTest::newRow("nothing") << QStringList{} << "link=- tcp=- site=52,12.5 seed=- delay=0";
    QTest::newRow("everything") << QStringList{"--link", "/tmp/meter", "--lat", "-33.9",         "--lon",
                                               "151.2",  "--seed",     "7",     "--reply-delay", "40"}
                                << "link=/tmp/meter tcp=- site=-33.9,151.2 seed=7 delay=40";
    QTest::newRow("network") << QStringList{"--tcp", "[::1]:10001"}
                             << "link=- tcp=[::1]:10001 site=52,12.5 seed=- "
                                "delay=0";
    QTest::newRow("network, port alone")
        << QStringList{"--tcp", "4000"} << "link=- tcp=127.0.0.1:4000 site=52,12.5 seed=- delay=0";
    // This row and the next two check the delay bounds: 600000 is accepted, while 600001 and -1
    // are both refused with the same line.
    QTest::newRow("longest delay") << QStringList{"--reply-delay", "600000"}
                                   << "link=- tcp=- site=52,12.5 seed=- delay=600000";
    QTest::newRow("serial") << QStringList{"--serial", "1002"}
                            << "link=- tcp=- site=52,12.5 seed=- delay=0 serial=1002";
    // The serial bound is 99999999, eight digits. 100000000 is refused, and so are a leading "+"
    // and an empty value.
    QTest::newRow("largest serial") << QStringList{"--serial", "99999999"}
                                    << "link=- tcp=- site=52,12.5 seed=- delay=0 serial=99999999";
    QTest::newRow("serial too large") << QStringList{"--serial", "100000000"}
                                      << "--serial needs a whole number from 0 to 99999999";
    QTest::newRow("serial signed") << QStringList{"--serial", "+12"}
                                   << "--serial needs a whole number from 0 to 99999999";
    QTest::newRow("serial empty") << QStringList{"--serial", ""}
                                  << "--serial needs a whole number from 0 to 99999999";
    QTest::newRow("years") << QStringList{"--brightening", "0.03", "--ageing", "0.02", "--milky-way", "0.4"}
                           << "link=- tcp=- site=52,12.5 seed=- delay=0 trends=0.03,0.02,0.4";
    // Each trend has its own range: brightening and ageing from -1 to 1, milky way from 0 to 2.
    // "nan" is refused as not a value in its range.
    QTest::newRow("brightening too fast")
        << QStringList{"--brightening", "1.5"} << "--brightening needs an MPSAS value from -1 to 1";
    QTest::newRow("milky way below zero")
        << QStringList{"--milky-way", "-0.1"} << "--milky-way needs an MPSAS value from 0 to 2";
    QTest::newRow("ageing no number") << QStringList{"--ageing", "nan"}
                                      << "--ageing needs an MPSAS value from -1 to 1";
    // The result is "help" even though "--seed x" would fail on its own, so a help request is
    // answered before the other options are checked.
    QTest::newRow("help") << QStringList{"--help", "--seed", "x"} << "help";
    QTest::newRow("version") << QStringList{"--version"} << "version";
    QTest::newRow("bare IPv6")
        << QStringList{"--tcp", "::1:10001"}
        << "--tcp: \"::1:10001\" is not [ADDRESS:]PORT: an IPv6 address goes in brackets, as in [::1]:10001";
    QTest::newRow("port 0") << QStringList{"--tcp", "127.0.0.1:0"}
                            << "--tcp: \"0\" is not a port number (1 to 65535)";
    QTest::newRow("delay too long") << QStringList{"--reply-delay", "600001"}
                                    << "--reply-delay needs a whole number of milliseconds, at most 600000";
    QTest::newRow("delay below zero") << QStringList{"--reply-delay", "-1"}
                                      << "--reply-delay needs a whole number of milliseconds, at most 600000";
    QTest::newRow("seed no number") << QStringList{"--seed", "x"} << "--seed needs a whole number";
    // One coordinate without the other is refused rather than paired with a default.
    QTest::newRow("latitude alone") << QStringList{"--lat", "10"} << "--lat and --lon go together";
    QTest::newRow("latitude wrong") << QStringList{"--lat", "-91", "--lon", "0"}
                                    << "--lat: \"-91\" is not a latitude from -90 to 90";
    QTest::newRow("unknown option") << QStringList{"--colour"} << "Unknown option 'colour'.";
    QTest::newRow("argument") << QStringList{"/dev/ttyUSB0"} << "unexpected argument \"/dev/ttyUSB0\"";
}

void MeterSimOptionsTest::commandLine()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, result);
    // The program name goes first, as in argv, so each row lists only the options.
    const auto parsed = parseSimMeterCommandLine(QStringList{QStringLiteral("duskel_meter_sim")} + arguments);
    QString got;
    // An error is checked first, then help, then version, so one string column can hold every
    // outcome: a failure line, "help", "version" or the described options.
    if (!parsed)
        got = QString::fromStdString(parsed.error());
    else if (parsed->request == ProgramRequest::Help)
        got = QStringLiteral("help");
    else if (parsed->request == ProgramRequest::Version)
        got = QStringLiteral("version");
    else
        got = describe(parsed->options);
    QCOMPARE(got, result);
}

// Runs the tests under a core application with no GUI, since parsing needs no windows.
QTEST_GUILESS_MAIN(MeterSimOptionsTest)
#include "tst_meter_sim_options.moc"
