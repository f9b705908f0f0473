// SPDX-License-Identifier: GPL-3.0-or-later
#include "take_reading.h"

#include "core/boot_clock_waiter.h"
#include "core/nelm.h"
#include "core/number_text.h"
#include "core/run_flag.h"
#include "meter/meter_link.h"
#include "meter/reply.h"

#include <QString>

#include <algorithm>
#include <string>
#include <thread>

namespace duskel {

namespace {

// Ends the link's reading however the reading ends.
class ReadingScope {
public:
    explicit ReadingScope(MeterLink &link) : link_(link) {}
    ~ReadingScope() { link_.endReading(); }
    ReadingScope(const ReadingScope &) = delete;
    ReadingScope &operator=(const ReadingScope &) = delete;

private:
    MeterLink &link_;
};

std::chrono::milliseconds leftUntil(BootClock::time_point end)
{
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::ceil<std::chrono::milliseconds>(end - BootClock::now()));
}

// A meter slower than the time-out may still answer, and its reply would pass for the
// answer to the next request, which the drain before that request cannot catch when it
// comes later. So lines are dropped until none has come for lineQuiet; a line that
// never stops talking ends the wait after the reply time-out all the same. Gives the
// number of lines dropped.
Expected<int> waitForQuietLine(MeterLink &link, const ReadTimings &timings, const RunFlag *keepGoing)
{
    int dropped = 0;
    const BootClock::time_point until = BootClock::now() + timings.replyTimeout;
    do {
        const auto line = link.readLine(timings.lineQuiet, keepGoing, LineEnds::Any);
        if (!line)
            return Failure{line.error()};
        if (line->isEmpty())
            break;
        ++dropped;
    } while (BootClock::now() < until);
    link.discardInput();
    return dropped;
}

std::string plural(int count, const char *one, const char *many)
{
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

// How a line the meter sent is named in a failure.
std::string lineText(const QByteArray &line)
{
    const QByteArray text = line.trimmed();
    return text.isEmpty() ? std::string("an empty line") : quoted(QString::fromUtf8(text));
}

// The lines that came for a request and were no reply to it.
class OtherLines {
public:
    void add(const QByteArray &line)
    {
        if (count_++ == 0)
            first_ = line;
    }
    int count() const { return count_; }
    // "an empty line", or "2 other lines, the first "..."".
    std::string said() const
    {
        return count_ == 1 ? lineText(first_)
                           : plural(count_, "other line", "other lines") + ", the first " + lineText(first_);
    }
    // Behind a failure: what else was dropped.
    std::string behind() const
    {
        return count_ == 0 ? std::string()
                           : "; " + plural(count_, "line", "lines") + " that " + (count_ == 1 ? "is" : "are") +
                                 " no reply dropped (" + said() + ")";
    }

private:
    int count_ = 0;
    QByteArray first_;
};

struct Answer {
    QByteArray line;
    Measurement measured;
};

// The first whole line waiting, read by the window's rule. Called after the fixed wait.
Expected<Answer> firstLine(MeterLink &link, const ReadTimings &timings, const RunFlag *keepGoing)
{
    const auto line = link.readLine(timings.replyTimeout, keepGoing);
    if (!line)
        return Failure{line.error()};
    const auto measured = parseReply(*line);
    if (!measured)
        return Failure{measured.error()};
    return Answer{*line, *measured};
}

// The station's reply: see ReplyRule::OwnAnswer. Called after the fixed wait.
Expected<Answer> ownAnswer(MeterLink &link, const ReadTimings &timings, const RunFlag *keepGoing)
{
    OtherLines others;
    QByteArray reply;
    const BootClock::time_point end = BootClock::now() + timings.replyTimeout;
    for (;;) {
        const auto line = link.readLine(leftUntil(end), keepGoing, LineEnds::Any);
        if (!line)
            return Failure{line.error() + others.behind()};
        if (line->isEmpty())
            break;
        if (isReplyShaped(*line)) {
            reply = *line;
            break;
        }
        others.add(*line);
        // Lines that keep coming must not hold the reading past its time-out.
        if (BootClock::now() >= end)
            break;
    }

    if (reply.isEmpty()) {
        // Bytes left waiting are a reply cut short only when nothing else came: a meter
        // that talked until the time-out leaves whole lines behind too.
        const qint64 cutShort = others.count() > 0 ? 0 : link.bytesWaiting();
        std::string cause = others.count() > 0 ? "no reply from the meter, only " + others.said()
                            : cutShort > 0
                                ? "a reply cut short (" +
                                      plural(int(std::min<qint64>(cutShort, 1 << 30)), "byte", "bytes") +
                                      ", no line end)"
                                : std::string("no reply from the meter");
        const auto dropped = waitForQuietLine(link, timings, keepGoing);
        if (!dropped)
            return Failure{dropped.error()};
        if (*dropped > 0)
            cause += (cutShort > 0 || others.count() > 0 ? "; " : " in time; ") +
                     plural(*dropped, "late line was", "late lines were") + " dropped";
        return Failure{cause};
    }

    // Whatever else comes before the line is quiet: a second answer means that lines
    // come unasked, and which of them answers this request cannot be told.
    int answers = 1;
    do {
        const auto line = link.readLine(std::min(timings.lineQuiet, leftUntil(end + timings.lineQuiet)), keepGoing,
                                        LineEnds::Any);
        if (!line)
            return Failure{line.error() + others.behind()};
        if (line->isEmpty())
            break;
        if (isReplyShaped(*line))
            ++answers;
        else
            others.add(*line);
    } while (BootClock::now() < end + timings.lineQuiet);
    link.discardInput();
    if (answers > 1)
        return Failure{std::to_string(answers) +
                       " answers to one request: is the meter set to report by itself? " +
                       "The first: " + lineText(reply) + others.behind()};
    const auto measured = parseWholeReply(reply);
    if (!measured)
        return Failure{measured.error() + others.behind()};
    return Answer{reply, *measured};
}

} // namespace

Expected<TimedReading> takeReading(MeterLink &link, const ReadTimings &timings,
                                   const std::function<double()> &wallClock, ReadingOptions options)
{
    const ReadingScope scope(link);
    const bool ownAnswerOnly = options.rule == ReplyRule::OwnAnswer;
    if (ownAnswerOnly)
        link.discardInput();
    const double t0 = wallClock();
    const BootClock::time_point sentAt = BootClock::now();
    if (const Status written = link.sendRequest(kReadingRequest, timings.writeTimeout); !written)
        return Failure{written.error()};

    if (options.keepGoing) {
        if (!BootClockWaiter(*options.keepGoing).sleepFor(timings.replyWait))
            return Failure{"the reading was abandoned"};
    } else {
        std::this_thread::sleep_for(timings.replyWait);
    }

    const auto answer =
        ownAnswerOnly ? ownAnswer(link, timings, options.keepGoing) : firstLine(link, timings, options.keepGoing);
    if (!answer)
        return Failure{answer.error()};
    const Measurement &measured = answer->measured;
    const auto nelm = mpsas2nelm(measured.mpsas);
    if (!nelm)
        return Failure{nelm.error()};
    return TimedReading{
        Reading{t0, measured.mpsas, roundToTwoDecimals(*nelm), measured.temp, measured.counts, measured.frequency},
        sentAt, answer->line};
}

Expected<QByteArray> askMeter(MeterLink &link, std::string_view request, std::chrono::milliseconds timeout,
                              const RunFlag *keepGoing, std::chrono::milliseconds writeTimeout)
{
    const ReadingScope scope(link);
    link.discardInput();
    if (const Status written = link.sendRequest(request, writeTimeout); !written)
        return Failure{written.error()};
    const auto line = link.readLine(timeout, keepGoing);
    if (!line)
        return Failure{line.error()};
    return line->trimmed();
}

} // namespace duskel
