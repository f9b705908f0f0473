// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/nelm.h"
#include "core/number_text.h"
#include "exact_compare.h"

#include <QTest>

#include <cmath>

using namespace duskel;

class NelmTest : public QObject {
    Q_OBJECT
private slots:
    void examples_data();
    void examples();
    void darkLimitIsExact();
    void rangeErrorBelowBound();
};

void NelmTest::examples_data()
{
    QTest::addColumn<double>("mpsas");
    QTest::addColumn<double>("nelm");    // to six decimals
    QTest::addColumn<double>("rounded"); // as a reading rounds it
    QTest::newRow("25.0") << 25.0 << 7.521438 << 7.52;
    QTest::newRow("22.0") << 22.0 << 6.624711 << 6.62;
    QTest::newRow("21.5") << 21.5 << 6.384482 << 6.38;
    QTest::newRow("21.34") << 21.34 << 6.301536 << 6.3;
    QTest::newRow("21.0") << 21.0 << 6.115543 << 6.12;
    QTest::newRow("20.0") << 20.0 << 5.494208 << 5.49;
    QTest::newRow("19.0") << 19.0 << 4.772298 << 4.77;
    QTest::newRow("18.31") << 18.31 << 4.224964 << 4.22;
    // The smallest double above 18.3 still uses the first branch: it gives 4.216777, while 18.3
    // itself gives 4.208817, a step of about 0.008 at the boundary.
    QTest::newRow("next double above 18.3") << std::nextafter(18.3, 100.0) << 4.216777 << 4.22;
    QTest::newRow("18.3 takes the second branch") << 18.3 << 4.208817 << 4.21;
    QTest::newRow("18.0") << 18.0 << 4.194922 << 4.19;
    QTest::newRow("17.0") << 17.0 << 4.133033 << 4.13;
    QTest::newRow("16.0") << 16.0 << 4.038422 << 4.04;
    QTest::newRow("15.0") << 15.0 << 3.896438 << 3.9;
    QTest::newRow("10.0") << 10.0 << 1.869208 << 1.87;
    QTest::newRow("0.0") << 0.0 << -7.285464 << -7.29;
    QTest::newRow("-10.0") << -10.0 << -17.275105 << -17.28;
}

void NelmTest::examples()
{
    QFETCH(double, mpsas);
    QFETCH(double, nelm);
    QFETCH(double, rounded);
    const auto result = mpsas2nelm(mpsas);
    QVERIFY(result.ok());
    // A tolerance of 5e-7 is half a unit in the sixth decimal, the precision of the table's
    // values.
    QVERIFY2(std::fabs(*result - nelm) < 5e-7, std::to_string(*result).c_str());
    // The two-decimal rounding must match exactly, e.g. 6.115543 becomes 6.12 and 6.301536 becomes
    // 6.3.
    QCOMPARE_EXACT(roundToTwoDecimals(*result), rounded);
}

void NelmTest::darkLimitIsExact()
{
    // Both 200 and 1e300 yield exactly 7.93 while 100 stays below it, so the cap takes effect
    // between 100 and 200.
    QCOMPARE_EXACT(*mpsas2nelm(200.0), 7.93);
    QCOMPARE_EXACT(*mpsas2nelm(1e300), 7.93);
    QVERIFY(*mpsas2nelm(100.0) < 7.93);
}

void NelmTest::rangeErrorBelowBound()
{
    // 5 × (2.316 − 308.25) = −1529.67. So −1528.67 still succeeds, while −1600 fails with an error
    // naming a range error.
    const double bound = 5.0 * (2.316 - 308.25); // about -1529.7
    QVERIFY(mpsas2nelm(bound + 1.0).ok());
    const auto failed = mpsas2nelm(-1600.0);
    QVERIFY(!failed.ok());
    QVERIFY(failed.error().find("range error") != std::string::npos);
}

QTEST_APPLESS_MAIN(NelmTest)
#include "tst_nelm.moc"
