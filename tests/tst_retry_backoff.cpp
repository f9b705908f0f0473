// SPDX-License-Identifier: GPL-3.0-or-later
// The pauses between attempts of the station's meter and of the publisher's broker.

#include "core/retry_backoff.h"

#include <QTest>

#include <chrono>
#include <vector>

using namespace duskel;
using namespace std::chrono_literals;

using Pauses = std::vector<long long>; // milliseconds

// Checks RetryBackoff: failed() returns the next pause and failures() counts the calls. The pause
// doubles from first and is held at longest, and succeeded() resets the count.
class RetryBackoffTest : public QObject {
    Q_OBJECT
private slots:
    void pauses_data();
    void pauses();
    void successStartsAgain();
};

void RetryBackoffTest::pauses_data()
{
    QTest::addColumn<long long>("first");
    QTest::addColumn<long long>("longest");
    QTest::addColumn<Pauses>("expected"); // the pauses after the failures in a row, in order
    // 50, 100, 200: the third pause reaches the longest exactly and stays there.
    QTest::newRow("doubled up to the longest") << 50LL << 200LL << Pauses{50, 100, 200, 200, 200};
    QTest::newRow("the station's defaults")
        << 5000LL << 300000LL << Pauses{5000, 10000, 20000, 40000, 80000, 160000, 300000, 300000};
    QTest::newRow("the publisher's defaults")
        << 1000LL << 300000LL
        << Pauses{1000, 2000, 4000, 8000, 16000, 32000, 64000, 128000, 256000, 300000, 300000};
    // 300 doubles to 600, then 1200 is cut to 1000.
    QTest::newRow("the longest not a doubling") << 300LL << 1000LL << Pauses{300, 600, 1000, 1000};
    QTest::newRow("a doubling that just reaches it") << 250LL << 1000LL << Pauses{250, 500, 1000, 1000};
    QTest::newRow("first as long as the longest") << 700LL << 700LL << Pauses{700, 700, 700};
    // A first pause above the longest is cut at once: 900 becomes 400.
    QTest::newRow("first longer than the longest") << 900LL << 400LL << Pauses{400, 400};
    QTest::newRow("no pause") << 0LL << 0LL << Pauses{0, 0, 0};
    // Doubling 0 gives 0, so a zero first pause never grows, whatever the longest.
    QTest::newRow("no first pause") << 0LL << 500LL << Pauses{0, 0, 0};
    // 86,400,000 / 3 is exactly 28,800,000, so each doubling stays a whole number of milliseconds.
    QTest::newRow("a day at most") << 86'400'000LL / 3 << 86'400'000LL
                                   << Pauses{28'800'000, 57'600'000, 86'400'000, 86'400'000};
}

void RetryBackoffTest::pauses()
{
    QFETCH(long long, first);
    QFETCH(long long, longest);
    QFETCH(Pauses, expected);
    RetryBackoff backoff{std::chrono::milliseconds(first), std::chrono::milliseconds(longest)};
    Pauses pauses;
    for (std::size_t i = 0; i < expected.size(); ++i)
        pauses.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(backoff.failed()).count());
    QCOMPARE(pauses, expected);
    QCOMPARE(backoff.failures(), int(expected.size()));
}

// However long the failures went on, one success brings back the first pause; and the
// pauses never overflow, however many failures come in a row.
void RetryBackoffTest::successStartsAgain()
{
    // From 1s the doublings are 1, 2, 4 … 2048 s; the next, 4096 s, is cut to 3600 s. Every later
    // failure must stay at 1h, without overflow, through 100,000 calls.
    RetryBackoff backoff(1s, 1h);
    QCOMPARE(backoff.failures(), 0);
    for (int i = 0; i < 100'000; ++i)
        QVERIFY(backoff.failed() <= 1h);
    QCOMPARE(backoff.failed(), std::chrono::nanoseconds(1h));
    QCOMPARE(backoff.failures(), 100'001);
    backoff.succeeded();
    QCOMPARE(backoff.failures(), 0);
    // After succeeded() the sequence starts over at the first pause and doubles again.
    QCOMPARE(backoff.failed(), std::chrono::nanoseconds(1s));
    QCOMPARE(backoff.failed(), std::chrono::nanoseconds(2s));
    QCOMPARE(backoff.failures(), 2);
}

QTEST_MAIN(RetryBackoffTest)
#include "tst_retry_backoff.moc"
