// SPDX-License-Identifier: GPL-3.0-or-later
// The community standard file as the station logger writes it, against a file written
// by hand from the format's published facts.

#include "datalog/standard_file.h"
#include "test_support.h"

#include <QDir>
#include <QTest>

using namespace duskel;
using namespace duskel::test;

namespace {

// Builds the one site every test saves with, so that a header written from it matches kExpected
// line by line; the instrument ID holds a blank and a slash, and the file name turns both into
// underscores ("Cork Hill/2" gives "Cork_Hill_2").
SiteMetadata site()
{
    SiteMetadata s;
    s.deviceType = "sky-brightness meter, USB";
    s.instrumentId = "Cork Hill/2";
    s.dataSupplier = "Cork Astronomy Club";
    s.locationName = "Cork Hill";
    s.latitude = "52.2533";
    s.longitude = "-8.3605";
    s.elevation = "80";
    s.timezone = "Europe/Berlin";
    s.timeSync = "NTP";
    s.filter = "HOYA CM-500";
    // Quoted as "-0.11" in the header; with no offset set, meterThatDoesNotAnswer expects "0.00",
    // so two decimals either way.
    s.coverOffset = -0.11;
    s.comments = {"Facing the zenith", "", "", "", "Last line"};
    return s;
}

// Readout answers ix, rx and cx, then the serial number and the firmware version, each of which
// kExpected quotes unchanged in its own header line.
const MeterIdentity kMeter{"i,00000004,00000006,00000061,00004475",
                           "r, 06.70m,0000022921Hz,0000000020c,0000000.000s, 039.4C",
                           "c,00000019.84m,0000151.517s, 039.4C,00000008.71m, 029.5C", "4475", "4-6-61"};

// Written by hand: every line as the format defines it, CR LF after each.
const char kExpected[] = "# Definition of the community standard for skyglow observations 1.0\r\n"
                         "# URL: http://www.darksky.org/NSBM/sdf1.0.pdf\r\n"
                         "# Number of header lines: 35\r\n"
                         "# This data is released under the following license: ODbL 1.0 "
                         "http://opendatacommons.org/licenses/odbl/summary/\r\n"
                         "# Device type: sky-brightness meter, USB\r\n"
                         "# Instrument ID: Cork Hill/2\r\n"
                         "# Data supplier: Cork Astronomy Club\r\n"
                         "# Location name: Cork Hill\r\n"
                         "# Position (lat, lon, elev(m)): 52.2533, -8.3605, 80\r\n"
                         "# Local timezone: Europe/Berlin\r\n"
                         "# Time Synchronization: NTP\r\n"
                         "# Moving / Stationary position: STATIONARY\r\n"
                         "# Moving / Fixed look direction: FIXED\r\n"
                         "# Number of channels: 1\r\n"
                         "# Filters per channel: HOYA CM-500\r\n"
                         "# Measurement direction per channel: 0, 0\r\n"
                         "# Field of view (degrees): 20\r\n"
                         "# Number of fields per line: 6\r\n"
                         "# Meter serial number: 4475\r\n"
                         "# Meter firmware version: 4-6-61\r\n"
                         "# Meter cover offset value: -0.11\r\n"
                         "# Meter readout test ix: i,00000004,00000006,00000061,00004475\r\n"
                         "# Meter readout test rx: r, 06.70m,0000022921Hz,0000000020c,0000000.000s, 039.4C\r\n"
                         "# Meter readout test cx: c,00000019.84m,0000151.517s, 039.4C,00000008.71m, 029.5C\r\n"
                         "# Comment: Facing the zenith\r\n"
                         "# Comment:\r\n"
                         "# Comment:\r\n"
                         "# Comment:\r\n"
                         "# Comment: Last line\r\n"
                         "# blank line 30\r\n"
                         "# blank line 31\r\n"
                         "# blank line 32\r\n"
                         "# UTC Date & Time, Local Date & Time, Temperature, Counts, Frequency, MSAS\r\n"
                         "# YYYY-MM-DDTHH:mm:ss.fff;YYYY-MM-DDTHH:mm:ss.fff;Celsius;number;Hz;mag/arcsec^2\r\n"
                         "# END OF HEADER\r\n"
                         "2024-03-09T20:40:05.250;2024-03-09T21:40:05.250;12.5;20;22921;21.34\r\n"
                         "2024-03-09T23:00:00.000;2024-03-10T00:00:00.000;-0.0;;;10.50\r\n"
                         "2024-03-10T04:59:59.999;2024-03-10T05:59:59.999;-12.2;7;5;22.00\r\n";

// Saves as the station does: the meter (here kMeter) is asked for its identity only
// when the file needs its header, and asked counts the times.
Status saveAsTheStationDoes(const Reading &reading, const QString &name, int &asked)
{
    // Stays empty when the file already has its header, so a later save hands saveStandardReading
    // no identity at all.
    std::optional<MeterIdentity> identity;
    if (standardFileNeedsHeader(name)) {
        ++asked;
        identity = kMeter;
    }
    return saveStandardReading(reading, name, site(), identity);
}

} // namespace

class StandardFileTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { setTimeZone("Europe/Berlin"); }
    void wholeFileAsDefined();
    void meterThatDoesNotAnswer();
    void meterAnswersMadePrintable_data();
    void meterAnswersMadePrintable();
    void emptyOrCutHeaderStartsAnew_data();
    void emptyOrCutHeaderStartsAnew();
    void identityOnlyInANewHeader();
    void fileNames_data();
    void fileNames();
};

void StandardFileTest::wholeFileAsDefined()
{
    WorkDir dir;
    // 21:40:05.25 local is 20:40:05.250 UTC, one hour earlier, which gives the first row's pair of
    // times.
    const double evening = localInstant(2024, 3, 9, 21, 40, 5.25);
    // The second reading has no counts or frequency, so those fields stay empty (";;;"), its -0.04
    // prints as "-0.0" and 10.5 as "10.50"; the third prints 21.995 as "22.00".
    const Reading readings[] = {
        {evening, 21.34, 6.3, 12.5, 20, 22921},
        {localInstant(2024, 3, 10, 0, 0, 0), 10.5, 4.0, -0.04},
        {localInstant(2024, 3, 10, 5, 59, 59.9995), 21.995, 7.0, -12.25, 7, 5}, // -12.25 is a tie: to even
    };
    int identityAsked = 0;
    // The name is taken from a moment 5.2 s after each reading's t0; for all three, the two past
    // midnight included, that still gives the file of the night of 2024-03-09.
    for (const Reading &reading : readings) {
        QVERIFY(saveAsTheStationDoes(
                    reading, standardFileName(reading.t0 + 5.2, QStringLiteral("./"), site().instrumentId, false),
                    identityAsked)
                    .ok());
    }
    QCOMPARE(identityAsked, 1); // only when the file was started
    // One file for the night, past midnight, with the ID made fit for a file name.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files),
             QStringList{QStringLiteral("duskel_2024_03_09_Cork_Hill_2.dat")});
    const QByteArray written = readAll(dir.file(QStringLiteral("duskel_2024_03_09_Cork_Hill_2.dat")));
    // Splitting both at LF compares line by line, each piece keeping its CR, so a failure points
    // at the first line that differs instead of one long byte string.
    QCOMPARE(written.split('\n'), QByteArray(kExpected).split('\n'));
    // ASCII only, no tab, no empty line.
    for (const char c : written)
        QVERIFY(c == '\r' || c == '\n' || (c >= 0x20 && c < 0x7f));
    // Two line ends in a row would make an empty line.
    QVERIFY(!written.contains("\r\n\r\n"));
}

void StandardFileTest::meterThatDoesNotAnswer()
{
    // Empty site and empty identity: the header still has exactly kStandardHeaderLines lines, and
    // each empty value leaves its label alone; indices are zero-based, so header[18] is the 19th
    // line.
    const std::vector<std::string> header = standardHeader(SiteMetadata{}, MeterIdentity{});
    QCOMPARE(header.size(), std::size_t(kStandardHeaderLines));
    QCOMPARE(header[18], std::string("# Meter serial number:"));
    QCOMPARE(header[19], std::string("# Meter firmware version:"));
    QCOMPARE(header[20], std::string("# Meter cover offset value: 0.00"));
    QCOMPARE(header[21], std::string("# Meter readout test ix:"));
    QCOMPARE(header[23], std::string("# Meter readout test cx:"));
    // With latitude, longitude and elevation all empty, the position line keeps no commas either.
    QCOMPARE(header[8], std::string("# Position (lat, lon, elev(m)):"));
    QCOMPARE(header.back(), std::string("# END OF HEADER"));
}

void StandardFileTest::meterAnswersMadePrintable_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<QByteArray>("line");
    // Each byte outside printable ASCII becomes one "?": the tab here, ESC and BEL in the next
    // row.
    QTest::newRow("tab") << QByteArray("r,\t06.70m") << QByteArray("r,?06.70m");
    QTest::newRow("escape sequence") << QByteArray("r, 06.70m\x1b[2J\x1b]0;title\x07")
                                     << QByteArray("r, 06.70m?[2J?]0;title?");
    QTest::newRow("UTF-8 and DEL") << QByteArray("r, 06.70m \xc2\xb0"
                                                 "C\x7f")
                                   << QByteArray("r, 06.70m ??C?");
    // CR and LF each turn into "?", so the "# END OF HEADER" inside the answer stays within the
    // quoted line and cannot end the header early.
    QTest::newRow("line breaks") << QByteArray("r,\r\n# END OF HEADER\r\n1;2")
                                 << QByteArray("r,??# END OF HEADER??1;2");
    // The explicit length 4 keeps the NUL, at which a plain C string would end.
    QTest::newRow("NUL") << QByteArray("r,\0x", 4) << QByteArray("r,?x");
    // An answer of 300 bytes is cut to its first 200.
    QTest::newRow("long") << QByteArray(300, 'r') << QByteArray(200, 'r');
}

// The format is ASCII without tabs: what the meter answers is quoted with every other
// byte as "?", and an answer never adds a line to the header.
void StandardFileTest::meterAnswersMadePrintable()
{
    QFETCH(QByteArray, answer);
    QFETCH(QByteArray, line);
    const std::string raw = answer.toStdString();
    // The same answer goes into all three readout fields, with serial and firmware left empty.
    const std::vector<std::string> header = standardHeader(site(), MeterIdentity{raw, raw, raw, "", ""});
    // The size staying fixed shows that no answer added a line.
    QCOMPARE(header.size(), std::size_t(kStandardHeaderLines));
    QCOMPARE(QByteArray::fromStdString(header[21]), "# Meter readout test ix: " + line);
    QCOMPARE(QByteArray::fromStdString(header[22]), "# Meter readout test rx: " + line);
    QCOMPARE(QByteArray::fromStdString(header[23]), "# Meter readout test cx: " + line);
}

void StandardFileTest::emptyOrCutHeaderStartsAnew_data()
{
    const QByteArray expected(kExpected);
    // 17 is the length of "# END OF HEADER" (15) plus CR LF, so headerEnd is the offset just past
    // the header.
    const qsizetype headerEnd = expected.indexOf("# END OF HEADER\r\n") + 17;
    const QByteArray header = expected.left(headerEnd);
    // From headerEnd through the first LF after it: the first data row with its CR LF.
    const QByteArray firstRow = expected.mid(headerEnd, expected.indexOf('\n', headerEnd) + 1 - headerEnd);
    // Everything before the eleventh line, "# Time Synchronization": the first ten header lines,
    // each ended by CR LF.
    const QByteArray tenLines = header.left(header.indexOf("# Time Synchronization"));
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<QByteArray>("after");
    // How often the meter should be asked for its identity: 1 where the file is written anew, 0
    // where the row is only appended.
    QTest::addColumn<int>("asked");
    QTest::newRow("empty") << QByteArray() << header + firstRow << 1;
    QTest::newRow("cut in the first line") << QByteArray("# Definition of the comm") << header + firstRow << 1;
    QTest::newRow("ten whole lines") << tenLines << header + firstRow << 1;
    QTest::newRow("cut in a line") << tenLines + "# Time Synchro" << header + firstRow << 1;
    // The header less its final CR LF, then less only its LF: a header not ended by CR LF still
    // counts as cut.
    QTest::newRow("cut before CR") << header.left(header.size() - 2) << header + firstRow << 1;
    QTest::newRow("cut before LF") << header.left(header.size() - 1) << header + firstRow << 1;
    // A file that holds a row, or a header that is not this one, is never written anew.
    QTest::newRow("whole header") << header << header + firstRow << 0;
    // A row cut short is closed with " (cut short)\r\n" and the new row goes after it, so new text
    // never joins the broken line.
    QTest::newRow("cut row") << header + "2024-03-09T20:39:05.250;2024-03-09T21:39:05.2"
                             << header + "2024-03-09T20:39:05.250;2024-03-09T21:39:05.2 (cut short)\r\n" + firstRow
                             << 0;
    // A cut header followed by a whole row keeps both; the row alone is enough for the file not to
    // be rewritten.
    QTest::newRow("cut header, then a row")
        << tenLines + "2024-03-09T20:39:05.250;2024-03-09T21:39:05.250;12.5;20;22921;21.34\r\n"
        << tenLines + "2024-03-09T20:39:05.250;2024-03-09T21:39:05.250;12.5;20;22921;21.34\r\n" + firstRow << 0;
    // A first line other than this format's is kept: its last partial line is closed the same way
    // and the row appended.
    QTest::newRow("another first line") << QByteArray("# Another header\r\n# Local")
                                        << "# Another header\r\n# Local (cut short)\r\n" + firstRow << 0;
}

// A file that exists but is empty, or holds only part of its header (a first write cut
// short), is written anew with the whole header, the meter asked again for it.
void StandardFileTest::emptyOrCutHeaderStartsAnew()
{
    QFETCH(QByteArray, before);
    QFETCH(QByteArray, after);
    QFETCH(int, asked);
    WorkDir dir;
    // The name matters only as a path; the content is what "before" writes.
    const QString name = dir.file(QStringLiteral("duskel_2024_03_09_Cork_Hill_2.dat"));
    writeFile(name, before);
    // The same instant and values as kExpected's first row, which lets "after" be built from
    // kExpected.
    const Reading reading{localInstant(2024, 3, 9, 21, 40, 5.25), 21.34, 6.3, 12.5, 20, 22921};
    int identityAsked = 0;
    QVERIFY(saveAsTheStationDoes(reading, name, identityAsked).ok());
    QCOMPARE(readAll(name), after);
    QCOMPARE(identityAsked, asked);
}

// The identity handed in is what a header quotes, and only a header: a file that holds
// its header already takes the row alone, whatever answers come with it.
void StandardFileTest::identityOnlyInANewHeader()
{
    WorkDir dir;
    const QString name = dir.file(QStringLiteral("night.dat"));
    const Reading reading{localInstant(2024, 3, 9, 21, 40, 5.25), 21.34, 6.3, 12.5, 20, 22921};
    // With no identity, the header's meter lines carry only their labels.
    QVERIFY(saveStandardReading(reading, name, site(), std::nullopt).ok());
    QList<QByteArray> lines = readAll(name).split('\n');
    // 35 header lines, one row, and the empty piece after the final LF; each piece keeps its CR.
    QCOMPARE(lines.size(), kStandardHeaderLines + 2);
    QCOMPARE(lines[18], QByteArray("# Meter serial number:\r"));
    QCOMPARE(lines[21], QByteArray("# Meter readout test ix:\r"));
    QCOMPARE(lines[22], QByteArray("# Meter readout test rx:\r"));
    QVERIFY(!standardFileNeedsHeader(name));
    const MeterIdentity other{"i,00000009,00000009,00000099,00000001", "r, 01.00m", "c,9", "1", "9-9-99"};
    // A second save with an identity: the header already there must not change.
    QVERIFY(saveStandardReading(reading, name, site(), other).ok());
    lines = readAll(name).split('\n');
    // One row more and nothing else.
    QCOMPARE(lines.size(), kStandardHeaderLines + 3);
    QCOMPARE(lines[18], QByteArray("# Meter serial number:\r"));
    // Both rows come from the same reading, so the two lines after the header are equal byte for
    // byte.
    QCOMPARE(lines[kStandardHeaderLines], lines[kStandardHeaderLines + 1]);
    QVERIFY(!readAll(name).contains("i,00000009"));
    // A file that is not there needs its header, and saving gives it.
    QVERIFY(standardFileNeedsHeader(dir.file(QStringLiteral("other.dat"))));
}

void StandardFileTest::fileNames_data()
{
    QTest::addColumn<QString>("id");
    QTest::addColumn<QString>("name");
    // Letters, digits, "-" and "." are kept as they are.
    QTest::newRow("plain") << "CH-2.v1"
                           << "duskel_2024_03_09_CH-2.v1.dat";
    // Slash and blank each become "_".
    QTest::newRow("slash and blank") << "a/b c"
                                     << "duskel_2024_03_09_a_b_c.dat";
    // Each dot becomes "_", so the ID cannot name the parent directory; ".." gives "__" after the
    // "_" that follows the date.
    QTest::newRow("dots alone") << ".."
                                << "duskel_2024_03_09___.dat";
    // The ID reaches the name as UTF-8: "ü" is two bytes, and each gives one "_".
    QTest::newRow("not ASCII") << QString::fromUtf8("Zürich") << "duskel_2024_03_09_Z__rich.dat";
}

void StandardFileTest::fileNames()
{
    QFETCH(QString, id);
    QFETCH(QString, name);
    WorkDir dir;
    // 22:00 local on 2024-03-09 gives that date; the folder is put in front as given.
    QCOMPARE(standardFileName(localInstant(2024, 3, 9, 22, 0, 0), QStringLiteral("./"), id.toStdString(), false),
             QStringLiteral("./") + name);
}

QTEST_MAIN(StandardFileTest)
#include "tst_standard_file.moc"
