// SPDX-License-Identifier: GPL-3.0-or-later
// The station's page in a real browser: headless Chromium, driven through ChromeDriver's
// WebDriver protocol, loads the page from a logger that reads a simulated meter on a
// pseudo-terminal, and sees each new reading appear without a reload; red mode keeps
// its choice. With DUSKEL_STATION_PAGE_PICTURE set, the page at phone width, normal and
// red side by side, is written there as PNG.

#include "collector/network_page.h"
#include "collector/reading_store.h"
#include "core/local_time.h"
#include "datalog/data_file.h"
#include "http/http_server.h"
#include "http_client.h"
#include "simmeter/sky_model.h"
#include "test_support.h"

#include <QEventLoop>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPainter>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <unistd.h>

using namespace duskel;
using namespace duskel::test;
using namespace std::chrono_literals;

namespace {

const QString kLogger = QStringLiteral(DUSKEL_LOGGER_BINARY);
const QString kChromium = QStringLiteral(DUSKEL_CHROMIUM);
const QString kChromeDriver = QStringLiteral(DUSKEL_CHROMEDRIVER);
constexpr int kPhoneWidth = 360, kPhoneHeight = 900;

// A zone where it is night now, and a place in it, so that tonight's chart shows a night.
struct Site {
    const char *zone;
    double latitude, longitude;
};
Site nightSite()
{
    static const Site sites[] = {
        {"Europe/Berlin", 52.5, 13.4},      {"Asia/Kolkata", 28.6, 77.2},
        {"Asia/Tokyo", 35.7, 139.7},        {"Pacific/Auckland", -36.8, 174.8},
        {"Pacific/Honolulu", 21.3, -157.8}, {"America/Los_Angeles", 34.0, -118.2},
        {"America/New_York", 40.7, -74.0},  {"Atlantic/Azores", 37.7, -25.7},
    };
    const double now = wallClockNow();
    const Site *best = &sites[0];
    int bestDistance = 99;
    for (const Site &site : sites) {
        if (!useTimeZone(site.zone))
            continue;
        const int distance = std::abs(((localHour(now) + 12) % 24) - 13); // from 01:00
        if (distance < bestDistance) {
            bestDistance = distance;
            best = &site;
        }
    }
    return *best;
}

// A small WebDriver client over loopback.
class WebDriver {
public:
    ~WebDriver()
    {
        if (!session_.isEmpty())
            call("DELETE", QString(), {});
        driver_.kill();
        driver_.waitForFinished(limitMs(5000));
    }

    bool start(const QString &profile)
    {
        port_ = freeLoopbackPort();
        driver_.start(kChromeDriver, {QStringLiteral("--port=%1").arg(port_)});
        if (!driver_.waitForStarted(limitMs(5000)))
            return false;
        if (!QTest::qWaitFor(
                [this] {
                    return raw("GET", QStringLiteral("/status"), {})
                        .value("value")
                        .toObject()
                        .value("ready")
                        .toBool();
                },
                limitMs(15000)))
            return false;
        QJsonArray args{QStringLiteral("--headless"),
                        QStringLiteral("--disable-gpu"),
                        QStringLiteral("--disable-quic"),
                        QStringLiteral("--no-first-run"),
                        QStringLiteral("--disable-background-networking"),
                        QStringLiteral("--disable-component-update"),
                        QStringLiteral("--disable-sync"),
                        QStringLiteral("--disable-dev-shm-usage"),
                        QStringLiteral("--hide-scrollbars"),
                        QStringLiteral("--user-data-dir=") + profile,
                        QStringLiteral("--window-size=%1,%2").arg(kPhoneWidth).arg(kPhoneHeight)};
        // Chromium's sandbox refuses to start as root; an observer's account keeps it.
        if (::geteuid() == 0)
            args.append(QStringLiteral("--no-sandbox"));
        const QJsonObject capabilities{
            {QStringLiteral("capabilities"),
             QJsonObject{
                 {QStringLiteral("alwaysMatch"), QJsonObject{{QStringLiteral("goog:chromeOptions"),
                                                              QJsonObject{{QStringLiteral("binary"), kChromium},
                                                                          {QStringLiteral("args"), args}}}}}}}};
        session_ = raw("POST", QStringLiteral("/session"), capabilities)
                       .value("value")
                       .toObject()
                       .value("sessionId")
                       .toString();
        return !session_.isEmpty();
    }

    void open(const QString &url) { call("POST", QStringLiteral("/url"), {{QStringLiteral("url"), url}}); }
    QJsonValue run(const QString &script)
    {
        return call("POST", QStringLiteral("/execute/sync"),
                    {{QStringLiteral("script"), script}, {QStringLiteral("args"), QJsonArray()}})
            .value("value");
    }
    QString text(const char *id)
    {
        return run(QStringLiteral("var e = document.getElementById('%1'); return e ? e.textContent : null;")
                       .arg(QLatin1String(id)))
            .toString();
    }
    QImage screenshot()
    {
        const QString png = call("GET", QStringLiteral("/screenshot"), {}).value("value").toString();
        return QImage::fromData(QByteArray::fromBase64(png.toLatin1()), "PNG");
    }

private:
    QJsonObject call(const char *method, const QString &path, const QJsonObject &body)
    {
        return raw(method, QStringLiteral("/session/") + session_ + path, body);
    }
    QJsonObject raw(const char *method, const QString &path, const QJsonObject &body)
    {
        QNetworkRequest request(QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(port_).arg(path)));
        request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
        const QByteArray bytes = QJsonDocument(body).toJson(QJsonDocument::Compact);
        QNetworkReply *reply =
            network_.sendCustomRequest(request, method, QByteArrayView(method) == "GET" ? QByteArray() : bytes);
        QEventLoop loop;
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        QTimer::singleShot(limitMs(30000), &loop, &QEventLoop::quit);
        loop.exec();
        const QJsonObject answer = QJsonDocument::fromJson(reply->readAll()).object();
        reply->deleteLater();
        return answer;
    }

    QProcess driver_;
    quint16 port_ = 0;
    QString session_;
    QNetworkAccessManager network_;
};

QJsonObject status(quint16 port)
{
    return QJsonDocument::fromJson(exchange(port, get("/api/status")).body).object();
}

} // namespace

class BrowserTest : public QObject {
    Q_OBJECT

private slots:
    void newReadingsAppearWithoutAReload();
    void networkPageColoursAndSorts();
};

void BrowserTest::newReadingsAppearWithoutAReload()
{
    WorkDir dir;
    const Site site = nightSite();
    QVERIFY(useTimeZone(site.zone));
    const sky::Position where{site.latitude, site.longitude};
    // Tonight so far, as the simulated sky gave it, a reading a minute.
    SkyModel sky(7, where);
    const double now = wallClockNow();
    for (double t = now - 6 * 3600.0; t < now - 30; t += 60) {
        if (nightOf(t) != nightOf(now))
            continue;
        const SkyState state = sky.skyAt(t);
        Reading r;
        r.t0 = t;
        r.mpsas = state.mpsas;
        r.nelm = 6.0;
        r.temp = state.temp;
        QVERIFY(save_reading(r, LogSettings{dir.path() + u'/', Layout::Plain, false}, [t] { return t; }));
    }
    SimMeter meter(skyResponder(7, where));
    const quint16 port = freeLoopbackPort();
    writeFile(dir.file("logger.conf"),
              QStringLiteral("[logger]\nport=%1\ninterval=0.04\nhttp=%2\n[site]\nlocation_name=Hilltop "
                             "station\ninstrument_id=hilltop-1\nlatitude=%3\nlongitude=%4\ntimezone=%5\n"
                             "[timing]\nline_quiet_ms=200\n")
                  .arg(meter.devicePath())
                  .arg(port)
                  .arg(site.latitude)
                  .arg(site.longitude)
                  .arg(QLatin1String(site.zone))
                  .toUtf8());
    LoggerProcess logger(kLogger, {QStringLiteral("--config"), QStringLiteral("logger.conf")}, dir.path());
    QTRY_VERIFY_WITH_TIMEOUT(status(port).value("readings").toInt() >= 1, limitMs(15000));

    QTemporaryDir profile;
    WebDriver browser;
    QVERIFY2(browser.start(profile.path()), "ChromeDriver started no browser session");
    browser.open(QStringLiteral("http://127.0.0.1:%1/").arg(port));
    // A mark that a reload would wipe out.
    browser.run(QStringLiteral("window.duskelMark = 'still here'; return null;"));

    // What the page shows, read at once: the script sets all of it in one step.
    const auto page = [&browser] {
        return browser
            .run(QStringLiteral("var status = document.getElementById('status');"
                                "return {utc: document.getElementById('utc').textContent,"
                                " mpsas: document.getElementById('mpsas').textContent,"
                                " readings: Number(status.getAttribute('data-readings')),"
                                " chart: document.getElementById('tonight').src};"))
            .toObject();
    };
    // Whether the page shows the station's latest reading. The station is asked after
    // the page, and a reading comes every 2.4 s: when it has moved on meanwhile, the
    // next look finds the two agreeing again once the page has polled.
    QJsonObject shown;
    const auto agrees = [&] {
        shown = page();
        const QJsonObject station = status(port);
        return shown.value("readings").toInt() == station.value("readings").toInt() &&
               shown.value("utc").toString() == station.value("shown").toObject().value("utc").toString() &&
               shown.value("mpsas").toString() == station.value("shown").toObject().value("mpsas").toString();
    };

    // After the script has run, the page shows the latest reading the station has.
    QTRY_VERIFY_WITH_TIMEOUT(agrees(), limitMs(15000));
    const QJsonObject first = shown;
    // The next reading appears without a reload.
    QTRY_VERIFY_WITH_TIMEOUT(agrees() && shown.value("readings").toInt() > first.value("readings").toInt(),
                             limitMs(15000));
    QVERIFY(shown.value("utc").toString() != first.value("utc").toString());
    QCOMPARE(browser.text("state"), QStringLiteral("reading every 0.04 min"));
    QCOMPARE(browser.run(QStringLiteral("return window.duskelMark;")).toString(), QStringLiteral("still here"));
    // Tonight's chart is asked for again for that reading.
    QVERIFY2(
        shown.value("chart").toString().endsWith(QStringLiteral("?r=%1").arg(shown.value("readings").toInt())),
        qPrintable(shown.value("chart").toString()));

    // Tonight's chart, drawn again for a new reading, loaded.
    const auto chartLoaded = [&browser] {
        return browser
            .run(QStringLiteral("var chart = document.getElementById('tonight');"
                                "return chart.complete && chart.naturalWidth > 0;"))
            .toBool();
    };
    QTRY_VERIFY_WITH_TIMEOUT(chartLoaded(), limitMs(5000));
    const QImage normal = browser.screenshot();
    QVERIFY(!normal.isNull());
    // Red mode by its button, kept through a reload.
    browser.run(QStringLiteral("document.getElementById('red-mode').click(); return null;"));
    QCOMPARE(browser.run(QStringLiteral("return document.documentElement.className;")).toString(),
             QStringLiteral("red"));
    browser.open(QStringLiteral("http://127.0.0.1:%1/").arg(port));
    QCOMPARE(browser.run(QStringLiteral("return document.documentElement.className;")).toString(),
             QStringLiteral("red"));
    QTRY_VERIFY_WITH_TIMEOUT(!browser.text("age").isEmpty(), limitMs(3000));
    QTRY_VERIFY_WITH_TIMEOUT(chartLoaded(), limitMs(5000)); // tonight's chart, shown red
    const QImage red = browser.screenshot();
    QVERIFY(!red.isNull());
    const QByteArray picture = qgetenv("DUSKEL_STATION_PAGE_PICTURE");
    if (!picture.isEmpty()) {
        QImage both(normal.width() + red.width() + 16, std::max(normal.height(), red.height()),
                    QImage::Format_RGB32);
        both.fill(QColor(40, 40, 40));
        QPainter painter(&both);
        painter.drawImage(0, 0, normal);
        painter.drawImage(normal.width() + 16, 0, red);
        painter.end();
        QVERIFY(both.save(QString::fromLocal8Bit(picture), "PNG"));
    }
    // Red mode sends out no white, green or blue light: no pixel with much of either.
    int bright = 0;
    for (int y = 0; y < red.height(); ++y) {
        for (int x = 0; x < red.width(); ++x) {
            const QColor c = red.pixelColor(x, y);
            if (std::max(c.green(), c.blue()) > 96)
                ++bright;
        }
    }
    QVERIFY2(bright < red.width() * red.height() / 1000, qPrintable(QString::number(bright)));

    QVERIFY(logger.stoppedCleanly());
}

// The network's page under its own security policy: a silent station's row has its
// colour, and a click on a heading sorts the table.
void BrowserTest::networkPageColoursAndSorts()
{
    WorkDir dir;
    DatabaseTarget target;
    target.path = dir.file(QStringLiteral("net.sqlite"));
    const double now = wallClockNow();
    {
        auto store = ReadingStore::open(target, QStringLiteral("browser"));
        QVERIFY(store);
        std::vector<StationReading> batch;
        // A reading a minute: "charlie" stopped an hour ago, the others go on.
        for (const auto &[id, last] :
             {std::pair{"charlie", now - 3600}, std::pair{"alpha", now - 30}, std::pair{"bravo", now - 20}}) {
            for (int i = 0; i < 5; ++i) {
                PublishedReading p;
                p.reading = Reading{last - 60.0 * i, 20.0, 6.0, 10.0, std::nullopt, std::nullopt};
                p.localTime = isoLocalTime(p.reading.t0, ZoneMark::Written);
                batch.push_back({id, p});
            }
        }
        QVERIFY((*store)->store(batch, {}, now));
    }
    auto server = HttpServer::start(ListenAddress{QStringLiteral("127.0.0.1"), 0}, networkRoutes(target));
    QVERIFY2(server, server ? "" : server.error().c_str());

    QTemporaryDir profile;
    WebDriver browser;
    QVERIFY2(browser.start(profile.path()), "ChromeDriver started no browser session");
    browser.open(QStringLiteral("http://127.0.0.1:%1/").arg((*server)->port()));
    const auto stations = [&browser] {
        return browser
            .run(QStringLiteral("return Array.from(document.querySelectorAll('#stations tbody tr'))"
                                ".map(function (r) { return r.cells[0].textContent + ' ' +"
                                " getComputedStyle(r).backgroundColor; }).join(', ');"))
            .toString();
    };
    const QString unsorted = stations();
    QVERIFY2(unsorted.contains(u"charlie rgb(255, 221, 221)") && unsorted.contains(u"alpha rgba(0, 0, 0, 0)"),
             qPrintable(unsorted));
    const QString click = QStringLiteral("document.querySelectorAll('#stations th')[0].click(); return null;");
    browser.run(click);
    QCOMPARE(stations(),
             QStringLiteral("alpha rgba(0, 0, 0, 0), bravo rgba(0, 0, 0, 0), charlie rgb(255, 221, 221)"));
    browser.run(click);
    QCOMPARE(stations(),
             QStringLiteral("charlie rgb(255, 221, 221), bravo rgba(0, 0, 0, 0), alpha rgba(0, 0, 0, 0)"));
}

QTEST_MAIN(BrowserTest)
#include "tst_browser.moc"
