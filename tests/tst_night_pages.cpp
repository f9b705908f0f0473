// SPDX-License-Identifier: GPL-3.0-or-later
// The station's page and the network's page say the same of a night: the same summary,
// the same JSON and the same verdict, judged against the clear-sky level the station's
// nights give. Twelve nights, each built to be plainly clear or cloudy, go into a data
// folder through the logger's writer and into a database through the collector's
// store; both pages are served on loopback.

#include "collector/network_page.h"
#include "collector/reading_store.h"
#include "core/local_time.h"
#include "core/station_status.h"
#include "datalog/data_file.h"
#include "http/http_server.h"
#include "http_client.h"
#include "stationpage/station_page.h"
#include "test_support.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

#include <future>
#include <iterator>
#include <memory>
#include <vector>

using namespace duskel;
using namespace duskel::test;

namespace {

const std::string kStation = "st-night";
const sky::Position kPosition{52.0, 12.5};

// Clear: steady at the site's own darkness. Overcast: just as steady, but the towns'
// light on the cloud makes it two magnitudes brighter. Broken: passing clouds move the
// sky by one and a half magnitudes from one reading to the next.
enum class Sky { Clear, Overcast, Broken };

// 2024-01-05 to 2024-01-16, around the new moon of 2024-01-11: every night has hours
// of moonless astronomical darkness at 52 degrees north.
constexpr int kFirstDay = 5;
constexpr Sky kNights[] = {Sky::Clear, Sky::Clear, Sky::Overcast, Sky::Clear, Sky::Broken, Sky::Clear,
                           Sky::Clear, Sky::Clear, Sky::Broken,   Sky::Clear, Sky::Clear,  Sky::Overcast};
constexpr int kNightCount = int(std::size(kNights));

// Hundredths of a magnitude, as the data file keeps them.
double hundredths(int value) { return value / 100.0; }

// A reading every 5 minutes from 19:00 to 05:00, all within the astronomical night of
// January there. The eight clear nights lie 21.30 to 21.65 MPSAS and step by 0.02: their
// second darkest (the darkest tenth of twelve) is the site's clear-sky level, above
// 21.6, and each is within half a magnitude of it. The overcast nights step by 0.01 but
// lie at 19.00, far brighter than that level; the broken ones step by 1.5. So each
// night's verdict is known before either page is asked.
std::vector<Reading> nightReadings(int night, int &clearSeen)
{
    std::vector<Reading> rows;
    const double evening = localInstant(2024, 1, kFirstDay + night, 19, 0, 0);
    const int clearBase = 2130 + 5 * clearSeen;
    if (kNights[night] == Sky::Clear)
        ++clearSeen;
    for (int i = 0; i <= 120; ++i) {
        Reading r;
        r.t0 = evening + 300.0 * i;
        switch (kNights[night]) {
        case Sky::Clear:
            r.mpsas = hundredths(clearBase + 2 * (i % 2));
            break;
        case Sky::Overcast:
            r.mpsas = hundredths(1900 + i % 2);
            break;
        case Sky::Broken:
            r.mpsas = hundredths(i % 2 ? 2050 : 1900);
            break;
        }
        r.nelm = hundredths(600);
        r.temp = (50 - i % 40) / 10.0;
        rows.push_back(r);
    }
    return rows;
}

QString expectedVerdict(Sky sky) { return sky == Sky::Clear ? QStringLiteral("clear") : QStringLiteral("cloudy"); }

QJsonDocument getJson(quint16 port, const QByteArray &path)
{
    const Reply reply = exchange(port, get(path));
    if (reply.status != 200)
        qWarning("%s: %d %s", path.constData(), reply.status, reply.body.constData());
    return QJsonDocument::fromJson(reply.body);
}

std::unique_ptr<HttpServer> serve(std::vector<HttpRoute> routes)
{
    auto started = HttpServer::start(ListenAddress{QStringLiteral("127.0.0.1"), 0}, std::move(routes));
    if (!started) {
        qWarning("%s", started.error().c_str());
        return nullptr;
    }
    return std::move(started).take();
}

} // namespace

class NightPagesTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { QVERIFY(useTimeZone("Europe/Berlin")); }
    void bothPagesJudgeANightAlike();
};

void NightPagesTest::bothPagesJudgeANightAlike()
{
    WorkDir dir;
    const QString folder = dir.file(QStringLiteral("data"));
    QVERIFY(QDir().mkpath(folder));
    DatabaseTarget database;
    database.path = dir.file(QStringLiteral("network.sqlite"));
    {
        auto store = ReadingStore::open(database, QStringLiteral("fill"));
        QVERIFY2(store, store ? "" : store.error().c_str());
        int clearSeen = 0;
        for (int night = 0; night < kNightCount; ++night) {
            std::vector<StationReading> batch;
            for (const Reading &r : nightReadings(night, clearSeen)) {
                const Status saved =
                    save_reading(r, LogSettings{folder + u'/', Layout::Plain, false}, [&r] { return r.t0; });
                QVERIFY2(saved, saved ? "" : saved.error().c_str());
                PublishedReading published;
                published.reading = r;
                published.localTime = isoLocalTime(r.t0, ZoneMark::Written);
                published.instrumentId = kStation;
                published.latitude = kPosition.latitude;
                published.longitude = kPosition.longitude;
                batch.push_back({kStation, published});
            }
            const auto stored = (*store)->store(batch, {{kStation, "online"}}, batch.back().reading.reading.t0);
            QVERIFY2(stored, stored ? "" : stored.error().c_str());
        }
    }

    StationPageSettings settings;
    settings.archive = {folder, Layout::Plain, kStation, kPosition};
    StatusBoard board;
    const double morningAfter = localInstant(2024, 1, kFirstDay + kNightCount, 10, 0, 0);
    StationPage stationPage(settings, board, [morningAfter] { return morningAfter; });
    const auto station = serve(stationPage.routes());
    const auto network = serve(networkRoutes(database));
    QVERIFY(station && network);

    // Asked at once: each page sums the nights up on its own threads.
    const auto ask = [](quint16 port, const char *path) {
        return std::async(std::launch::async, [port, path] { return getJson(port, path); });
    };
    auto ownAsked = ask(station->port(), "/api/nights");
    auto networkAsked = ask(network->port(), "/api/station/st-night/nights");
    auto overviewAsked = ask(network->port(), "/api/stations");
    const QJsonArray own = ownAsked.get().array();
    const QJsonObject networkNights = networkAsked.get().object();
    QCOMPARE(networkNights.value("id").toString(), QString::fromStdString(kStation));
    const QJsonArray networks = networkNights.value("nights").toArray();
    QCOMPARE(own.size(), kNightCount);
    QCOMPARE(networks.size(), kNightCount);
    for (int night = 0; night < kNightCount; ++night) {
        QJsonObject a = own[night].toObject(), b = networks[night].toObject();
        const QString date = QStringLiteral("2024-01-%1").arg(kFirstDay + night, 2, 10, QLatin1Char('0'));
        QCOMPARE(a.value("night").toString(), date);
        QCOMPARE(a.value("readings").toInt(), 121);
        QCOMPARE(a.value("dark").toObject().value("verdict").toString(), expectedVerdict(kNights[night]));
        QCOMPARE(b.value("dark").toObject().value("verdict").toString(), expectedVerdict(kNights[night]));
        // The station links its data file; the database keeps none.
        QCOMPARE(a.value("file").toString(),
                 QStringLiteral("/files/duskel_2024_01_%1.dat").arg(kFirstDay + night, 2, 10, QLatin1Char('0')));
        QVERIFY(b.value("file").isNull());
        a.remove(QStringLiteral("file"));
        b.remove(QStringLiteral("file"));
        QCOMPARE(b, a);
    }

    // The overview's last night is the same night, with the same verdict.
    const QJsonArray stations = overviewAsked.get().array();
    QCOMPARE(stations.size(), 1);
    const QJsonObject last = stations[0].toObject();
    QCOMPARE(last.value("last_night").toString(), own.last().toObject().value("night").toString());
    QCOMPARE(last.value("last_night_darkest").toDouble(), own.last().toObject().value("darkest").toDouble());
    QCOMPARE(last.value("last_night_verdict").toString(), expectedVerdict(kNights[kNightCount - 1]));
}

QTEST_MAIN(NightPagesTest)
#include "tst_night_pages.moc"
