// SPDX-License-Identifier: GPL-3.0-or-later
// Several meters on one computer: the scan of the serial ports in this process, and
// duskel_logger as child processes, each following its own meter by its serial number
// across pseudo-terminals.

#include "meter/meter_scan.h"
#include "meter/port_holder.h"
#include "meter/take_reading.h"
#include "simmeter/sim_meter.h"
#include "test_support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSysInfo>
#include <QTest>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <memory>

using namespace duskel;
using namespace duskel::test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

const QString kLogger = QStringLiteral(DUSKEL_LOGGER_BINARY);
const QString kMeterSim = QStringLiteral(DUSKEL_METER_SIM_BINARY);
const QString kProgram = QStringLiteral("tst_meter_scan"); // this process's command name

// A meter whose unit information gives serial; its rows carry the temperature
// tenDegrees / 10, so that each row tells which meter answered it.
std::unique_ptr<SimMeter> meterNumbered(int serial, int tenDegrees)
{
    auto meter = std::make_unique<SimMeter>([tenDegrees](int k) {
        return SimReply{QByteArray("r, ") + QByteArray::number(20.0 + (k % 500) / 100.0, 'f', 2) +
                            "m,0000005915Hz,0000000000c,0000000.000s, " +
                            QByteArray::number(tenDegrees / 10.0, 'f', 1).rightJustified(5, '0') + "C\r\n",
                        0ms};
    });
    meter->setSerialNumber(serial);
    return meter;
}

// The temperature word of each plain row.
QStringList temperaturesOfRows(const QStringList &rows)
{
    QStringList values;
    for (const QString &row : rows)
        values << row.split(u' ', Qt::SkipEmptyParts).value(4);
    return values;
}

// Another process (a child of this one) that holds a port: with the line in exclusive
// mode, or with nothing open at all (for a lock file that names it).
class HoldingProcess {
public:
    enum class Hold { Exclusive, Nothing };
    HoldingProcess(const QString &device, Hold hold)
    {
        int ready[2];
        if (::pipe(ready) != 0)
            qFatal("pipe failed");
        const QByteArray path = QFile::encodeName(device);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            if (hold == Hold::Exclusive) {
                const int fd = ::open(path.constData(), O_RDWR | O_NOCTTY);
                if (fd < 0 || ::ioctl(fd, TIOCEXCL) != 0)
                    ::_exit(1);
            }
            const char byte = 'x';
            (void)::write(ready[1], &byte, 1);
            for (;;)
                ::pause();
        }
        ::close(ready[1]);
        char byte = 0;
        const bool started = ::read(ready[0], &byte, 1) == 1;
        ::close(ready[0]);
        if (!started)
            qFatal("the holding process did not start");
    }
    ~HoldingProcess() { end(); }
    HoldingProcess(const HoldingProcess &) = delete;
    HoldingProcess &operator=(const HoldingProcess &) = delete;

    qint64 pid() const { return pid_; }
    void end()
    {
        if (pid_ <= 0)
            return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = 0;
    }

private:
    pid_t pid_ = 0;
};

// A lock file of the kind the serial-port access writes, removed at the end; or one of
// the given content.
class LockFile {
public:
    LockFile(const QString &device, qint64 pid, const QString &program)
        : LockFile(device,
                   QStringLiteral("%1\n%2\n%3\n").arg(pid).arg(program, QSysInfo::machineHostName()).toUtf8())
    {
    }
    LockFile(const QString &device, const QByteArray &content) : path_(lockPath(device))
    {
        QFile file(path_);
        written_ = file.open(QIODevice::WriteOnly | QIODevice::NewOnly) && file.write(content) == content.size();
    }
    ~LockFile()
    {
        if (written_)
            QFile::remove(path_);
    }
    LockFile(const LockFile &) = delete;
    LockFile &operator=(const LockFile &) = delete;
    bool written() const { return written_; }

    static QString lockPath(QString device)
    {
        return QStringLiteral("/var/lock/LCK..") + device.mid(5).replace(u'/', u'_');
    }

private:
    QString path_;
    bool written_ = false;
};

MeterOpening opening(const MeterScan &scan) { return MeterOpening{.speed = 115200, .scan = &scan}; }

// An INI file of a logger that follows meter serial, with short waits.
QString writeConfig(const WorkDir &dir, const QString &name, const QString &logger)
{
    const QString file = dir.file(name + QStringLiteral(".conf"));
    writeFile(file, ("[logger]\n" + logger +
                     "\n[timing]\nreply_wait_ms=20\nreply_timeout_ms=300\nsettle_ms=0\ncheck_ms=20\n"
                     "first_retry_ms=50\nlongest_retry_ms=200\nline_quiet_ms=20\nscan_timeout_ms=300\n")
                        .toUtf8());
    return file;
}

// Points the link name at device, replacing what it pointed at.
bool pointAt(const QString &name, const QString &device)
{
    QFile::remove(name);
    return QFile::link(device, name);
}

// The devices of the "meter:SERIAL found on DEVICE" lines, in order; a device found
// again right after itself (a reading that failed on a slow machine) counts once.
QStringList devicesFound(const QStringList &lines)
{
    static const QRegularExpression found(QStringLiteral(" meter:\\d+ found on (\\S+)$"));
    QStringList devices;
    for (const QString &line : lines) {
        const auto m = found.match(line);
        if (m.hasMatch() && (devices.isEmpty() || devices.back() != m.captured(1)))
            devices << m.captured(1);
    }
    return devices;
}

struct ListRun {
    int exitCode = -1;
    QString out, err;
};

ListRun listMeters(const QStringList &arguments, const QString &folder)
{
    LoggerProcess list(kLogger, QStringList{QStringLiteral("--list-meters")} + arguments, folder);
    ListRun run;
    if (!list.process.waitForFinished(limitMs(10000)))
        return run;
    run.exitCode = list.process.exitCode();
    run.out = QString::fromUtf8(list.process.readAllStandardOutput());
    run.err = QString::fromUtf8(list.process.readAllStandardError());
    return run;
}

} // namespace

class MeterScanTest : public QObject {
    Q_OBJECT
private slots:
    void devicesOfTheScan();
    void portHolds_data();
    void portHolds();
    void strangeLockFileHoldsThePort_data();
    void strangeLockFileHoldsThePort();
    void scanAsksEachPortOnce();
    void openBySerialNumber();
    void heldMeterIsSkipped();
    void listMeters();
    void listSimulatedMetersByTheirSerialNumbers();
    void loggerFollowsItsMeterToAnotherPort();
    void unpluggedMeterIsSaidSo();
    void secondLoggerWaitsForTheHeldMeter();
    void loggersStartedTogetherFindTheirMeters();
    void twoLoggersFollowTheirMetersWhenTheySwap();
};

// Each device once, links followed, patterns by name, missing ones left out.
void MeterScanTest::devicesOfTheScan()
{
    WorkDir dir;
    SimMeter first(SimMeter::always("r, 20.00m,0000005915Hz,0000000000c,0000000.000s, 012.5C\r\n"));
    SimMeter second(SimMeter::always("r, 20.00m,0000005915Hz,0000000000c,0000000.000s, 012.5C\r\n"));
    QVERIFY(QFile::link(second.devicePath(), dir.file(QStringLiteral("ttyB"))));
    QVERIFY(QFile::link(first.devicePath(), dir.file(QStringLiteral("ttyA"))));
    QVERIFY(QFile::link(first.devicePath(), dir.file(QStringLiteral("other"))));
    QVERIFY(QFile::link(dir.file(QStringLiteral("gone")), dir.file(QStringLiteral("ttyC")))); // dangling
    QCOMPARE(scannedDevices({dir.file(QStringLiteral("other")), dir.file(QStringLiteral("tty*")),
                             dir.file(QStringLiteral("missing")), second.devicePath()}),
             (QStringList{first.devicePath(), second.devicePath()}));
    QCOMPARE(scannedDevices({dir.file(QStringLiteral("tty[B]")), dir.file(QStringLiteral("none*"))}),
             QStringList{second.devicePath()});
    // A pattern that is none names nothing, and says so on no line of its own.
    QTest::failOnWarning(QRegularExpression(QStringLiteral(".")));
    QCOMPARE(scannedDevices({dir.file(QStringLiteral("tty[")), dir.file(QStringLiteral("ttyA"))}),
             QStringList{first.devicePath()});
    // Its stable name: the link to the device in the folder, if any.
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("by-id")));
    const QString stable = dir.file(QStringLiteral("by-id/usb-Serial_Adapter_A1B2C3-if00-port0"));
    QVERIFY(QFile::link(second.devicePath(), dir.file(QStringLiteral("by-id/usb-Other-if00-port0"))));
    QVERIFY(QFile::link(first.devicePath(), stable));
    QCOMPARE(stableDeviceName(first.devicePath(), dir.file(QStringLiteral("by-id"))), stable);
    QCOMPARE(stableDeviceName(first.devicePath(), dir.file(QStringLiteral("none"))), QString());
    QCOMPARE(stableDeviceName(first.devicePath()), QString()); // no device of udev's
    const PortFinding found{first.devicePath(), stable, std::nullopt, UnitInfo{"4", "6", "61", "4475"}, {}};
    QCOMPARE(QString::fromStdString(findingLine(found)),
             first.devicePath() + " (" + stable + "): meter, protocol 4, model 6, feature 61, serial 4475");
}

void MeterScanTest::portHolds_data()
{
    QTest::addColumn<QString>("hold"); // what another process does to the port
    QTest::newRow("free") << "free";
    QTest::newRow("exclusive mode") << "exclusive";
    QTest::newRow("lock file") << "lock";
    QTest::newRow("lock file of a process gone") << "stale lock";
    QTest::newRow("lock file of a process ID another program has now") << "reused lock";
    QTest::newRow("lock file of the ID alone, in ten columns") << "columns lock";
}

// The port is held by the process its lock file names, or by those that have it open
// in exclusive mode; a lock file of a process that is gone, or whose ID another
// program has now, holds nothing.
void MeterScanTest::portHolds()
{
    QFETCH(QString, hold);
    SimMeter meter(SimMeter::always("r, 20.00m,0000005915Hz,0000000000c,0000000.000s, 012.5C\r\n"));
    const QString device = meter.devicePath();
    std::unique_ptr<HoldingProcess> other;
    std::unique_ptr<LockFile> lock;
    if (hold == u"exclusive")
        other = std::make_unique<HoldingProcess>(device, HoldingProcess::Hold::Exclusive);
    if (hold.contains(u"lock")) {
        other = std::make_unique<HoldingProcess>(device, HoldingProcess::Hold::Nothing);
        if (hold == u"columns lock")
            lock = std::make_unique<LockFile>(device, QByteArray::number(other->pid()).rightJustified(10) + '\n');
        else
            lock = std::make_unique<LockFile>(device, other->pid(),
                                              hold == u"reused lock" ? QStringLiteral("minicom") : kProgram);
        if (!lock->written())
            QSKIP("/var/lock cannot be written here");
    }
    const qint64 pid = other ? other->pid() : 0;
    if (hold == u"stale lock")
        other->end();
    const auto held = portHold(device);
    QCOMPARE(portIsHeld(device), held.has_value());
    if (hold == u"free" || hold == u"stale lock" || hold == u"reused lock") {
        QVERIFY(!held);
        return;
    }
    QVERIFY(held);
    QCOMPARE(held->users.size(), std::size_t(1));
    QCOMPARE(held->users[0].pid, pid);
    QCOMPARE(held->users[0].program, kProgram);
    QCOMPARE(portHoldText(*held), QStringLiteral("tst_meter_scan (pid %1)").arg(pid));
    QCOMPARE(meter.received(), QByteArray()); // nothing was sent to it
}

void MeterScanTest::strangeLockFileHoldsThePort_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("named pipe") << "pipe";
    QTest::newRow("link to an endless device") << "link";
    QTest::newRow("file far too long") << "long";
}

// What anybody may put in a lock file's place that is no lock file holds the port, and
// is neither waited on nor read to its end.
void MeterScanTest::strangeLockFileHoldsThePort()
{
    QFETCH(QString, kind);
    WorkDir dir;
    SimMeter meter(SimMeter::always("r, 20.00m,0000005915Hz,0000000000c,0000000.000s, 012.5C\r\n"));
    const QString device = meter.devicePath();
    const QString path = LockFile::lockPath(device);
    std::unique_ptr<LockFile> tooLong;
    bool made = false;
    if (kind == u"pipe") {
        made = ::mkfifo(QFile::encodeName(path).constData(), 0644) == 0;
    } else if (kind == u"link") {
        made = QFile::link(QStringLiteral("/dev/zero"), path);
    } else {
        tooLong = std::make_unique<LockFile>(device, QByteArray(1 << 20, '1'));
        made = tooLong->written();
    }
    if (!made)
        QSKIP("/var/lock cannot be written here");
    const auto remove = qScopeGuard([&] {
        if (!tooLong)
            QFile::remove(path);
    });
    const ListRun run = ::listMeters({QStringLiteral("--scan"), device}, dir.path());
    QCOMPARE(run.exitCode, 1);
    QCOMPARE(run.out, QStringLiteral("%1: held by another program (%2 is no lock file)\n").arg(device, path));
    QCOMPARE(meter.received(), QByteArray());
}

// Every port of the scan gets one ix and nothing else; a port that never answers costs
// the time-out and no more; one that answers something else is no meter.
void MeterScanTest::scanAsksEachPortOnce()
{
    auto a = meterNumbered(1001, 110);
    auto b = meterNumbered(1002, 120);
    auto silent = meterNumbered(1003, 130);
    silent->setIdentityAnswers(QByteArray(), QByteArray());
    SimMeter receiver(SimMeter::always("r, 20.00m,0000005915Hz,0000000000c,0000000.000s, 012.5C\r\n"));
    receiver.setIdentityAnswers("$GPGGA,123519,4807.038,N\r\n", QByteArray());
    MeterScan scan;
    scan.ports = QStringList{a->devicePath(), silent->devicePath(), receiver.devicePath(), b->devicePath()};
    scan.answerTimeout = 300ms;
    const auto started = Clock::now();
    const std::vector<PortFinding> found = scanPorts(opening(scan));
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    QStringList lines;
    for (const PortFinding &finding : found)
        lines << QString::fromStdString(findingLine(finding));
    QCOMPARE(lines, (QStringList{
                        a->devicePath() + ": meter, protocol 4, model 6, feature 61, serial 1001",
                        silent->devicePath() + ": no meter: no answer to ix in 300 ms",
                        receiver.devicePath() +
                            ": no meter: its answer to ix is no unit information: \"$GPGGA,123519,4807.038,N\"",
                        b->devicePath() + ": meter, protocol 4, model 6, feature 61, serial 1002",
                    }));
    for (const SimMeter *meter : {a.get(), b.get(), silent.get(), &receiver})
        QCOMPARE(meter->received(), QByteArray("ix\r"));
    QVERIFY2(seconds >= 0.3 && seconds < limitSeconds(1.5), qPrintable(QString::number(seconds)));
}

// The port whose meter gives the serial number is opened and read; the ports behind it
// are not asked. None that does: one failure that says what each port is.
void MeterScanTest::openBySerialNumber()
{
    auto a = meterNumbered(1001, 110);
    auto b = meterNumbered(1002, 120);
    auto c = meterNumbered(1003, 130);
    MeterScan scan;
    scan.ports = QStringList{a->devicePath(), b->devicePath(), c->devicePath()};
    scan.answerTimeout = 300ms;
    QStringList foundOn;
    scan.found = [&foundOn](const QString &device) { foundOn << device; };
    std::unique_ptr<MeterLink> link;
    QVERIFY(openMeter(QStringLiteral("meter:00001002"), opening(scan), link));
    QVERIFY(link);
    QCOMPARE(foundOn, QStringList{b->devicePath()});
    const auto taken = takeReading(*link, ReadTimings{20ms, 300ms}, [] { return 0.0; });
    QVERIFY2(taken, taken ? "" : taken.error().c_str());
    QCOMPARE(taken->reading.temp, 12.0);
    link->close();
    QCOMPARE(a->received(), QByteArray("ix\r"));
    QCOMPARE(b->received(), QByteArray("ix\rrx\r"));
    QCOMPARE(c->received(), QByteArray());

    const Status none = openMeter(QStringLiteral("meter:4475"), opening(scan), link);
    QVERIFY(!none);
    QCOMPARE(QString::fromStdString(none.error()),
             QStringLiteral("no meter with serial number 4475 among 3 ports: %1: meter 1001; %2: meter 1002; "
                            "%3: meter 1003")
                 .arg(a->devicePath(), b->devicePath(), c->devicePath()));
    QCOMPARE(foundOn.size(), 1);

    WorkDir dir;
    scan.ports = QStringList{dir.file(QStringLiteral("tty*"))};
    const Status nothing = openMeter(QStringLiteral("meter:4475"), opening(scan), link);
    QCOMPARE(QString::fromStdString(nothing.error()),
             QStringLiteral("no meter with serial number 4475: no serial port to ask (%1)")
                 .arg(dir.file(QStringLiteral("tty*"))));
}

// A port another process holds is neither opened nor asked, by the scan or by name.
void MeterScanTest::heldMeterIsSkipped()
{
    auto a = meterNumbered(1001, 110);
    auto b = meterNumbered(1002, 120);
    const HoldingProcess other(a->devicePath(), HoldingProcess::Hold::Exclusive);
    MeterScan scan;
    scan.ports = QStringList{a->devicePath(), b->devicePath()};
    scan.answerTimeout = 300ms;
    std::unique_ptr<MeterLink> link;
    const Status held = openMeter(QStringLiteral("meter:1001"), opening(scan), link);
    QCOMPARE(QString::fromStdString(held.error()),
             QStringLiteral("no meter with serial number 1001 among 2 ports: %1: held by tst_meter_scan (pid %2); "
                            "%3: meter 1002")
                 .arg(a->devicePath())
                 .arg(other.pid())
                 .arg(b->devicePath()));
    const Status byName = openMeter(a->devicePath(), opening(scan), link);
    QCOMPARE(
        QString::fromStdString(byName.error()),
        QStringLiteral("cannot open %1: held by tst_meter_scan (pid %2)").arg(a->devicePath()).arg(other.pid()));
    QVERIFY(!link);
    QCOMPARE(a->received(), QByteArray());
    QVERIFY(openMeter(QStringLiteral("meter:1002"), opening(scan), link));
    link->close();
}

// --list-meters over three meters, one held, and a port that never answers.
void MeterScanTest::listMeters()
{
    WorkDir dir;
    auto a = meterNumbered(1001, 110);
    auto b = meterNumbered(1002, 120);
    auto c = meterNumbered(1003, 130);
    auto silent = meterNumbered(1004, 140);
    silent->setIdentityAnswers(QByteArray(), QByteArray());
    const QString config =
        writeConfig(dir, QStringLiteral("list"),
                    QStringLiteral("scan=%1, %2, %3, %4")
                        .arg(c->devicePath(), a->devicePath(), silent->devicePath(), b->devicePath()));
    const ListRun three = ::listMeters({QStringLiteral("--config"), config}, dir.path());
    QCOMPARE(three.exitCode, 0);
    QCOMPARE(three.err, QString());
    QCOMPARE(three.out, QStringLiteral("%1: meter, protocol 4, model 6, feature 61, serial 1003\n"
                                       "%2: meter, protocol 4, model 6, feature 61, serial 1001\n"
                                       "%3: no meter: no answer to ix in 300 ms\n"
                                       "%4: meter, protocol 4, model 6, feature 61, serial 1002\n")
                            .arg(c->devicePath(), a->devicePath(), silent->devicePath(), b->devicePath()));

    const HoldingProcess other(b->devicePath(), HoldingProcess::Hold::Exclusive);
    const ListRun held = ::listMeters({QStringLiteral("--config"), config, QStringLiteral("--scan"),
                                       b->devicePath() + u',' + silent->devicePath()},
                                      dir.path());
    QCOMPARE(held.exitCode, 1);
    // Without a lock file, the holder is any process that has the port open: this one
    // too, as the simulation keeps its side of every line open.
    const qint64 self = ::getpid();
    QCOMPARE(held.out, QStringLiteral("%1: held by tst_meter_scan (pid %2), tst_meter_scan (pid %3)\n"
                                      "%4: no meter: no answer to ix in 300 ms\n")
                           .arg(b->devicePath())
                           .arg(std::min(self, other.pid()))
                           .arg(std::max(self, other.pid()))
                           .arg(silent->devicePath()));
    QCOMPARE(held.err, QStringLiteral("Listing the meters failed: no meter found on %1, %2\n")
                           .arg(b->devicePath(), silent->devicePath()));
    QCOMPARE(b->received(), QByteArray("ix\r")); // from the first run only
}

// duskel_meter_sim told its serial number, as the two-meter set-up is tried out.
void MeterScanTest::listSimulatedMetersByTheirSerialNumbers()
{
    WorkDir dir;
    QStringList devices;
    std::vector<std::unique_ptr<QProcess>> sims;
    for (const QString &serial : {QStringLiteral("1002"), QStringLiteral("7")}) {
        auto sim = std::make_unique<QProcess>();
        sim->start(kMeterSim, {QStringLiteral("--serial"), serial, QStringLiteral("--link"),
                               dir.file(QStringLiteral("sim") + serial)});
        QVERIFY(sim->waitForReadyRead(limitMs(10000)));
        devices << QString::fromUtf8(sim->readLine()).trimmed();
        sims.push_back(std::move(sim));
    }
    const ListRun listed = ::listMeters({QStringLiteral("--scan"), dir.file(QStringLiteral("sim*"))}, dir.path());
    for (const auto &sim : sims) {
        sim->terminate();
        QVERIFY(sim->waitForFinished(limitMs(5000)));
    }
    QCOMPARE(listed.exitCode, 0);
    // In the order of the links' names: sim1002, then sim7.
    QCOMPARE(listed.out, QStringLiteral("%1: meter, protocol 4, model 6, feature 61, serial 1002\n"
                                        "%2: meter, protocol 4, model 6, feature 61, serial 7\n")
                             .arg(devices.value(0), devices.value(1)));
}

// A meter unplugged while the logger uses it: the failure says so in words, not with
// the system's "Unknown error" or an ioctl's complaint.
void MeterScanTest::unpluggedMeterIsSaidSo()
{
    WorkDir dir;
    QProcess sim;
    const QString link = dir.file(QStringLiteral("ttyMETER"));
    sim.start(kMeterSim, {QStringLiteral("--link"), link});
    QVERIFY(sim.waitForReadyRead(limitMs(10000)));
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("data")));
    const QString config = writeConfig(dir, QStringLiteral("logger"),
                                       QStringLiteral("port=%1\ninterval=0.002\nfolder=data").arg(link));
    LoggerProcess logger(kLogger, {QStringLiteral("--config"), config}, dir.path());
    QTRY_VERIFY_WITH_TIMEOUT(rowsIn(dir.file(QStringLiteral("data"))).size() >= 2, limitMs(10000));
    sim.terminate(); // its side of the line closes and its link goes, as a pulled adapter's
    QVERIFY(sim.waitForFinished(limitMs(5000)));
    QTRY_VERIFY_WITH_TIMEOUT(logger.errorLines().filter(QStringLiteral("Reading failed")).size() >= 1,
                             limitMs(10000));
    const QString first = logger.errorLines().filter(QStringLiteral("Reading failed")).front();
    QVERIFY2(first.contains(QStringLiteral(": the meter's port went away (unplugged?); trying again in ")) ||
                 first.contains(QStringLiteral("Reading failed: cannot open ") + link +
                                QStringLiteral(": No such file or directory")),
             qPrintable(first));
    QVERIFY2(!logger.errors().contains(u"Unknown error") && !logger.errors().contains(u"ioctl"),
             qPrintable(logger.errors()));
}

// A meter unplugged and plugged into another port is found there again, and the
// logger's rows go on from it alone.
void MeterScanTest::loggerFollowsItsMeterToAnotherPort()
{
    WorkDir dir;
    auto a = meterNumbered(1001, 110);
    auto b = meterNumbered(1002, 120);
    auto c = meterNumbered(1003, 130);
    QVERIFY(pointAt(dir.file(QStringLiteral("port1")), a->devicePath()));
    QVERIFY(pointAt(dir.file(QStringLiteral("port2")), b->devicePath()));
    QVERIFY(pointAt(dir.file(QStringLiteral("port3")), c->devicePath()));
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("data")));
    const QString config = writeConfig(dir, QStringLiteral("logger"),
                                       QStringLiteral("port=meter:1002\nscan=%1\ninterval=0.002\nfolder=data")
                                           .arg(dir.file(QStringLiteral("port*"))));
    LoggerProcess logger(
        kLogger, {QStringLiteral("--config"), config, QStringLiteral("--new-file-after-midnight")}, dir.path());
    const QString data = dir.file(QStringLiteral("data"));
    QTRY_VERIFY_WITH_TIMEOUT(rowsIn(data).size() >= 3, limitMs(10000));
    // Replugged: gone from port2, back as a new device on port3 in place of meter 1003.
    b->disappear();
    const qsizetype rowsBefore = rowsIn(data).size();
    auto back = meterNumbered(1002, 120);
    QVERIFY(pointAt(dir.file(QStringLiteral("port3")), back->devicePath()));
    QVERIFY(QFile::remove(dir.file(QStringLiteral("port2"))));
    QTRY_VERIFY_WITH_TIMEOUT(back->requestCount() >= 3 && rowsIn(data).size() >= rowsBefore + 3, limitMs(10000));
    QVERIFY(logger.stop() >= 0);
    QCOMPARE(logger.process.exitCode(), 0);
    const QStringList lines = logger.errorLines();
    QCOMPARE(devicesFound(lines), (QStringList{b->devicePath(), back->devicePath()}));
    const QStringList temperatures = temperaturesOfRows(rowsIn(data));
    QVERIFY(temperatures.size() >= rowsBefore + 3);
    QCOMPARE(temperatures.filter(QStringLiteral("12.0")).size(), temperatures.size());
    // The other meters were asked for nothing but their unit information.
    for (const SimMeter *other : {a.get(), c.get()})
        QVERIFY2(QString::fromLatin1(other->received()).remove(QStringLiteral("ix\r")).isEmpty(),
                 other->received().constData());
}

// A second logger for the meter the first holds says which process holds it, and
// waits; it takes over once the first ends, and never falls back to another meter.
void MeterScanTest::secondLoggerWaitsForTheHeldMeter()
{
    WorkDir dir;
    auto a = meterNumbered(1001, 110);
    auto b = meterNumbered(1002, 120);
    const QString scan = QStringLiteral("scan=%1, %2\ninterval=0.002\n").arg(a->devicePath(), b->devicePath());
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("one")));
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("two")));
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("three")));
    auto first = std::make_unique<LoggerProcess>(
        kLogger,
        QStringList{QStringLiteral("--config"),
                    writeConfig(dir, QStringLiteral("one"), scan + QStringLiteral("port=meter:1001\nfolder=one"))},
        dir.path());
    QTRY_VERIFY_WITH_TIMEOUT(rowsIn(dir.file(QStringLiteral("one"))).size() >= 2, limitMs(10000));
    LoggerProcess second(
        kLogger,
        {QStringLiteral("--config"),
         writeConfig(dir, QStringLiteral("two"), scan + QStringLiteral("port=meter:1001\nfolder=two"))},
        dir.path());
    // By its path, too.
    LoggerProcess third(kLogger,
                        {QStringLiteral("--config"),
                         writeConfig(dir, QStringLiteral("three"),
                                     scan + QStringLiteral("port=%1\nfolder=three").arg(a->devicePath()))},
                        dir.path());
    QTRY_VERIFY_WITH_TIMEOUT(second.errorLines().size() >= 3 && third.errorLines().size() >= 3, limitMs(10000));
    const qint64 holder = first->process.processId();
    const QString heldBy = QStringLiteral("held by duskel_logger (pid %1)").arg(holder);
    const QRegularExpression waiting(
        QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d Reading failed: no meter with serial number "
                       "1001 among 2 ports: %1: %2; %3: meter 1002; trying again in \\d+ ms$")
            .arg(QRegularExpression::escape(a->devicePath()), QRegularExpression::escape(heldBy),
                 QRegularExpression::escape(b->devicePath())));
    for (const QString &line : second.errorLines().mid(1, 2))
        QVERIFY2(waiting.match(line).hasMatch(), qPrintable(line));
    QVERIFY2(third.errorLines().value(1).contains(
                 QStringLiteral(" Reading failed: cannot open %1: %2; ").arg(a->devicePath(), heldBy)),
             qPrintable(third.errorLines().value(1)));
    QVERIFY(rowsIn(dir.file(QStringLiteral("two"))).isEmpty());
    QVERIFY(first->stop() >= 0);
    first.reset();
    third.stop();
    QTRY_VERIFY_WITH_TIMEOUT(rowsIn(dir.file(QStringLiteral("two"))).size() >= 2, limitMs(10000));
    QVERIFY(second.stop() >= 0);
    for (const QString &folder : {QStringLiteral("one"), QStringLiteral("two")}) {
        const QStringList temperatures = temperaturesOfRows(rowsIn(dir.file(folder)));
        QCOMPARE(temperatures.filter(QStringLiteral("11.0")).size(), temperatures.size());
    }
    QVERIFY2(QString::fromLatin1(b->received()).remove(QStringLiteral("ix\r")).isEmpty(),
             b->received().constData());
}

// Two loggers started at once, each asking first the port of the other's meter: each
// finds the other's meter held while it is looked at, and its own when it is let go,
// at the first scan (not, retrying in step with the other, never).
void MeterScanTest::loggersStartedTogetherFindTheirMeters()
{
    WorkDir dir;
    auto a = meterNumbered(1001, 110);
    auto b = meterNumbered(1002, 120);
    const auto start = [&](const QString &name, const QString &logger) {
        const QString config = dir.file(name + QStringLiteral(".conf"));
        writeFile(config, ("[logger]\n" + logger + "\nfolder=" + name +
                           "\ninterval=0.002\n[timing]\nsettle_ms=1000\nscan_timeout_ms=300\nreply_wait_ms=20\n"
                           "reply_timeout_ms=300\ncheck_ms=20\nline_quiet_ms=20\n")
                              .toUtf8());
        return std::make_unique<LoggerProcess>(kLogger, QStringList{QStringLiteral("--config"), config},
                                               dir.path());
    };
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("one")));
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("two")));
    auto one = start(QStringLiteral("one"),
                     QStringLiteral("port=meter:1002\nscan=%1, %2").arg(a->devicePath(), b->devicePath()));
    auto two = start(QStringLiteral("two"),
                     QStringLiteral("port=meter:1001\nscan=%1, %2").arg(b->devicePath(), a->devicePath()));
    QTRY_VERIFY_WITH_TIMEOUT(one->errorLines().size() >= 2 && two->errorLines().size() >= 2, limitMs(10000));
    QVERIFY2(one->errorLines()[1].endsWith(QStringLiteral(" meter:1002 found on ") + b->devicePath()),
             qPrintable(one->errorLines()[1]));
    QVERIFY2(two->errorLines()[1].endsWith(QStringLiteral(" meter:1001 found on ") + a->devicePath()),
             qPrintable(two->errorLines()[1]));
    QTRY_VERIFY_WITH_TIMEOUT(rowsIn(dir.file(QStringLiteral("one"))).size() >= 1 &&
                                 rowsIn(dir.file(QStringLiteral("two"))).size() >= 1,
                             limitMs(10000));
    QVERIFY(one->stop() >= 0);
    QVERIFY(two->stop() >= 0);
    const QStringList ones = temperaturesOfRows(rowsIn(dir.file(QStringLiteral("one"))));
    const QStringList twos = temperaturesOfRows(rowsIn(dir.file(QStringLiteral("two"))));
    QCOMPARE(ones.filter(QStringLiteral("12.0")).size(), ones.size());
    QCOMPARE(twos.filter(QStringLiteral("11.0")).size(), twos.size());
}

// Two loggers, each with its meter by serial number, side by side; the meters swap
// ports, each logger follows its own, and no row goes to the other's files.
void MeterScanTest::twoLoggersFollowTheirMetersWhenTheySwap()
{
    WorkDir dir;
    auto zenith = meterNumbered(1001, 110);
    auto north = meterNumbered(1002, 120);
    auto spare = meterNumbered(1003, 130);
    const QString portA = dir.file(QStringLiteral("portA")), portB = dir.file(QStringLiteral("portB"));
    QVERIFY(pointAt(portA, zenith->devicePath()));
    QVERIFY(pointAt(portB, north->devicePath()));
    QVERIFY(pointAt(dir.file(QStringLiteral("portC")), spare->devicePath()));
    const QString scan = QStringLiteral("scan=%1\ninterval=0.002\n").arg(dir.file(QStringLiteral("port?")));
    const QString zenithConfig =
        writeConfig(dir, QStringLiteral("zenith"), scan + QStringLiteral("port=meter:1001\nfolder=zenith"));
    const QString northConfig =
        writeConfig(dir, QStringLiteral("north"), scan + QStringLiteral("port=meter:1002\nfolder=north"));
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("zenith")));
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("north")));
    const QString zenithData = dir.file(QStringLiteral("zenith")), northData = dir.file(QStringLiteral("north"));

    const ListRun before = ::listMeters({QStringLiteral("--config"), zenithConfig}, dir.path());
    QCOMPARE(before.exitCode, 0);
    QCOMPARE(before.out, QStringLiteral("%1: meter, protocol 4, model 6, feature 61, serial 1001\n"
                                        "%2: meter, protocol 4, model 6, feature 61, serial 1002\n"
                                        "%3: meter, protocol 4, model 6, feature 61, serial 1003\n")
                             .arg(zenith->devicePath(), north->devicePath(), spare->devicePath()));

    LoggerProcess zenithLogger(kLogger, {QStringLiteral("--config"), zenithConfig}, dir.path());
    LoggerProcess northLogger(kLogger, {QStringLiteral("--config"), northConfig}, dir.path());
    QTRY_VERIFY_WITH_TIMEOUT(rowsIn(zenithData).size() >= 5 && rowsIn(northData).size() >= 5, limitMs(10000));

    // While they run, each holds its own.
    const ListRun during = ::listMeters({QStringLiteral("--config"), zenithConfig}, dir.path());
    QCOMPARE(during.out, QStringLiteral("%1: held by duskel_logger (pid %2)\n"
                                        "%3: held by duskel_logger (pid %4)\n"
                                        "%5: meter, protocol 4, model 6, feature 61, serial 1003\n")
                             .arg(zenith->devicePath())
                             .arg(zenithLogger.process.processId())
                             .arg(north->devicePath())
                             .arg(northLogger.process.processId())
                             .arg(spare->devicePath()));

    // Both unplugged, and plugged back the other way round.
    zenith->disappear();
    north->disappear();
    auto zenithBack = meterNumbered(1001, 110);
    auto northBack = meterNumbered(1002, 120);
    QVERIFY(pointAt(portA, northBack->devicePath()));
    QVERIFY(pointAt(portB, zenithBack->devicePath()));
    const qsizetype zenithBefore = rowsIn(zenithData).size(), northBefore = rowsIn(northData).size();
    QTRY_VERIFY_WITH_TIMEOUT(zenithBack->requestCount() >= 5 && northBack->requestCount() >= 5 &&
                                 rowsIn(zenithData).size() >= zenithBefore + 5 &&
                                 rowsIn(northData).size() >= northBefore + 5,
                             limitMs(10000));
    QVERIFY(zenithLogger.stop() >= 0);
    QVERIFY(northLogger.stop() >= 0);
    QCOMPARE(zenithLogger.process.exitCode(), 0);
    QCOMPARE(northLogger.process.exitCode(), 0);

    QCOMPARE(devicesFound(zenithLogger.errorLines()),
             (QStringList{zenith->devicePath(), zenithBack->devicePath()}));
    QCOMPARE(devicesFound(northLogger.errorLines()), (QStringList{north->devicePath(), northBack->devicePath()}));
    const QStringList zenithRows = temperaturesOfRows(rowsIn(zenithData));
    const QStringList northRows = temperaturesOfRows(rowsIn(northData));
    QVERIFY(zenithRows.size() >= zenithBefore + 5 && northRows.size() >= northBefore + 5);
    QCOMPARE(zenithRows.filter(QStringLiteral("11.0")).size(), zenithRows.size());
    QCOMPARE(northRows.filter(QStringLiteral("12.0")).size(), northRows.size());
    // Every reading request each meter had is a row in its own logger's files, and only there.
    // Every row answers a request of its own meter; at most the one under way as a meter
    // went or the logger ended has none.
    const int zenithRequests = zenith->requestCount() + zenithBack->requestCount();
    const int northRequests = north->requestCount() + northBack->requestCount();
    QVERIFY2(zenithRows.size() <= zenithRequests && zenithRows.size() >= zenithRequests - 2,
             qPrintable(QStringLiteral("%1 rows, %2 requests").arg(zenithRows.size()).arg(zenithRequests)));
    QVERIFY2(northRows.size() <= northRequests && northRows.size() >= northRequests - 2,
             qPrintable(QStringLiteral("%1 rows, %2 requests").arg(northRows.size()).arg(northRequests)));
    QVERIFY2(QString::fromLatin1(spare->received()).remove(QStringLiteral("ix\r")).isEmpty(),
             spare->received().constData());
}

QTEST_GUILESS_MAIN(MeterScanTest)

#include "tst_meter_scan.moc"
