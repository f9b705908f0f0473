// SPDX-License-Identifier: GPL-3.0-or-later
// The station's web page: its sentences and JSON as plain functions, the nights of a
// data folder, every route over loopback with a plain HTTP client (bad requests and
// hostile texts included), and the real logger serving it while it reads a simulated
// meter on a pseudo-terminal.

#include "core/local_time.h"
#include "core/station_status.h"
#include "core/text_escape.h"
#include "datalog/data_file.h"
#include "http/http_server.h"
#include "http_client.h"
#include "stationpage/night_archive.h"
#include "stationpage/page_text.h"
#include "stationpage/station_page.h"
#include "test_support.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <future>
#include <limits>
#include <thread>

using namespace duskel;
using namespace duskel::test;
using namespace std::chrono_literals;

namespace {

// The logger program that the last six tests start as a separate process.
const QString kLogger = QStringLiteral(DUSKEL_LOGGER_BINARY);
// Every text the page did not write, in its most hostile form.
const std::string kHostile = "<script>alert(1)</script>\"&'";

// NELM is fixed at 6.0; fields not set here, counts and frequency among them, keep Reading's
// defaults.
Reading reading(double t, double mpsas, double temp = 5.0)
{
    Reading r;
    r.t0 = t;
    r.mpsas = mpsas;
    r.nelm = 6.0;
    r.temp = temp;
    return r;
}

// Appends a reading to the plain file the logger would write it to at t.
void save(const QString &folder, const Reading &r, bool midnight = false)
{
    // The clock handed to save_reading returns the reading's own t0, so the file is chosen by when
    // the reading was taken, not by the wall clock; the midnight flag is passed on as given.
    const Status saved =
        save_reading(r, LogSettings{folder + u'/', Layout::Plain, midnight}, [&r] { return r.t0; });
    // error() is read only when saving failed; on success the message is empty.
    QVERIFY2(saved, saved ? "" : saved.error().c_str());
}

QJsonObject jsonObject(const QByteArray &bytes)
{
    // Anything that is not a JSON object gives an empty object, so later lookups yield undefined
    // values and the comparison that fails prints them, after the raw bytes are logged.
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError)
        qWarning("not JSON: %s", bytes.constData());
    return document.object();
}

// A page served in this process over loopback, with a board the test writes and a
// clock it sets.
class ServedPage {
public:
    // Builds the page over a plain-layout archive of folder with an interval of 1 min, so the
    // reading state reads "reading every 1 min".
    ServedPage(const QString &folder, SiteMetadata site, std::optional<sky::Position> position = {})
    {
        StationPageSettings settings;
        settings.archive = {folder, Layout::Plain, site.instrumentId, position};
        settings.facts.site = std::move(site);
        settings.facts.intervalMinutes = 1.0;
        // The clock lambda captures this and loads the atomic on every call, so the server's
        // threads see each value a test stores in now.
        page_ = std::make_unique<StationPage>(settings, board, [this] { return now.load(); });
        // Port 0 lets the system pick a free loopback port; if starting fails, server_ stays null
        // and port() gives 0, which routes checks.
        auto started = HttpServer::start(ListenAddress{QStringLiteral("127.0.0.1"), 0}, page_->routes());
        if (started)
            server_ = std::move(started).take();
    }
    quint16 port() const { return server_ ? server_->port() : 0; }
    Reply get(const QByteArray &path) const { return exchange(port(), test::get(path)); }

    // Declared before page_ and server_, so board and now are built first and destroyed last: the
    // server stops and the page goes while both still exist.
    StatusBoard board;
    // Atomic because server threads read it while the test writes it.
    std::atomic<double> now{0.0};

private:
    std::unique_ptr<StationPage> page_;
    std::unique_ptr<HttpServer> server_;
};

} // namespace

class StationPageTest : public QObject {
    Q_OBJECT

private slots:
    // Runs before each test function; localInstant and every local time in the expected texts
    // assume this zone, UTC+1 on these March dates.
    void init() { QVERIFY(useTimeZone("Europe/Berlin")); }

    void stateSentences_data();
    void stateSentences();
    void ageTexts_data();
    void ageTexts();
    void statusFields();
    void boardNeverWaitsOnTheBroker();
    void failureGoesOnAfterSleep();

    void archiveKeepsToTheStationsFiles();
    void archiveFollowsChangedFiles();
    void archiveReadsNoFifoNorHugeFile();

    void routes_data();
    void routes();
    void badRequests_data();
    void badRequests();
    void hostileTextsAreEscapedEverywhere();
    void failureShownThenCleared();
    void tonightsChartIsDrawnOncePerReading();
    void nightsAsJson();

    void loggerServesItsPage();
    void loggerPageShowsTheMeterFailing();
    void loggerPageShowsSavingFailing();
    void loggerPageShowsItAsleep();
    void loggerStopsWhenItsPortIsTaken();
    void floodLeavesTheReadingsOnSchedule();
};

void StationPageTest::stateSentences_data()
{
    QTest::addColumn<int>("activity");
    QTest::addColumn<double>("interval");
    QTest::addColumn<bool>("untilKnown");
    QTest::addColumn<QString>("sentence");
    using A = StationStatus::Activity;
    QTest::newRow("starting") << int(A::Starting) << 1.0 << false << "starting: the first reading is on its way";
    QTest::newRow("reading") << int(A::Reading) << 1.0 << false << "reading every 1 min";
    // 0.5 shows as given, without trailing zeros.
    QTest::newRow("reading, fraction") << int(A::Reading) << 0.5 << false << "reading every 0.5 min";
    // An interval of 0 says "back to back" instead of "every 0 min".
    QTest::newRow("reading back to back") << int(A::Reading) << 0.0 << false << "reading back to back";
    // Times are cut to whole seconds: the 21:40:05.4 and 21:41:05.9 set below print as 21:40:05
    // and 21:41:05.
    QTest::newRow("failing") << int(A::Failing) << 1.0 << false
                             << "failing since 2024-03-09 21:40:05 (3 attempts): no reply from the meter in time; "
                                "next attempt at 21:41:05";
    // untilKnown sets asleepUntil; without it the sentence falls back to the hourly check of the
    // sun.
    QTest::newRow("asleep until") << int(A::Asleep) << 1.0 << true
                                  << "asleep while the sun is higher than -12 degrees, until 2024-03-10 06:02:00";
    QTest::newRow("asleep, dusk unknown") << int(A::Asleep) << 1.0 << false
                                          << "asleep while the sun is higher than -12 degrees; the sun is checked "
                                             "every hour";
}

void StationPageTest::stateSentences()
{
    QFETCH(int, activity);
    QFETCH(double, interval);
    QFETCH(bool, untilKnown);
    QFETCH(QString, sentence);
    StationStatus status;
    status.activity = StationStatus::Activity(activity);
    // Every row gets the same failure fields; the expected sentences show them only for the
    // failing activity.
    status.failingSince = localInstant(2024, 3, 9, 21, 40, 5.4);
    status.failures = 3;
    status.lastFailure = "no reply from the meter in time";
    status.nextAttempt = localInstant(2024, 3, 9, 21, 41, 5.9);
    if (untilKnown)
        status.asleepUntil = localInstant(2024, 3, 10, 6, 2, 0);
    PageFacts facts;
    facts.intervalMinutes = interval;
    facts.sunBelow = -12;
    QCOMPARE(QString::fromStdString(stateSentence(status, facts)), sentence);
}

void StationPageTest::ageTexts_data()
{
    QTest::addColumn<double>("seconds");
    QTest::addColumn<QString>("text");
    QTest::newRow("now") << 0.0 << "0 s ago";
    // 59.9 s shows as 59: seconds are cut down to whole ones.
    QTest::newRow("under a minute") << 59.9 << "59 s ago";
    QTest::newRow("a minute") << 60.0 << "1 min ago";
    QTest::newRow("under an hour") << 3599.0 << "59 min ago";
    // From an hour on, minutes show even when they are 0.
    QTest::newRow("an hour") << 3600.0 << "1 h 0 min ago";
    QTest::newRow("under a day") << 86399.0 << "23 h 59 min ago";
    QTest::newRow("a day") << 86400.0 << "1 day ago";
    // Two days and 5 s: from a day on, only whole days count.
    QTest::newRow("days") << 2 * 86400.0 + 5 << "2 days ago";
    // A negative age, as after the clock is set back, and NaN both give "0 s ago".
    QTest::newRow("a clock set back") << -3.0 << "0 s ago";
    QTest::newRow("not a number") << std::numeric_limits<double>::quiet_NaN() << "0 s ago";
}

void StationPageTest::ageTexts()
{
    QFETCH(double, seconds);
    QFETCH(QString, text);
    QCOMPARE(QString::fromStdString(ageText(seconds)), text);
}

void StationPageTest::statusFields()
{
    StatusBoard board;
    const double t = localInstant(2024, 3, 9, 21, 40, 5.25);
    // One reading at t (21:40:05.25 local, 20:40:05.25 UTC), then two meter failures; the status
    // is taken at t + 80.
    board.taken(reading(t, 21.345, -1.26));
    // failing_since comes from this first failure: t + 70 is 20:41:15.250Z.
    board.failed(t + 70, "the meter said \"x\"", t + 75);
    // last_failure and next_attempt come from the latest failure: "no reply" and t + 85,
    // 20:41:30.250Z.
    board.failed(t + 75, "no reply", t + 85);
    PageFacts facts;
    facts.site.instrumentId = "id-1";
    const QJsonObject failing =
        jsonObject(jsonText(statusObject(board.now(), BrokerStatus{false, 7}, facts, t + 80, "2024-03-09")));
    QCOMPARE(failing.value("activity").toString(), QStringLiteral("failing"));
    QCOMPARE(failing.value("failures").toInt(), 2);
    QCOMPARE(failing.value("failing_since").toString(), QStringLiteral("2024-03-09T20:41:15.250Z"));
    QCOMPARE(failing.value("next_attempt").toString(), QStringLiteral("2024-03-09T20:41:30.250Z"));
    QCOMPARE(failing.value("last_failure").toString(), QStringLiteral("no reply"));
    // The age is now less the reading's time, (t + 80) - t = 80 s, shown as "1 min ago".
    QCOMPARE(failing.value("age_seconds").toDouble(), 80.0);
    QCOMPARE(failing.value("readings").toInt(), 1);
    QCOMPARE(failing.value("latest").toObject().value("utc").toString(),
             QStringLiteral("2024-03-09T20:40:05.250Z"));
    QCOMPARE(failing.value("latest").toObject().value("instrument_id").toString(), QStringLiteral("id-1"));
    const QJsonObject shown = failing.value("shown").toObject();
    QCOMPARE(shown.value("mpsas").toString(), QStringLiteral("21.34")); // 21.345 is just below, in binary
    // -1.26 is shown to one decimal, -1.3, with a degree sign.
    QCOMPARE(shown.value("temperature").toString(), QStringLiteral("-1.3 \u00b0C"));
    // Local time with the zone's abbreviation, then UTC, both to the second.
    QCOMPARE(shown.value("local").toString(), QStringLiteral("2024-03-09 21:40:05 CET"));
    QCOMPARE(shown.value("utc").toString(), QStringLiteral("2024-03-09 20:40:05 UTC"));
    QCOMPARE(shown.value("age").toString(), QStringLiteral("1 min ago"));
    QCOMPARE(shown.value("broker").toString(), QStringLiteral("not connected, 7 readings wait in the spool"));
    QCOMPARE(failing.value("mqtt").toObject().value("waiting").toInt(), 7);

    // Two unsaved readings: the saving failure keeps its own count and start, so failures is 2
    // again and failing_since is t + 81 (21:41:26 local), not the meter's t + 70.
    board.notSaved(reading(t + 80, 21.1), t + 81, "cannot write x.dat: No space left on device");
    board.notSaved(reading(t + 85, 21.2), t + 86, "cannot write x.dat: No space left on device");
    const QJsonObject unsaved = jsonObject(jsonText(
        statusObject(board.now(), BrokerStatus{true, 9, "readings are not kept"}, facts, t + 87, "2024-03-09")));
    QCOMPARE(unsaved.value("activity").toString(), QStringLiteral("failing"));
    QCOMPARE(
        unsaved.value("state").toString(),
        QStringLiteral("saving failed since 2024-03-09 21:41:26 (2 readings not saved): cannot write x.dat: No "
                       "space left on device"));
    QCOMPARE(unsaved.value("failures").toInt(), 2);
    QCOMPARE(unsaved.value("failing_since").toString(), QStringLiteral("2024-03-09T20:41:26.250Z"));
    // A saving failure has no next attempt.
    QVERIFY(unsaved.value("next_attempt").isNull());
    // Unsaved readings still count, 1 + 2 = 3, and latest is the last unsaved one, 21.2.
    QCOMPARE(unsaved.value("readings").toInt(), 3);
    QCOMPARE(unsaved.value("latest").toObject().value("mpsas").toDouble(), 21.2);
    // The spool trouble follows the broker sentence after "; ".
    QCOMPARE(unsaved.value("shown").toObject().value("broker").toString(),
             QStringLiteral("connected, 9 readings wait in the spool; readings are not kept"));
    QCOMPARE(unsaved.value("mqtt").toObject().value("spool_trouble").toString(),
             QStringLiteral("readings are not kept"));

    // A reading taken ends the failure; with no broker status (nullopt) the mqtt object goes too,
    // so all five keys read as null.
    board.taken(reading(t + 90, 21.0));
    const QJsonObject cleared = jsonObject(jsonText(statusObject(board.now(), std::nullopt, facts, t + 91, "x")));
    QCOMPARE(cleared.value("activity").toString(), QStringLiteral("reading"));
    QCOMPARE(cleared.value("state").toString(), QStringLiteral("reading every 1 min"));
    for (const char *key : {"failing_since", "last_failure", "next_attempt", "asleep_until", "mqtt"})
        QVERIFY2(cleared.value(key).isNull(), key);
    // readings counts every taken and unsaved reading: 4.
    QCOMPARE(cleared.value("readings").toInt(), 4);
}

// The sun rises on a failing station and sets again: it is still failing, since the
// same moment, until a reading is saved.
void StationPageTest::failureGoesOnAfterSleep()
{
    StatusBoard board;
    board.taken(reading(1000.0, 20.0));
    // Saving fails from 1061.
    board.notSaved(reading(1060.0, 20.1), 1061.0, "cannot write x.dat: No space left on device");
    // A sleep and a wake keep the failure and its start.
    board.asleep(std::nullopt);
    board.awake();
    StationStatus s = board.now();
    QCOMPARE(s.activity, StationStatus::Activity::Failing);
    QVERIFY(s.savingFails);
    QCOMPARE(s.failingSince, 1061.0);
    // A meter failure while saving fails moves failingSince to its own time, 2000, and the next
    // sleep keeps that.
    board.failed(2000.0, "no reply from the meter", 2005.0);
    board.asleep(std::nullopt);
    board.awake();
    s = board.now();
    QCOMPARE(s.activity, StationStatus::Activity::Failing);
    QCOMPARE(s.failingSince, 2000.0);
    // Only a reading taken ends the failure, and it stays ended through the next sleep.
    board.taken(reading(3000.0, 20.2));
    board.asleep(std::nullopt);
    board.awake();
    QCOMPARE(board.now().activity, StationStatus::Activity::Reading);
}

void StationPageTest::boardNeverWaitsOnTheBroker()
{
    // A probe held up, as by the publisher's spool while it rewrites its file.
    StatusBoard board;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> probing{false};
    // The probe flags that it runs, then blocks until release is set; it then answers with 3
    // waiting readings.
    board.setBrokerProbe([&] {
        probing = true;
        released.wait();
        return BrokerStatus{true, 3};
    });
    // broker() runs on its own thread and stays blocked inside the probe.
    auto shown = std::async(std::launch::async, [&board] { return board.broker(); });
    QTRY_VERIFY_WITH_TIMEOUT(probing.load(), limitMs(5000));

    // taken() from a third thread must finish within the limit while the probe still blocks.
    auto event = std::async(std::launch::async, [&board] { board.taken(reading(1.0e9, 20.0)); });
    const bool taken = event.wait_for(std::chrono::milliseconds(limitMs(5000))) == std::future_status::ready;
    // Released before the check: futures from std::async wait in their destructors for their task,
    // so a failed check with the probe still blocked would hang the test.
    release.set_value();
    QVERIFY2(taken, "a reading waited for the broker's probe");
    // Once released, broker() gives the probe's answer.
    QCOMPARE(shown.get()->waiting, std::size_t(3));
    QCOMPARE(board.now().readings, std::uint64_t(1));
}

void StationPageTest::archiveKeepsToTheStationsFiles()
{
    QTemporaryDir dir;
    const QString folder = dir.path();
    // The night of the 9th in its own file, its morning too (the noon rule); the night of
    // the 10th has no file of its date: the logger began after midnight, into the 11th's.
    save(folder, reading(localInstant(2024, 3, 9, 20, 0, 0), 20.0));
    save(folder, reading(localInstant(2024, 3, 9, 23, 0, 0), 21.5));
    save(folder, reading(localInstant(2024, 3, 10, 4, 0, 0), 21.0));
    // With the flag set, the rows after midnight go to the file of their calendar date, the 11th.
    save(folder, reading(localInstant(2024, 3, 11, 1, 0, 0), 19.0), true);
    save(folder, reading(localInstant(2024, 3, 11, 3, 0, 0), 19.4), true);
    save(folder, reading(localInstant(2024, 3, 11, 20, 0, 0), 18.0), true);
    // Files the page must leave alone: another layout's, another instrument's, a stranger's.
    writeFile(folder + "/duskel_2024_03_10.csv", "not this layout\n");
    writeFile(folder + "/duskel_2024_03_10_other.dat", "not this instrument\n");
    writeFile(folder + "/notes_2024_03_10.dat", "2024-03-10 01:00:00 22.00 6.00 5.0\n");
    // A symbolic link to a file outside the folder, named as the 12th's file.
    QVERIFY(QFile::link("/etc/hostname", folder + "/duskel_2024_03_12.dat"));

    // With an empty instrument ID, files with an ID after the date, like the _other one, are not
    // taken as the station's.
    NightArchive archive(ArchiveSource{folder, Layout::Plain, {}, std::nullopt});
    // files() maps each night's date to a path.
    const auto files = archive.files();
    QCOMPARE(files.size(), std::size_t(3)); // the link is named as a station's file; opening it gives nothing
    QVERIFY(files.contains("2024-03-09") && files.contains("2024-03-11") && files.contains("2024-03-12"));

    // The night of the 10th is read from the 11th's file: its two rows after midnight, 19.0 and
    // 19.4, and not the 18.0 of the 11th's evening.
    const std::vector<Reading> tenth = archive.rowsOfNights("2024-03-10", "2024-03-10");
    QCOMPARE(tenth.size(), std::size_t(2));
    QCOMPARE(tenth[0].mpsas, 19.0);
    QCOMPARE(tenth[1].mpsas, 19.4);

    // One summary per night that has readings: the link's night is left out.
    const auto nights = archive.summaries();
    QCOMPARE(nights.size(), std::size_t(3));
    QCOMPARE(nights[0].date, std::string("2024-03-09"));
    // Night of the 9th: 20.0, 21.5 and 21.0; darkest is the highest MPSAS, 21.5, and the median of
    // three is the middle one, 21.0.
    QCOMPARE(nights[0].readings, 3);
    QCOMPARE(nights[0].darkest, 21.5);
    QCOMPARE(nights[0].median, 21.0);
    QCOMPARE(nights[1].date, std::string("2024-03-10"));
    QCOMPARE(nights[1].readings, 2);
    // With two readings, the median is their mean: (19.0 + 19.4) / 2 = 19.2.
    QCOMPARE(nights[1].median, 19.2);
    QCOMPARE(nights[2].date, std::string("2024-03-11"));
    QCOMPARE(nights[2].readings, 1);
}

void StationPageTest::archiveReadsNoFifoNorHugeFile()
{
    QTemporaryDir dir;
    const QString folder = dir.path();
    save(folder, reading(localInstant(2024, 3, 9, 22, 0, 0), 20.5));
    // Rows enough for years, in one night's file: each page that read it would hold them all.
    const QByteArray row = "2024-03-12 22:00:00 21.00  6.00 5.0\n";
    // A header line plus one row more than kLargestStationFile divided by the row size, so the
    // file passes the limit by at least a row and must be skipped, not read.
    writeFile(folder + "/duskel_2024_03_12.dat",
              "Date Time MPSAS NELM Temp(C)\n" + row.repeated(int(kLargestStationFile / row.size()) + 1));
    // A FIFO out of sight behind a link named as the next night's file: opening it to
    // read waits for a writer that never comes.
    const QString fifo = folder + "/pipe";
    // mkfifo gives 0 on success.
    QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    QVERIFY(QFile::link(fifo, folder + "/duskel_2024_03_10.dat"));

    NightArchive archive(ArchiveSource{folder, Layout::Plain, {}, std::nullopt});
    // Summaries run on another thread, so a blocked open cannot block the test itself.
    auto nights = std::async(std::launch::async, [&archive] { return archive.summaries(); });
    if (nights.wait_for(std::chrono::milliseconds(limitMs(5000))) != std::future_status::ready) {
        // Lets each waiting reader go, so that the test ends.
        for (int i = 0; i < 1000 && nights.wait_for(10ms) != std::future_status::ready; ++i) {
            // Opening the write end, without blocking, lets a reader waiting in open go on; tried
            // up to 1000 times, 10 ms apart, as more than one reader may wait.
            const int writer = ::open(QFile::encodeName(fifo).constData(), O_WRONLY | O_NONBLOCK);
            if (writer >= 0)
                ::close(writer);
        }
        // The future's destructor waits for its task, which is why the reader is set free before
        // failing.
        QFAIL("the archive waited on a FIFO");
    }
    const auto got = nights.get();
    // Only the 9th's night remains: the FIFO gives no rows and the oversized file is skipped.
    QCOMPARE(got.size(), std::size_t(1));
    QCOMPARE(got[0].date, std::string("2024-03-09"));
    QCOMPARE(got[0].darkest, 20.5);
    QVERIFY(archive.rowsOfNights("2024-03-10", "2024-03-10").empty());
    QVERIFY(archive.rowsOfNights("2024-03-12", "2024-03-12").empty());
}

void StationPageTest::archiveFollowsChangedFiles()
{
    QTemporaryDir dir;
    save(dir.path(), reading(localInstant(2024, 3, 9, 20, 0, 0), 20.0));
    NightArchive archive(ArchiveSource{dir.path(), Layout::Plain, {}, std::nullopt});
    // The same archive object is asked throughout.
    QCOMPARE(archive.summaries().front().readings, 1);
    // The appended row shows in the next summaries without a new archive.
    save(dir.path(), reading(localInstant(2024, 3, 9, 20, 1, 0), 20.5));
    const auto nights = archive.summaries();
    QCOMPARE(nights.size(), std::size_t(1));
    QCOMPARE(nights.front().readings, 2);
    QCOMPARE(nights.front().darkest, 20.5);
    // Deleting the only file leaves no night.
    QVERIFY(QFile::remove(archive.files().begin()->second));
    QVERIFY(archive.summaries().empty());
}

void StationPageTest::routes_data()
{
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("type");
    QTest::addColumn<QByteArray>("holds");
    // The board's latest reading, to two decimals.
    QTest::newRow("station now") << QByteArray("/") << 200 << QByteArray("text/html; charset=utf-8")
                                 << QByteArray("<span id=\"mpsas\">21.50</span>");
    QTest::newRow("red mode") << QByteArray("/?red") << 200 << QByteArray("text/html; charset=utf-8")
                              << QByteArray("<html lang=\"en\" class=\"red\">");
    QTest::newRow("style") << QByteArray("/station.css") << 200 << QByteArray("text/css; charset=utf-8")
                           << QByteArray("html.red");
    QTest::newRow("script") << QByteArray("/station.js") << 200 << QByteArray("text/javascript; charset=utf-8")
                            << QByteArray("/api/status");
    // A query string does not change the route.
    QTest::newRow("tonight's chart") << QByteArray("/tonight.svg?r=1") << 200 << QByteArray("image/svg+xml")
                                     << QByteArray("<svg");
    QTest::newRow("nights") << QByteArray("/nights") << 200 << QByteArray("text/html; charset=utf-8")
                            << QByteArray("<a href=\"/night/2024-03-09\">2024-03-09</a>");
    // "?all" lists every night, February's too.
    QTest::newRow("every night") << QByteArray("/nights?all") << 200 << QByteArray("text/html; charset=utf-8")
                                 << QByteArray("<a href=\"/night/2024-02-01\">2024-02-01</a>");
    QTest::newRow("heat map") << QByteArray("/nights.svg") << 200 << QByteArray("image/svg+xml")
                              << QByteArray("<image");
    // The 9th's two readings, 20.0 and 21.5: the median of two is their mean, 20.75.
    QTest::newRow("a night") << QByteArray("/night/2024-03-09") << 200 << QByteArray("text/html; charset=utf-8")
                             << QByteArray(
                                    "2024-03-09: 2 readings, 20:00:00 to 23:00:00, darkest 21.50 at 23:00:00, "
                                    "median 20.75");
    QTest::newRow("a night's chart") << QByteArray("/night/2024-03-09.svg") << 200 << QByteArray("image/svg+xml")
                                     << QByteArray("<svg");
    // A real date with no readings: 404 with its own sentence.
    QTest::newRow("a night without readings")
        << QByteArray("/night/2024-03-01") << 404 << QByteArray("text/html; charset=utf-8")
        << QByteArray("no reading of the night of 2024-03-01");
    // February 30 is no date: "no such night".
    QTest::newRow("no such date") << QByteArray("/night/2024-02-30") << 404
                                  << QByteArray("text/html; charset=utf-8") << QByteArray("no such night");
    // Station files are served as plain text.
    QTest::newRow("a file") << QByteArray("/files/duskel_2024_03_09.dat") << 200
                            << QByteArray("text/plain; charset=utf-8") << QByteArray("2024-03-09 20:00:00 20.00");
    QTest::newRow("latest") << QByteArray("/api/latest") << 200 << QByteArray("application/json")
                            << QByteArray("\"mpsas\":21.5");
    QTest::newRow("status") << QByteArray("/api/status") << 200 << QByteArray("application/json")
                            << QByteArray("\"activity\":\"reading\"");
    QTest::newRow("nights as JSON") << QByteArray("/api/nights") << 200 << QByteArray("application/json")
                                    << QByteArray("\"night\":\"2024-03-09\"");
    // An unknown path gets a plain-text 404, not a page.
    QTest::newRow("unknown") << QByteArray("/admin") << 404 << QByteArray("text/plain; charset=utf-8")
                             << QByteArray("404");
}

void StationPageTest::routes()
{
    QFETCH(QByteArray, path);
    QFETCH(int, status);
    QFETCH(QByteArray, type);
    QFETCH(QByteArray, holds);
    QTemporaryDir dir;
    // Readings on 1 February and two on 9 March; February lies outside the last 30 nights before
    // 2024-03-09.
    save(dir.path(), reading(localInstant(2024, 2, 1, 22, 0, 0), 19.0));
    save(dir.path(), reading(localInstant(2024, 3, 9, 20, 0, 0), 20.0));
    save(dir.path(), reading(localInstant(2024, 3, 9, 23, 0, 0), 21.5));
    ServedPage page(dir.path(), SiteMetadata{}, sky::Position{52.52, 13.405});
    QVERIFY(page.port() != 0);
    // The page's clock ten seconds after the last reading.
    page.now = localInstant(2024, 3, 9, 23, 0, 10);
    // The board's reading, not the folder, is what the home page shows as 21.50.
    page.board.taken(reading(localInstant(2024, 3, 9, 23, 0, 0), 21.5));
    const Reply reply = page.get(path);
    QCOMPARE(reply.status, status);
    QCOMPARE(reply.header("Content-Type"), type);
    // A page is never kept; a data file may be, if asked again each time.
    QCOMPARE(reply.header("Cache-Control"), QByteArray(path.startsWith("/files/") ? "no-cache" : "no-store"));
    // Every reply, the 404 included, carries the same security headers.
    QCOMPARE(reply.header("Content-Security-Policy"), QByteArray("default-src 'self'"));
    QCOMPARE(reply.header("X-Content-Type-Options"), QByteArray("nosniff"));
    // On failure the first 2000 bytes of the body are shown.
    QVERIFY2(reply.body.contains(holds), reply.body.left(2000).constData());
    if (path == "/nights") // the last 30 nights leave February out
        QVERIFY(!reply.body.contains("2024-02-01"));
}

void StationPageTest::badRequests_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<int>("status");
    // Completes each request line with the version, a Host header and the blank line.
    const QByteArray tail = " HTTP/1.1\r\nHost: station\r\n\r\n";
    // Any method but GET gets 405, whatever the path or body.
    QTest::newRow("POST") << "POST /" + tail << 405;
    QTest::newRow("PUT with a body") << QByteArray(
                                            "PUT /api/status HTTP/1.1\r\nHost: s\r\nContent-Length: 4\r\n\r\nnone")
                                     << 405;
    QTest::newRow("DELETE a file") << "DELETE /files/duskel_2024_03_09.dat" + tail << 405;
    // Each path that tries to leave the folder, raw or percent-encoded, through slashes,
    // backslashes, an absolute path or a NUL, ends in 404.
    QTest::newRow("dot dot") << "GET /files/../../etc/passwd" + tail << 404;
    QTest::newRow("encoded dot dot") << "GET /files/%2e%2e/%2e%2e/etc/passwd" + tail << 404;
    QTest::newRow("encoded slashes") << "GET /files/..%2F..%2Fetc%2Fpasswd" + tail << 404;
    QTest::newRow("backslashes") << "GET /files/..\\..\\etc\\passwd" + tail << 404;
    QTest::newRow("encoded backslashes") << "GET /files/..%5C..%5Cetc%5Cpasswd" + tail << 404;
    QTest::newRow("absolute") << "GET /files//etc/passwd" + tail << 404;
    QTest::newRow("encoded absolute") << "GET /files/%2Fetc%2Fpasswd" + tail << 404;
    QTest::newRow("NUL") << "GET /files/duskel_2024_03_09.dat%00.png" + tail << 404;
    // A file in the folder that the station does not write is not served.
    QTest::newRow("a name it does not write") << "GET /files/logger.conf" + tail << 404;
    // A station-named link pointing out of the folder is refused too.
    QTest::newRow("a link out of the folder") << "GET /files/duskel_2024_03_10.dat" + tail << 404;
    QTest::newRow("a night out of the folder") << "GET /night/..%2F..%2Fetc%2Fpasswd" + tail << 404;
    // 9000 bytes in one header field are answered with 400.
    QTest::newRow("oversized headers") << "GET / HTTP/1.1\r\nHost: s\r\nX-Pad: " + QByteArray(9000, 'a') +
                                              "\r\n\r\n"
                                       << 400;
}

void StationPageTest::badRequests()
{
    QFETCH(QByteArray, request);
    QFETCH(int, status);
    QTemporaryDir dir;
    save(dir.path(), reading(localInstant(2024, 3, 9, 20, 0, 0), 20.0));
    // A file holding a password beside the data, and a link to the system's password file named as
    // a station file.
    writeFile(dir.filePath("logger.conf"), "mqtt_password=secret\n");
    QVERIFY(QFile::link("/etc/passwd", dir.filePath("duskel_2024_03_10.dat")));
    ServedPage page(dir.path(), SiteMetadata{});
    const Reply reply = exchange(page.port(), request);
    QCOMPARE(reply.status, status);
    // No body, whatever its status, may quote either.
    QVERIFY(!reply.body.contains("root:"));
    QVERIFY(!reply.body.contains("secret"));
}

void StationPageTest::hostileTextsAreEscapedEverywhere()
{
    QTemporaryDir dir;
    SiteMetadata site;
    // Both texts the page takes from the site are the hostile string.
    site.instrumentId = kHostile;
    site.locationName = kHostile;
    const double t = localInstant(2024, 3, 9, 23, 0, 0);
    save(dir.path(), reading(t - 60, 20.0));
    save(dir.path(), reading(t, 21.5));
    ServedPage page(dir.path(), site, sky::Position{52.52, 13.405});
    page.now = t + 5;
    page.board.taken(reading(t, 21.5));
    const std::string cause = "the meter said <img src=x onerror=alert(2)>";
    // The failure cause carries markup too.
    page.board.failed(t + 1, cause, t + 6);

    // Every HTML and SVG route.
    for (const QByteArray path : {"/", "/?red", "/nights", "/nights?all", "/night/2024-03-09", "/tonight.svg",
                                  "/night/2024-03-09.svg", "/nights.svg"}) {
        const Reply reply = page.get(path);
        QCOMPARE(reply.status, 200);
        QVERIFY2(!reply.body.contains("<script>alert"), path.constData());
        QVERIFY2(!reply.body.contains("<img src=x"), path.constData());
        QVERIFY2(!reply.body.contains("</script>\"&'"), path.constData());
        // The SVG charts show the instrument ID with its angle brackets as entities.
        if (path.endsWith(".svg"))
            QVERIFY2(reply.body.contains("&lt;script&gt;alert(1)&lt;/script&gt;"), path.constData());
    }
    // The HTML shows both texts, escaped.
    const QByteArray home = page.get("/").body;
    // The quote becomes &quot;, the ampersand &amp; and the apostrophe &#39;.
    QVERIFY(home.contains("<h1>&lt;script&gt;alert(1)&lt;/script&gt;&quot;&amp;&#39;</h1>"));
    QVERIFY(home.contains("the meter said &lt;img src=x onerror=alert(2)&gt;"));

    // The JSON holds them as they are, and none of them in markup form.
    const Reply status = page.get("/api/status");
    // The body holds no '<', yet the parsed values do, so the JSON writes '<' as an escape
    // sequence and the value still comes back exact.
    QVERIFY(!status.body.contains('<'));
    const QJsonObject fields = jsonObject(status.body);
    QCOMPARE(fields.value("last_failure").toString().toStdString(), cause);
    QCOMPARE(fields.value("latest").toObject().value("instrument_id").toString().toStdString(), kHostile);
    const Reply latest = page.get("/api/latest");
    QCOMPARE(jsonObject(latest.body).value("instrument_id").toString().toStdString(), kHostile);
    QVERIFY(!latest.body.contains('<'));
}

void StationPageTest::failureShownThenCleared()
{
    QTemporaryDir dir;
    // No readings in the folder, none on the board yet.
    ServedPage page(dir.path(), SiteMetadata{});
    const double t = localInstant(2024, 3, 9, 21, 40, 5);
    page.now = t;
    // Two attempts; the next is at t + 15, 21:40:20 local.
    page.board.failed(t, "cannot open /dev/ttyUSB0: No such file or directory", t + 5);
    page.board.failed(t + 5, "cannot open /dev/ttyUSB0: No such file or directory", t + 15);
    Reply reply = page.get("/");
    QVERIFY(reply.body.contains("<section id=\"status\" class=\"status failing\""));
    QVERIFY2(
        reply.body.contains("failing since 2024-03-09 21:40:05 (2 attempts): cannot open /dev/ttyUSB0: No such "
                            "file or directory; next attempt at 21:40:20"),
        reply.body.constData());
    // 21:40:05 local is 20:40:05 UTC, with milliseconds always in three digits.
    QCOMPARE(jsonObject(page.get("/api/status").body).value("failing_since").toString(),
             QStringLiteral("2024-03-09T20:40:05.000Z"));
    // With no reading taken yet there is no latest reading: 404.
    QCOMPARE(page.get("/api/latest").status, 404);

    // t + 16, just after the scheduled attempt at t + 15.
    page.board.taken(reading(t + 16, 20.25));
    reply = page.get("/");
    QVERIFY(reply.body.contains("class=\"status reading\""));
    QVERIFY(reply.body.contains("<p id=\"state\" class=\"state\">reading every 1 min</p>"));
    // Not even in a class name.
    QVERIFY(!reply.body.contains("failing"));
    QVERIFY(reply.body.contains("<span id=\"mpsas\">20.25</span>"));
}

void StationPageTest::tonightsChartIsDrawnOncePerReading()
{
    QTemporaryDir dir;
    const double t = localInstant(2024, 3, 9, 22, 0, 0);
    ServedPage page(dir.path(), SiteMetadata{});
    page.now = t + 1;
    // With no reading the chart is a sentence instead.
    QVERIFY(page.get("/tonight.svg").body.contains("No reading tonight yet"));
    for (int i = 0; i < 3; ++i)
        save(dir.path(), reading(t + 60 * i, 20.0 + i * 0.1));
    // The board announces a reading, so the chart is drawn from the three saved rows.
    page.board.taken(reading(t + 120, 20.2));
    const QByteArray first = page.get("/tonight.svg").body;
    QVERIFY(first.contains("<svg") && !first.contains("No reading"));
    // The same bytes for the same reading: the query is ignored and nothing is redrawn.
    QCOMPARE(page.get("/tonight.svg?r=1").body, first);
    // A row that no new reading announced is not drawn until the next reading.
    save(dir.path(), reading(t + 180, 18.0));
    QCOMPARE(page.get("/tonight.svg").body, first);
    // A new reading on the board makes the chart be drawn again from the folder.
    page.board.taken(reading(t + 240, 20.4));
    QVERIFY(page.get("/tonight.svg").body != first);
}

void StationPageTest::nightsAsJson()
{
    QTemporaryDir dir;
    save(dir.path(), reading(localInstant(2024, 3, 9, 20, 0, 0), 20.0, 4.0));
    save(dir.path(), reading(localInstant(2024, 3, 9, 23, 30, 0), 21.5, 1.5));
    // 02:00 on the 10th still belongs to the night of the 9th, being before noon.
    save(dir.path(), reading(localInstant(2024, 3, 10, 2, 0, 0), 21.0, -0.5));
    ServedPage page(dir.path(), SiteMetadata{});
    // The next morning, so the night is over.
    page.now = localInstant(2024, 3, 10, 9, 0, 0);
    const Reply reply = page.get("/api/nights");
    QCOMPARE(reply.status, 200);
    // A JSON array with one object per night.
    const QJsonArray nights = QJsonDocument::fromJson(reply.body).array();
    QCOMPARE(nights.size(), 1);
    const QJsonObject night = nights.first().toObject();
    QCOMPARE(night.value("night").toString(), QStringLiteral("2024-03-09"));
    QCOMPARE(night.value("readings").toInt(), 3);
    // Times are UTC: 20:00 local is 19:00Z, 02:00 on the 10th is 01:00Z.
    QCOMPARE(night.value("first").toString(), QStringLiteral("2024-03-09T19:00:00.000Z"));
    QCOMPARE(night.value("last").toString(), QStringLiteral("2024-03-10T01:00:00.000Z"));
    QCOMPARE(night.value("darkest").toDouble(), 21.5);
    QCOMPARE(night.value("darkest_at").toString(), QStringLiteral("2024-03-09T22:30:00.000Z"));
    // The median of 20.0, 21.5 and 21.0 is the middle value, 21.0.
    QCOMPARE(night.value("median").toDouble(), 21.0);
    // Temperatures 4.0, 1.5 and -0.5 give the minimum and maximum.
    QCOMPARE(night.value("temperature_min").toDouble(), -0.5);
    QCOMPARE(night.value("temperature_max").toDouble(), 4.0);
    QCOMPARE(night.value("file").toString(), QStringLiteral("/files/duskel_2024_03_09.dat"));
    QVERIFY(night.value("dark").isNull()); // no position, no dark night
}

void StationPageTest::loggerServesItsPage()
{
    WorkDir dir;
    // A simulated meter on a pseudo-terminal, answering numbered replies.
    SimMeter meter(numberedReplies());
    const quint16 port = freeLoopbackPort();
    const quint16 broker = freeLoopbackPort(); // nothing listens there
    // interval=0.005 min is 0.3 s; short timings keep the test fast; nothing listens on the
    // broker's port, so MQTT stays unconnected and the credentials serve only to be kept out of
    // every reply.
    writeFile(dir.file("logger.conf"),
              QStringLiteral(
                  "[logger]\nport=%1\ninterval=0.005\nmqtt=mqtt://127.0.0.1:%2/station\n"
                  "mqtt_user=observer\nmqtt_password=pa55-w0rd-never-shown\nhttp=%3\n"
                  "[timing]\nreply_wait_ms=20\nreply_timeout_ms=300\nsettle_ms=0\ncheck_ms=20\nline_quiet_ms=20\n")
                  .arg(meter.devicePath())
                  .arg(broker)
                  .arg(port)
                  .toUtf8());
    LoggerProcess logger(kLogger, {QStringLiteral("--config"), QStringLiteral("logger.conf")}, dir.path());
    // Polling until two readings also waits for the server to come up.
    QTRY_VERIFY_WITH_TIMEOUT(jsonObject(exchange(port, get("/api/status")).body).value("readings").toInt() >= 2,
                             limitMs(10000));
    // The address is announced on the logger's error output.
    QVERIFY(
        logger.errors().contains(QStringLiteral("serving the station's pages on http://127.0.0.1:%1/").arg(port)));
    const QJsonObject status = jsonObject(exchange(port, get("/api/status")).body);
    QCOMPARE(status.value("activity").toString(), QStringLiteral("reading"));
    QCOMPARE(status.value("state").toString(), QStringLiteral("reading every 0.005 min"));
    // No broker answers, so mqtt.connected is false while readings go on.
    QCOMPARE(status.value("mqtt").toObject().value("connected").toBool(), false);
    // The latest reading is one the meter gave, and is in the data file.
    const double mpsas = status.value("latest").toObject().value("mpsas").toDouble();
    // The latest reading, printed to two decimals, must be among the MPSAS values in the folder's
    // rows.
    QVERIFY(mpsasOfRows(rowsIn(dir.path())).contains(QString::number(mpsas, 'f', 2)));

    for (const QByteArray path :
         {"/", "/api/status", "/api/latest", "/api/nights", "/nights", "/tonight.svg", "/station.js"}) {
        const Reply reply = exchange(port, get(path));
        QCOMPARE(reply.status, 200);
        // Neither head nor body may quote the password or the user.
        QVERIFY2(!reply.head.contains("pa55") && !reply.body.contains("pa55"), path.constData());
        QVERIFY2(!reply.body.contains("observer"), path.constData());
    }
    // Only loopback: the page is on 127.0.0.1 unless an address is given.
    QTcpSocket outside;
    outside.connectToHost(QStringLiteral("::1"), port);
    QVERIFY(!outside.waitForConnected(limitMs(2000)));
    QVERIFY(logger.stoppedCleanly());
}

void StationPageTest::loggerPageShowsTheMeterFailing()
{
    WorkDir dir;
    // The meter answers twice, then stays silent until told to answer again.
    std::atomic<bool> silent{false};
    // The reply function reads silent on each request; while it is set, it returns an empty
    // SimReply.
    SimMeter meter([&silent, numbered = numberedReplies()](int k) { return silent ? SimReply{} : numbered(k); });
    const quint16 port = freeLoopbackPort();
    // Short retry times, 100 to 200 ms, let failure and recovery show within the test's limits.
    writeFile(dir.file("logger.conf"),
              QStringLiteral("[logger]\nport=%1\ninterval=0.002\n[timing]\nreply_wait_ms=20\n"
                             "reply_timeout_ms=200\nsettle_ms=0\ncheck_ms=20\nfirst_retry_ms=100\n"
                             "longest_retry_ms=200\nline_quiet_ms=20\n")
                  .arg(meter.devicePath())
                  .toUtf8());
    // The HTTP port comes from the command line here, not the config.
    LoggerProcess logger(kLogger,
                         {QStringLiteral("--config"), QStringLiteral("logger.conf"), QStringLiteral("--http"),
                          QString::number(port)},
                         dir.path());
    const auto status = [port] { return jsonObject(exchange(port, get("/api/status")).body); };
    // At least one reading first, so the failure follows a working meter.
    QTRY_VERIFY_WITH_TIMEOUT(status().value("readings").toInt() >= 1, limitMs(10000));
    silent = true;
    QTRY_COMPARE_WITH_TIMEOUT(status().value("activity").toString(), QStringLiteral("failing"), limitMs(10000));
    const QJsonObject failing = status();
    QCOMPARE(failing.value("last_failure").toString(), QStringLiteral("no reply from the meter"));
    QVERIFY(failing.value("failing_since").toString().endsWith(u'Z'));
    const QByteArray page = exchange(port, get("/")).body;
    QVERIFY2(page.contains("failing since ") && page.contains("no reply from the meter; next attempt at "),
             page.constData());
    silent = false;
    // The meter answers again: the next reading clears the failure and its text.
    QTRY_COMPARE_WITH_TIMEOUT(status().value("activity").toString(), QStringLiteral("reading"), limitMs(10000));
    QVERIFY(status().value("last_failure").isNull());
    QVERIFY(!exchange(port, get("/")).body.contains("failing since"));
    QVERIFY(logger.stoppedCleanly());
}

// A full disk: the meter still answers, and the page says that its readings are not
// saved, and why, and that the spool keeps none either; until there is room again.
void StationPageTest::loggerPageShowsSavingFailing()
{
    // A 64 KiB tmpfs for the data folder.
    SmallFileSystem disk(64 * 1024);
    if (!disk.mounted())
        QSKIP("mounting a small tmpfs needs root");
    WorkDir dir;
    SimMeter meter(numberedReplies());
    const quint16 port = freeLoopbackPort();
    const quint16 broker = freeLoopbackPort(); // nothing listens there: the readings wait in the spool
    // The folder lies on the small disk; the broker's port has no listener, so readings go to the
    // spool.
    writeFile(dir.file("logger.conf"),
              QStringLiteral("[logger]\nport=%1\ninterval=0.002\nfolder=%2\nmqtt=mqtt://127.0.0.1:%3/station\n"
                             "http=%4\n[timing]\nreply_wait_ms=20\nreply_timeout_ms=300\nsettle_ms=0\n"
                             "check_ms=20\nline_quiet_ms=20\n")
                  .arg(meter.devicePath(), disk.path())
                  .arg(broker)
                  .arg(port)
                  .toUtf8());
    // Full from the start: a file already begun would take rows into its last page.
    disk.fill();
    qunsetenv("XDG_RUNTIME_DIR"); // as for a system service
    LoggerProcess logger(kLogger, {QStringLiteral("--config"), QStringLiteral("logger.conf")}, dir.path());
    const auto status = [port] { return jsonObject(exchange(port, get("/api/status")).body); };
    // Two failures, so that the state shows a count.
    QTRY_VERIFY_WITH_TIMEOUT(status().value("failures").toInt() >= 2, limitMs(10000));
    const QJsonObject failing = status();
    QCOMPARE(failing.value("activity").toString(), QStringLiteral("failing"));
    const QString cause = failing.value("last_failure").toString();
    QVERIFY2(cause.endsWith(u": No space left on device"), qPrintable(cause));
    const QString state = failing.value("state").toString();
    // The state ends with the count and the cause: "(N readings not saved): " followed by
    // last_failure.
    QVERIFY2(state.startsWith(u"saving failed since ") &&
                 state.endsWith(QStringLiteral(" readings not saved): ") + cause),
             qPrintable(state));
    QVERIFY(failing.value("failing_since").toString().endsWith(u'Z'));
    // Null because the meter still answers.
    QVERIFY(failing.value("next_attempt").isNull());
    const QString spool = failing.value("mqtt").toObject().value("spool_trouble").toString();
    QVERIFY2(spool.startsWith(u"readings are not kept in the spool: "), qPrintable(spool));
    // The spool trouble also follows the broker sentence after "; ".
    QVERIFY2(failing.value("shown").toObject().value("broker").toString().endsWith(QStringLiteral("; ") + spool),
             qPrintable(failing.value("shown").toObject().value("broker").toString()));
    QVERIFY(exchange(port, get("/")).body.contains("saving failed since "));

    // Removing the filler frees room; the spool trouble clears on its own, hence its separate
    // wait.
    QVERIFY(QFile::remove(disk.path() + QStringLiteral("/filler")));
    QTRY_COMPARE_WITH_TIMEOUT(status().value("activity").toString(), QStringLiteral("reading"), limitMs(10000));
    QTRY_VERIFY_WITH_TIMEOUT(status().value("mqtt").toObject().value("spool_trouble").isNull(), limitMs(10000));
    QVERIFY(status().value("last_failure").isNull());
    QVERIFY(logger.stoppedCleanly());
    // With the variable unset, the logger's error output must not mention it.
    QVERIFY2(!logger.errors().contains(u"XDG_RUNTIME_DIR"), qPrintable(logger.errors()));
}

void StationPageTest::loggerPageShowsItAsleep()
{
    WorkDir dir;
    SimMeter meter(numberedReplies());
    const quint16 port = freeLoopbackPort();
    // The sun is never lower than -90 degrees: asleep from the start, with no dusk in sight.
    LoggerProcess logger(kLogger,
                         {QStringLiteral("--port"), meter.devicePath(), QStringLiteral("--sun-below"),
                          QStringLiteral("-90"), QStringLiteral("--lat"), QStringLiteral("0"),
                          QStringLiteral("--lon"), QStringLiteral("0"), QStringLiteral("--http"),
                          QString::number(port)},
                         dir.path());
    const auto status = [port] { return jsonObject(exchange(port, get("/api/status")).body); };
    QTRY_COMPARE_WITH_TIMEOUT(status().value("activity").toString(), QStringLiteral("asleep"), limitMs(10000));
    const QJsonObject asleep = status();
    QCOMPARE(asleep.value("state").toString(),
             QStringLiteral("asleep while the sun is higher than -90 degrees; the sun is checked every hour"));
    // No moment when the sun gets low enough is known.
    QVERIFY(asleep.value("asleep_until").isNull());
    QCOMPARE(asleep.value("readings").toInt(), 0);
    // Asleep from the start: the meter is never asked.
    QCOMPARE(meter.requestCount(), 0);
    QVERIFY(logger.stoppedCleanly());
}

void StationPageTest::loggerStopsWhenItsPortIsTaken()
{
    WorkDir dir;
    SimMeter meter(numberedReplies());
    // Holds a loopback port for the whole test.
    QTcpServer taken;
    QVERIFY(taken.listen(QHostAddress::LocalHost, 0));
    LoggerProcess logger(kLogger,
                         {QStringLiteral("--port"), meter.devicePath(), QStringLiteral("--http"),
                          QString::number(taken.serverPort())},
                         dir.path());
    // The logger must give up by itself, with exit code 1.
    QVERIFY(logger.process.waitForFinished(limitMs(10000)));
    QCOMPARE(logger.process.exitCode(), 1);
    QCOMPARE(logger.errorLines().last(),
             QStringLiteral("Listening for HTTP on 127.0.0.1:%1 failed: Address already "
                            "in use")
                 .arg(taken.serverPort()));
    // It stops before asking the meter anything.
    QCOMPARE(meter.requestCount(), 0);
}

void StationPageTest::floodLeavesTheReadingsOnSchedule()
{
    WorkDir dir;
    SimMeter meter(numberedReplies());
    const quint16 port = freeLoopbackPort();
    // A night of readings in the folder already, so that every chart has something to draw.
    const double now = wallClockNow();
    // 300 readings a minute apart, from five hours ago to about now, with MPSAS from 20.00 to
    // 20.98, repeating every 50.
    for (int i = 0; i < 300; ++i)
        save(dir.path(), reading(now - 3600 * 5 + 60 * i, 20.0 + (i % 50) / 50.0));
    // interval=0.01 min: one reading every 0.6 s.
    writeFile(dir.file("logger.conf"),
              QStringLiteral("[logger]\nport=%1\ninterval=0.01\nhttp=%2\n[timing]\nreply_wait_ms=20\n"
                             "reply_timeout_ms=300\nsettle_ms=0\ncheck_ms=20\nline_quiet_ms=20\n")
                  .arg(meter.devicePath())
                  .arg(port)
                  .toUtf8());
    LoggerProcess logger(kLogger, {QStringLiteral("--config"), QStringLiteral("logger.conf")}, dir.path());
    QTRY_VERIFY_WITH_TIMEOUT(meter.requestCount() >= 2, limitMs(10000));

    // Bounded floods: several clients asking for everything, and connections that send
    // nothing, as many as leave the clients some of the server's 32 threads (what more
    // than 32 do is the HTTP layer's own test).
    const auto flood = [port](std::chrono::milliseconds span) {
        // Shared by the client threads, which are joined before the lambda returns, so these
        // locals outlive them.
        std::atomic<int> answered{0};
        std::vector<std::thread> clients;
        const auto end = std::chrono::steady_clock::now() + span;
        for (int c = 0; c < 6; ++c) {
            clients.emplace_back([&, c] {
                // Each client starts at a different path, (c + i) % 5, and cycles through all
                // five.
                const QByteArray paths[] = {"/", "/tonight.svg", "/api/status", "/nights", "/api/nights"};
                for (int i = 0; std::chrono::steady_clock::now() < end; ++i) {
                    if (exchange(port, get(paths[(c + i) % 5])).status == 200)
                        ++answered;
                }
            });
        }
        // Twenty sockets connect and send nothing; they stay open until flood returns and the
        // vector destroys them.
        std::vector<std::unique_ptr<QTcpSocket>> idle;
        for (int i = 0; i < 20; ++i) {
            idle.push_back(std::make_unique<QTcpSocket>());
            idle.back()->connectToHost(QStringLiteral("127.0.0.1"), port);
        }
        for (std::thread &client : clients)
            client.join();
        return answered.load();
    };
    // Reads the logger's resident memory from /proc, in kB; -1 if the status cannot be read or
    // lacks the line.
    const auto resident = [&logger] {
        QFile status(QStringLiteral("/proc/%1/status").arg(logger.process.processId()));
        if (!status.open(QIODevice::ReadOnly))
            return -1LL;
        for (const QByteArray &line : status.readAll().split('\n')) {
            // After "VmRSS:" comes the value, then its unit: "   12345 kB" gives 12345.
            if (line.startsWith("VmRSS:"))
                return line.mid(6).trimmed().split(' ').first().toLongLong();
        }
        return -1LL;
    };
    // Four rounds of two seconds: the first lets the server's threads take the memory
    // that the allocator then keeps; the later ones must take no more.
    std::vector<int> readings;
    std::vector<long long> residents;
    for (int round = 0; round < 4; ++round) {
        const int before = meter.requestCount();
        // At least one answer in each round: the server keeps answering under the flood.
        QVERIFY(flood(2s) > 0);
        // Meter requests made during this round.
        readings.push_back(meter.requestCount() - before);
        // Compared after the loop: the logger may grow by less than 4096 KiB between the second
        // and fourth rounds, and residents[1] > 0 also rejects a failed read (-1).
        residents.push_back(resident());
    }
    QVERIFY(logger.stoppedCleanly());

    // A reading every 0.6 s: three or four in each round, none skipped.
    for (const int taken : readings)
        QVERIFY2(taken >= 3, qPrintable(QString::number(taken)));
    const auto times = meter.requestTimes();
    // Consecutive meter requests must lie closer than the limit: a gap of 1.1 s at 0.6 s intervals
    // would mean a reading skipped or held back.
    for (std::size_t i = 1; i < times.size(); ++i)
        QVERIFY2(times[i] - times[i - 1] < std::chrono::milliseconds(limitMs(1100)), "a reading was late");
#ifndef __SANITIZE_ADDRESS__
    // AddressSanitizer keeps freed memory in quarantine, hundreds of megabytes: the
    // logger's own memory shows only in a build without it.
    QVERIFY2(residents[1] > 0 && residents[3] - residents[1] < 4096,
             qPrintable(QStringLiteral("%1 KiB after the second round, %2 KiB after the fourth")
                            .arg(residents[1])
                            .arg(residents[3])));
#endif
}

QTEST_MAIN(StationPageTest)
#include "tst_station_page.moc"
