// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Small fixtures shared by the tests that need no window: a captured standard error
// stream, a temporary working directory, local time in a fixed zone, a logger child
// process and a simulated meter's numbered replies. The window's part is window_support.h.

#include "simmeter/sim_meter.h"

#include <QProcess>

#include <QString>
#include <QTemporaryDir>

#include <chrono>
#include <csignal>
#include <functional>
#include <memory>
#include <utility>

namespace duskel::test {

// Takes in everything written to standard error meanwhile (up to a pipe's capacity).
class StderrCapture {
public:
    StderrCapture();
    ~StderrCapture();
    StderrCapture(const StderrCapture &) = delete;
    StderrCapture &operator=(const StderrCapture &) = delete;
    QString text() const; // what has been written so far

private:
    int saved_ = -1;
    int pipe_ = -1; // read end; a pipe is not bound by file-size limits as a file is
    mutable QByteArray captured_;
};

// A time limit of a test, in milliseconds, times DUSKEL_TEST_TIME_SCALE (a whole number,
// 1 when unset), which a build that runs many times slower (ThreadSanitizer) sets. Only
// limits scale: the longest a test waits for something, or allows it to take; never a
// span the test sets up or a least time it checks.
int limitMs(int ms);
inline double limitSeconds(double seconds) { return seconds * limitMs(1000) / 1000.0; }

// Makes a fresh temporary folder the working directory, and restores the old one.
class WorkDir {
public:
    WorkDir();
    ~WorkDir();
    WorkDir(const WorkDir &) = delete;
    WorkDir &operator=(const WorkDir &) = delete;
    QString path() const { return dir_.path(); }
    QString file(const QString &name) const { return dir_.filePath(name); }

private:
    QString previous_;
    QTemporaryDir dir_;
};

// Sets the process's time zone, e.g. "Europe/Berlin".
void setTimeZone(const char *zone);

// Seconds since the epoch of a local date and time (in the current time zone).
double localInstant(int year, int month, int day, int hour, int minute, double second);

QByteArray readAll(const QString &path);
void writeFile(const QString &path, const QByteArray &content);

// Runs body with writes past bytes in any file refused (SIGXFSZ ignored), as on a
// full disk; unlike permissions, this binds root too.
void withFileSizeLimit(long bytes, const std::function<void()> &body);

// A tmpfs of a few kilobytes mounted on a temporary folder, for a real full disk; it
// needs root (mounted() says whether it worked) and is unmounted at the end.
class SmallFileSystem {
public:
    explicit SmallFileSystem(long bytes);
    ~SmallFileSystem();
    SmallFileSystem(const SmallFileSystem &) = delete;
    SmallFileSystem &operator=(const SmallFileSystem &) = delete;
    bool mounted() const { return mounted_; }
    QString path() const { return dir_.path(); }
    // Takes up every free byte with a file of its own.
    void fill();

private:
    QTemporaryDir dir_;
    bool mounted_ = false;
};

// duskel_logger as a child process, started in folder; killed if still running at the end.
class LoggerProcess {
public:
    LoggerProcess(const QString &binary, const QStringList &arguments, const QString &folder);
    ~LoggerProcess();
    LoggerProcess(const LoggerProcess &) = delete;
    LoggerProcess &operator=(const LoggerProcess &) = delete;

    // Sends signal and says how long the logger took to end; -1 when not within 5 s
    // (a limit, so scaled).
    double stop(int signal = SIGTERM);
    // Stopped with SIGTERM, it ended by itself with exit status 0.
    bool stoppedCleanly();
    QString errors(); // everything it wrote to stderr so far
    QStringList errorLines();

    QProcess process;

private:
    QString errors_;
};

// The rows of the plain data files in folder, the oldest file first, without headers.
QStringList rowsIn(const QString &folder);
// The MPSAS word of each plain row.
QStringList mpsasOfRows(const QStringList &rows);

// Reply k carries MPSAS 20 + k/100, so each row tells which request it answers; each
// comes delay after its request.
SimMeter::Responder numberedReplies(std::chrono::milliseconds delay = std::chrono::milliseconds(0));
// The texts "20.01", "20.02" ... for count requests from first on.
QStringList numbered(int first, int count);

// A Mosquitto broker on 127.0.0.1:port with its persistence in folder, started and
// stopped by the test; extra lines go into its configuration.
class Broker {
public:
    Broker(quint16 port, const QString &folder, bool anonymous = true, const QString &extra = QString());
    ~Broker();
    Broker(const Broker &) = delete;
    Broker &operator=(const Broker &) = delete;
    bool start(); // listening
    void stop();
    // SIGSTOP: its connections stay open and nothing answers on them, as from a hung
    // broker; SIGCONT to go on.
    void freeze();
    void thaw();

    // Writes file, for "password_file FILE" in extra, with each user's password
    // (mosquitto_passwd); false when it cannot.
    static bool writePasswordFile(const QString &file, const QList<std::pair<QString, QString>> &users);
    // How often text stands in the broker's log of errors and notices (a connection
    // refused: "not authorised") over all its runs.
    int logged(const QString &text) const;

private:
    QString logFile() const;
    quint16 port_;
    QString folder_;
    QProcess process_;
};

// A throwaway PostgreSQL cluster on 127.0.0.1:port, made by initdb under the user
// postgres when run as root (the server refuses root), with user duskel trusted, or
// with a password, when one is given, on TCP (scram-sha-256); stopped and removed at
// the end.
class PostgresCluster {
public:
    static bool available(); // initdb and pg_ctl are installed
    explicit PostgresCluster(quint16 port, const QString &password = QString());
    ~PostgresCluster();
    PostgresCluster(const PostgresCluster &) = delete;
    PostgresCluster &operator=(const PostgresCluster &) = delete;
    bool made() const { return made_; }
    bool start();
    bool stop(); // fast: open connections are ended
    quint16 port() const { return port_; }
    QString failure() const { return failure_; }

private:
    bool run(const QString &program, const QStringList &arguments);
    quint16 port_;
    QTemporaryDir dir_;
    bool made_ = false;
    QString failure_;
};

// A loopback port nothing listens on just now.
quint16 freeLoopbackPort();

// The kernel's view of the TCP sockets of this machine's server on port (from
// /proc/net/tcp and tcp6): what it has not accepted, not read, or not closed yet.
struct ServerSockets {
    int unaccepted = 0; // connections waiting in the listening socket's queue
    int unread = 0;     // of its connections, those with bytes it has not read
    int held = 0;       // connections it has not closed yet, whether the client has or not
};
ServerSockets serverSockets(quint16 port);

// Resident memory of this process.
long residentKiB();

} // namespace duskel::test
