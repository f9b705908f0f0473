// SPDX-License-Identifier: GPL-3.0-or-later
// The real programs as child processes: what a session manager, a service manager or
// a shell does to them.

#include "test_support.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

using duskel::test::limitMs;

namespace {

// Whether the process has a handler of its own for signal (its SigCgt mask).
bool catches(qint64 pid, int signal)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return false;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("SigCgt:")) {
            bool ok = false;
            const qulonglong mask = line.mid(7).trimmed().toULongLong(&ok, 16);
            return ok && (mask >> (signal - 1)) & 1;
        }
    }
    return false;
}

} // namespace

class ProgramsTest : public QObject {
    Q_OBJECT
private slots:
    void readerClosesOnTerminationSignal_data();
    void readerClosesOnTerminationSignal();
    void versionFromTheProject_data();
    void versionFromTheProject();
    void positionOptionsAlike_data();
    void positionOptionsAlike();
    void chartDrawsWithItsOwnAllocation_data();
    void chartDrawsWithItsOwnAllocation();
};

void ProgramsTest::positionOptionsAlike_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("line"); // the first line on stderr
    const QString chart = QStringLiteral(DUSKEL_CHART_BINARY), sim = QStringLiteral(DUSKEL_METER_SIM_BINARY),
                  logger = QStringLiteral(DUSKEL_LOGGER_BINARY);
    const QString north = QStringLiteral("--lat: \"91\" is not a latitude from -90 to 90");
    const QString east = QStringLiteral("--lon: \"east\" is not a longitude from -180 to 180");
    const QString together = QStringLiteral("--lat and --lon go together");
    QTest::newRow("chart, latitude") << chart << QStringList{"a.dat", "--lat", "91", "--lon", "0"}
                                     << "duskel_chart: " + north;
    QTest::newRow("sim, latitude") << sim << QStringList{"--lat", "91", "--lon", "0"}
                                   << "duskel_meter_sim: " + north;
    QTest::newRow("logger, latitude") << logger << QStringList{"--port", "x", "--lat", "91"}
                                      << "duskel_logger: " + north;
    QTest::newRow("chart, longitude") << chart << QStringList{"a.dat", "--lat", "52", "--lon", "east"}
                                      << "duskel_chart: " + east;
    QTest::newRow("sim, longitude") << sim << QStringList{"--lat", "52", "--lon", "east"}
                                    << "duskel_meter_sim: " + east;
    QTest::newRow("logger, longitude") << logger << QStringList{"--port", "x", "--lon", "east"}
                                       << "duskel_logger: " + east;
    QTest::newRow("chart, one alone") << chart << QStringList{"a.dat", "--lon", "13"}
                                      << "duskel_chart: " + together;
    QTest::newRow("sim, one alone") << sim << QStringList{"--lon", "13"} << "duskel_meter_sim: " + together;
}

// The three programs read --lat and --lon alike and refuse a wrong one with the same
// line, as bad usage.
void ProgramsTest::positionOptionsAlike()
{
    QFETCH(QString, program);
    QFETCH(QStringList, arguments);
    QFETCH(QString, line);
    QTemporaryDir work;
    QProcess run;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), work.path());
    run.setProcessEnvironment(env);
    run.setWorkingDirectory(work.path());
    run.start(program, arguments);
    QVERIFY(run.waitForFinished(limitMs(10000)));
    QCOMPARE(run.exitCode(), 2);
    QCOMPARE(QString::fromUtf8(run.readAllStandardError()).section(u'\n', 0, 0), line);
}

void ProgramsTest::versionFromTheProject_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QString>("name");
    QTest::newRow("logger") << QStringLiteral(DUSKEL_LOGGER_BINARY) << QStringLiteral("duskel_logger");
    QTest::newRow("chart") << QStringLiteral(DUSKEL_CHART_BINARY) << QStringLiteral("duskel_chart");
    QTest::newRow("meter sim") << QStringLiteral(DUSKEL_METER_SIM_BINARY) << QStringLiteral("duskel_meter_sim");
    // The window's programs answer it without starting a window.
    QTest::newRow("reader") << QStringLiteral(DUSKEL_READER_BINARY) << QStringLiteral("duskel_reader");
    QTest::newRow("reader sim") << QStringLiteral(DUSKEL_READER_SIM_BINARY) << QStringLiteral("duskel_reader_sim");
}

// Every program's --version says the project()'s version: read here from the build file
// itself, so that a version written anywhere else is caught when the project's changes.
void ProgramsTest::versionFromTheProject()
{
    QFETCH(QString, program);
    QFETCH(QString, name);
    QFile build(QStringLiteral(DUSKEL_SOURCE_DIR "/CMakeLists.txt"));
    QVERIFY(build.open(QIODevice::ReadOnly));
    const auto match = QRegularExpression(QStringLiteral(R"(project\(\w+ VERSION ([0-9.]+))"))
                           .match(QString::fromUtf8(build.readAll()));
    QVERIFY(match.hasMatch());
    QTemporaryDir work;
    QProcess run;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), work.path()); // the chart's toolkit complains otherwise
    run.setProcessEnvironment(env);
    run.start(program, {QStringLiteral("--version")});
    QVERIFY(run.waitForFinished(limitMs(10000)));
    QCOMPARE(run.exitCode(), 0);
    QCOMPARE(QString::fromUtf8(run.readAllStandardOutput()), name + u' ' + match.captured(1) + u'\n');
    QCOMPARE(run.readAllStandardError(), QByteArray());
}

void ProgramsTest::readerClosesOnTerminationSignal_data()
{
    QTest::addColumn<int>("signal");
    QTest::newRow("SIGTERM") << int(SIGTERM);
    QTest::newRow("SIGINT") << int(SIGINT);
}

// The settings are written as at a close request; the toolkit's own options are no
// command line of the program's and change nothing.
void ProgramsTest::readerClosesOnTerminationSignal()
{
    QFETCH(int, signal);
    QTemporaryDir work;
    QProcess program;
    program.setWorkingDirectory(work.path());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), work.path()); // the toolkit's only complaint otherwise
    program.setProcessEnvironment(env);
    program.setProcessChannelMode(QProcess::ForwardedOutputChannel);
    program.start(QStringLiteral(DUSKEL_READER_BINARY), {QStringLiteral("-platform"), QStringLiteral("xcb")});
    QVERIFY(program.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(catches(program.processId(), signal), limitMs(10000));
    QCOMPARE(::kill(pid_t(program.processId()), signal), 0);
    QVERIFY(program.waitForFinished(limitMs(10000)));
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.exitCode(), 0);
    QCOMPARE(program.readAllStandardError(), QByteArray());
    QFile config(QDir(work.path()).filePath(QStringLiteral("duskel_config.txt")));
    QVERIFY(config.open(QIODevice::ReadOnly));
    QCOMPARE(config.readAll(), QByteArray("\n115200\n./\nFalse\n1.0\nFalse\nFalse\n"));
}

QTEST_GUILESS_MAIN(ProgramsTest)
void ProgramsTest::chartDrawsWithItsOwnAllocation_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("night") << QStringLiteral("--curve");
    QTest::newRow("nights") << QStringLiteral("--nights");
}

// duskel_chart draws its pictures in blocks of its own operator new (picture pixels and
// heat-map totals of megabytes); every form of it must pair with its delete, which a
// sanitizer build of the program checks as it draws.
void ProgramsTest::chartDrawsWithItsOwnAllocation()
{
    QFETCH(QString, kind);
    QTemporaryDir work;
    QFile data(work.filePath(QStringLiteral("nights.dat")));
    QVERIFY(data.open(QIODevice::WriteOnly));
    data.write("Date Time MPSAS NELM Temp(C)\n");
    for (int day = 1; day <= 5; ++day) {
        for (int hour = 20; hour <= 23; ++hour)
            data.write(QStringLiteral("2024-03-%1 %2:00:00 21.%3  6.40  4.0\n")
                           .arg(day, 2, 10, QLatin1Char('0'))
                           .arg(hour)
                           .arg(day * 10 + hour - 20)
                           .toLatin1());
    }
    data.close();
    QProcess run;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), work.path());
    run.setProcessEnvironment(env);
    run.setWorkingDirectory(work.path());
    run.start(QStringLiteral(DUSKEL_CHART_BINARY),
              {kind, QStringLiteral("-o"), QStringLiteral("out.png"), QStringLiteral("nights.dat")});
    QVERIFY(run.waitForFinished(limitMs(60000)));
    QCOMPARE(run.readAllStandardError(), QByteArray());
    QCOMPARE(run.exitStatus(), QProcess::NormalExit);
    QCOMPARE(run.exitCode(), 0);
    QFile picture(work.filePath(QStringLiteral("out.png")));
    QVERIFY(picture.open(QIODevice::ReadOnly));
    const QByteArray head = picture.read(24);
    // The PNG signature, then IHDR with the default size, 1200 x 700, big-endian.
    QCOMPARE(head.left(8), QByteArray("\x89PNG\r\n\x1a\n"));
    QCOMPARE(head.mid(12, 12), QByteArray("IHDR\x00\x00\x04\xb0\x00\x00\x02\xbc", 12));
}

#include "tst_programs.moc"
