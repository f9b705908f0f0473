// SPDX-License-Identifier: GPL-3.0-or-later
// duskel_logger through its real main, as a child process, against a simulated meter
// on a pseudo-terminal; and the station's loop in this process for the long soak.

#include "chart/night_data.h"
#include "core/local_time.h"
#include "datalog/data_file_reader.h"
#include "datalog/merged_rows.h"
#include "logger/logger_options.h"
#include "logger/station.h"
#include "simmeter/sim_meter.h"
#include "sky/sky_periods.h"
#include "test_support.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>
#include <QThread>

#include <unistd.h>

#include <QTimeZone>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <numeric>
#include <thread>

using namespace duskel;
using namespace duskel::test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// A plain row is the local date and time, then three fields of fixed width: for example "21.34", "
// 6.30" and "12.5", as once() checks.
const QRegularExpression
    kPlainRow(QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d (.{5}) (.{5}) (.{4})$"));

// An INI file with short waits, and whatever else is given.
QString writeConfig(const WorkDir &dir, const QString &logger, const QString &timing = {})
{
    // The file is always named logger.conf in the work directory; its [timing] group shortens
    // every wait so that a run takes milliseconds.
    const QString name = dir.file(QStringLiteral("logger.conf"));
    writeFile(name,
              ("[logger]\n" + logger +
               "\n[timing]\nreply_wait_ms=20\nreply_timeout_ms=300\nsettle_ms=0\n"
               "check_ms=20\nfirst_retry_ms=50\nlongest_retry_ms=200\n" +
               (timing.contains(u"line_quiet_ms") ? QString() : QStringLiteral("line_quiet_ms=20\n")) + timing)
                  .toUtf8());
    return name;
}

// The path of the logger executable that each LoggerProcess starts as a child.
const QString kLogger = QStringLiteral(DUSKEL_LOGGER_BINARY);

// For runs longer than numberedReplies() can number within the plausible MPSAS: reply k
// carries MPSAS 10 + (k mod 1000) / 100 and k / 1000 whole degrees.
SimMeter::Responder plausiblyNumberedReplies()
{
    // k = 1234 gives MPSAS 10 + 234 / 100 = 12.34 and temperature 1234 / 1000 = 1, written
    // "001.0C".
    return [](int k) {
        char line[96];
        std::snprintf(line, sizeof line, "r, %05.2fm,0000005915Hz,0000000000c,0000000.000s, %05.1fC\r\n",
                      10.0 + (k % 1000) / 100.0, double(k / 1000));
        // The reply is sent as soon as the request comes, with no delay.
        return SimReply{QByteArray(line), 0ms};
    };
}

// The request number each plain row of plausiblyNumberedReplies() answers.
std::vector<int> requestsOfRows(const QStringList &rows)
{
    // Each number is decoded back from the row's MPSAS and temperature: "12.34" and "1.0" give 234
    // + 1000 * 1 = 1234.
    std::vector<int> numbers;
    for (const QString &row : rows) {
        const QStringList words = row.simplified().split(u' ');
        // lround absorbs the binary error in values such as 12.34 - 10. A row that does not split
        // into five words gives -1, which can match no request number.
        numbers.push_back(words.size() == 5 ? int(std::lround((words[2].toDouble() - 10.0) * 100.0)) +
                                                  1000 * int(std::lround(words[4].toDouble()))
                                            : -1);
    }
    return numbers;
}

} // namespace

// Most slots run the logger as a child against a simulated meter on a pseudo-terminal; the soak,
// the sun tests and the longest-ID test run a Station on a thread of this process.
class LoggerTest : public QObject {
    Q_OBJECT
private slots:
    void badUsage_data();
    void badUsage();
    void helpAndVersion();
    void configFileAndCommandLine();
    void once();
    void onceFails();
    void onceTakesOnlyItsOwnWholeReply_data();
    void onceTakesOnlyItsOwnWholeReply();
    void runAndTerminate();
    void terminateDuringTheWait_data();
    void terminateDuringTheWait();
    void silentMeterComesBack();
    void deviceGoneAndBackUnderItsName();
    void portMissingAtStart();
    void unwritableFolder();
    void fileSizeLimitFailsTheWrite();
    void everyRowAnswersItsOwnRequest();
    void standardLayout_data();
    void standardLayout();
    void soakOfTenThousandReadings();
    void sunBelowOptions();
    void sunBelowAtAFixedClock_data();
    void sunBelowAtAFixedClock();
    void settingsAtTheirBounds_data();
    void settingsAtTheirBounds();
    void longestInstrumentIdNamesItsFile();
    void unknownKeysAreNamed();
    void unknownKeysOfAnyFileAreBounded();
    void localTimesInTheSiteZone_data();
    void localTimesInTheSiteZone();
    void impossibleValuesAreFailedReadings();
    void lateReplyIsDropped();
    void polarDaySaysWhenReadingsResume_data();
    void polarDaySaysWhenReadingsResume();
};

void LoggerTest::badUsage_data()
{
    QTest::addColumn<QStringList>("arguments");
    // When config is given, CONF in message stands for that file's path and is replaced before the
    // comparison.
    QTest::addColumn<QString>("config"); // the [logger] group of --config conf, when given
    QTest::addColumn<QString>("message");
    // With no config, the message must be what the logger prints first, before its usage.
    QTest::newRow("unknown option") << QStringList{"--port", "/dev/null", "--colour"} << ""
                                    << "duskel_logger: Unknown option 'colour'.";
    QTest::newRow("no port") << QStringList{} << ""
                             << "duskel_logger: no port given";
    QTest::newRow("speed no number") << QStringList{"--port", "x", "--speed", "fast"} << ""
                                     << "duskel_logger: --speed: \"fast\" is not a line speed";
    QTest::newRow("interval no number") << QStringList{"--port", "x", "--interval", "soon"} << ""
                                        << "duskel_logger: --interval: \"soon\" is not a number of minutes";
    QTest::newRow("interval below zero") << QStringList{"--port", "x", "--interval", "-1"} << ""
                                         << "duskel_logger: --interval: \"-1\" is below zero";
    QTest::newRow("no such layout") << QStringList{"--port", "x", "--layout", "xml"} << ""
                                    << "duskel_logger: --layout: \"xml\" is no layout";
    QTest::newRow("a value missing") << QStringList{"--port"} << ""
                                     << "duskel_logger: Missing value after '--port'.";
    QTest::newRow("stray argument") << QStringList{"--port", "x", "now"} << ""
                                    << "duskel_logger: unexpected argument \"now\"";
    QTest::newRow("config missing") << QStringList{"--config", "missing.conf"} << ""
                                    << "duskel_logger: --config missing.conf: no readable file there";
    // Errors found in the file name the file and the key, where command-line errors name the
    // option.
    QTest::newRow("config: bad speed") << QStringList{} << "port=x\nspeed=0"
                                       << "duskel_logger: CONF: speed: \"0\" is not a line speed";
    QTest::newRow("config: bad switch") << QStringList{} << "port=x\nnew_file_after_midnight=perhaps"
                                        << "duskel_logger: CONF: new_file_after_midnight: \"perhaps\" is neither";
    QTest::newRow("config: no port") << QStringList{} << "speed=9600"
                                     << "duskel_logger: no port given";
    // A tab in a [site] value is refused, like any other character that cannot stand in the value.
    QTest::newRow("site: a tab") << QStringList{} << "port=x\n[site]\nlocation_name=Cork\tHill"
                                 << "duskel_logger: CONF: location_name: holds a character that cannot stand";
    QTest::newRow("site: not ASCII") << QStringList{} << QString::fromUtf8("port=x\n[site]\ndata_supplier=Zürich")
                                     << "duskel_logger: CONF: data_supplier: holds a character that cannot stand";
    QTest::newRow("site: latitude out of range")
        << QStringList{} << "port=x\n[site]\nlatitude=95"
        << "duskel_logger: CONF: latitude: \"95\" is not a latitude from -90 to 90";
    QTest::newRow("site: longitude no number")
        << QStringList{} << "port=x\n[site]\nlongitude=east"
        << "duskel_logger: CONF: longitude: \"east\" is not a longitude from -180 to 180";
    // --sun-below needs both coordinates: giving --lat alone is refused.
    QTest::newRow("sun below without a position")
        << QStringList{"--port", "x", "--sun-below", "-12", "--lat", "52.5"} << ""
        << "duskel_logger: --sun-below needs the station's position: --lat and --lon, or latitude and longitude";
    QTest::newRow("sun below no number") << QStringList{"--port", "x", "--sun-below", "dusk"} << ""
                                         << "duskel_logger: --sun-below: \"dusk\" is not a number of degrees";
    QTest::newRow("latitude out of range") << QStringList{"--port", "x", "--lat", "91"} << ""
                                           << "duskel_logger: --lat: \"91\" is not a latitude from -90 to 90";
    QTest::newRow("standard without an instrument")
        << QStringList{"--layout", "standard"} << "port=x"
        << "duskel_logger: the standard layout names its files by the instrument";
    // A week is 7 * 24 * 60 = 10080 minutes, so 10080.5 lies just past the bound that
    // settingsAtTheirBounds takes.
    QTest::newRow("interval over a week") << QStringList{"--port", "x", "--interval", "10080.5"} << ""
                                          << "duskel_logger: --interval: \"10080.5\" is more than a week";
    // 1e300 is a valid number and is refused by the same bound, not as something that is not a
    // number.
    QTest::newRow("config: interval 1e300") << QStringList{} << "port=x\ninterval=1e300"
                                            << "duskel_logger: CONF: interval: \"1e300\" is more than a week";
    // duskel_YYYY_MM_DD_ and .dat take 22 of the 255 bytes of a file name.
    QTest::newRow("site: instrument_id of 234 characters")
        << QStringList{} << "port=x\n[site]\ninstrument_id=" + QString(234, u'a')
        << "duskel_logger: CONF: instrument_id: longer than 233 characters";
    // The zone name is checked against the system's zone database, as useTimeZone does.
    QTest::newRow("site: a zone no database knows")
        << QStringList{} << "port=x\n[site]\ntimezone=Mars/Olympus"
        << "duskel_logger: CONF: timezone: \"Mars/Olympus\" is no zone the system's time zone database knows";
    // A name that walks out of the database's folder is refused, and the message does not say that
    // no database knows it.
    QTest::newRow("site: a zone file's path") << QStringList{} << "port=x\n[site]\ntimezone=../../etc/passwd"
                                              << "duskel_logger: CONF: timezone: \"../../etc/passwd\" is no zone";
    // QSettings would read the lines below into the comment, [site]'s latitude with them.
    QTest::newRow("site: an unmatched quote")
        << QStringList{} << "port=x\n[site]\ncomment1=a 5\" screen\nlatitude=52.5"
        << "duskel_logger: --config CONF: line 4: a quote (\") not closed on its line, which would take the "
           "lines below into its value; write \\\" for a quote mark\n";
    // The \n escape inside the quoted value becomes a line break, which the message shows as ?, so
    // the line stays one line of printable text.
    QTest::newRow("config: a line break in a value")
        << QStringList{} << "speed=\"fast\\nslow\""
        << "duskel_logger: CONF: speed: \"fast?slow\" is not a line speed";
    // A port of the form meter: must be followed by digits only.
    QTest::newRow("serial number not digits")
        << QStringList{"--port", "meter:44a75"} << ""
        << "duskel_logger: --port: \"meter:44a75\" is no meter's serial number";
    QTest::newRow("serial number missing") << QStringList{} << "port=meter:"
                                           << "duskel_logger: CONF: port: \"meter:\" is no meter's serial number";
    // Seventeen digits are refused as too many for a serial number.
    QTest::newRow("serial number of 17 digits")
        << QStringList{"--port", "meter:12345678901234567"} << ""
        << "duskel_logger: --port: \"meter:12345678901234567\" is no meter's serial number";
    // A scan list that holds only a comma and blanks names no port.
    QTest::newRow("scan naming nothing") << QStringList{} << "port=meter:4475\nscan=\" , \""
                                         << "duskel_logger: CONF: scan: \" , \" names no serial port";
    QTest::newRow("scan pattern with an unclosed bracket")
        << QStringList{"--port", "meter:4475", "--scan", "/dev/ttyUSB*, /dev/tty["} << ""
        << "duskel_logger: --scan: \"/dev/ttyUSB*, /dev/tty[\" holds a pattern that is no wildcard pattern";
    // The [logger] prefix and "port=x\n#" come before 65536 x's, so the file is well over 65536
    // bytes.
    QTest::newRow("config over 64 KiB") << QStringList{} << "port=x\n#" + QString(65536, u'x')
                                        << "duskel_logger: --config CONF: longer than 65536 bytes";
}

// Bad usage is one line naming the problem, then the usage; exit 2, nothing opened.
void LoggerTest::badUsage()
{
    // Each row runs the real executable and checks its exit code, its two streams and the files
    // left behind.
    QFETCH(QStringList, arguments);
    QFETCH(QString, config);
    QFETCH(QString, message);
    WorkDir dir;
    // The config file is written as conf in the work directory, and --config goes after the other
    // arguments.
    if (!config.isEmpty()) {
        writeFile(dir.file(QStringLiteral("conf")), ("[logger]\n" + config + "\n").toUtf8());
        arguments << QStringLiteral("--config") << dir.file(QStringLiteral("conf"));
        message.replace(QStringLiteral("CONF"), dir.file(QStringLiteral("conf")));
    }
    LoggerProcess logger(kLogger, arguments, dir.path());
    // limitMs scales the allowance, so the test still passes on a slow machine.
    QVERIFY(logger.process.waitForFinished(limitMs(10000)));
    QCOMPARE(logger.process.exitCode(), 2);
    const QString err = QString::fromUtf8(logger.process.readAllStandardError());
    // startsWith because the usage text follows the message.
    QVERIFY2(err.startsWith(message), qPrintable(err));
    // The option --new-file-after-midnight stands as a sign that the whole usage was printed, not
    // just its first line.
    QVERIFY2(err.contains(u"Usage: ") && err.contains(u"--new-file-after-midnight"), qPrintable(err));
    QCOMPARE(logger.process.readAllStandardOutput(), QByteArray());
    // Nothing may be created beside the config file: no data file is opened on bad usage.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files), config.isEmpty() ? QStringList{} : QStringList{"conf"});
}

void LoggerTest::helpAndVersion()
{
    WorkDir dir;
    LoggerProcess help(kLogger, {QStringLiteral("--help")}, dir.path());
    QVERIFY(help.process.waitForFinished(limitMs(10000)));
    QCOMPARE(help.process.exitCode(), 0);
    const QString text = QString::fromUtf8(help.process.readAllStandardOutput());
    const QStringList options{
        "--config",  "--port", "--speed",      "--interval", "--folder", "--layout", "--new-file-after-midnight",
        "--serve",   "--mqtt", "--sun-below",  "--lat",      "--lon",    "--once",   "--help",
        "--version", "--scan", "--list-meters"};
    // Each option must appear in the help indented by two spaces, as an entry of its own.
    for (const QString &option : options)
        QVERIFY2(text.contains(QStringLiteral("  ") + option), qPrintable(option));
    // The usage line names every option, or none: never a list that leaves some out.
    const QString usage = text.section(u'\n', 0, 0);
    QVERIFY2(usage.startsWith(u"Usage: "), qPrintable(usage));
    // A usage line ending in [options] names none of them, which is allowed; otherwise each option
    // must be in it.
    const bool generic = usage.endsWith(u" [options]");
    for (const QString &option : options)
        QVERIFY2(generic || usage.contains(option), qPrintable(usage + QStringLiteral(" lacks ") + option));
    LoggerProcess version(kLogger, {QStringLiteral("--version")}, dir.path());
    QVERIFY(version.process.waitForFinished(limitMs(10000)));
    QCOMPARE(version.process.exitCode(), 0);
    // --version prints one line on stdout and exits 0.
    QCOMPARE(version.process.readAllStandardOutput(), QByteArray("duskel_logger 0.1.0\n"));
}

// The INI file gives the values; the command line wins over it.
void LoggerTest::configFileAndCommandLine()
{
    WorkDir dir;
    writeFile(dir.file(QStringLiteral("c.conf")),
              "[logger]\nport=/dev/ttyUSB7\nspeed=9600\ninterval=2.5\n"
              "folder=/var/lib/duskel\nlayout=csv\nnew_file_after_midnight=true\n");
    // The file gives port, speed, interval, folder, layout and the switch; --speed and --layout on
    // the command line override two of them.
    const auto parsed = parseLoggerCommandLine(
        {QStringLiteral("duskel_logger"), QStringLiteral("--config"), dir.file(QStringLiteral("c.conf")),
         QStringLiteral("--speed"), QStringLiteral("19200"), QStringLiteral("--layout"), QStringLiteral("plain")});
    // error() is read only when parsing failed, so the message is empty when it succeeded.
    QVERIFY2(parsed.ok(), parsed.ok() ? "" : parsed.error().c_str());
    const LoggerOptions &o = parsed->options;
    QCOMPARE(o.port, QStringLiteral("/dev/ttyUSB7"));
    QCOMPARE(o.speed, 19200);
    QVERIFY(o.intervalMinutes == 2.5);
    QCOMPARE(o.folder, QStringLiteral("/var/lib/duskel"));
    QVERIFY(o.layout == Layout::Plain);
    QVERIFY(o.newFileAfterMidnight);
    QVERIFY(!o.once);
    // The start line names each setting in use; runAndTerminate expects the same form as the first
    // stderr line of a running logger.
    QCOMPARE(Station(o).startLine(),
             std::string("duskel_logger 0.1.0: port /dev/ttyUSB7, speed 19200, interval 2.5 "
                         "min, folder /var/lib/duskel, layout plain, new file after midnight"));
    // Defaults.
    const auto plain = parseLoggerCommandLine({QStringLiteral("duskel_logger"), QStringLiteral("--port=/dev/x")});
    QVERIFY(plain.ok());
    QCOMPARE(plain->options.speed, 115200);
    QVERIFY(plain->options.intervalMinutes == 1.0);
    QCOMPARE(plain->options.folder, QStringLiteral("."));
    QVERIFY(plain->options.layout == Layout::Plain && !plain->options.newFileAfterMidnight);
    // Without [timing], the reply wait is 5000 ms, far above the 20 ms writeConfig sets.
    QVERIFY(plain->options.timings.replyWait == 5000ms);
}

void LoggerTest::once()
{
    WorkDir dir;
    // SimMeter::always gives the same reply to every request.
    SimMeter meter(SimMeter::always("r, 21.34m,0000005915Hz,0000000000c,0000000.000s, 012.5C\r\n"));
    const QString config = writeConfig(dir, QStringLiteral("folder=."));
    // The stamp is written in whole seconds, so the clock is floored before the start so that the
    // row's stamp can be no earlier.
    const double before = std::floor(wallClockNow());
    LoggerProcess logger(kLogger,
                         {QStringLiteral("--config"), config, QStringLiteral("--port"), meter.devicePath(),
                          QStringLiteral("--once")},
                         dir.path());
    QVERIFY(logger.process.waitForFinished(limitMs(10000)));
    QCOMPARE(logger.process.exitCode(), 0);
    QCOMPARE(logger.process.readAllStandardError(), QByteArray());
    const QString out = QString::fromUtf8(logger.process.readAllStandardOutput());
    // Exactly one line: the values of the reply after its 19-character stamp.
    QVERIFY2(out.endsWith(u" 21.34  6.30 12.5\n") && out.count(u'\n') == 1, qPrintable(out));
    const QString stamp = out.left(19);
    // The stamp's fixed-width form sorts as text in the order of time, so a string comparison is
    // enough.
    QVERIFY(stamp >= QString::fromStdString(localTimeText(before, kReadingTimeFormat)));
    // One request and nothing more: --once asks the meter for no identity.
    QCOMPARE(meter.received(), QByteArray("rx\r"));
    // --once writes its row to stdout and opens no data file.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList{"logger.conf"}); // no data file
}

void LoggerTest::onceFails()
{
    WorkDir dir;
    // A reply of garbage fails the reading, and --once then exits 1 with one line on stderr and
    // nothing on stdout.
    SimMeter meter(SimMeter::always("garbage\r\n"));
    const QString config = writeConfig(dir, QStringLiteral("port=") + meter.devicePath());
    LoggerProcess logger(kLogger, {QStringLiteral("--config"), config, QStringLiteral("--once")}, dir.path());
    QVERIFY(logger.process.waitForFinished(limitMs(10000)));
    QCOMPARE(logger.process.exitCode(), 1);
    QCOMPARE(logger.process.readAllStandardOutput(), QByteArray());
    const QStringList lines = logger.errorLines();
    QCOMPARE(lines.size(), 1);
    QVERIFY2(lines.front().startsWith(u"Reading failed: "), qPrintable(lines.front()));

    // The --port on the command line overrides the port from the file and names a device that does
    // not exist.
    LoggerProcess missing(kLogger,
                          {QStringLiteral("--config"), config, QStringLiteral("--port"),
                           QStringLiteral("/dev/ttyDUSKEL-missing"), QStringLiteral("--once")},
                          dir.path());
    QVERIFY(missing.process.waitForFinished(limitMs(10000)));
    QCOMPARE(missing.process.exitCode(), 1);
    QVERIFY(missing.errorLines().value(0).startsWith(u"Reading failed: cannot open /dev/ttyDUSKEL-missing: "));
}

// The station's reading is the meter's whole reply to this very request: a corrupted
// reply, or a line that comes unasked beside it, is a failed reading with one line,
// never a row of values the meter did not measure.
void LoggerTest::onceTakesOnlyItsOwnWholeReply_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<int>("replyDelayMs");
    QTest::addColumn<QByteArray>("stray"); // sent unasked strayDelayMs after the request
    QTest::addColumn<int>("strayDelayMs");
    QTest::addColumn<QString>("expected"); // the row's values, or the whole line on stderr
    // A well-formed reply, without its line end, which each row adds or leaves off.
    const QByteArray whole = "r, 14.23m,0000100423Hz,0000000423c,0000000.000s, 020.0C";
    const QString values = QStringLiteral(" 14.23  3.74 20.0");
    const QString unfit = QStringLiteral("Reading failed: the reply does not fit the meter's form, ");
    const auto quotedReply = [](const QByteArray &reply) { return u'"' + QString::fromUtf8(reply) + u'"'; };
    const QByteArray stray = "r, 25.55m,0000000100Hz,0000000001c,0000000.000s,-030.0C";

    // An empty stray sends nothing, so this row has only the reply.
    QTest::newRow("the whole reply") << whole + "\r\n" << 0 << QByteArray() << 5 << values;
    const QByteArray noMark = "r, 14.23,0000100423Hz,0000000423c,0000000.000s, 020.0C";
    QTest::newRow("no m") << noMark + "\r\n"
                          << 0 << QByteArray() << 5
                          << unfit + "field 1 \" 14.23\" is not MPSAS such as \"21.34m\": " + quotedReply(noMark);
    const QByteArray comma = "r, 14,23m,0000100423Hz,0000000423c,0000000.000s, 020.0C";
    QTest::newRow("a comma for the point")
        << comma + "\r\n"
        << 0 << QByteArray() << 5
        << unfit + "field 1 \" 14\" is not MPSAS such as \"21.34m\": " + quotedReply(comma);
    const QByteArray noC = "r, 14.23m,0000100423Hz,0000000423c,0000000.000s, 027.2";
    QTest::newRow("no C") << noC + "\r\n"
                          << 0 << QByteArray() << 5
                          << unfit +
                                 "field 5 \" 027.2\" is not temperature such as \"012.5C\": " + quotedReply(noC);
    // The stale half is glued in front of the reply: field 1 " 19.99m" still fits, but field 2
    // becomes "0000100422r", from the stale digits and the real reply's tag.
    const QByteArray halfInFront = "r, 19.99m,0000100422" + whole;
    QTest::newRow("a stale half line in front")
        << halfInFront + "\r\n"
        << 0 << QByteArray() << 5
        << unfit +
               "field 2 \"0000100422r\" is not frequency such as \"0000005915Hz\": " + quotedReply(halfInFront);
    // A line with another tag counts as no reply at all, not as a reply that does not fit.
    const QByteArray wrongTag = "x, 14.23m,0000100423Hz,0000000423c,0000000.000s, 020.0C";
    QTest::newRow("a wrong tag") << wrongTag + "\r\n"
                                 << 0 << QByteArray() << 5
                                 << "Reading failed: no reply from the meter, only " + quotedReply(wrongTag);
    const QString twoAnswers = QStringLiteral(
        "Reading failed: 2 answers to one request: is the meter set to report by itself? The first: ");
    // Two lines in one write: the first of them, the stray, is the one named.
    QTest::newRow("two replies at once") << stray + "\r\n" + whole + "\r\n"
                                         << 0 << QByteArray() << 5 << twoAnswers + quotedReply(stray);
    // Here the stray comes at 5 ms and the reply at 80 ms, so the stray is first and named.
    QTest::newRow("a stray reply after the request, then the real one") << whole + "\r\n"
                                                                        << 80 << stray + "\r\n"
                                                                        << 5 << twoAnswers + quotedReply(stray);
    // Here the reply comes first and the stray 80 ms later, within the quiet time of limitMs(300),
    // so both are seen and the real reply is named.
    QTest::newRow("the real reply, then a stray one") << whole + "\r\n"
                                                      << 0 << stray + "\r\n"
                                                      << 80 << twoAnswers + quotedReply(whole);
    // A noise line at 5 ms, before the reply at 40 ms, is passed over, and the reading succeeds.
    QTest::newRow("noise before the reply is passed over")
        << whole + "\r\n"
        << 40 << QByteArray("\x01\x02 noise\r\n") << 5 << values;
    // A line ended by a carriage return alone is a whole line, so the reply that follows 35 ms
    // later is read on its own.
    QTest::newRow("a line ended by a carriage return alone is not glued to the reply")
        << whole + "\r\n"
        << 40 << QByteArray("noise;-31.0;0;100000;10.00\r") << 5 << values;
    // Either line end alone closes a reply.
    QTest::newRow("a carriage return alone") << whole + "\r" << 0 << QByteArray() << 5 << values;
    QTest::newRow("a line feed alone") << whole + "\n" << 0 << QByteArray() << 5 << values;
    QTest::newRow("an empty line") << QByteArray("\r\n") << 0 << QByteArray() << 5
                                   << QStringLiteral(
                                          "Reading failed: no reply from the meter, only an empty line");
    // The 15 bytes are "r, 14.23m,00001", with no line end to close them.
    QTest::newRow("a reply cut short") << QByteArray("r, 14.23m,00001") << 0 << QByteArray() << 5
                                       << QStringLiteral(
                                              "Reading failed: a reply cut short (15 bytes, no line end)");
}

void LoggerTest::onceTakesOnlyItsOwnWholeReply()
{
    QFETCH(QByteArray, reply);
    QFETCH(int, replyDelayMs);
    QFETCH(QByteArray, stray);
    QFETCH(int, strayDelayMs);
    QFETCH(QString, expected);
    WorkDir dir;
    // The responder captures this row's fetched values by reference, and they live until the end
    // of the slot.
    SimMeter meter([&](int) {
        return SimReply{reply, std::chrono::milliseconds(replyDelayMs), stray,
                        std::chrono::milliseconds(strayDelayMs)};
    });
    // The quiet time after the reply must outlast the gap between the two lines.
    const QString config = writeConfig(dir, QStringLiteral("port=") + meter.devicePath(),
                                       QStringLiteral("line_quiet_ms=%1\n").arg(limitMs(300)));
    LoggerProcess logger(kLogger, {QStringLiteral("--config"), config, QStringLiteral("--once")}, dir.path());
    QVERIFY(logger.process.waitForFinished(limitMs(10000)));
    // Whether a row is expected to succeed follows from the text of its expected line.
    const bool reading = !expected.startsWith(u"Reading failed: ");
    QCOMPARE(logger.process.exitCode(), reading ? 0 : 1);
    if (reading) {
        QCOMPARE(logger.errors(), QString());
        const QString out = QString::fromUtf8(logger.process.readAllStandardOutput());
        // mid(19) drops the 19-character stamp before the values and the line break.
        QCOMPARE(out.mid(19), expected + u'\n');
    } else {
        QCOMPARE(logger.process.readAllStandardOutput(), QByteArray());
        QCOMPARE(logger.errorLines(), QStringList{expected});
    }
}

void LoggerTest::runAndTerminate()
{
    WorkDir dir;
    SimMeter meter(numberedReplies());
    // 0.002 minutes is 0.12 s between readings.
    const QString config = writeConfig(dir, QStringLiteral("port=%1\ninterval=0.002").arg(meter.devicePath()));
    LoggerProcess logger(
        kLogger, {QStringLiteral("--config"), config, QStringLiteral("--new-file-after-midnight")}, dir.path());
    QTRY_VERIFY_WITH_TIMEOUT(rowsIn(dir.path()).size() >= 4, limitMs(10000));
    // stop ends the child and gives the seconds it took to exit, which must fall below a scaled
    // second.
    const double took = logger.stop();
    QVERIFY2(took >= 0 && took < limitSeconds(1.0), qPrintable(QString::number(took)));
    QCOMPARE(logger.process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(logger.process.exitCode(), 0);
    // One line at start, none per good reading.
    QCOMPARE(
        logger.errorLines(),
        QStringList{QStringLiteral("duskel_logger 0.1.0: port %1, speed 115200, interval 0.002 min, folder ., "
                                   "layout plain, new file after midnight")
                        .arg(meter.devicePath())});
    const QStringList rows = rowsIn(dir.path());
    // The rows are the numbered replies in order from 1, with none lost or doubled.
    QCOMPARE(mpsasOfRows(rows), numbered(1, int(rows.size())));
    QVERIFY(meter.requestCount() - rows.size() <= 1); // at most the one abandoned
    for (const QString &row : rows)
        QVERIFY2(kPlainRow.match(row).hasMatch(), qPrintable(row));
    // The readings are spaced by the interval (0.12 s), on the check instants.
    const auto times = meter.requestTimes();
    // The gaps between requests are checked against 115 ms, a little under the 120 ms interval.
    for (std::size_t i = 1; i < times.size(); ++i)
        QVERIFY(times[i] - times[i - 1] > 115ms);
}

void LoggerTest::terminateDuringTheWait_data()
{
    QTest::addColumn<QString>("timing");
    // Each row makes one wait long, so that the termination falls inside it.
    QTest::newRow("the fixed wait") << "reply_wait_ms=5000\n";
    QTest::newRow("the reply wait") << "reply_timeout_ms=30000\n";
    // The reply times out after 100 ms, and the quiet wait of 30 s that follows is where the
    // termination falls.
    QTest::newRow("the quiet line after a time-out") << "reply_timeout_ms=100\nline_quiet_ms=30000\n";
}

// A reading under way is abandoned: no half row, exit 0 within a second.
void LoggerTest::terminateDuringTheWait()
{
    QFETCH(QString, timing);
    WorkDir dir;
    SimMeter meter([](int) { return SimReply{QByteArray(), 0ms}; }); // never answers
    const QString config = writeConfig(dir, QStringLiteral("port=") + meter.devicePath(), timing);
    LoggerProcess logger(kLogger, {QStringLiteral("--config"), config}, dir.path());
    // The first request has been sent, so a reading is under way.
    QTRY_COMPARE_WITH_TIMEOUT(meter.requestCount(), 1, limitMs(10000));
    // A span into the wait, past the time-out of 100 ms of the last case, however slowly
    // the logger runs; no wait here is shorter than 5 s.
    QTest::qWait(limitMs(300));
    const double took = logger.stop();
    QVERIFY2(took >= 0 && took < limitSeconds(1.0), qPrintable(QString::number(took)));
    QCOMPARE(logger.process.exitCode(), 0);
    QCOMPARE(logger.errorLines().size(), 1); // the start line, no failure
    // No data file was created: an abandoned reading leaves no row.
    QCOMPARE(QDir(dir.path()).entryList({QStringLiteral("duskel_*")}, QDir::Files), QStringList());
}

void LoggerTest::silentMeterComesBack()
{
    WorkDir dir;
    std::atomic<bool> silent{false};
    // answered counts only the requests that were answered, so the rows go on 20.01, 20.02 and so
    // on with no gap across the silence.
    SimMeter meter([&silent, answered = 0](int) mutable {
        if (silent)
            return SimReply{QByteArray(), 0ms};
        ++answered;
        return SimReply{QByteArray("r, ") + QByteArray::number(20.0 + answered / 100.0, 'f', 2) +
                            "m,0000005915Hz,0000000000c,0000000.000s, 012.5C\r\n",
                        0ms};
    });
    const QString config = writeConfig(dir, QStringLiteral("port=%1\ninterval=0.002").arg(meter.devicePath()));
    LoggerProcess logger(
        kLogger, {QStringLiteral("--config"), config, QStringLiteral("--new-file-after-midnight")}, dir.path());
    // At least two rows are written before the meter goes silent.
    QTRY_VERIFY_WITH_TIMEOUT(rowsIn(dir.path()).size() >= 2, limitMs(10000));
    silent = true;
    QTRY_VERIFY_WITH_TIMEOUT(logger.errorLines().size() >= 5, limitMs(10000)); // four failures
    // From here the meter answers again, and the logger must report one recovery.
    silent = false;
    const int before = int(rowsIn(dir.path()).size());
    QTRY_VERIFY_WITH_TIMEOUT(rowsIn(dir.path()).size() >= before + 3, limitMs(10000));
    QVERIFY(logger.stop() >= 0);
    const QStringList lines = logger.errorLines();
    const QRegularExpression failure(
        QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d Reading failed: .+; "
                       "trying again in (\\d+ ms)$"));
    const QRegularExpression recovery(
        QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d meter answers again "
                       "after (\\d+) failed attempts?$"));
    // pauses collects the retry wait of each failure; with first_retry_ms=50 and
    // longest_retry_ms=200 from writeConfig they go 50, 100, 200, 200.
    QStringList pauses;
    int failures = 0, recoveries = 0;
    // The first line is the start line; every later line must be a failure or a recovery, and any
    // other line fails the test.
    for (const QString &line : lines.mid(1)) {
        if (const auto m = failure.match(line); m.hasMatch()) {
            ++failures;
            pauses << m.captured(1);
        } else if (const auto r = recovery.match(line); r.hasMatch()) {
            ++recoveries;
            // The recovery line counts the failed attempts before it, so it must equal the
            // failures seen so far.
            QCOMPARE(r.captured(1).toInt(), failures);
        } else {
            QFAIL(qPrintable(line));
        }
    }
    QCOMPARE(recoveries, 1);
    // The pause grows, doubling up to its longest.
    QCOMPARE(pauses.mid(0, 4), (QStringList{"50 ms", "100 ms", "200 ms", "200 ms"}));
    // Every answer became a row, in order, with no gap in the numbering.
    const QStringList rows = rowsIn(dir.path());
    QCOMPARE(mpsasOfRows(rows), numbered(1, int(rows.size())));
}

void LoggerTest::deviceGoneAndBackUnderItsName()
{
    WorkDir dir;
    // The logger is given a symbolic link, so the device behind the name can change while the
    // logger runs.
    const QString name = dir.file(QStringLiteral("ttyMETER"));
    auto meter = std::make_unique<SimMeter>(numberedReplies());
    QVERIFY(QFile::link(meter->devicePath(), name));
    const QString config = writeConfig(dir, QStringLiteral("port=%1\ninterval=0.002").arg(name));
    LoggerProcess logger(
        kLogger, {QStringLiteral("--config"), config, QStringLiteral("--new-file-after-midnight")}, dir.path());
    QTRY_VERIFY_WITH_TIMEOUT(rowsIn(dir.path()).size() >= 2, limitMs(10000));
    // The meter's device goes away while the link stays, so readings fail.
    meter->disappear();
    // The start line and at least two failures.
    QTRY_VERIFY_WITH_TIMEOUT(logger.errorLines().size() >= 3, limitMs(10000));
    // Plugged back: a new device under the same name.
    auto back = std::make_unique<SimMeter>(numberedReplies());
    QVERIFY(QFile::remove(name));
    // The same name now points at a new pseudo-terminal, which the logger must open by name again.
    QVERIFY(QFile::link(back->devicePath(), name));
    QTRY_VERIFY_WITH_TIMEOUT(back->requestCount() >= 3, limitMs(10000));
    QVERIFY(logger.stop() >= 0);
    QCOMPARE(logger.process.exitCode(), 0);
    const QStringList lines = logger.errorLines();
    QVERIFY2(lines.filter(QRegularExpression(QStringLiteral(" meter answers again after \\d+ failed attempts?$")))
                     .size() == 1,
             qPrintable(lines.join(u'\n')));
    QVERIFY(rowsIn(dir.path()).size() >= 4);
    // The first meter is destroyed only after the logger has stopped.
    meter.reset();
}

// A port that cannot be opened at start is one more failed attempt: it keeps trying.
void LoggerTest::portMissingAtStart()
{
    WorkDir dir;
    // The name does not exist yet when the logger starts.
    const QString name = dir.file(QStringLiteral("ttyLATER"));
    const QString config = writeConfig(dir, QStringLiteral("port=%1\ninterval=0.002").arg(name));
    LoggerProcess logger(kLogger, {QStringLiteral("--config"), config}, dir.path());
    QTRY_VERIFY_WITH_TIMEOUT(logger.errorLines().size() >= 3, limitMs(10000));
    // The first failure names the port it could not open.
    QVERIFY2(logger.errorLines().value(1).contains(QStringLiteral("Reading failed: cannot open %1: ").arg(name)),
             qPrintable(logger.errorLines().value(1)));
    SimMeter meter(numberedReplies());
    // Once the link appears, the logger's retries open it and rows follow.
    QVERIFY(QFile::link(meter.devicePath(), name));
    QTRY_VERIFY_WITH_TIMEOUT(rowsIn(dir.path()).size() >= 2, limitMs(10000));
    QVERIFY(logger.stop() >= 0);
    QCOMPARE(logger.process.exitCode(), 0);
}

// Each reading reports the folder with its row, and the next one tries again.
void LoggerTest::unwritableFolder()
{
    WorkDir dir;
    SimMeter meter(numberedReplies());
    // A plain file named data stands where the folder data/night would have to be created.
    writeFile(dir.file(QStringLiteral("data")), "a file where the folder should be");
    const QString config =
        writeConfig(dir, QStringLiteral("port=%1\ninterval=0.002\nfolder=data/night").arg(meter.devicePath()));
    LoggerProcess logger(
        kLogger, {QStringLiteral("--config"), config, QStringLiteral("--new-file-after-midnight")}, dir.path());
    QTRY_VERIFY_WITH_TIMEOUT(logger.errorLines().size() >= 3, limitMs(10000));
    const QString line = logger.errorLines().value(1);
    // The failure names the file it could not create and carries the whole row, here the first
    // numbered reply, so the reading is not lost from the log.
    QVERIFY2(QRegularExpression(
                 QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d Saving failed: cannot create "
                                "data/night/duskel_\\d{4}_\\d\\d_\\d\\d\\.dat: .+; the reading: "
                                "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d 20\\.01  5\\.50 12\\.5$"))
                 .match(line)
                 .hasMatch(),
             qPrintable(line));
    QVERIFY(QFile::remove(dir.file(QStringLiteral("data"))));
    // Once the folder can exist, the next readings are saved in it.
    QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("data/night")));
    QTRY_VERIFY_WITH_TIMEOUT(rowsIn(dir.file(QStringLiteral("data/night"))).size() >= 2, limitMs(10000));
    QVERIFY(logger.stop() >= 0);
}

// A file-size limit (ulimit -f) refuses a row as a full disk does: the row is reported
// and not saved, no part of it stays, and the logger goes on. The kernel's SIGXFSZ
// for such a write would otherwise end the night.
void LoggerTest::fileSizeLimitFailsTheWrite()
{
    WorkDir dir;
    SimMeter meter(numberedReplies());
    const QString config = writeConfig(dir, QStringLiteral("port=%1\ninterval=0.002").arg(meter.devicePath()));
    constexpr int kLimit = 200;
    // prlimit runs the logger with a file-size limit of 200 bytes, so the data file stops growing
    // after a few rows.
    LoggerProcess logger(QStringLiteral("prlimit"),
                         {QStringLiteral("--fsize=%1").arg(kLimit), kLogger, QStringLiteral("--config"), config,
                          QStringLiteral("--new-file-after-midnight")},
                         dir.path());
    QTRY_VERIFY_WITH_TIMEOUT(logger.errors().count(QStringLiteral("Saving failed")) >= 2, limitMs(10000));
    // The logger is still running after two refused writes, which shows that the signal did not
    // end it.
    QCOMPARE(logger.process.state(), QProcess::Running);
    // The failure line carries the system's text for the error.
    QVERIFY(logger.errors().contains(QStringLiteral("File too large")));
    QVERIFY(logger.stoppedCleanly());
    const QStringList rows = rowsIn(dir.path());
    QVERIFY(!rows.isEmpty());
    // The saved rows run from 1 with no gap, so any row written after a refused one would have
    // broken the numbering.
    QCOMPARE(mpsasOfRows(rows), numbered(1, int(rows.size())));
    const QFileInfoList files = QDir(dir.path()).entryInfoList({QStringLiteral("duskel_*.dat")});
    QCOMPARE(files.size(), 1);
    // No part of a refused row stays beyond the limit.
    QVERIFY(files.front().size() <= kLimit);
}

// Lines the meter sent unasked, or too late for an earlier request, never become a
// row: each row is the answer to its own request.
void LoggerTest::everyRowAnswersItsOwnRequest()
{
    WorkDir dir;
    SimMeter meter(numberedReplies());
    // 0.005 minutes is 0.3 s between readings, room for an unasked line to come between two
    // requests.
    const QString config = writeConfig(dir, QStringLiteral("port=%1\ninterval=0.005").arg(meter.devicePath()));
    LoggerProcess logger(
        kLogger, {QStringLiteral("--config"), config, QStringLiteral("--new-file-after-midnight")}, dir.path());
    // After each new row, an unasked line with MPSAS 10.00 and 099.9C is sent; a row holding it
    // would break the numbering.
    for (int i = 0; i < 4; ++i) {
        QTRY_VERIFY_WITH_TIMEOUT(rowsIn(dir.path()).size() >= i + 1, limitMs(10000));
        meter.send("r, 10.00m,0000005915Hz,0000000000c,0000000.000s, 099.9C\r\n");
    }
    QTRY_VERIFY_WITH_TIMEOUT(rowsIn(dir.path()).size() >= 6, limitMs(10000));
    QVERIFY(logger.stop() >= 0);
    const QStringList rows = rowsIn(dir.path());
    QCOMPARE(mpsasOfRows(rows), numbered(1, int(rows.size())));
}

void LoggerTest::standardLayout_data()
{
    QTest::addColumn<bool>("answers"); // whether the meter answers ix and cx
    QTest::newRow("meter answers") << true;
    QTest::newRow("meter silent on ix and cx") << false;
}

// A station's night in the community standard file, read back by the chart's reader.
void LoggerTest::standardLayout()
{
    QFETCH(bool, answers);
    WorkDir dir;
    SimMeter meter(numberedReplies());
    // Empty identity answers leave the serial number, firmware and the ix and cx tests empty in
    // the header.
    if (!answers)
        meter.setIdentityAnswers({}, {});
    const QString config =
        writeConfig(dir, QStringLiteral("port=%1\ninterval=0.002\nlayout=standard\n"
                                        "[site]\ninstrument_id=Cork Hill\nlatitude=52.2533\n"
                                        "longitude=-8.3605\nelevation=80\ntimezone=Europe/Dublin\n"
                                        "cover_offset=-0.11\ncomment1=Facing the zenith")
                             .arg(meter.devicePath()));
    LoggerProcess logger(
        kLogger, {QStringLiteral("--config"), config, QStringLiteral("--new-file-after-midnight")}, dir.path());
    // The file name ends with the instrument ID, its space written as an underscore.
    const auto file = [&dir] {
        const QStringList files =
            QDir(dir.path()).entryList({QStringLiteral("duskel_*_Cork_Hill.dat")}, QDir::Files);
        return files.isEmpty() ? QString() : dir.file(files.front());
    };
    // 38 line ends are the 35 header lines and at least three rows.
    QTRY_VERIFY_WITH_TIMEOUT(!file().isEmpty() && readAll(file()).count('\n') >= 38, limitMs(10000));
    QVERIFY(logger.stop() >= 0);
    QCOMPARE(logger.errorLines().size(), 1);
    // The lines end with \r\n; splitting on \n leaves the \r on each line.
    const QList<QByteArray> lines = readAll(file()).split('\n');
    QCOMPARE(lines[2], QByteArray("# Number of header lines: 35\r"));
    QCOMPARE(lines[5], QByteArray("# Instrument ID: Cork Hill\r"));
    QCOMPARE(lines[8], QByteArray("# Position (lat, lon, elev(m)): 52.2533, -8.3605, 80\r"));
    QCOMPARE(lines[9], QByteArray("# Local timezone: Europe/Dublin\r"));
    // The serial number 4475 and the firmware 4-6-61 are read from the ix reply shown two lines
    // further on.
    QCOMPARE(lines[18],
             answers ? QByteArray("# Meter serial number: 4475\r") : QByteArray("# Meter serial number:\r"));
    QCOMPARE(lines[19], answers ? QByteArray("# Meter firmware version: 4-6-61\r")
                                : QByteArray("# Meter firmware version:\r"));
    QCOMPARE(lines[20], QByteArray("# Meter cover offset value: -0.11\r"));
    QCOMPARE(lines[21], answers ? QByteArray("# Meter readout test ix: i,00000004,00000006,00000061,00004475\r")
                                : QByteArray("# Meter readout test ix:\r"));
    QCOMPARE(lines[22],
             QByteArray("# Meter readout test rx: r, 20.01m,0000005915Hz,0000000000c,0000000.000s, 012.5C\r"));
    QVERIFY(lines[23].startsWith(answers ? "# Meter readout test cx: c," : "# Meter readout test cx:\r"));
    QCOMPARE(lines[24], QByteArray("# Comment: Facing the zenith\r"));
    QCOMPARE(lines[34], QByteArray("# END OF HEADER\r"));
    // A row is the UTC time, the local time, the temperature, the count, the frequency and the
    // MPSAS, joined by semicolons.
    const QRegularExpression row(
        QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3};"
                       "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3};12\\.5;0;5915;(20\\.\\d\\d)\\r$"));
    QStringList mpsas;
    // The 35 header lines are skipped, and so is the empty piece after the last line end.
    for (const QByteArray &line : lines.mid(35, lines.size() - 36)) {
        const auto match = row.match(QString::fromLatin1(line));
        QVERIFY2(match.hasMatch(), line.constData());
        mpsas << match.captured(1);
    }
    QCOMPARE(mpsas, numbered(1, int(mpsas.size())));
    // The chart's reader must take every row and find none bad.
    const auto read = readDataFile(file());
    QVERIFY(read.ok());
    QCOMPARE(int(read->rows.size()), int(mpsas.size()));
    QCOMPARE(read->badRows, 0);

    // The meter was asked for its identity once, for the new file; a second start on the
    // file, which holds its header, appends to it and does not ask.
    QCOMPARE(meter.received().count("ix\r"), 1);
    QCOMPARE(meter.received().count("cx\r"), 1);
    // Counted from here, everything the meter receives is from the second start on the same file.
    const qsizetype sentBefore = meter.received().size();
    const qsizetype linesBefore = readAll(file()).count('\n');
    LoggerProcess again(kLogger, {QStringLiteral("--config"), config, QStringLiteral("--new-file-after-midnight")},
                        dir.path());
    QTRY_VERIFY_WITH_TIMEOUT(readAll(file()).count('\n') >= linesBefore + 2, limitMs(10000));
    QVERIFY(again.stop() >= 0);
    const QByteArray sentAgain = meter.received().mid(sentBefore);
    // The second start only asks for readings: the file already holds its header.
    QVERIFY2(sentAgain.startsWith("rx\r") && !sentAgain.contains("ix\r") && !sentAgain.contains("cx\r"),
             sentAgain.constData());
    // The appended rows add no second header.
    QCOMPARE(readAll(file()).count("# END OF HEADER"), 1);
}

void LoggerTest::soakOfTenThousandReadings()
{
    constexpr int kReadings = 10000;
    WorkDir dir;
    SimMeter meter(plausiblyNumberedReplies());
    LoggerOptions options;
    options.port = meter.devicePath();
    // An interval of 0 starts the next reading as soon as one ends.
    options.intervalMinutes = 0;
    options.newFileAfterMidnight = true;
    options.timings = {0ms, 1000ms, 0ms, 1ms, 10ms, 100ms, 1ms};
    std::vector<std::string> reported;
    // The clock argument is left empty here, where sunBelowAtAFixedClock passes a fixed instant;
    // the reporter collects every line the station reports.
    Station station(options, {}, [&reported](const std::string &line) { reported.push_back(line); });
    // run blocks until stop is called from this thread, after which join waits for it to return.
    std::thread run([&station] { station.run(); });
    QTRY_VERIFY_WITH_TIMEOUT(meter.requestCount() >= 1000, limitMs(60000));
    // The first measure is taken after 1000 requests, so memory used at start-up is not counted as
    // growth.
    [[maybe_unused]] const long residentEarly = residentKiB();
    QTRY_VERIFY_WITH_TIMEOUT(meter.requestCount() >= kReadings, limitMs(300000));
    [[maybe_unused]] const long residentLate = residentKiB();
    station.stop();
    run.join();
    // After ten thousand good readings in this process, not one line was reported.
    QCOMPARE(reported, std::vector<std::string>());
    const QStringList rows = rowsIn(dir.path());
    // The reading under way when stop was called may be lost, so one row fewer than requests is
    // allowed.
    QVERIFY(rows.size() >= kReadings - 1 && rows.size() <= meter.requestCount());
    std::vector<int> expected(rows.size());
    std::iota(expected.begin(), expected.end(), 1);
    // Each row decodes to its own request number in order, so no row answers another request.
    QCOMPARE(requestsOfRows(rows), expected);
#if !defined(__SANITIZE_ADDRESS__)
    // Growth must stay under 2048 KiB; the check is not made in builds with AddressSanitizer.
    QVERIFY2(
        residentLate - residentEarly < 2048,
        qPrintable(
            QStringLiteral("%1 KiB more after %2 readings").arg(residentLate - residentEarly).arg(kReadings)));
#endif
}

void LoggerTest::sunBelowOptions()
{
    WorkDir dir;
    writeFile(dir.file(QStringLiteral("site.conf")),
              "[logger]\nport=x\nsun_below=-6\n[site]\nlatitude=52.52\nlongitude=13.405\n");
    const QString config = dir.file(QStringLiteral("site.conf"));
    // The threshold comes from [logger] and the position from [site].
    const auto fromFile =
        parseLoggerCommandLine({QStringLiteral("duskel_logger"), QStringLiteral("--config"), config});
    QVERIFY2(fromFile.ok(), fromFile.ok() ? "" : fromFile.error().c_str());
    QCOMPARE(fromFile->options.sunBelow, std::optional<double>(-6.0));
    QCOMPARE(fromFile->options.position->latitude, 52.52);
    // The command line wins, and its position is the one the standard header gets.
    const auto given =
        parseLoggerCommandLine({QStringLiteral("duskel_logger"), QStringLiteral("--config"), config,
                                QStringLiteral("--sun-below"), QStringLiteral("-12"), QStringLiteral("--lat"),
                                QStringLiteral("-33.9"), QStringLiteral("--lon"), QStringLiteral("18.4")});
    QVERIFY2(given.ok(), given.ok() ? "" : given.error().c_str());
    QCOMPARE(given->options.sunBelow, std::optional<double>(-12.0));
    QCOMPARE(given->options.position->latitude, -33.9);
    QCOMPARE(given->options.position->longitude, 18.4);
    // The site's latitude keeps the text as given on the command line, "-33.9", for the standard
    // header.
    QCOMPARE(given->options.site.latitude, std::string("-33.9"));
}

void LoggerTest::sunBelowAtAFixedClock_data()
{
    QTest::addColumn<double>("latitude");
    QTest::addColumn<double>("longitude");
    QTest::addColumn<QDateTime>("clock");
    QTest::addColumn<bool>("reads");
    QTest::addColumn<QString>("line"); // the start of the one line reported; empty: none
    // 12:00 UTC on 2024-03-09; the second row is ten hours later, 22:00 UTC.
    const QDateTime noon(QDate(2024, 3, 9), QTime(12, 0), Qt::UTC);
    // The text after "until " is the dusk's local time, which the test works out and appends
    // itself.
    QTest::newRow("Berlin at noon") << 52.52 << 13.405 << noon << false
                                    << "the sun is higher than -12 degrees: no reading until ";
    QTest::newRow("Berlin at night") << 52.52 << 13.405 << noon.addSecs(10 * 3600) << true << "";
    // At 69.65 N on 21 June the sun never goes below -12 degrees, so the line says so for two days
    // rather than naming a dusk.
    QTest::newRow("Tromso at midsummer midnight")
        << 69.65 << 18.96 << QDateTime(QDate(2024, 6, 21), QTime(23, 0), Qt::UTC) << false
        << "the sun is higher than -12 degrees: it stays so for the next two days";
}

// The station reads only while the sun is low; through the day it sleeps without a
// request to the meter and without a failure.
void LoggerTest::sunBelowAtAFixedClock()
{
    QFETCH(double, latitude);
    QFETCH(double, longitude);
    QFETCH(QDateTime, clock);
    QFETCH(bool, reads);
    QFETCH(QString, line);
    WorkDir dir;
    SimMeter meter(numberedReplies());
    LoggerOptions options;
    options.port = meter.devicePath();
    // 0.001 minutes is 60 ms between readings.
    options.intervalMinutes = 0.001;
    options.timings = {0ms, 1000ms, 0ms, 1ms, 10ms, 100ms, 1ms};
    options.sunBelow = -12.0;
    options.position = sky::Position{latitude, longitude};
    // The clock passed to the station always gives this same instant, so for the station no time
    // passes.
    const double now = double(clock.toSecsSinceEpoch());
    // The reporter runs on the station's thread, and this mutex guards the vector between that
    // thread and this one.
    std::mutex mutex;
    std::vector<std::string> reported;
    Station station(
        options, [now] { return now; },
        [&](const std::string &l) {
            const std::lock_guard lock(mutex);
            reported.push_back(l);
        });
    std::thread run([&station] { station.run(); });
    if (reads) {
        QTRY_VERIFY_WITH_TIMEOUT(meter.requestCount() >= 3, limitMs(10000));
    } else {
        // The line is told as the station goes to sleep until the dusk, hours away, or
        // for the hour the sun is checked in.
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                const std::lock_guard lock(mutex);
                return !reported.empty();
            }(),
            limitMs(10000));
    }
    station.stop();
    run.join();
    // A station that does not read sends no request at all and writes no row.
    QCOMPARE(meter.requestCount() > 0, reads);
    QCOMPARE(rowsIn(dir.path()).isEmpty(), !reads);
    if (line.isEmpty()) {
        QCOMPARE(reported, std::vector<std::string>());
        return;
    }
    QCOMPARE(reported.size(), std::size_t(1));
    // The line begins with the local stamp of the fixed clock.
    const std::string expected = localTimeText(now, kReadingTimeFormat) + " " + line.toStdString();
    QVERIFY2(reported.front().starts_with(expected), reported.front().c_str());
    if (line.endsWith(u"until ")) {
        sky::Ephemeris sky(*options.position);
        // The dusk is searched over the next 86400 s from the fixed clock, and the reported line
        // must name the same minute and second.
        const double dusk = now + *sky::secondsUntilSunBelow(sky, now, -12.0, 86400.0);
        QCOMPARE(reported.front(), expected + localTimeText(dusk, kReadingTimeFormat));
        // The sun must cross -12 degrees within a minute either side of that dusk.
        QVERIFY(sky.sunAltitude(dusk - 60) > -12.0 && sky.sunAltitude(dusk + 60) < -12.0);
    }
}

void LoggerTest::settingsAtTheirBounds_data()
{
    QTest::addColumn<QString>("config");
    // Exactly a week, 10080 minutes, is taken.
    QTest::newRow("a week between readings") << "[logger]\nport=x\ninterval=10080\n";
    // 233 characters, plus the 22 of the fixed parts, gives a file name of 255 bytes.
    QTest::newRow("instrument_id of 233 characters")
        << "[logger]\nport=x\n[site]\ninstrument_id=" + QString(233, u'a') + "\n";
    QTest::newRow("a known zone") << "[logger]\nport=x\n[site]\ntimezone=Australia/Sydney\n";
    // "[logger]\nport=x\n#" is 17 characters; 65518 x's and the final line break bring the file to
    // 65536 bytes exactly.
    QTest::newRow("a config of 64 KiB") << "[logger]\nport=x\n#" + QString(65536 - 18, u'x') + "\n";
}

// The bounds hold their ends: what lies just inside is taken.
void LoggerTest::settingsAtTheirBounds()
{
    QFETCH(QString, config);
    WorkDir dir;
    writeFile(dir.file(QStringLiteral("c.conf")), config.toUtf8());
    // Every row is ASCII, so its count of characters is its count of bytes.
    QVERIFY(config.size() <= 65536);
    const auto parsed = parseLoggerCommandLine(
        {QStringLiteral("duskel_logger"), QStringLiteral("--config"), dir.file(QStringLiteral("c.conf"))});
    QVERIFY2(parsed.ok(), parsed.ok() ? "" : parsed.error().c_str());
    // A value at its bound gives no warning either.
    QCOMPARE(parsed->warnings, std::vector<std::string>());
}

// The longest ID allowed still gives a standard file the system can create.
void LoggerTest::longestInstrumentIdNamesItsFile()
{
    WorkDir dir;
    SimMeter meter(numberedReplies());
    LoggerOptions options;
    options.port = meter.devicePath();
    options.intervalMinutes = 0;
    options.layout = Layout::Standard;
    // 100 + 1 + 132 = 233 characters, the longest ID the options take.
    options.site.instrumentId = std::string(100, 'a') + " " + std::string(132, 'b'); // 233 characters
    options.timings = {0ms, 1000ms, 0ms, 1ms, 10ms, 100ms, 1ms};
    std::vector<std::string> reported;
    Station station(options, {}, [&reported](const std::string &line) { reported.push_back(line); });
    std::thread run([&station] { station.run(); });
    QTRY_VERIFY_WITH_TIMEOUT(meter.requestCount() >= 3, limitMs(10000));
    station.stop();
    run.join();
    QCOMPARE(reported, std::vector<std::string>());
    const QStringList files = QDir(dir.path()).entryList({QStringLiteral("duskel_*")}, QDir::Files);
    QCOMPARE(files.size(), 1);
    // 18 characters of "duskel_YYYY_MM_DD_", 233 of the ID and 4 of ".dat" make 255.
    QCOMPARE(files.front().size(), 255);
    // The space in the ID is written as an underscore.
    QVERIFY2(
        files.front().endsWith(u'_' + QString(100, u'a') + u'_' + QString(132, u'b') + QStringLiteral(".dat")),
        qPrintable(files.front()));
    // The header of 35 lines and at least one row are written under that name.
    QVERIFY(readAll(dir.file(files.front())).count('\n') >= 36);
}

// A misspelt key is one line on stderr, and the logger runs on with the rest.
void LoggerTest::unknownKeysAreNamed()
{
    WorkDir dir;
    SimMeter meter(numberedReplies());
    // Four misspellings: a key in [logger], a key in [site], a whole group [loger] and a key in
    // [timing].
    const QString config = writeConfig(dir,
                                       QStringLiteral("port=%1\nintervall=5\n[site]\ncolour=red\n"
                                                      "latitude=52.5\n[loger]\nport=/dev/ttyS0")
                                           .arg(meter.devicePath()),
                                       QStringLiteral("reply_wiat_ms=3\n"));
    // The unknown keys are ignored and the reading still runs, with the port from [logger].
    LoggerProcess logger(kLogger, {QStringLiteral("--config"), config, QStringLiteral("--once")}, dir.path());
    QVERIFY(logger.process.waitForFinished(limitMs(10000)));
    QCOMPARE(logger.process.exitCode(), 0);
    QVERIFY(QString::fromUtf8(logger.process.readAllStandardOutput()).endsWith(u" 20.01  5.50 12.5\n"));
    QStringList lines = logger.errorLines();
    // Sorted, so the order in which the warnings come does not matter.
    lines.sort();
    QCOMPARE(lines,
             (QStringList{"duskel_logger: " + config + ": unknown key colour in [site], ignored",
                          "duskel_logger: " + config + ": unknown key intervall in [logger], ignored",
                          "duskel_logger: " + config + ": unknown key port in [loger], ignored",
                          "duskel_logger: " + config + ": unknown key reply_wiat_ms in [timing], ignored"}));
    // The file the package installs holds no key the logger does not know.
    const auto shipped = parseLoggerCommandLine({QStringLiteral("duskel_logger"), QStringLiteral("--config"),
                                                 QStringLiteral(QT_TESTCASE_SOURCEDIR "/../dist/logger.conf")});
    QVERIFY2(shipped.ok(), shipped.ok() ? "" : shipped.error().c_str());
    // The package's sample file must give no warning; the first one is printed if it does.
    QVERIFY2(shipped->warnings.empty(), shipped->warnings.empty() ? "" : shipped->warnings.front().c_str());
}

// A file of some other kind gives keys of any bytes, by the thousand: the warnings stay
// printable ASCII, the first ten named and the rest counted in one line.
void LoggerTest::unknownKeysOfAnyFileAreBounded()
{
    WorkDir dir;
    // Three unknown keys of odd bytes in [logger], then ten more in the unknown group [zzz],
    // thirteen in all.
    QByteArray text = "[logger]\nport=x\n\x1b[2Jx=1\ncaf\xc3\xa9=2\n" + QByteArray(100, 'b') + "=3\n[zzz]\n";
    for (int i = 0; i < 10; ++i)
        text += "k" + QByteArray::number(i) + "=1\n";
    writeFile(dir.file(QStringLiteral("any.conf")), text);
    const QString config = dir.file(QStringLiteral("any.conf"));
    const auto parsed =
        parseLoggerCommandLine({QStringLiteral("duskel_logger"), QStringLiteral("--config"), config});
    QVERIFY2(parsed.ok(), parsed.ok() ? "" : parsed.error().c_str());
    const std::vector<std::string> &warnings = parsed->warnings;
    // Ten warnings name keys, and one more counts the rest.
    QCOMPARE(warnings.size(), std::size_t(11));
    for (const std::string &line : warnings)
        QVERIFY2(std::all_of(line.begin(), line.end(), [](char c) { return c >= 0x20 && c <= 0x7e; }),
                 line.c_str());
    const std::string file = config.toStdString();
    const auto named = [&](const std::string &line) {
        return std::find(warnings.begin(), warnings.end(), file + ": " + line) != warnings.end();
    };
    // The escape byte is shown as ?, so no control character reaches a terminal.
    QVERIFY(named("unknown key ?[2Jx in [logger], ignored"));
    // The two bytes of é show as a single ?.
    QVERIFY(named("unknown key caf? in [logger], ignored"));
    // A key of 100 characters is cut to its first 64 with "..." after them.
    QVERIFY(named("unknown key " + std::string(64, 'b') + "... in [logger], ignored"));
    // 13 unknown keys - 10 named = 3 counted.
    QCOMPARE(warnings.back(), file + ": 3 more unknown keys, ignored");
}

void LoggerTest::localTimesInTheSiteZone_data()
{
    QTest::addColumn<QString>("zone");          // timezone= in [site]
    QTest::addColumn<QByteArray>("systemZone"); // the logger's TZ
    QTest::newRow("Sydney, on a UTC system") << "Australia/Sydney" << QByteArray("UTC");
    QTest::newRow("New York, on a Berlin system") << "America/New_York" << QByteArray("Europe/Berlin");
    QTest::newRow("Kolkata, half an hour off, on a Los Angeles system")
        << "Asia/Kolkata" << QByteArray("America/Los_Angeles");
}

// The standard file's local column, its night and its name follow the site's zone,
// whatever the system's is.
void LoggerTest::localTimesInTheSiteZone()
{
    QFETCH(QString, zone);
    QFETCH(QByteArray, systemZone);
    WorkDir dir;
    SimMeter meter(numberedReplies());
    const QString config = writeConfig(
        dir, QStringLiteral("port=%1\ninterval=0.002\nlayout=standard\n[site]\ninstrument_id=z\ntimezone=%2")
                 .arg(meter.devicePath(), zone));
    // The child takes this process's environment when it starts, so TZ is set just for that start
    // and put back at once.
    const QByteArray zoneBefore = qgetenv("TZ");
    qputenv("TZ", systemZone); // the child's environment
    LoggerProcess logger(kLogger, {QStringLiteral("--config"), config}, dir.path());
    // A TZ that was not set before is removed again rather than left empty.
    zoneBefore.isNull() ? qunsetenv("TZ") : qputenv("TZ", zoneBefore);
    QTRY_VERIFY_WITH_TIMEOUT(meter.requestCount() >= 4, limitMs(10000));
    QVERIFY(logger.stop() >= 0);
    QCOMPARE(logger.errorLines().size(), 1);
    // Qt's own zone data gives the local times the file must hold.
    const QTimeZone site(zone.toLatin1());
    QVERIFY(site.isValid());
    int rows = 0;
    for (const QString &name : QDir(dir.path()).entryList({QStringLiteral("duskel_*_z.dat")}, QDir::Files)) {
        const QList<QByteArray> lines = readAll(dir.file(name)).split('\n');
        QCOMPARE(lines.value(9), "# Local timezone: " + zone.toLatin1() + "\r");
        // Rows begin after the 35 header lines.
        for (const QByteArray &line : lines.mid(35)) {
            if (line.isEmpty())
                continue;
            const QList<QByteArray> fields = line.split(';');
            QCOMPARE(fields.size(), 6);
            // The UTC column carries no mark, so it is parsed without a zone and then put into
            // UTC.
            const QDateTime utc =
                QDateTime::fromString(QString::fromLatin1(fields[0]), QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
            QVERIFY(utc.isValid());
            const QDateTime local = QDateTime(utc.date(), utc.time(), Qt::UTC).toTimeZone(site);
            // The local column must equal the UTC column converted into the site's zone, not the
            // system's.
            QCOMPARE(fields[1], local.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")).toLatin1());
            // A file is named by the site's date of its first row; before the site's noon a
            // row goes on into the file of the day before.
            const auto fileOf = [](QDate date) {
                return date.toString(QStringLiteral("'duskel_'yyyy_MM_dd'_z.dat'"));
            };
            // Only the file's first row must be dated by the file's name; the rows after it may be
            // before the next noon.
            if (line == lines[35])
                QCOMPARE(name, fileOf(local.date()));
            else
                QVERIFY2(name == fileOf(local.date()) ||
                             (local.time().hour() < 12 && name == fileOf(local.date().addDays(-1))),
                         qPrintable(name + u' ' + local.toString(Qt::ISODate)));
            ++rows;
        }
    }
    // At least three rows in the site's zone were checked across the files.
    QVERIFY(rows >= 3);
}

// A value no meter measures is a failed reading with the reply in its line, never a row.
void LoggerTest::impossibleValuesAreFailedReadings()
{
    WorkDir dir;
    const QByteArray impossible = "r, 99.99m,0000005915Hz,0000000000c,0000000.000s, 012.5C\r\n";
    // Only the first request gets the impossible MPSAS; every other request gets its numbered
    // reply.
    SimMeter meter([&impossible, numbered = numberedReplies()](int k) {
        return k == 1 ? SimReply{impossible, 0ms} : numbered(k);
    });
    const QString config = writeConfig(dir, QStringLiteral("port=%1\ninterval=0.002").arg(meter.devicePath()));
    LoggerProcess logger(
        kLogger, {QStringLiteral("--config"), config, QStringLiteral("--new-file-after-midnight")}, dir.path());
    QTRY_VERIFY_WITH_TIMEOUT(rowsIn(dir.path()).size() >= 3, limitMs(10000));
    QVERIFY(logger.stop() >= 0);
    const QStringList lines = logger.errorLines();
    // The start line, one failure and one recovery.
    QCOMPARE(lines.size(), 3);
    QVERIFY2(QRegularExpression(QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d "))
                 .match(lines[1])
                 .hasMatch(),
             qPrintable(lines[1]));
    // mid(20) drops the 19-character stamp and the space after it.
    QCOMPARE(lines[1].mid(20),
             QStringLiteral("Reading failed: MPSAS outside the plausible -5 to 30: \"r, 99.99m,"
                            "0000005915Hz,0000000000c,0000000.000s, 012.5C\"; trying again in 50 ms"));
    QVERIFY(lines[2].endsWith(u" meter answers again after 1 failed attempt"));
    const QStringList rows = rowsIn(dir.path());
    // Reply 1 was refused, so the rows start at the second numbered value.
    QCOMPARE(mpsasOfRows(rows), numbered(2, int(rows.size())));
}

// A reply that comes after the time-out is dropped with whatever else comes until the
// line is quiet, so it never passes for the answer to the next request.
void LoggerTest::lateReplyIsDropped()
{
    WorkDir dir;
    // The first reply comes a margin after the time-out (20 ms wait, a time-out of two
    // margins): within the quiet the line must keep after it (two margins) and a margin
    // before the quiet wait's own end (a time-out after it began), so that the line must
    // be quiet once more after it. The others come 60 ms after their request, but never
    // before the one ahead of them: a meter busy with the first request answers the next
    // one after it. The margin is what a busy machine may delay the logger or the meter,
    // so it grows with the time scale.
    const auto margin = std::chrono::milliseconds(limitMs(300));
    // With the margin m: the reply comes 20 ms + 3m after the request, and the time-out of 2m has
    // already passed at 20 ms + 2m.
    const auto late = 20ms + 3 * margin;
    // due holds the instant of the last answer, so each answer comes at least 10 ms after the one
    // before it.
    SimMeter meter([numbered = numberedReplies(), due = Clock::time_point(), late](int k) mutable {
        const Clock::time_point now = Clock::now();
        due = std::max(now + (k == 1 ? late : 60ms), due + 10ms);
        // The delay is rounded up to whole milliseconds, so no reply comes before its due instant.
        return SimReply{numbered(k).bytes, std::chrono::ceil<std::chrono::milliseconds>(due - now)};
    });
    // The time-out and the quiet time are both 2m.
    const QString config =
        writeConfig(dir, QStringLiteral("port=%1\ninterval=0.002").arg(meter.devicePath()),
                    QStringLiteral("reply_timeout_ms=%1\nline_quiet_ms=%1\n").arg((2 * margin).count()));
    LoggerProcess logger(
        kLogger, {QStringLiteral("--config"), config, QStringLiteral("--new-file-after-midnight")}, dir.path());
    QTRY_VERIFY_WITH_TIMEOUT(rowsIn(dir.path()).size() >= 3, limitMs(10000));
    QVERIFY(logger.stop() >= 0);
    const QStringList rows = rowsIn(dir.path());
    // Reply 1 was dropped as late, so the rows start at the second numbered value.
    QCOMPARE(mpsasOfRows(rows), numbered(2, int(rows.size())));
    const QStringList lines = logger.errorLines();
    QCOMPARE(lines.size(), 3);
    QCOMPARE(lines[1].mid(20), QStringLiteral("Reading failed: no reply from the meter in time; 1 late line was "
                                              "dropped; trying again in 50 ms"));
    QVERIFY(lines[2].endsWith(u" meter answers again after 1 failed attempt"));
    // The next request waited for the quiet line: the late reply, the quiet, 50 ms pause.
    const auto times = meter.requestTimes();
    // The late reply at 20 ms + 3m resets the quiet, which must then last 2m more, and the 50 ms
    // retry pause follows: late + 2m + 50 ms.
    QVERIFY(times.size() >= 2 && times[1] - times[0] >= late + 2 * margin + 50ms);
}

void LoggerTest::polarDaySaysWhenReadingsResume_data()
{
    QTest::addColumn<QDateTime>("later"); // the clock after the first line
    QTest::addColumn<bool>("sunLow");     // whether the sun is low enough then
    // At 69.65 N the sun goes below -12 degrees again from the start of September.
    QTest::newRow("a later look finds the dusk") << QDateTime(QDate(2024, 9, 10), QTime(12, 0), Qt::UTC) << false;
    // At 22:45 UTC on 10 September the sun at this latitude is already below -12 degrees.
    QTest::newRow("the sun is low at the next look")
        << QDateTime(QDate(2024, 9, 10), QTime(22, 45), Qt::UTC) << true;
}

// After "it stays so for the next two days", one more line says when the readings
// resume: the dusk a later look finds, or that they resume now.
void LoggerTest::polarDaySaysWhenReadingsResume()
{
    QFETCH(QDateTime, later);
    QFETCH(bool, sunLow);
    WorkDir dir;
    SimMeter meter(numberedReplies());
    LoggerOptions options;
    options.port = meter.devicePath();
    options.intervalMinutes = 0.001;
    options.timings = {0ms, 1000ms, 0ms, 1ms, 10ms, 100ms, 1ms};
    // The sun is checked every 20 ms here, though the line reported still speaks of every hour.
    options.timings.sunCheck = 20ms;
    options.sunBelow = -12.0;
    options.position = sky::Position{69.65, 18.96};
    const double midsummer = double(QDateTime(QDate(2024, 6, 21), QTime(23, 0), Qt::UTC).toSecsSinceEpoch());
    const double then = double(later.toSecsSinceEpoch());
    // Atomic, because this thread moves the clock while the station's thread reads it.
    std::atomic<double> clock{midsummer};
    std::atomic<int> looks{0}; // at the clock: once each time the station looks at the sun
    // Waits until the station has looked at the sun a few times more.
    const auto severalLooks = [&looks] {
        // The count is taken when the call starts, and the wait ends after three more looks or
        // after the time allowed.
        const int from = looks;
        return QTest::qWaitFor([&] { return looks >= from + 3; }, limitMs(5000));
    };
    std::mutex mutex;
    std::vector<std::string> reported;
    // Returns a copy taken under the lock, so the station can go on reporting while the test reads
    // it.
    const auto lines = [&] {
        const std::lock_guard lock(mutex);
        return reported;
    };
    Station station(
        options,
        [&clock, &looks] {
            // Every time the station reads the clock counts as one look.
            ++looks;
            return clock.load();
        },
        [&](const std::string &l) {
            const std::lock_guard lock(mutex);
            reported.push_back(l);
        });
    std::thread run([&station] { station.run(); });
    // The first line comes at once, for the polar day.
    QTRY_COMPARE_WITH_TIMEOUT(lines().size(), std::size_t(1), limitMs(5000));
    QVERIFY(severalLooks()); // and no line
    QCOMPARE(lines().size(), std::size_t(1));
    // No request went to the meter while the sun stayed high.
    QCOMPARE(meter.requestCount(), 0);
    // The clock jumps to the later date at one stroke, and the next look must report it.
    clock = then;
    QTRY_COMPARE_WITH_TIMEOUT(lines().size(), std::size_t(2), limitMs(5000));
    if (sunLow)
        QTRY_VERIFY_WITH_TIMEOUT(meter.requestCount() >= 2, limitMs(5000));
    else
        QVERIFY(severalLooks());
    station.stop();
    run.join();
    const std::vector<std::string> told = lines();
    // Exactly two lines, however many looks there were.
    QCOMPARE(told.size(), std::size_t(2));
    QCOMPARE(told[0], localTimeText(midsummer, kReadingTimeFormat) +
                          " the sun is higher than -12 degrees: it stays so for the next two days; the sun is "
                          "checked every hour");
    sky::Ephemeris sky(*options.position);
    // Confirms that the row's claim about the sun holds at that clock.
    QCOMPARE(sky.sunAltitude(then) < -12.0, sunLow);
    if (sunLow) {
        QCOMPARE(told[1], localTimeText(then, kReadingTimeFormat) +
                              " the sun is lower than -12 degrees: the readings resume");
        return;
    }
    // Even with a dusk found, no request comes before it.
    QCOMPARE(meter.requestCount(), 0);
    // The dusk is searched from the later clock over the next 86400 s, and the second line must
    // name it.
    const double dusk = then + *sky::secondsUntilSunBelow(sky, then, -12.0, 86400.0);
    QVERIFY(sky.sunAltitude(dusk - 60) > -12.0 && sky.sunAltitude(dusk + 60) < -12.0);
    QCOMPARE(told[1], localTimeText(then, kReadingTimeFormat) +
                          " the sun will be lower than -12 degrees: no reading until " +
                          localTimeText(dusk, kReadingTimeFormat));
}

// Expands to the main function that runs LoggerTest's slots without a GUI.
QTEST_GUILESS_MAIN(LoggerTest)
#include "tst_logger.moc"
