// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// QCOMPARE takes two doubles as equal when they are merely close; results that the
// program must get exactly (rounded NELM, parsed numbers) are compared with this.

#include <QString>
#include <QTest>

#define QCOMPARE_EXACT(actual, expected)                                                                          \
    do {                                                                                                          \
        const double actualValue_ = (actual);                                                                     \
        const double expectedValue_ = (expected);                                                                 \
        if (!(actualValue_ == expectedValue_))                                                                    \
            QFAIL(qPrintable(QStringLiteral("%1 is %2, not exactly %3")                                           \
                                 .arg(QStringLiteral(#actual))                                                    \
                                 .arg(actualValue_, 0, 'g', 17)                                                   \
                                 .arg(expectedValue_, 0, 'g', 17)));                                              \
    } while (false)
