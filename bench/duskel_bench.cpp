// SPDX-License-Identifier: GPL-3.0-or-later
// Measurements behind bench/run.py. Each mode prints "name value" lines.
//   startup duskel|minimal   build the window (as the program does) or 23 plain widgets,
//                            quit at the first paint; prints peak resident KiB
//   idle run|bare SECONDS    CPU seconds per hour: a periodic run waiting between
//                            readings, or a bare thread sleeping 100 ms in a loop
//   timing                   request lateness over 50 readings, event-loop latency
//                            during a run, time to close during a run's wait
//   reading                  one reading's own work: parse, NELM, round, both rows
//   mqtt-drain               readings a second from a spool of 10,000 to a local broker
//   spool-write FOLDER       a spool of 100,000 readings in FOLDER
//   spool-load FOLDER        loads it as the station's start does: time and memory
//   night|year FILE          writes a simulated night (18:00 to 07:00) or a year of
//                            one-minute readings as a plain data file
//   station-year FOLDER      a year of one-minute readings in the station's daily plain
//                            files, its last night tonight, whole (noon to noon)

#include "core/line_ending.h"
#include "core/local_time.h"
#include "core/nelm.h"
#include "core/number_text.h"
#include "core/reading_json.h"
#include "datalog/data_file.h"
#include "datalog/layout.h"
#include "datalog/standard_file.h"
#include "meter/reply.h"
#include "meter/serial_ports.h"
#include "publish/mqtt_publisher.h"
#include "publish/spool.h"
#include "simmeter/sim_meter.h"
#include "simmeter/sky_model.h"
#include "ui/main_window.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDate>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTimer>

#include <mosquitto.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <thread>
#include <vector>

using namespace duskel;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

double processCpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

long peakResidentKiB()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

void spin(std::chrono::milliseconds duration)
{
    QEventLoop loop;
    QTimer::singleShot(duration, &loop, &QEventLoop::quit);
    loop.exec();
}

template <typename Predicate>
bool spinUntil(Predicate done, std::chrono::milliseconds limit)
{
    const auto end = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > end)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Quits the application at the first paint of the watched widget.
class FirstPaint : public QObject {
public:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Paint)
            QTimer::singleShot(0, qApp, &QCoreApplication::quit);
        return false;
    }
};

// A window in a temporary working folder, on its own simulated meter, Init done.
struct WindowOnMeter {
    explicit WindowOnMeter(std::chrono::milliseconds replyWait)
        : meter(SimMeter::always("r, 21.34m,0000005915Hz,0000000000c,0000000.000s, 012.5C\r\n"))
    {
        QDir::setCurrent(dir.path());
        WindowTimings timings;
        timings.reading.replyWait = replyWait;
        window = std::make_unique<MainWindow>(QStringList{meter.devicePath()}, timings);
        window->show();
        window->findChild<QComboBox *>(QStringLiteral("TCombobox1"))->setCurrentIndex(0);
        window->init();
    }
    template <typename Widget>
    Widget *control(const char *name)
    {
        return window->findChild<Widget *>(QString::fromLatin1(name));
    }
    QTemporaryDir dir;
    SimMeter meter;
    std::unique_ptr<MainWindow> window;
};

int startup(int argc, char **argv, bool duskel)
{
    // As the program's entry point does.
    std::future<QStringList> ports;
    if (duskel)
        ports = std::async(std::launch::async, serialPortNames);
    QApplication app(argc, argv);
    FirstPaint quitter;
    std::unique_ptr<QWidget> window;
    if (duskel) {
        window = std::make_unique<MainWindow>(MainWindow::PortLister([&ports] { return ports.get(); }));
    } else {
        window = std::make_unique<QWidget>();
        window->setFixedSize(400, 350);
        int y = 0;
        for (int i = 0; i < 8; ++i)
            new QLabel(QStringLiteral("Label"), window.get());
        for (int i = 0; i < 2; ++i)
            new QComboBox(window.get());
        for (int i = 0; i < 4; ++i)
            new QPushButton(QStringLiteral("Button"), window.get());
        for (int i = 0; i < 3; ++i)
            new QCheckBox(QStringLiteral("Check"), window.get());
        for (int i = 0; i < 6; ++i)
            new QLineEdit(window.get());
        for (QWidget *child : window->findChildren<QWidget *>())
            child->setGeometry(10, (y += 14), 120, 21);
    }
    window->installEventFilter(&quitter);
    window->show();
    app.exec();
    std::printf("peak_resident_kib %ld\n", peakResidentKiB());
    return 0;
}

int idle(int argc, char **argv, bool run, int seconds)
{
    if (!run) {
        std::atomic<bool> going{true};
        const double before = processCpuSeconds();
        std::thread sleeper([&going] {
            while (going)
                std::this_thread::sleep_for(100ms);
        });
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        going = false;
        sleeper.join();
        std::printf("cpu_seconds_per_hour %.4f\n", (processCpuSeconds() - before) * 3600.0 / seconds);
        return 0;
    }
    QApplication app(argc, argv);
    WindowOnMeter bench(10ms);
    bench.control<QLineEdit>("Entry2")->setText(QStringLiteral("1000"));
    bench.control<QPushButton>("Button3")->click();
    spinUntil([&] { return bench.meter.requestCount() == 1; }, 5s);
    spin(500ms); // the first reading is over
    const double before = processCpuSeconds();
    spin(std::chrono::seconds(seconds));
    std::printf("cpu_seconds_per_hour %.4f\n", (processCpuSeconds() - before) * 3600.0 / seconds);
    bench.window->stop();
    return 0;
}

int timing(int argc, char **argv)
{
    QApplication app(argc, argv);
    WindowOnMeter bench(50ms);
    SimMeter &meter = bench.meter;
    bench.control<QCheckBox>("Checkbutton1")->setChecked(true);
    auto *interval = bench.control<QLineEdit>("Entry2");
    auto *readEvery = bench.control<QPushButton>("Button3");
    auto *stop = bench.control<QPushButton>("Button4");

    // Lateness of each request after its due time, 0.3 s after the one before.
    constexpr int kReadings = 51;
    interval->setText(QStringLiteral("0.005"));
    readEvery->click();
    spinUntil([&] { return meter.requestCount() >= kReadings; }, 60s);
    stop->click();
    spinUntil([&] { return readEvery->isEnabled(); }, 5s);
    const auto times = meter.requestTimes();
    std::vector<double> late;
    for (std::size_t i = 1; i < times.size(); ++i)
        late.push_back(std::chrono::duration<double, std::milli>(times[i] - times[i - 1]).count() - 300.0);
    std::printf("requests %zu\n", late.size());
    std::printf("lateness_max_ms %.1f\n", *std::max_element(late.begin(), late.end()));
    double sum = 0;
    for (double l : late)
        sum += l;
    std::printf("lateness_mean_ms %.1f\n", sum / double(late.size()));

    // Delay of posted events while readings follow one another.
    interval->setText(QStringLiteral("0"));
    readEvery->click();
    std::vector<double> delays;
    QTimer poster;
    poster.setInterval(5);
    QObject::connect(&poster, &QTimer::timeout, &poster, [&] {
        const auto posted = Clock::now();
        QMetaObject::invokeMethod(
            &poster,
            [&delays, posted] {
                delays.push_back(std::chrono::duration<double, std::milli>(Clock::now() - posted).count());
            },
            Qt::QueuedConnection);
    });
    poster.start();
    spin(4s);
    poster.stop();
    stop->click();
    spinUntil([&] { return readEvery->isEnabled(); }, 5s);
    std::sort(delays.begin(), delays.end());
    std::printf("event_delay_p99_ms %.2f\n", delays[delays.size() * 99 / 100]);
    std::printf("event_delay_max_ms %.2f\n", delays.back());

    // A close request while a run waits for its next reading.
    interval->setText(QStringLiteral("1000"));
    const int before = meter.requestCount();
    readEvery->click();
    spinUntil([&] { return meter.requestCount() > before; }, 5s);
    spin(300ms);
    const auto asked = Clock::now();
    bench.window->close();
    bench.window.reset();
    std::printf("close_during_wait_ms %.1f\n",
                std::chrono::duration<double, std::milli>(Clock::now() - asked).count());
    return 0;
}

int reading()
{
    const QByteArray line = "r, 21.34m,0000005915Hz,0000000000c,0000000.000s, 012.5C\r\n";
    constexpr int kRounds = 200000;
    std::size_t sink = 0;
    const auto start = Clock::now();
    for (int i = 0; i < kRounds; ++i) {
        const auto measured = parseReply(line);
        const double nelm = roundToTwoDecimals(*mpsas2nelm(measured->mpsas));
        const Reading r{1.7e9 + i, measured->mpsas, nelm, measured->temp};
        sink += row(Layout::Plain, r).size() + row(Layout::Csv, r).size();
    }
    const double micros = std::chrono::duration<double, std::micro>(Clock::now() - start).count() / kRounds;
    std::printf("reading_work_us %.3f\n", micros);
    return sink == 0;
}

// Local time on a day of March 2024, where the simulated files begin.
double marchOf2024(int day, int hour) { return localHourInstant(2024, 3, day, hour); }

// 18:00 local time on 9 March 2024, where the simulated nights begin.
double eveningOfMarch9() { return marchOf2024(9, 18); }

// One-minute readings of the simulated sky (seed 1, its default site) in a plain file.
int simulatedFile(const char *path, double t0, int minutes)
{
    SkyModel sky(1);
    std::string text = headerLine(Layout::Plain) + kLineEnding;
    for (int i = 0; i < minutes; ++i) {
        const double t = t0 + i * 60.0;
        const auto measured = parseReply(sky.replyAt(t));
        const Reading r{t, measured->mpsas, roundToTwoDecimals(*mpsas2nelm(measured->mpsas)), measured->temp};
        text += row(Layout::Plain, r) + kLineEnding;
    }
    QFile file(QString::fromLocal8Bit(path));
    return file.open(QIODevice::WriteOnly) && file.write(text.data(), qint64(text.size())) == qint64(text.size())
               ? 0
               : 1;
}

int stationYear(const char *folder)
{
    SkyModel sky(1);
    QString prefix = QString::fromLocal8Bit(folder);
    if (!prefix.endsWith(u'/'))
        prefix += u'/';
    const QDate tonight = QDate::fromString(QString::fromStdString(nightOf(wallClockNow())), Qt::ISODate);
    for (int back = 365; back >= 0; --back) {
        const QDate day = tonight.addDays(-back), next = day.addDays(1);
        const double noon = localHourInstant(day.year(), day.month(), day.day(), 12);
        const double nextNoon = localHourInstant(next.year(), next.month(), next.day(), 12);
        std::string text = headerLine(Layout::Plain) + kLineEnding;
        for (double t = noon; t < nextNoon; t += 60.0) {
            const auto measured = parseReply(sky.replyAt(t));
            const Reading r{t, measured->mpsas, roundToTwoDecimals(*mpsas2nelm(measured->mpsas)), measured->temp};
            text += row(Layout::Plain, r) + kLineEnding;
        }
        // The file of the day's own date: a night from its noon on.
        QFile file(data_file_name(noon, prefix, Layout::Plain, true));
        if (!file.open(QIODevice::WriteOnly) ||
            file.write(text.data(), qint64(text.size())) != qint64(text.size()))
            return 1;
    }
    return 0;
}

// Five years of one-minute readings of the simulated meter (seed 1, its default site)
// from 2021, in a folder of daily plain files, a file a night as the logger keeps them:
// the sky brightening by 0.05 MPSAS a year, the meter's window yellowing by 0.02, and
// the Milky Way 0.4 MPSAS bright at its plane. Written as fast as it is computed.
int simulatedYears(const char *folder)
{
    SkyModel sky(1, kSimulatedSite, SkyTrends{0.05, 0.02, 0.4});
    const double from = localHourInstant(2021, 1, 1, 12);
    const double to = localHourInstant(2026, 1, 1, 12);
    std::string text;
    CivilDate night = nightDate(from);
    const auto flush = [&] {
        char name[64];
        std::snprintf(name, sizeof name, "/duskel_%04d_%02d_%02d.dat", night.year, night.month, night.day);
        QFile file(QString::fromLocal8Bit(folder) + QString::fromLatin1(name));
        const bool ok =
            file.open(QIODevice::WriteOnly) && file.write(text.data(), qint64(text.size())) == qint64(text.size());
        text.clear();
        return ok;
    };
    for (double t = from; t < to; t += 60.0) {
        const CivilDate of = nightDate(t);
        if (of.day != night.day && !flush())
            return 1;
        night = of;
        if (text.empty())
            text = headerLine(Layout::Plain) + kLineEnding;
        const SkyState measured = sky.measuredAt(t);
        const double mpsas = roundToTwoDecimals(measured.mpsas);
        text += row(Layout::Plain,
                    Reading{t, mpsas, roundToTwoDecimals(*mpsas2nelm(mpsas)), roundToTwoDecimals(measured.temp)}) +
                kLineEnding;
    }
    return flush() ? 0 : 1;
}

// A night of the simulated meter in the community standard file, written by the
// station logger's own writer, one reading a minute: the README's standard-file chart.
int standardNight(const char *folder)
{
    const double t0 = eveningOfMarch9();
    SkyModel sky(1);
    SiteMetadata site;
    site.deviceType = "sky-brightness meter, USB";
    site.instrumentId = "simulated";
    site.locationName = "Simulated sky";
    site.timezone = "local";
    for (int i = 0; i < 13 * 60; ++i) {
        const double t = t0 + i * 60.0;
        const QByteArray reply = sky.replyAt(t);
        const auto measured = parseReply(reply);
        const Reading r{t,
                        measured->mpsas,
                        roundToTwoDecimals(*mpsas2nelm(measured->mpsas)),
                        measured->temp,
                        measured->counts,
                        measured->frequency};
        const QString name = standardFileName(t, QString::fromLocal8Bit(folder) + u'/', site.instrumentId, false);
        std::optional<MeterIdentity> identity;
        if (standardFileNeedsHeader(name))
            identity = MeterIdentity{"i,00000004,00000006,00000061,00004475", reply.trimmed().toStdString(), "",
                                     "4475", "4-6-61"};
        const auto saved = saveStandardReading(r, name, site, identity);
        if (!saved)
            return 1;
    }
    return 0;
}

const std::size_t kSpoolBound = PublisherSettings{}.spoolLimit; // the station's own bound

// Readings per second the station pushes from its spool to a local broker after an
// outage: 10,000 readings spooled, then a Mosquitto started on a free loopback port.
int mqttDrain(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir folder;
    constexpr int kReadings = 10000;
    {
        Spool spool(folder.path(), 100000);
        SkyModel sky(1);
        for (int i = 0; i < kReadings; ++i) {
            const double t = 1.7e9 + i * 60.0;
            const auto measured = parseReply(sky.replyAt(t));
            const Reading r{t,
                            measured->mpsas,
                            roundToTwoDecimals(*mpsas2nelm(measured->mpsas)),
                            measured->temp,
                            measured->counts,
                            measured->frequency};
            if (!spool.add(readingJson(r, SiteMetadata{})).kept)
                return 1;
        }
    }
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const quint16 port = probe.serverPort();
    probe.close();
    QFile conf(folder.filePath(QStringLiteral("mosquitto.conf")));
    conf.open(QIODevice::WriteOnly);
    conf.write(QStringLiteral("listener %1 127.0.0.1\nallow_anonymous true\nuser root\n").arg(port).toUtf8());
    conf.close();
    QProcess broker;
    broker.setStandardErrorFile(QProcess::nullDevice());
    broker.start(QStringLiteral("mosquitto"), {QStringLiteral("-c"), conf.fileName()});
    if (!broker.waitForStarted())
        return 1;
    std::this_thread::sleep_for(300ms);
    MqttTarget target;
    target.host = QStringLiteral("127.0.0.1");
    target.port = port;
    target.topic = QStringLiteral("bench/drain");
    const auto started = std::chrono::steady_clock::now();
    double seconds = 0;
    {
        MqttPublisher publisher(target, folder.path(), SiteMetadata{}, PublisherSettings{},
                                [](const std::string &) {});
        while (publisher.waiting() > 0 && std::chrono::steady_clock::now() - started < 120s)
            std::this_thread::sleep_for(2ms);
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    }
    broker.terminate();
    broker.waitForFinished();
    std::printf("readings %d\nseconds %.3f\nreadings_per_second %.0f\n", kReadings, seconds, kReadings / seconds);
    return 0;
}

// A spool at its bound, as a long outage at one reading a minute leaves it: 100,000
// readings of a station that gives its name and position (about 250 bytes each).
int spoolWrite(const char *folder)
{
    SiteMetadata site;
    site.instrumentId = "cork-hill-observatory-1";
    site.latitude = "52.2533";
    site.longitude = "-8.3605";
    site.elevation = "110";
    QFile file(QDir(QString::fromLocal8Bit(folder)).filePath(QStringLiteral("duskel_mqtt.spool")));
    if (!file.open(QIODevice::WriteOnly))
        return 1;
    SkyModel sky(1);
    for (std::size_t i = 0; i < kSpoolBound; ++i) {
        const double t = 1.7e9 + double(i) * 60.0;
        const auto measured = parseReply(sky.replyAt(t));
        const Reading r{t,
                        measured->mpsas,
                        roundToTwoDecimals(*mpsas2nelm(measured->mpsas)),
                        measured->temp,
                        measured->counts,
                        measured->frequency};
        const QByteArray line = readingJson(r, site) + '\n';
        if (file.write(line) != line.size())
            return 1;
    }
    std::printf("bytes %lld\n", file.size());
    return 0;
}

long residentKiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').front().toLong();
    return 0;
}

// The station's start with that spool, in a process of its own: the spool loaded as
// the publisher loads it.
int spoolLoad(int argc, char **argv, const char *folder)
{
    QCoreApplication app(argc, argv);
    const long before = residentKiB();
    const double cpuStarted = processCpuSeconds();
    const auto started = Clock::now();
    const Spool spool(QString::fromLocal8Bit(folder), kSpoolBound);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    const double cpuMs = (processCpuSeconds() - cpuStarted) * 1000;
    if (spool.end() - spool.first() != kSpoolBound || spool.load().skippedLines != 0)
        return 1;
    std::printf("readings %zu\nload_ms %.1f\nload_cpu_ms %.1f\nresident_before_kib %ld\nresident_after_kib %ld\n"
                "peak_resident_kib %ld\n",
                spool.end() - spool.first(), ms, cpuMs, before, residentKiB(), peakResidentKiB());
    return 0;
}

} // namespace

// A network's night: stations each publish readings one a minute of simulated time
// (the logger's own JSON) to HOST:PORT under PREFIX/<station>, QoS 1, as fast as the
// broker takes them; prints the seconds it took.
int networkPublish(const char *host, int port, const char *prefix, int stations, int readings)
{
    mosquitto_lib_init();
    struct mosquitto *client = mosquitto_new("duskel-bench-publisher", true, nullptr);
    std::atomic<long> acknowledged{0};
    mosquitto_user_data_set(client, &acknowledged);
    mosquitto_publish_callback_set(
        client, [](struct mosquitto *, void *count, int) { ++*static_cast<std::atomic<long> *>(count); });
    mosquitto_int_option(client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    if (mosquitto_connect(client, host, port, 30) != MOSQ_ERR_SUCCESS)
        return 1;
    const auto started = std::chrono::steady_clock::now();
    long sent = 0;
    constexpr long kInflight = 1000;
    for (int minute = 0; minute < readings; ++minute) {
        for (int station = 0; station < stations; ++station) {
            SiteMetadata site;
            site.instrumentId = "st-" + std::to_string(station);
            site.latitude = "52.25";
            site.longitude = "-8.36";
            Reading reading;
            reading.t0 = 1710007200.0 + minute * 60.0; // 2024-03-09 18:00 UTC
            reading.mpsas = 18.0 + (minute % 300) / 100.0;
            reading.nelm = 5.0;
            reading.temp = 10.0;
            const QByteArray json = readingJson(reading, site);
            const std::string topic = std::string(prefix) + "/" + site.instrumentId;
            while (sent - acknowledged.load() >= kInflight)
                if (mosquitto_loop(client, 10, 1) != MOSQ_ERR_SUCCESS)
                    return 1;
            if (mosquitto_publish(client, nullptr, topic.c_str(), int(json.size()), json.constData(), 1, false) !=
                MOSQ_ERR_SUCCESS)
                return 1;
            ++sent;
            mosquitto_loop(client, 0, 1);
        }
    }
    while (acknowledged.load() < sent)
        if (mosquitto_loop(client, 10, 1) != MOSQ_ERR_SUCCESS)
            return 1;
    std::printf("seconds %.3f\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    mosquitto_disconnect(client);
    mosquitto_destroy(client);
    return 0;
}

int main(int argc, char **argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    const std::string what = argc > 2 ? argv[2] : "";
    if (mode == "startup")
        return startup(argc, argv, what == "duskel");
    if (mode == "idle")
        return idle(argc, argv, what == "run", argc > 3 ? std::atoi(argv[3]) : 20);
    if (mode == "timing")
        return timing(argc, argv);
    if (mode == "reading")
        return reading();
    if (mode == "mqtt-drain")
        return mqttDrain(argc, argv);
    if (mode == "network-publish" && argc > 6)
        return networkPublish(argv[2], std::atoi(argv[3]), argv[4], std::atoi(argv[5]), std::atoi(argv[6]));
    if (mode == "spool-write" && argc > 2)
        return spoolWrite(argv[2]);
    if (mode == "spool-load" && argc > 2)
        return spoolLoad(argc, argv, argv[2]);
    if (mode == "five-years" && argc > 2)
        return simulatedYears(argv[2]);
    if (mode == "standard-night" && argc > 2)
        return standardNight(argv[2]);
    if (mode == "station-year" && argc > 2)
        return stationYear(argv[2]);
    if ((mode == "night" || mode == "year") && argc > 2)
        return simulatedFile(argv[2], eveningOfMarch9(), mode == "year" ? 525600 : 13 * 60);
    // The README's pictures: a moonlit night, and a month of nights.
    if (mode == "moonlit-night" && argc > 2)
        return simulatedFile(argv[2], marchOf2024(20, 17), 15 * 60);
    if (mode == "month" && argc > 2)
        return simulatedFile(argv[2], marchOf2024(1, 12), 31 * 24 * 60);
    std::fprintf(stderr,
                 "usage: duskel_bench startup duskel|minimal | idle run|bare SECONDS | timing | reading\n");
    return 2;
}
