// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/decimal_number.h"
#include "core/number_text.h"
#include "exact_compare.h"

#include <QTest>

#include <charconv>
#include <cmath>
#include <limits>
#include <random>
#include <string>

using namespace duskel;

// Checks the number-text helpers against fixed rows and against the standard library: shortest
// round-trip text, printf-style fixed text, rounding to two decimals, and the decimal and integer
// parsers.
class NumberTextTest : public QObject {
    Q_OBJECT
private slots:
    void shortestText_data();
    void shortestText();
    void shortestTextRoundTrips();
    void fixedText_data();
    void fixedText();
    void roundToTwoDecimals_data();
    void roundToTwoDecimals();
    void parseDecimal_data();
    void parseDecimal();
    void fixedPointIsReadAsFromChars();
    void parseInteger_data();
    void parseInteger();
};

// The rows fix where notation switches. Fixed digits run from 0.0001 up to 9999999999999998.0, and
// a whole value keeps ".0". Below 0.0001 and from 1e16 up, an exponent with a sign and at least
// two digits appears ("1e-05", "1e+16").
void NumberTextTest::shortestText_data()
{
    QTest::addColumn<double>("value");
    QTest::addColumn<QString>("text");
    QTest::newRow("two decimals") << 21.34 << "21.34";
    QTest::newRow("one decimal") << 6.3 << "6.3";
    QTest::newRow("whole") << 27.0 << "27.0";
    QTest::newRow("zero") << 0.0 << "0.0";
    QTest::newRow("negative zero") << -0.0 << "-0.0";
    QTest::newRow("negative") << -12.5 << "-12.5";
    QTest::newRow("half") << 0.5 << "0.5";
    QTest::newRow("quarter") << 2.25 << "2.25";
    QTest::newRow("fifteen") << 15.0 << "15.0";
    QTest::newRow("smallest fixed") << 0.0001 << "0.0001";
    QTest::newRow("below fixed") << 1e-05 << "1e-05";
    QTest::newRow("below fixed, digits") << 9.999e-05 << "9.999e-05";
    QTest::newRow("largest fixed") << 9999999999999998.0 << "9999999999999998.0";
    QTest::newRow("1e16") << 1e16 << "1e+16";
    QTest::newRow("above fixed") << 2.5e16 << "2.5e+16";
    QTest::newRow("large exponent") << 1.5e300 << "1.5e+300";
    QTest::newRow("tenth") << 0.1 << "0.1";
    // One third gives sixteen threes, the fewest digits that read back to the same double.
    QTest::newRow("third") << 1.0 / 3.0 << "0.3333333333333333";
}

void NumberTextTest::shortestText()
{
    QFETCH(double, value);
    QFETCH(QString, text);
    QCOMPARE(QString::fromStdString(duskel::shortestText(value)), text);
}

void NumberTextTest::shortestTextRoundTrips()
{
    // The list includes the smallest subnormal, 5e-324, and the largest double. Each text needs a
    // point or an exponent, so it never reads as a plain integer. Parsing it must give back
    // exactly the value it came from.
    for (double value :
         {21.347, 6.301536, 1e-300, 123456789.125, -3.999e-7, 5e-324, std::numeric_limits<double>::max()}) {
        const std::string text = duskel::shortestText(value);
        QVERIFY2(text.find('.') != std::string::npos || text.find('e') != std::string::npos, text.c_str());
        QCOMPARE_EXACT(duskel::parseDecimal(std::string_view(text)).value(), value);
    }
}

void NumberTextTest::fixedText_data()
{
    QTest::addColumn<double>("value");
    QTest::addColumn<int>("decimals");
    QTest::addColumn<int>("width");
    QTest::addColumn<QString>("text");
    // The width is a minimum and pads with spaces on the left, so 123.456 still takes six
    // characters. Rounding follows the double's exact binary value. 2.675 is stored a little
    // below, so it gives 2.67. 0.125 and 105.25 are exact ties and go to the even digit. The sign
    // of a negative value that rounds to zero stays.
    QTest::newRow("8.5 padded") << 8.5 << 2 << 5 << " 8.50";
    QTest::newRow("wider than width") << 123.456 << 2 << 5 << "123.46";
    QTest::newRow("negative nelm") << -2.38 << 2 << 5 << "-2.38";
    QTest::newRow("negative temp") << -12.5 << 1 << 4 << "-12.5";
    QTest::newRow("105.25 tie below") << 105.25 << 1 << 4 << "105.2";
    QTest::newRow("0.25 exact tie to even") << 0.25 << 1 << 4 << " 0.2";
    QTest::newRow("negative zero keeps sign") << -0.04 << 1 << 4 << "-0.0";
    QTest::newRow("2.675 lies below") << 2.675 << 2 << 5 << " 2.67";
    QTest::newRow("0.125 exact tie to even") << 0.125 << 2 << 5 << " 0.12";
    QTest::newRow("0.375 exact tie to even") << 0.375 << 2 << 5 << " 0.38";
    QTest::newRow("6.12") << 6.12 << 2 << 5 << " 6.12";
    QTest::newRow("5.3") << 5.3 << 1 << 4 << " 5.3";
}

void NumberTextTest::fixedText()
{
    QFETCH(double, value);
    QFETCH(int, decimals);
    QFETCH(int, width);
    QFETCH(QString, text);
    QCOMPARE(QString::fromStdString(duskel::fixedText(value, decimals, width)), text);
    // The same digits as the C library's printf.
    char printed[64];
    // "%*.*f" takes the width and then the precision from the arguments, so every row also pins
    // fixedText to the C library's digits.
    std::snprintf(printed, sizeof printed, "%*.*f", width, decimals, value);
    QCOMPARE(QString::fromLatin1(printed), text);
}

void NumberTextTest::roundToTwoDecimals_data()
{
    QTest::addColumn<double>("value");
    QTest::addColumn<double>("rounded");
    // 7.125 and 7.375 are exact in binary, so they are true ties and end on an even digit: 7.12
    // and 7.38. The double nearest 6.005 lies just below it, so it rounds down to 6.0.
    QTest::newRow("exact tie down to even") << 7.125 << 7.12;
    QTest::newRow("exact tie up to even") << 7.375 << 7.38;
    QTest::newRow("double nearest 6.005 lies below") << 6.005 << 6.0;
    QTest::newRow("6.301536") << 6.301536 << 6.3;
    QTest::newRow("negative") << -7.285464 << -7.29;
    QTest::newRow("4.216777") << 4.216777 << 4.22;
}

void NumberTextTest::roundToTwoDecimals()
{
    QFETCH(double, value);
    QFETCH(double, rounded);
    // The expected value is the double nearest the two-decimal literal, so the result must be that
    // very double.
    QCOMPARE_EXACT(duskel::roundToTwoDecimals(value), rounded);
}

void NumberTextTest::parseDecimal_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<double>("value");
    // Accepted here: whitespace around the number (including tab, newline and U+00A0), one
    // optional sign, leading zeros, digits on only one side of the point, and an exponent with e
    // or E. Rejected: any other character, inner blanks, hex, inf and nan, separators, non-ASCII
    // digits, and exponents beyond the double's range in either direction. So 1e-999 fails rather
    // than reading as zero.
    QTest::newRow("plain") << "21.34" << true << 21.34;
    QTest::newRow("blanks around") << "  21.34 " << true << 21.34;
    QTest::newRow("leading zeros") << "012.5" << true << 12.5;
    QTest::newRow("plus sign") << "+3" << true << 3.0;
    QTest::newRow("minus sign") << "-03.5" << true << -3.5;
    QTest::newRow("point first") << ".5" << true << 0.5;
    QTest::newRow("point last") << "5." << true << 5.0;
    QTest::newRow("exponent") << "1e-3" << true << 0.001;
    QTest::newRow("capital exponent with sign") << "2.5E+2" << true << 250.0;
    QTest::newRow("tab and newline") << "\t7\n" << true << 7.0;
    QTest::newRow("no-break space around") << QStringLiteral(u"\u00a07\u00a0") << true << 7.0;
    QTest::newRow("empty") << "" << false << 0.0;
    QTest::newRow("blank") << "   " << false << 0.0;
    QTest::newRow("point alone") << "." << false << 0.0;
    QTest::newRow("sign alone") << "-" << false << 0.0;
    QTest::newRow("two signs") << "+-1" << false << 0.0;
    QTest::newRow("exponent without digits") << "1e" << false << 0.0;
    QTest::newRow("exponent alone") << "e5" << false << 0.0;
    QTest::newRow("inner blank") << "21 .34" << false << 0.0;
    QTest::newRow("trailing letter") << "21.34m" << false << 0.0;
    QTest::newRow("hex") << "0x1A" << false << 0.0;
    QTest::newRow("infinity") << "inf" << false << 0.0;
    QTest::newRow("nan") << "nan" << false << 0.0;
    QTest::newRow("grouped") << "1_000" << false << 0.0;
    QTest::newRow("decimal comma") << "1,5" << false << 0.0;
    QTest::newRow("arabic-indic digit") << QStringLiteral(u"\u0663") << false << 0.0;
    QTest::newRow("too large") << "1e999" << false << 0.0;
    QTest::newRow("too small") << "1e-999" << false << 0.0;
}

void NumberTextTest::parseDecimal()
{
    QFETCH(QString, text);
    QFETCH(bool, valid);
    QFETCH(double, value);
    // These rows go through the QStringView overload; the round-trip test above uses the
    // string_view one.
    const auto parsed = duskel::parseDecimal(QStringView(text));
    QCOMPARE(parsed.has_value(), valid);
    if (valid)
        QCOMPARE_EXACT(*parsed, value);
}

// Plain fixed-point texts take a shorter way; they must give the very double the
// general parser gives, for every length, point position and sign.
void NumberTextTest::fixedPointIsReadAsFromChars()
{
    // A fixed seed gives the same 200000 texts on every run, so a failure can be reproduced.
    std::mt19937_64 random(12345);
    for (int i = 0; i < 200000; ++i) {
        // Each text has 1 to 17 digits, and about a third are negative. A point goes before digit
        // `point` only on a coin flip. When `point` equals `digits` the loop never reaches it, so
        // many texts are plain integers.
        const int digits = 1 + int(random() % 17);
        std::string text = random() % 3 == 0 ? "-" : "";
        const int point = int(random() % (digits + 1));
        for (int d = 0; d < digits; ++d) {
            if (d == point && random() % 2)
                text += '.';
            text += char('0' + random() % 10);
        }
        double expected = 0.0;
        // The text holds only a minus sign, digits and at most one point, a form from_chars reads
        // in its default general format.
        std::from_chars(text.data(), text.data() + text.size(), expected);
        const auto parsed = duskel::parseDecimal(std::string_view(text));
        QVERIFY2(parsed.has_value(), text.c_str());
        // The == test treats 0.0 and -0.0 as equal, so signbit is compared as well. That way
        // "-0.00" must read as negative zero, just as from_chars reads it.
        if (!(*parsed == expected) || std::signbit(*parsed) != std::signbit(expected))
            QFAIL(qPrintable(QStringLiteral("%1 gives %2, not %3")
                                 .arg(QString::fromStdString(text))
                                 .arg(*parsed, 0, 'g', 17)
                                 .arg(expected, 0, 'g', 17)));
    }
}

void NumberTextTest::parseInteger_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<qlonglong>("value");
    // Like parseDecimal, the integer parser takes surrounding blanks and one sign. It rejects any
    // fraction, even ".0", and any second sign.
    QTest::newRow("digits") << "115200" << true << 115200LL;
    QTest::newRow("blanks") << " 300 " << true << 300LL;
    QTest::newRow("plus") << "+9600" << true << 9600LL;
    QTest::newRow("minus") << "-1" << true << -1LL;
    QTest::newRow("fraction") << "9600.0" << false << 0LL;
    QTest::newRow("empty") << "" << false << 0LL;
    QTest::newRow("word") << "fast" << false << 0LL;
    QTest::newRow("two signs") << "+-5" << false << 0LL;
}

void NumberTextTest::parseInteger()
{
    QFETCH(QString, text);
    QFETCH(bool, valid);
    QFETCH(qlonglong, value);
    const auto parsed = duskel::parseInteger(QStringView(text));
    QCOMPARE(parsed.has_value(), valid);
    if (valid)
        QCOMPARE(*parsed, value);
}

// The tests call only free functions and create no widgets, so no application object is created.
QTEST_APPLESS_MAIN(NumberTextTest)
#include "tst_number_text.moc"
