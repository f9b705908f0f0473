// SPDX-License-Identifier: GPL-3.0-or-later
#include "test_support.h"

#include "core/local_time.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <fcntl.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace duskel::test {

StderrCapture::StderrCapture()
{
    // Both ends are non-blocking, so text() stops reading when the pipe is empty instead of
    // waiting for more.
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK) != 0)
        qFatal("pipe2 failed");
    // Output buffered before the redirect still goes to the real stderr.
    std::fflush(stderr);
    // The original stderr is kept in saved_ for the destructor; after dup2 the process's stderr is
    // the pipe's only write end.
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fds[1], STDERR_FILENO);
    ::close(fds[1]);
    pipe_ = fds[0];
}

StderrCapture::~StderrCapture()
{
    // Output still buffered now goes into the pipe and is dropped, not to the restored stderr.
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    ::close(pipe_);
}

QString StderrCapture::text() const
{
    std::fflush(stderr);
    char buffer[4096];
    ssize_t n;
    // The loop ends when read finds the pipe empty; captured_ grows across calls, so each call
    // returns everything since construction.
    while ((n = ::read(pipe_, buffer, sizeof buffer)) > 0)
        captured_.append(buffer, n);
    return QString::fromUtf8(captured_);
}

// The working directory is process-wide, so every thread sees the temporary directory until the
// destructor restores the previous one.
WorkDir::WorkDir() : previous_(QDir::currentPath()) { QDir::setCurrent(dir_.path()); }

WorkDir::~WorkDir() { QDir::setCurrent(previous_); }

void setTimeZone(const char *zone)
{
    // An unknown zone ends the whole test run.
    if (!duskel::useTimeZone(zone))
        qFatal("no time zone %s in the system's database", zone);
}

double localInstant(int year, int month, int day, int hour, int minute, double second)
{
    std::tm parts{};
    parts.tm_year = year - 1900;
    parts.tm_mon = month - 1;
    parts.tm_mday = day;
    parts.tm_hour = hour;
    parts.tm_min = minute;
    // Seconds go in as 0 and are added after mktime, so a fraction is kept: second 30.5 gives the
    // minute's instant plus 30.5.
    parts.tm_sec = 0;
    // -1 lets mktime decide from the zone's rules whether summer time applies.
    parts.tm_isdst = -1;
    return static_cast<double>(std::mktime(&parts)) + second;
}

QByteArray readAll(const QString &path)
{
    QFile file(path);
    // A missing or unreadable file gives the same empty array as an empty file.
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

void writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        qFatal("cannot write %s", qPrintable(path));
    file.write(content);
}

void withFileSizeLimit(long bytes, const std::function<void()> &body)
{
    // With SIGXFSZ ignored, a write past the limit fails with an error instead of ending the
    // process; the signal stays ignored afterwards.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    getrlimit(RLIMIT_FSIZE, &saved);
    rlimit tight = saved;
    // Only the soft limit is lowered, so the saved limits can be set back after body returns.
    tight.rlim_cur = static_cast<rlim_t>(bytes);
    if (setrlimit(RLIMIT_FSIZE, &tight) != 0)
        qFatal("setrlimit failed");
    body();
    setrlimit(RLIMIT_FSIZE, &saved);
}

SmallFileSystem::SmallFileSystem(long bytes)
{
    const QByteArray options = "size=" + QByteArray::number(qlonglong(bytes));
    // Mounting needs privilege; mounted_ records whether it worked, and without it dir_ stays an
    // ordinary directory.
    mounted_ = ::mount("tmpfs", QFile::encodeName(dir_.path()).constData(), "tmpfs", MS_NOSUID | MS_NODEV,
                       options.constData()) == 0;
}

SmallFileSystem::~SmallFileSystem()
{
    // A detaching unmount succeeds even while files on it are still open.
    if (mounted_)
        ::umount2(QFile::encodeName(dir_.path()).constData(), MNT_DETACH);
}

void SmallFileSystem::fill()
{
    // Unbuffered, each write reaches the file system at once, so the first failing write shows
    // that space has run out.
    QFile filler(dir_.filePath(QStringLiteral("filler")));
    if (!filler.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        qFatal("cannot create the filler file");
    const QByteArray block(1024, 'x');
    // Whole 1 KiB blocks fill most of the space, then single bytes take what is left: with 100
    // bytes free after the last full block, the second loop writes those 100.
    while (filler.write(block) > 0) {
    }
    const QByteArray byte(1, 'x');
    while (filler.write(byte) > 0) {
    }
}

int limitMs(int ms)
{
    // The scale is read once per process; a missing, non-numeric or below-1 value gives 1, and
    // DUSKEL_TEST_TIME_SCALE=3 turns limitMs(5000) into 15000.
    static const int scale = [] {
        bool ok = false;
        const int read = qEnvironmentVariableIntValue("DUSKEL_TEST_TIME_SCALE", &ok);
        return ok && read >= 1 ? read : 1;
    }();
    return ms * scale;
}

LoggerProcess::LoggerProcess(const QString &binary, const QStringList &arguments, const QString &folder)
{
    process.setWorkingDirectory(folder);
    process.start(binary, arguments);
    if (!process.waitForStarted(limitMs(10000)))
        qFatal("%s did not start", qPrintable(binary));
}

LoggerProcess::~LoggerProcess()
{
    // A logger still running is killed so it does not outlive the test; the wait here uses the
    // default timeout.
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished();
    }
}

// Returns the seconds from sending the signal to the process's end, or -1 when it has not ended
// within the limit.
double LoggerProcess::stop(int signal)
{
    const auto sent = std::chrono::steady_clock::now();
    // Once it has ended its process ID reads 0, and kill(0) would signal this whole
    // process group.
    if (const qint64 pid = process.processId(); pid > 0)
        ::kill(pid_t(pid), signal);
    if (!process.waitForFinished(limitMs(5000)))
        return -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
}

bool LoggerProcess::stoppedCleanly()
{
    // A process ended by a signal has a crash exit status, so only a normal exit with code 0
    // counts.
    return stop() >= 0 && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

QString LoggerProcess::errors()
{
    // Reading standard error consumes it, so errors_ keeps what earlier calls read.
    errors_ += QString::fromUtf8(process.readAllStandardError());
    return errors_;
}

QStringList LoggerProcess::errorLines() { return errors().split(u'\n', Qt::SkipEmptyParts); }

QStringList rowsIn(const QString &folder)
{
    QStringList rows;
    // Files match duskel_*.dat and are taken in name order; the first line of each file is left
    // out.
    for (const QString &file : QDir(folder).entryList({QStringLiteral("duskel_*.dat")}, QDir::Files, QDir::Name)) {
        QStringList lines =
            QString::fromUtf8(readAll(QDir(folder).filePath(file))).split(u'\n', Qt::SkipEmptyParts);
        if (!lines.isEmpty()) // a file just made by a running logger may be empty still
            lines.removeFirst();
        rows += lines;
    }
    return rows;
}

QStringList mpsasOfRows(const QStringList &rows)
{
    QStringList values;
    // value(2) is the third space-separated field, or an empty string when the row has fewer.
    for (const QString &row : rows)
        values << row.split(u' ', Qt::SkipEmptyParts).value(2);
    return values;
}

SimMeter::Responder numberedReplies(std::chrono::milliseconds delay)
{
    // Reply k carries the value 20 + k/100 with two decimals, so k = 5 gives "20.05", each after
    // the same delay.
    return [delay](int k) {
        return SimReply{QByteArray("r, ") + QByteArray::number(20.0 + k / 100.0, 'f', 2) +
                            "m,0000005915Hz,0000000000c,0000000.000s, 012.5C\r\n",
                        delay};
    };
}

QStringList numbered(int first, int count)
{
    QStringList values;
    // These match numberedReplies' values for k from first: numbered(3, 2) gives "20.03" and
    // "20.04".
    for (int k = first; k < first + count; ++k)
        values << QString::number(20.0 + k / 100.0, 'f', 2);
    return values;
}

Broker::Broker(quint16 port, const QString &folder, bool anonymous, const QString &extra)
    : port_(port), folder_(folder)
{
    QFile conf(QDir(folder).filePath(QStringLiteral("mosquitto.conf")));
    if (!conf.open(QIODevice::WriteOnly))
        qFatal("cannot write the broker's configuration");
    // The broker listens on loopback only and keeps its persistence in folder, so a restarted
    // broker keeps stored sessions; extra lines go last.
    conf.write(QStringLiteral("listener %1 127.0.0.1\nallow_anonymous %2\npersistence true\n"
                              "persistence_location %3/\nuser root\nlog_dest stderr\nlog_type error\n"
                              "log_type notice\n%4\n")
                   .arg(port)
                   .arg(anonymous ? QStringLiteral("true") : QStringLiteral("false"), folder, extra)
                   .toUtf8());
}

Broker::~Broker() { stop(); }

bool Broker::start()
{
    // Appending keeps the log of earlier starts with the same folder, and logged counts across all
    // of them.
    process_.setStandardErrorFile(logFile(), QIODevice::Append);
    process_.setStandardOutputFile(QProcess::nullDevice());
    process_.start(QStringLiteral("mosquitto"),
                   {QStringLiteral("-c"), QDir(folder_).filePath(QStringLiteral("mosquitto.conf"))});
    if (!process_.waitForStarted(limitMs(5000)))
        return false;
    // A started process may not be listening yet, so the broker is ready only once a probe
    // connection to its port succeeds.
    return QTest::qWaitFor(
        [this] {
            QTcpSocket probe;
            probe.connectToHost(QHostAddress::LocalHost, port_);
            return probe.waitForConnected(limitMs(100));
        },
        limitMs(10000));
}

void Broker::freeze()
{
    // A process ID of 0 means no running process, and kill(0) would signal this process group.
    if (const qint64 pid = process_.processId(); pid > 0)
        ::kill(pid_t(pid), SIGSTOP);
}

void Broker::thaw()
{
    if (const qint64 pid = process_.processId(); pid > 0)
        ::kill(pid_t(pid), SIGCONT);
}

bool Broker::writePasswordFile(const QString &file, const QList<std::pair<QString, QString>> &users)
{
    // The file is made anew and empty, then mosquitto_passwd adds each user; the first failing
    // user makes the result false.
    QFile::remove(file);
    writeFile(file, QByteArray());
    for (const auto &[user, password] : users) {
        QProcess process;
        process.start(QStringLiteral("mosquitto_passwd"), {QStringLiteral("-b"), file, user, password});
        if (!process.waitForFinished(limitMs(10000)) || process.exitStatus() != QProcess::NormalExit ||
            process.exitCode() != 0)
            return false;
    }
    return true;
}

QString Broker::logFile() const { return QDir(folder_).filePath(QStringLiteral("mosquitto.log")); }

int Broker::logged(const QString &text) const { return int(QString::fromUtf8(readAll(logFile())).count(text)); }

void Broker::stop()
{
    if (process_.state() == QProcess::NotRunning)
        return;
    thaw(); // a frozen one would not end by SIGTERM
    process_.terminate();
    // SIGTERM is followed by SIGKILL if the broker has not ended within the limit.
    if (!process_.waitForFinished(limitMs(5000))) {
        process_.kill();
        process_.waitForFinished();
    }
}

namespace {
const QString kPostgresBin = QStringLiteral("/usr/lib/postgresql/15/bin/");
} // namespace

bool PostgresCluster::available()
{
    // Both initdb and pg_ctl must be present for the cluster to be used.
    return QFileInfo(kPostgresBin + QStringLiteral("initdb")).isExecutable() &&
           QFileInfo(kPostgresBin + QStringLiteral("pg_ctl")).isExecutable();
}

bool PostgresCluster::run(const QString &program, const QStringList &arguments)
{
    QProcess process;
    QStringList command = arguments;
    QString binary = kPostgresBin + program;
    // As root, the programs run as user postgres through runuser, since PostgreSQL's tools will
    // not run as root.
    if (::geteuid() == 0) {
        command = QStringList{QStringLiteral("-u"), QStringLiteral("postgres"), QStringLiteral("--"), binary} +
                  arguments;
        binary = QStringLiteral("runuser");
    }
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(binary, command);
    if (!process.waitForFinished(limitMs(60000)) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0) {
        // failure_ holds the program's name and its merged output, squeezed onto one line.
        failure_ = program + QStringLiteral(": ") + QString::fromLocal8Bit(process.readAll()).simplified();
        return false;
    }
    return true;
}

PostgresCluster::PostgresCluster(quint16 port, const QString &password) : port_(port)
{
    if (::geteuid() == 0) {
        const QByteArray path = QFile::encodeName(dir_.path());
        const struct passwd *postgres = ::getpwnam("postgres");
        // Without a postgres user, or when the directory cannot be handed over, failure_ is set
        // and initdb is never run.
        if (!postgres || ::chown(path.constData(), postgres->pw_uid, postgres->pw_gid) != 0) {
            failure_ = QStringLiteral("no user postgres to own the cluster");
            return;
        }
    }
    QStringList arguments{QStringLiteral("-D"), dir_.filePath(QStringLiteral("data")), QStringLiteral("-U"),
                          QStringLiteral("duskel"), QStringLiteral("--no-sync")};
    const QString passwordFile = dir_.filePath(QStringLiteral("password"));
    // An empty password trusts every connection; otherwise local ones are trusted and TCP ones
    // need the password, taken by initdb from a file that is removed right after.
    if (password.isEmpty()) {
        arguments << QStringLiteral("-A") << QStringLiteral("trust");
    } else {
        writeFile(passwordFile, password.toUtf8() + '\n');
        arguments << QStringLiteral("--auth-local=trust") << QStringLiteral("--auth-host=scram-sha-256")
                  << QStringLiteral("--pwfile=") + passwordFile;
    }
    made_ = run(QStringLiteral("initdb"), arguments);
    QFile::remove(passwordFile);
}

PostgresCluster::~PostgresCluster()
{
    if (made_)
        stop();
}

bool PostgresCluster::start()
{
    // The socket directory is the cluster's temporary directory, TCP is on loopback at port_ only,
    // and -w waits until the server accepts connections.
    return run(
        QStringLiteral("pg_ctl"),
        {QStringLiteral("-D"), dir_.filePath(QStringLiteral("data")), QStringLiteral("-l"),
         dir_.filePath(QStringLiteral("log")), QStringLiteral("-o"),
         QStringLiteral("-p %1 -k %2 -c listen_addresses=127.0.0.1 -c fsync=off").arg(port_).arg(dir_.path()),
         QStringLiteral("-w"), QStringLiteral("start")});
}

bool PostgresCluster::stop()
{
    // Fast mode ends open sessions, and -w waits until the server is down.
    return run(QStringLiteral("pg_ctl"),
               {QStringLiteral("-D"), dir_.filePath(QStringLiteral("data")), QStringLiteral("-m"),
                QStringLiteral("fast"), QStringLiteral("-w"), QStringLiteral("stop")});
}

quint16 freeLoopbackPort()
{
    QTcpServer probe;
    // Port 0 lets the kernel choose a free loopback port, and the probe server closes when the
    // function returns.
    if (!probe.listen(QHostAddress::LocalHost, 0))
        qFatal("no free loopback port");
    return probe.serverPort();
}

ServerSockets serverSockets(quint16 port)
{
    ServerSockets sockets;
    for (const char *table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        // Each table has a heading line first, which is skipped; the tcp6 table adds IPv6 sockets.
        const QList<QByteArray> lines = readAll(QString::fromLatin1(table)).split('\n');
        for (const QByteArray &line : lines.mid(1)) {
            // sl local_address rem_address st tx_queue:rx_queue ...
            const QList<QByteArray> fields = line.simplified().split(' ');
            // Addresses read "address:port" with the port in hex, so "0100007F:1F90" is port 8080;
            // only the local port is compared, so the clients' ends of the connections are not
            // counted.
            if (fields.size() < 5 || fields[1].mid(fields[1].indexOf(':') + 1).toUInt(nullptr, 16) != port)
                continue;
            // The state and the receive queue after the colon in tx_queue:rx_queue are both hex.
            const int state = fields[3].toInt(nullptr, 16);
            const int received = fields[4].mid(fields[4].indexOf(':') + 1).toInt(nullptr, 16);
            constexpr int kEstablished = 0x01, kCloseWait = 0x08, kListen = 0x0A;
            // For a listening socket the receive queue counts connections not yet accepted.
            if (state == kListen)
                sockets.unaccepted += received;
            if (state == kEstablished || state == kCloseWait)
                ++sockets.held;
            // An established socket with bytes in its receive queue has data the server has not
            // read.
            if (state == kEstablished && received > 0)
                ++sockets.unread;
        }
    }
    return sockets;
}

long residentKiB()
{
    long pages = 0, resident = 0;
    if (FILE *statm = std::fopen("/proc/self/statm", "r")) {
        // The second field of statm is the resident page count; an unreadable or malformed file
        // gives 0.
        if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(statm);
    }
    // Pages become KiB through the page size, so 1000 pages of 4096 bytes give 4000.
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

} // namespace duskel::test
