// SPDX-License-Identifier: GPL-3.0-or-later
// The INI file of the unattended programs: which files are read, each value as its line
// writes it, the keys no program knows, and what the failures say, each one line
// whatever the file held.
#include "collector/collector_options.h"
#include "logger/logger_options.h"
#include "settings/ini_file.h"
#include "test_support.h"

#include <QDir>
#include <QTest>

using namespace duskel;
using namespace duskel::test;

// Tests the INI reading behind the --config option. IniFile::open decides whether a file is read
// at all. IniFile::text returns one value as its line writes it, or a failure naming the file and
// the key. The logger and collector command-line parsers build their options and unknown-key
// warnings on top of both. Each test writes its content into a fresh WorkDir, runs the reader or a
// parser, and compares the failure text with the expected one; an empty string stands for success.
// The helpers oneLineFailure and millisecondsOf are checked directly, since their rules show up in
// the parsers' messages.
class IniFileTest : public QObject {
    Q_OBJECT
private slots:
    void opened_data();
    void opened();
    void valueAsWritten_data();
    void valueAsWritten();
    void credentialsAsWritten();
    void unknownKeys();
    void oneLine();
    void milliseconds_data();
    void milliseconds();
    void collectorFailures_data();
    void collectorFailures();
};

// Rows around the limits that open() enforces: paths that are missing or not files, the 65536-byte
// size, unclosed groups, and quotes that would swallow the lines below.
void IniFileTest::opened_data()
{
    QTest::addColumn<QByteArray>("content"); // "-": no file; "/": a folder
    QTest::addColumn<QString>("failure");    // empty: read
    QTest::newRow("no file") << QByteArray("-") << "--config x.ini: no readable file there";
    QTest::newRow("a folder") << QByteArray("/") << "--config x.ini: no readable file there";
    QTest::newRow("empty") << QByteArray() << "";
    // The 6 header bytes, 65529 v's and a newline make exactly 65536 bytes, the largest file still
    // read.
    QTest::newRow("64 KiB") << QByteArray("[a]\nk=") + QByteArray(65536 - 7, 'v') + '\n' << "";
    // One more v gives 65537 bytes; the failure ends with the suffix passed to open(), here ", of
    // the note".
    QTest::newRow("a byte over") << QByteArray("[a]\nk=") + QByteArray(65536 - 6, 'v') + '\n'
                                 << "--config x.ini: longer than 65536 bytes, of the note";
    QTest::newRow("unclosed group") << QByteArray("[a\nk=v\n") << "--config x.ini: not an INI file";
    const QString unmatched = QStringLiteral(": a quote (\") not closed on its line, which would take the lines "
                                             "below into its value; write \\\" for a quote mark");
    QTest::newRow("an unmatched quote") << QByteArray("[a]\nk=v\"\nn=1\n") << "--config x.ini: line 2" + unmatched;
    QTest::newRow("an unmatched quote at the end")
        << QByteArray("[a]\n\nk=\"v") << "--config x.ini: line 3" + unmatched;
    // QSettings reads "#" as part of a key: a quote there takes in the lines below too.
    QTest::newRow("an unmatched quote after #")
        << QByteArray("[a]\n# a 5\" screen\nk=v\n") << "--config x.ini: line 2" + unmatched;
    QTest::newRow("an escaped line break in a value, then the quote")
        << QByteArray("[a]\nk=v\\\nw\"\n") << "--config x.ini: line 2" + unmatched;
    // The quote after ; lies inside a comment, the two quotes after # pair up, and \" in the value
    // is an escape, so no quote is left open and the file is read.
    QTest::newRow("quotes closed, in a comment and escaped")
        << QByteArray("[a]\n; a 5\" screen\n# the \"plain\" one\nk=a\\\"b ; 5\"\n") << "";
}

// Builds the case the row asks for: nothing, a folder named x.ini, or a file holding the content;
// an empty content still writes an empty file, which is read.
void IniFileTest::opened()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, failure);
    const WorkDir dir;
    if (content == "/")
        QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("x.ini")));
    else if (content != "-")
        writeFile(dir.file(QStringLiteral("x.ini")), content);
    const auto ini = IniFile::open(QStringLiteral("x.ini"), QStringLiteral(", of the note"));
    // A successful open maps to an empty string, so one comparison covers both the rows that read
    // and the rows that refuse.
    QCOMPARE(QString::fromStdString(ini ? std::string() : ini.error()), failure);
    // Of the rows that open, only the 64 KiB one starts with this prefix; its value must hold all
    // 65529 v's.
    if (ini && content.startsWith("[a]\nk=v"))
        QCOMPARE(ini->text(QStringLiteral("a/k")).value().size(), 65536 - 7);
}

// Each value of a [g] group read through the one reader: the text, or the failure.
void IniFileTest::valueAsWritten_data()
{
    QTest::addColumn<QByteArray>("lines"); // of [g]
    QTest::addColumn<QString>("text");
    QTest::newRow("a comma") << QByteArray("k=x,y") << "x,y";
    QTest::newRow("a comma and a space") << QByteArray("k=abc, def") << "abc, def";
    QTest::newRow("spaces on both sides") << QByteArray("k=a , b\t,c") << "a , b\t,c";
    QTest::newRow("commas alone") << QByteArray("k=,,") << ",,";
    // Whitespace around the whole value is trimmed, so "x, " comes back as "x,", while spaces and
    // tabs inside the value stay.
    QTest::newRow("a comma at the end") << QByteArray("k=x, ") << "x,";
    QTest::newRow("spaces around the value") << QByteArray("k=  a, b  ") << "a, b";
    QTest::newRow("quoted") << QByteArray("k=\"abc, def\"") << "abc, def";
    QTest::newRow("quoted spaces") << QByteArray("k=\"  pad  \"") << "  pad  ";
    // Quotes only group text: they are removed, the comma inside them is kept, and the space
    // outside them before ", d" stays as written.
    QTest::newRow("a quoted item") << QByteArray("k=a,\"b,c\" , d") << "a,b,c , d";
    QTest::newRow("#") << QByteArray("k=a#b, #c") << "a#b, #c";
    // An unquoted ; starts a comment; the value ends before it, and the space before it is
    // trimmed.
    QTest::newRow("a comment") << QByteArray("k=a, b ; c, d") << "a, b";
    QTest::newRow("a ; in quotes") << QByteArray("k=\"a;b\", c") << "a;b, c";
    QTest::newRow("an escaped backslash") << QByteArray("k=a\\\\b,c") << "a\\b,c";
    QTest::newRow("an escaped quote") << QByteArray("k=a\\\"b, c") << "a\"b, c";
    QTest::newRow("escapes in quotes") << QByteArray("k=\"a\\\\b\\tc\"") << "a\\b\tc";
    QTest::newRow("a hexadecimal escape") << QByteArray("k=\\x41,b") << "A,b";
    // The escaped line break is dropped and the leading space of the next line is kept, giving "a,
    // b".
    QTest::newRow("a line joined by a backslash") << QByteArray("k=a,\\\n b") << "a, b";
    // When a key repeats within one group, its last line wins.
    QTest::newRow("the last line of the key") << QByteArray("k=a,b\nk=c, d") << "c, d";
    // Reopening [g] with other keys does not clear k, so the value from the first [g] survives.
    QTest::newRow("the group twice") << QByteArray("k=a, b\n[h]\nk=c\n[g]\nj=1") << "a, b";
    // The row passes only if the absent key comes back as an empty string.
    QTest::newRow("absent") << QByteArray("j=1") << "";
    QTest::newRow("spaces around =") << QByteArray("k = a, b") << "a, b";
    // The CR at the end of k's line is not part of its value, and the lone CR at the file's end is
    // accepted.
    QTest::newRow("CRLF line ends") << QByteArray("j=1\r\nk=a, b\r\nn=2\r") << "a, b";
    QTest::newRow("the group again") << QByteArray("k=a\n[h]\nj=1\n[g]\nk=b, c") << "b, c";
    QTest::newRow("UTF-8") << QByteArray("k=Z\xc3\xbcrich, 5") << QString::fromUtf8("Z\xc3\xbcrich, 5");
    // Failures from text() name the file and the key, not the line, and say how QSettings would
    // have misread the value.
    const QString notUtf8 = QStringLiteral("x.ini: k: not UTF-8 text, which QSettings would read with "
                                           "replacement characters; write it in UTF-8");
    QTest::newRow("Latin-1") << QByteArray("k=caf\xe9, 5") << notUtf8;
    QTest::newRow("an overlong UTF-8 sequence") << QByteArray("k=\xc0\xaf") << notUtf8;
    QTest::newRow("a UTF-8 sequence cut short") << QByteArray("k=Z\xc3") << notUtf8;
    const QString dropped = QStringLiteral("x.ini: k: a backslash that starts no escape, which QSettings would "
                                           "drop with the character after it; write \\\\ for a backslash");
    // Each backslash here is followed by a character that starts no escape, so the value is
    // refused rather than read with characters lost.
    QTest::newRow("a backslash before a letter") << QByteArray("k=C:\\path") << dropped;
    QTest::newRow("a backslash before ;") << QByteArray("k=a\\;b") << dropped;
    QTest::newRow("a backslash before a comma") << QByteArray("k=a\\,b") << dropped;
    QTest::newRow("a backslash before no hexadecimal digit") << QByteArray("k=a\\xg") << dropped;
    QTest::newRow("a backslash before a space") << QByteArray("k=a\\ b") << dropped;
}

void IniFileTest::valueAsWritten()
{
    QFETCH(QByteArray, lines);
    QFETCH(QString, text);
    const WorkDir dir;
    // Each row's lines go under a [g] header and end with a newline, so the rows need to write
    // only the keys.
    writeFile(dir.file(QStringLiteral("x.ini")), "[g]\n" + lines + '\n');
    const auto ini = IniFile::open(QStringLiteral("x.ini"));
    // The file itself must open; a failure here means a broken row and is reported with the
    // reader's message.
    QVERIFY2(ini, ini ? "" : ini.error().c_str());
    const auto value = ini->text(QStringLiteral("g/k"));
    // A refused value is compared by its message, so the text column holds either the value or the
    // failure.
    QCOMPARE(value ? *value : QString::fromStdString(value.error()), text);
}

// The credentials of both programs as their lines write them, commas and all.
void IniFileTest::credentialsAsWritten()
{
    const WorkDir dir;
    // Every credential holds a comma; QSettings alone reads an unquoted comma value as a list, and
    // each of these must come back as the single string its line writes.
    writeFile(dir.file(QStringLiteral("l.ini")),
              "[logger]\nport=/dev/null\nmqtt=mqtt://127.0.0.1/sky/a\nmqtt_user=st, 1\nmqtt_password=x,y\n"
              "mqtt_ca_file=/etc/ca, b.pem\n");
    const auto logger = parseLoggerCommandLine(
        {QStringLiteral("duskel_logger"), QStringLiteral("--config"), QStringLiteral("l.ini")});
    QVERIFY2(logger, logger ? "" : logger.error().c_str());
    QCOMPARE(logger->options.mqtt->user, QStringLiteral("st, 1"));
    QCOMPARE(logger->options.mqtt->password, QStringLiteral("x,y"));
    QCOMPARE(logger->options.mqtt->caFile, QStringLiteral("/etc/ca, b.pem"));
    writeFile(dir.file(QStringLiteral("c.ini")),
              "[collector]\nmqtt_user=c,1\nmqtt_password=x,y\nmqtt_ca_file=/etc/ca,b.pem\ndb_user=d, 1\n"
              "db_password=abc, def\nclient_id=net, 1\n");
    // The collector gets its MQTT address from the command line and takes only the credentials and
    // the client id from the file.
    const auto collector = parseCollectorCommandLine({QStringLiteral("duskel_collector"), QStringLiteral("--mqtt"),
                                                      QStringLiteral("mqtt://127.0.0.1/net"),
                                                      QStringLiteral("--config"), QStringLiteral("c.ini")});
    QVERIFY2(collector, collector ? "" : collector.error().c_str());
    const CollectorSettings &settings = collector->options.settings;
    QCOMPARE(settings.mqtt.user, QStringLiteral("c,1"));
    QCOMPARE(settings.mqtt.password, QStringLiteral("x,y"));
    QCOMPARE(settings.mqtt.caFile, QStringLiteral("/etc/ca,b.pem"));
    QCOMPARE(settings.database.user, QStringLiteral("d, 1"));
    QCOMPARE(settings.database.password, QStringLiteral("abc, def"));
    QCOMPARE(settings.clientId, QStringLiteral("net, 1"));
    // No warnings means the collector reads every key written under [collector].
    QVERIFY(collector->warnings.empty());
}

// One rule for both programs (the logger's tests hold its own cases): every key the
// program does not read, in any group or none, the first ten named and the rest
// counted; a key after # is passed over.
void IniFileTest::unknownKeys()
{
    const WorkDir dir;
    // Three keys are unknown: outside, which comes before any group; the misspelt db_pasword; and
    // db_user in the misspelt [colector]. The #db_user line is passed over, and db_password is
    // known.
    const QByteArray text =
        "outside=1\n[collector]\ndb_password=p\n#db_user=u\ndb_pasword=p\n[colector]\ndb_user=u\n";
    const auto warnings = [](const QByteArray &content) {
        writeFile(QStringLiteral("c.ini"), content);
        const auto parsed = parseCollectorCommandLine(
            {QStringLiteral("duskel_collector"), QStringLiteral("--mqtt"), QStringLiteral("mqtt://127.0.0.1/net"),
             QStringLiteral("--config"), QStringLiteral("c.ini")});
        QStringList lines;
        // A refused parse yields the single line "refused", so the comparisons below fail with a
        // visible reason instead of an empty list.
        for (const std::string &line : parsed ? parsed->warnings : std::vector<std::string>{"refused"})
            lines << QString::fromStdString(line);
        return lines;
    };
    QStringList named = warnings(text);
    // Sorted because only the wording of each warning is checked, not their order.
    named.sort();
    QCOMPARE(named, (QStringList{"c.ini: unknown key db_pasword in [collector], ignored",
                                 "c.ini: unknown key db_user in [colector], ignored",
                                 "c.ini: unknown key outside outside any group, ignored"}));
    // Ten more keys in [other] make 13 unknown: ten are named, and one last line counts the
    // remaining 3, giving 11 lines.
    QByteArray many = text + "[other]\n";
    for (int i = 0; i < 10; ++i)
        many += "k" + QByteArray::number(i) + "=1\n";
    const QStringList bounded = warnings(many);
    QCOMPARE(bounded.size(), 11);
    QCOMPARE(bounded.back(), QStringLiteral("c.ini: 3 more unknown keys, ignored"));
}

// Each of the five control characters becomes one ?, so the message keeps one character for each
// input character.
void IniFileTest::oneLine()
{
    // Line feed, carriage return, tab, DEL and NEL are control characters; the rest stays.
    QCOMPARE(oneLineFailure(QStringLiteral("a\nb\rc\td\u007fe\u0085f \u00e9")).message,
             std::string("a?b?c?d?e?f \u00e9"));
}

// Rows around the bounds given to millisecondsOf: low from the row and a fixed high of 3600000,
// both inclusive.
void IniFileTest::milliseconds_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<qint64>("low");
    QTest::addColumn<bool>("taken");
    QTest::addColumn<qint64>("ms");
    QTest::newRow("lowest") << "0" << qint64(0) << true << qint64(0);
    QTest::newRow("below the lowest") << "0" << qint64(1) << false << qint64(0);
    QTest::newRow("highest") << "3600000" << qint64(1) << true << qint64(3600000);
    QTest::newRow("above the highest") << "3600001" << qint64(1) << false << qint64(0);
    // A negative low admits negative values, since -5 lies between -10 and 3600000.
    QTest::newRow("negative") << "-5" << qint64(-10) << true << qint64(-5);
    // Only whole numbers are read; a fraction, a word or an empty text gives no value.
    QTest::newRow("fraction") << "1.5" << qint64(0) << false << qint64(0);
    QTest::newRow("word") << "soon" << qint64(0) << false << qint64(0);
    QTest::newRow("empty") << "" << qint64(0) << false << qint64(0);
}

void IniFileTest::milliseconds()
{
    QFETCH(QString, text);
    QFETCH(qint64, low);
    QFETCH(bool, taken);
    QFETCH(qint64, ms);
    // The result is an optional duration; count() is compared only when a value was taken.
    const auto value = millisecondsOf(text, low, 3'600'000);
    QCOMPARE(value.has_value(), taken);
    if (value)
        QCOMPARE(value->count(), ms);
}

// The collector's own words around the file's failures.
void IniFileTest::collectorFailures_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("content"); // "-": no file
    QTest::addColumn<QString>("failure");
    QTest::newRow("no file") << "c.ini" << QByteArray("-") << "--config c.ini: no readable file there";
    // The line break in the file name is shown as ?, which keeps the failure on one line.
    QTest::newRow("a line break in the name")
        << "c\n.ini" << QByteArray("-") << "--config c?.ini: no readable file there";
    // 65537 bytes of # is one over the limit; the collector adds no suffix after the size.
    QTest::newRow("too long") << "c.ini" << QByteArray(65537, '#') << "--config c.ini: longer than 65536 bytes";
    QTest::newRow("unclosed group") << "c.ini" << QByteArray("[collector\n") << "--config c.ini: not an INI file";
    // commit_ms=0 is refused because the collector's lower bound is 1; the message names the file,
    // the key and the range, without --config.
    QTest::newRow("timing") << "c.ini" << QByteArray("[collector]\ncommit_ms=0\n")
                            << "c.ini: commit_ms: not a number of milliseconds from 1 to 3600000";
}

void IniFileTest::collectorFailures()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, content);
    QFETCH(QString, failure);
    const WorkDir dir;
    // The "-" rows write nothing, so the name, even one with a line break, points at no file.
    if (content != "-")
        writeFile(dir.file(name), content);
    const auto parsed =
        parseCollectorCommandLine({QStringLiteral("duskel_collector"), QStringLiteral("--mqtt"),
                                   QStringLiteral("mqtt://127.0.0.1/net"), QStringLiteral("--config"), name});
    // Every row must be refused; the message is then compared in full.
    QVERIFY(!parsed);
    QCOMPARE(QString::fromStdString(parsed.error()), failure);
}

// QTEST_GUILESS_MAIN runs the tests without a GUI application object; the .moc include is needed
// because the Q_OBJECT class is declared in this .cpp file.
QTEST_GUILESS_MAIN(IniFileTest)
#include "tst_ini_file.moc"
