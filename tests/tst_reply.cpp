// SPDX-License-Identifier: GPL-3.0-or-later
#include "exact_compare.h"
#include "meter/reply.h"

#include <QTest>

using namespace duskel;

// ReplyTest holds data-driven tests for parseReply, parseWholeReply, parseUnitInfo and
// isReplyShaped. QTest runs each body slot once per row that its matching _data slot adds.
class ReplyTest : public QObject {
    Q_OBJECT
private slots:
    void accepted_data();
    void accepted();
    void countsAndFrequency_data();
    void countsAndFrequency();
    void refused_data();
    void refused();
    void quotedAtMost200Bytes_data();
    void quotedAtMost200Bytes();
    void unitInfo_data();
    void unitInfo();
    void wholeReplyAccepted_data();
    void wholeReplyAccepted();
    void wholeReplyRefused_data();
    void wholeReplyRefused();
    void replyShaped_data();
    void replyShaped();
};

// Rows that parseReply must accept. MPSAS comes from field 1 with its last character dropped. The
// temperature comes from the first field after it that ends in upper-case C, or from the last
// field if none does. So "r,21.34,5.0C" gives 21.3, because the dropped character is the final
// digit.
void ReplyTest::accepted_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<double>("mpsas");
    QTest::addColumn<double>("temp");
    // The fields between MPSAS and temperature need not be numbers or carry units; "17" and "3"
    // are passed over.
    QTest::newRow("example reply") << QByteArray("r, 21.34m,17,3, 012.5C\r\n") << 21.34 << 12.5;
    QTest::newRow("full meter reply") << QByteArray("r, 21.34m,0000005915Hz,0000000000c,0000000.000s, 012.5C\r\n")
                                      << 21.34 << 12.5;
    // The temperature is found by its C mark, not by its position, so a serial number after it
    // does not move it.
    QTest::newRow("serial number behind the temperature")
        << QByteArray("r, 06.70m,0000022921Hz,0000000020c,0000000.000s, 039.4C,0001287103\r\n") << 6.70 << 39.4;
    // With only two fields, "19.5C" is field 1 and also the only C field. Dropping the C gives
    // 19.5 for MPSAS, and the same field gives 19.5 for the temperature.
    QTest::newRow("two fields give one number twice") << QByteArray("x,19.5C\n") << 19.5 << 19.5;
    QTest::newRow("no character after the number loses a digit") << QByteArray("r,21.34,5.0C\n") << 21.3 << 5.0;
    // A blank before the unit is accepted, but a blank after it is refused (see refused_data),
    // because then the blank is the character that is dropped.
    QTest::newRow("blank between number and unit") << QByteArray("r,21.34 m,5.0C\n") << 21.34 << 5.0;
    QTest::newRow("blanks after the last field are trimmed") << QByteArray("r,21.34m,5.0C   \r\n") << 21.34 << 5.0;
    // Empty fields are skipped when the temperature field is searched for.
    QTest::newRow("empty fields between") << QByteArray("r,21.34m,,,12.5C\n") << 21.34 << 12.5;
    QTest::newRow("negative temperature") << QByteArray("r,21.34m,-03.5C\n") << 21.34 << -3.5;
    QTest::newRow("MPSAS as sent, not rounded") << QByteArray("r,21.347m,1.0C\n") << 21.347 << 1.0;
    // The dropped character is not checked: "x" and "?" serve as well as "m" and "C".
    QTest::newRow("any last character is dropped") << QByteArray("r,21.34x,1.0?\n") << 21.34 << 1.0;
    QTest::newRow("no line feed") << QByteArray("r,21.34m,1.0C") << 21.34 << 1.0;
    // parseReply accepts an exponent, while parseWholeReply refuses one (its row "an exponent").
    QTest::newRow("exponent") << QByteArray("r,2.1e1m,1E0C\n") << 21.0 << 1.0;
    // The unit here is one character of four UTF-8 bytes. Dropping by character rather than by
    // byte leaves "21.34" intact.
    QTest::newRow("last character outside the BMP")
        << QByteArray("r,21.34\xf0\x9f\x8c\x99,1.0C\n") << 21.34 << 1.0;
    // The tag field may hold any valid UTF-8 text; parseReply checks only fields 1 onward.
    QTest::newRow("field 0 is not looked at") << QByteArray("\xc3\xa9t\xc3\xa9,20m,2C\n") << 20.0 << 2.0;
    // "0000000020c" ends in lower-case c, so the search passes it and takes "7.5C".
    QTest::newRow("lower-case c is no temperature mark") << QByteArray("r,20m,0000000020c,7.5C\n") << 20.0 << 7.5;
    // No field ends in C, so the last field is used and its "F" is dropped, giving 7.5.
    QTest::newRow("no field ends in C: the last one") << QByteArray("r,20m,3,7.5F\n") << 20.0 << 7.5;
    // The plausible bounds hold their ends.
    QTest::newRow("MPSAS 30, the darkest plausible") << QByteArray("r, 30.00m, 012.5C\r\n") << 30.0 << 12.5;
    // Both ends of the ranges are inclusive: -5, 30, -80 and 80 pass. The refused rows show that
    // 30.01, -5.01, 80.1 and -80.1 fail.
    QTest::newRow("MPSAS -5, the brightest plausible") << QByteArray("r,-05.00m, 012.5C\r\n") << -5.0 << 12.5;
    QTest::newRow("temperature 80") << QByteArray("r, 21.34m, 080.0C\r\n") << 21.34 << 80.0;
    QTest::newRow("temperature -80") << QByteArray("r, 21.34m,-080.0C\r\n") << 21.34 << -80.0;
}

// error() is read only on the refused branch of the QVERIFY2 message, so an accepted row never
// calls it.
void ReplyTest::accepted()
{
    QFETCH(QByteArray, line);
    QFETCH(double, mpsas);
    QFETCH(double, temp);
    const auto parsed = parseReply(line);
    QVERIFY2(parsed.ok(), parsed.ok() ? "" : parsed.error().c_str());
    QCOMPARE_EXACT(parsed->mpsas, mpsas);
    QCOMPARE_EXACT(parsed->temp, temp);
}

// value_or(-1) turns an empty optional into -1, so -1 in these columns means "none". Frequency
// comes from a whole-number field ending in "Hz", counts from one ending in "c".
void ReplyTest::countsAndFrequency_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<qlonglong>("counts"); // -1: none
    QTest::addColumn<qlonglong>("frequency");
    QTest::newRow("the meter's reply") << QByteArray("r, 06.70m,0000022921Hz,0000000020c,0000000.000s, 039.4C\r\n")
                                       << 20LL << 22921LL;
    QTest::newRow("serial number behind")
        << QByteArray("r, 06.70m,0000022921Hz,0000000020c,0000000.000s, 039.4C,00012871\r\n") << 20LL << 22921LL;
    // "17" and "3" have no unit, so neither value is filled in, yet the reply is still accepted.
    QTest::newRow("none") << QByteArray("r, 21.34m,17,3, 012.5C\r\n") << -1LL << -1LL;
    QTest::newRow("two fields") << QByteArray("x,19.5C\n") << -1LL << -1LL;
    // "12.5Hz" is not a whole number and "x1c" is not a number, so both stay empty while MPSAS and
    // temperature still parse.
    QTest::newRow("not whole numbers") << QByteArray("r,20m,12.5Hz,x1c,7.5C\n") << -1LL << -1LL;
}

// Every row must be accepted before the optional counts and frequency are read through ->.
void ReplyTest::countsAndFrequency()
{
    QFETCH(QByteArray, line);
    QFETCH(qlonglong, counts);
    QFETCH(qlonglong, frequency);
    const auto parsed = parseReply(line);
    QVERIFY(parsed.ok());
    QCOMPARE(parsed->counts.value_or(-1), counts);
    QCOMPARE(parsed->frequency.value_or(-1), frequency);
}

// Here reason is only a part that the error must contain. The rows with a full quoted message also
// pin the wording and the trimmed quote of the reply.
void ReplyTest::refused_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QString>("reason");
    // An empty result and a line of blanks and line ending both count as no reply at all.
    QTest::newRow("empty reply after a time-out") << QByteArray() << "no reply";
    QTest::newRow("blank line") << QByteArray(" \r\n") << "no reply";
    QTest::newRow("no comma") << QByteArray("r 21.34m 12.5C\n") << "fewer than two fields";
    QTest::newRow("invalid UTF-8") << QByteArray("r,21.34m,\xff\xfe\n") << "UTF-8";
    // Overlong encodings and encoded surrogates are refused as invalid UTF-8, not passed on to the
    // number checks.
    QTest::newRow("overlong UTF-8") << QByteArray("r,21.34m,\xc0\xaf\n") << "UTF-8";
    QTest::newRow("encoded surrogate") << QByteArray("r,21.34m,\xed\xa0\x80\n") << "UTF-8";
    QTest::newRow("blank after the unit of field 1") << QByteArray("r,21.34m ,12.5C\n") << "MPSAS";
    QTest::newRow("field 1 empty") << QByteArray("r,,12.5C\n") << "MPSAS";
    QTest::newRow("field 1 one character") << QByteArray("r,m,12.5C\n") << "MPSAS";
    // Hexadecimal, "inf" and "nan" are refused as MPSAS even after the unit is dropped.
    QTest::newRow("field 1 hexadecimal") << QByteArray("r,0x15m,12.5C\n") << "MPSAS";
    QTest::newRow("field 1 infinity") << QByteArray("r,infm,12.5C\n") << "MPSAS";
    QTest::newRow("field 1 nan") << QByteArray("r,nanm,12.5C\n") << "MPSAS";
    QTest::newRow("temperature garbage") << QByteArray("r,21.34m,warmC\n") << "temperature";
    QTest::newRow("temperature empty") << QByteArray("r,21.34m,\n") << "temperature";
    // Control bytes are valid UTF-8, so this reply passes the encoding check and fails first on
    // field 1.
    QTest::newRow("garbage") << QByteArray("\x01\x02,\x03\x04\n") << "MPSAS";
    // A value no meter can measure: the meter is faulty, and the row would be damage.
    QTest::newRow("MPSAS 1e300")
        << QByteArray("r, 1e300m,0000005915Hz,0000000000c,0000000.000s, 012.5C\r\n")
        << "MPSAS outside the plausible -5 to 30: \"r, 1e300m,0000005915Hz,0000000000c,0000000.000s, 012.5C\"";
    QTest::newRow("MPSAS just above 30")
        << QByteArray("r, 30.01m, 012.5C\r\n") << "MPSAS outside the plausible -5 to 30: \"r, 30.01m, 012.5C\"";
    QTest::newRow("MPSAS just below -5")
        << QByteArray("r,-05.01m, 012.5C\r\n") << "MPSAS outside the plausible -5 to 30: \"r,-05.01m, 012.5C\"";
    // Only the start of the message is pinned here; contains() lets the quote go unchecked.
    QTest::newRow("MPSAS -1e300") << QByteArray("r,-1e300m, 012.5C\r\n") << "MPSAS outside the plausible";
    QTest::newRow("temperature 1e300")
        << QByteArray("r, 21.34m, 1e300C\r\n")
        << "temperature outside the plausible -80 to 80 degrees C: \"r, 21.34m, 1e300C\"";
    QTest::newRow("temperature just above 80")
        << QByteArray("r, 21.34m, 080.1C\r\n")
        << "temperature outside the plausible -80 to 80 degrees C: \"r, 21.34m, 080.1C\"";
    QTest::newRow("temperature just below -80")
        << QByteArray("r, 21.34m,-080.1C\r\n") << "temperature outside the plausible -80 to 80 degrees C";
}

// contains() is what allows the short reasons in refused_data to match longer messages.
void ReplyTest::refused()
{
    QFETCH(QByteArray, line);
    QFETCH(QString, reason);
    const auto parsed = parseReply(line);
    QVERIFY(!parsed.ok());
    QVERIFY2(QString::fromStdString(parsed.error()).contains(reason), parsed.error().c_str());
}

// The whole message is compared. The byte count in it leaves out the line ending: "x200 y\r\n" is
// 203 bytes sent but is reported as 201.
void ReplyTest::quotedAtMost200Bytes_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QByteArray>("message"); // the whole failure
    const QByteArray x200(200, 'x');
    QTest::newRow("200 bytes in full") << x200 + "\r\n"
                                       << "reply has fewer than two fields: \"" + x200 + "\"";
    QTest::newRow("201 bytes: 200 and the length")
        << x200 + "y\r\n"
        << "reply has fewer than two fields: \"" + x200 + "...\" (201 bytes)";
    // 65534 bytes plus "\r\n" make a 64 KiB line; the quote still stops at 200 bytes.
    QTest::newRow("a line of 64 KiB") << QByteArray(65534, 'x') + "\r\n"
                                      << "reply has fewer than two fields: \"" + x200 + "...\" (65534 bytes)";
    // The bound falls inside the two bytes of "é": the quote ends before it.
    QTest::newRow("no character is cut")
        << QByteArray(199, 'x') + "\xc3\xa9zz\n"
        << "reply has fewer than two fields: \"" + QByteArray(199, 'x') + "...\" (203 bytes)";
    // A hostile or broken meter's escape sequences stay out of the terminal and journal.
    QTest::newRow("an escape sequence")
        << QByteArray("r,\x1b[2Jm,12.5C\n") << QByteArray("MPSAS is not a number: \"?[2Jm\"");
    // 300 BEL bytes become 300 "?", of which the first 200 are quoted, with the count 300.
    QTest::newRow("control characters of 300 bytes")
        << QByteArray(300, '\x07') + "\n"
        << "reply has fewer than two fields: \"" + QByteArray(200, '?') + "...\" (300 bytes)";
    // The failing field is 300 "z" plus "m", 301 bytes, so the count is that of the field rather
    // than of the reply.
    QTest::newRow("a long MPSAS field")
        << "r," + QByteArray(300, 'z') + "m,12.5C\n"
        << "MPSAS is not a number: \"" + QByteArray(200, 'z') + "...\" (301 bytes)";
}

// A failure line quotes the reply, but not a whole 64 KiB of it.
void ReplyTest::quotedAtMost200Bytes()
{
    // Compares the complete error bytes, so the quote, the "..." and the byte count must all
    // match.
    QFETCH(QByteArray, line);
    QFETCH(QByteArray, message);
    const auto parsed = parseReply(line);
    QVERIFY(!parsed.ok());
    QCOMPARE(QByteArray::fromStdString(parsed.error()), message);
}

// The unit information answer: four numbers behind "i", each written without its
// leading zeros; anything else decodes to nothing, so that a header never names a
// serial number the meter did not give.
void ReplyTest::unitInfo_data()
{
    // An answer that does not decode expects nullopt, and its other columns stay empty. Each
    // decoded field is written without its leading zeros but keeps one digit, so "00000000"
    // becomes "0".
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<bool>("decoded");
    QTest::addColumn<QByteArray>("protocol");
    QTest::addColumn<QByteArray>("model");
    QTest::addColumn<QByteArray>("feature");
    QTest::addColumn<QByteArray>("serial");
    QTest::newRow("as sent") << QByteArray("i,00000004,00000006,00000061,00004475") << true << QByteArray("4")
                             << QByteArray("6") << QByteArray("61") << QByteArray("4475");
    QTest::newRow("zeros") << QByteArray("i,00000000,00000006,00000061,00000000") << true << QByteArray("0")
                           << QByteArray("6") << QByteArray("61") << QByteArray("0");
    // Fields after the fourth number are ignored.
    QTest::newRow("more fields behind") << QByteArray("i,4,6,61,4475,x") << true << QByteArray("4")
                                        << QByteArray("6") << QByteArray("61") << QByteArray("4475");
    // Sixteen digits is the most accepted, counting the leading zero that is then dropped; the
    // seventeen-digit row below is refused.
    QTest::newRow("sixteen digits") << QByteArray("i,4,6,61,0123456789012345") << true << QByteArray("4")
                                    << QByteArray("6") << QByteArray("61") << QByteArray("123456789012345");
    // A device that sends digits without end is no meter with a serial number of them.
    QTest::newRow("seventeen digits") << QByteArray("i,4,6,61,01234567890123456") << false << QByteArray()
                                      << QByteArray() << QByteArray() << QByteArray();
    QTest::newRow("four fields") << QByteArray("i,00000004,00000006,00000061") << false << QByteArray()
                                 << QByteArray() << QByteArray() << QByteArray();
    QTest::newRow("not i") << QByteArray("r,00000004,00000006,00000061,00004475") << false << QByteArray()
                           << QByteArray() << QByteArray() << QByteArray();
    QTest::newRow("empty field") << QByteArray("i,00000004,,00000061,00004475") << false << QByteArray()
                                 << QByteArray() << QByteArray() << QByteArray();
    QTest::newRow("letter") << QByteArray("i,00000004,00000006,0000006x,00004475") << false << QByteArray()
                            << QByteArray() << QByteArray() << QByteArray();
    QTest::newRow("escape in serial") << QByteArray("i,4,6,61,44\x1b[2J75") << false << QByteArray()
                                      << QByteArray() << QByteArray() << QByteArray();
    // The answer must come without its line ending; "4475\r\n" is not all digits and is refused.
    QTest::newRow("line ending kept") << QByteArray("i,4,6,61,4475\r\n") << false << QByteArray() << QByteArray()
                                      << QByteArray() << QByteArray();
    QTest::newRow("nothing") << QByteArray() << false << QByteArray() << QByteArray() << QByteArray()
                             << QByteArray();
}

void ReplyTest::unitInfo()
{
    QFETCH(QByteArray, answer);
    QFETCH(bool, decoded);
    // parseUnitInfo takes the text as a std::string, so the QByteArray row is converted first.
    const std::string text = answer.toStdString();
    const auto unit = parseUnitInfo(text);
    QCOMPARE(unit.has_value(), decoded);
    // A refused answer has no fields to check, so the row ends after the has_value comparison.
    if (!unit)
        return;
    // QTEST compares against the named column of the current row, so the column order in
    // unitInfo_data does not matter.
    QTEST(QByteArray::fromStdString(unit->protocol), "protocol");
    QTEST(QByteArray::fromStdString(unit->model), "model");
    QTEST(QByteArray::fromStdString(unit->feature), "feature");
    QTEST(QByteArray::fromStdString(unit->serial), "serial");
}

// The station takes a reading only from the whole reply as the meter writes it.
void ReplyTest::wholeReplyAccepted_data()
{
    // parseWholeReply checks the exact form: tag "r" and then fields ending in m, Hz, c, s and C,
    // with an optional serial number. A line ending of CR, LF or CRLF is accepted.
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<double>("mpsas");
    QTest::addColumn<double>("temp");
    QTest::addColumn<qlonglong>("frequency");
    QTest::addColumn<qlonglong>("counts");
    QTest::newRow("the meter's reply") << QByteArray("r, 14.23m,0000100423Hz,0000000423c,0000000.000s, 020.0C\r\n")
                                       << 14.23 << 20.0 << 100423LL << 423LL;
    // A sign is allowed on MPSAS and on the temperature, as in "-01.50m" and "-012.5C".
    QTest::newRow("negative values") << QByteArray("r,-01.50m,0000000001Hz,0000000000c,0000000.000s,-012.5C\r\n")
                                     << -1.5 << -12.5 << 1LL << 0LL;
    QTest::newRow("a serial number behind")
        << QByteArray("r, 06.70m,0000022921Hz,0000000020c,0000000.000s, 039.4C,00012871\r\n") << 6.7 << 39.4
        << 22921LL << 20LL;
    QTest::newRow("a line feed alone") << QByteArray("r, 21.34m,0000005915Hz,0000000000c,0000000.000s, 012.5C\n")
                                       << 21.34 << 12.5 << 5915LL << 0LL;
    QTest::newRow("a carriage return alone")
        << QByteArray("r, 21.34m,0000005915Hz,0000000000c,0000000.000s, 012.5C\r") << 21.34 << 12.5 << 5915LL
        << 0LL;
}

void ReplyTest::wholeReplyAccepted()
{
    QFETCH(QByteArray, line);
    // The result is checked for success before any field is fetched or compared.
    const auto parsed = parseWholeReply(line);
    QVERIFY2(parsed.ok(), parsed.ok() ? "" : parsed.error().c_str());
    QFETCH(double, mpsas);
    QFETCH(double, temp);
    QCOMPARE_EXACT(parsed->mpsas, mpsas);
    QCOMPARE_EXACT(parsed->temp, temp);
    // Frequency and counts come through value_or(-1) here too, but every row expects a real value.
    QTEST(parsed->frequency.value_or(-1), "frequency");
    QTEST(parsed->counts.value_or(-1), "counts");
}

void ReplyTest::wholeReplyRefused_data()
{
    // Each message is compared whole.
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QByteArray>("message"); // the whole failure
    const QByteArray unfit = "the reply does not fit the meter's form, ";
    // row builds the expected message: the fixed "unfit" prefix, the part named by the row, and
    // the reply quoted with its line ending trimmed. Fields count from 0 at the tag, so MPSAS is
    // field 1 and temperature field 5.
    const auto row = [&](const char *name, const QByteArray &line, const QByteArray &what) {
        QTest::newRow(name) << line << unfit + what + ": \"" + line.trimmed() + "\"";
    };
    // Each of these the window reads as a reading, and each value would be wrong.
    row("no m behind MPSAS", "r, 14.23,0000100423Hz,0000000423c,0000000.000s, 020.0C\r\n",
        "field 1 \" 14.23\" is not MPSAS such as \"21.34m\"");
    // The decimal comma splits " 14,23m" into " 14" and "23m", and field 1 " 14" is the first to
    // fail.
    row("a comma for the point", "r, 14,23m,0000100423Hz,0000000423c,0000000.000s, 020.0C\r\n",
        "field 1 \" 14\" is not MPSAS such as \"21.34m\"");
    row("no C behind the temperature", "r, 14.23m,0000100423Hz,0000000423c,0000000.000s, 027.2\r\n",
        "field 5 \" 027.2\" is not temperature such as \"012.5C\"");
    // This line has 8 fields, yet field 2 is reported. Each field's form is checked in order
    // before the field count, which is reported only when every field present fits (see "a field
    // too many").
    row("a stale half line in front",
        "r, 19.99m,0000100422r, 14.23m,0000100423Hz,0000000423c,0000000.000s, 020.0C\r\n",
        "field 2 \"0000100422r\" is not frequency such as \"0000005915Hz\"");
    row("no Hz", "r, 14.23m,0000100423,0000000423c,0000000.000s, 020.0C\r\n",
        "field 2 \"0000100423\" is not frequency such as \"0000005915Hz\"");
    row("no c", "r, 14.23m,0000100423Hz,0000000423,0000000.000s, 020.0C\r\n",
        "field 3 \"0000000423\" is not counts such as \"0000000000c\"");
    row("no s", "r, 14.23m,0000100423Hz,0000000423c,0000000.000, 020.0C\r\n",
        "field 4 \"0000000.000\" is not period such as \"0000000.000s\"");
    // With the period missing, the temperature slides into field 4 and fails there as a period.
    row("a field missing", "r, 14.23m,0000100423Hz,0000000423c, 020.0C\r\n",
        "field 4 \" 020.0C\" is not period such as \"0000000.000s\"");
    row("the temperature missing", "r, 14.23m,0000100423Hz,0000000423c,0000000.000s\r\n",
        "it has 5 fields, not 6");
    // Seven fields are allowed only with a serial number as field 6; eight are refused by count.
    row("a field too many", "r, 14.23m,0000100423Hz,0000000423c,0000000.000s, 020.0C,00004475,1\r\n",
        "it has 8 fields, not 6 or 7");
    row("letters behind the temperature", "r, 14.23m,0000100423Hz,0000000423c,0000000.000s, 020.0C,abc\r\n",
        "field 6 \"abc\" is not a serial number such as \"00004475\"");
    row("a wrong tag", "x, 14.23m,0000100423Hz,0000000423c,0000000.000s, 020.0C\r\n",
        "its tag is \"x\", not \"r\"");
    // MPSAS must have exactly two decimals; "14.2m" fails.
    row("one decimal of MPSAS", "r, 14.2m,0000100423Hz,0000000423c,0000000.000s, 020.0C\r\n",
        "field 1 \" 14.2m\" is not MPSAS such as \"21.34m\"");
    row("a space behind the mark", "r, 14.23m ,0000100423Hz,0000000423c,0000000.000s, 020.0C\r\n",
        "field 1 \" 14.23m \" is not MPSAS such as \"21.34m\"");
    row("an exponent", "r, 1.42e1m,0000100423Hz,0000000423c,0000000.000s, 020.0C\r\n",
        "field 1 \" 1.42e1m\" is not MPSAS such as \"21.34m\"");
    row("a sign on the frequency", "r, 14.23m,-000100423Hz,0000000423c,0000000.000s, 020.0C\r\n",
        "field 2 \"-000100423Hz\" is not frequency such as \"0000005915Hz\"");
    // Digits are required before the point; "-.23m" fails.
    row("no digits before the point", "r, -.23m,0000100423Hz,0000000423c,0000000.000s, 020.0C\r\n",
        "field 1 \" -.23m\" is not MPSAS such as \"21.34m\"");
    // The frequency has the right form, but its 20 digits do not fit the integer it is read into.
    row("a number no integer holds", "r, 14.23m,99999999999999999999Hz,0000000423c,0000000.000s, 020.0C\r\n",
        "a number out of range");
    // An empty line and an implausible value get their own messages, without the "unfit" prefix.
    QTest::newRow("an empty line") << QByteArray("\r\n") << QByteArray("an empty line came for a reply");
    // The plausibility check uses the same wording as parseReply, once the form fits.
    QTest::newRow("implausible MPSAS")
        << QByteArray("r, 99.99m,0000100423Hz,0000000423c,0000000.000s, 020.0C\r\n")
        << QByteArray("MPSAS outside the plausible -5 to 30: \"r, 99.99m,0000100423Hz,0000000423c,0000000.000s, "
                      "020.0C\"");
    // The raw 0xFF byte does not reach the message; the quote carries other bytes in its place.
    QTest::newRow("invalid UTF-8") << QByteArray("r, 14.23m,\xff\r\n")
                                   << QByteArray("reply is not valid UTF-8: \"r, 14.23m,\xef\xbf\xbd\"");
}

void ReplyTest::wholeReplyRefused()
{
    QFETCH(QByteArray, line);
    const auto parsed = parseWholeReply(line);
    QVERIFY(!parsed.ok());
    // QTEST pins the whole error against the row's message column.
    QTEST(QByteArray::fromStdString(parsed.error()), "message");
}

// isReplyShaped is true when the first field is exactly "r", however broken the rest is. "ready"
// is not that tag, and an "i" answer, noise or an empty line is not shaped.
void ReplyTest::replyShaped_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<bool>("shaped");
    QTest::newRow("a reply") << QByteArray("r, 14.23m,0000100423Hz\r\n") << true;
    QTest::newRow("a broken reply") << QByteArray("r, 14,23m\r\n") << true;
    QTest::newRow("the tag alone") << QByteArray("r\r\n") << true;
    QTest::newRow("an empty line") << QByteArray("\r\n") << false;
    QTest::newRow("noise") << QByteArray("\x01\x02\r\n") << false;
    QTest::newRow("another answer") << QByteArray("i,00000004,00000006,00000061,00004475\r\n") << false;
    QTest::newRow("a word beginning with r") << QByteArray("ready, 1\r\n") << false;
}

void ReplyTest::replyShaped()
{
    QFETCH(QByteArray, line);
    QTEST(isReplyShaped(line), "shaped");
}

// QTEST_APPLESS_MAIN creates no application object; these parsers need no Qt event loop or
// widgets.
QTEST_APPLESS_MAIN(ReplyTest)
#include "tst_reply.moc"
