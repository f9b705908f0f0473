#include "test_support.h"

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <fcntl.h>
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
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK) != 0)
        qFatal("pipe2 failed");
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fds[1], STDERR_FILENO);
    ::close(fds[1]);
    pipe_ = fds[0];
}

StderrCapture::~StderrCapture()
{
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
    while ((n = ::read(pipe_, buffer, sizeof buffer)) > 0)
        captured_.append(buffer, n);
    return QString::fromUtf8(captured_);
}

WorkDir::WorkDir() : previous_(QDir::currentPath()) { QDir::setCurrent(dir_.path()); }

WorkDir::~WorkDir() { QDir::setCurrent(previous_); }

void setTimeZone(const char *zone)
{
    ::setenv("TZ", zone, 1);
    ::tzset();
}

double localInstant(int year, int month, int day, int hour, int minute, double second)
{
    std::tm parts{};
    parts.tm_year = year - 1900;
    parts.tm_mon = month - 1;
    parts.tm_mday = day;
    parts.tm_hour = hour;
    parts.tm_min = minute;
    parts.tm_sec = 0;
    parts.tm_isdst = -1;
    return static_cast<double>(std::mktime(&parts)) + second;
}

QByteArray readAll(const QString &path)
{
    QFile file(path);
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
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    getrlimit(RLIMIT_FSIZE, &saved);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(bytes);
    if (setrlimit(RLIMIT_FSIZE, &tight) != 0)
        qFatal("setrlimit failed");
    body();
    setrlimit(RLIMIT_FSIZE, &saved);
}

SmallFileSystem::SmallFileSystem(long bytes)
{
    const QByteArray options = "size=" + QByteArray::number(qlonglong(bytes));
    mounted_ = ::mount("tmpfs", QFile::encodeName(dir_.path()).constData(), "tmpfs", MS_NOSUID | MS_NODEV,
                       options.constData()) == 0;
}

SmallFileSystem::~SmallFileSystem()
{
    if (mounted_)
        ::umount2(QFile::encodeName(dir_.path()).constData(), MNT_DETACH);
}

void SmallFileSystem::fill()
{
    QFile filler(dir_.filePath(QStringLiteral("filler")));
    if (!filler.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        qFatal("cannot create the filler file");
    const QByteArray block(1024, 'x');
    while (filler.write(block) > 0) {
    }
    const QByteArray byte(1, 'x');
    while (filler.write(byte) > 0) {
    }
}

WindowTimings fastTimings()
{
    WindowTimings timings;
    timings.reading.replyWait = std::chrono::milliseconds(30);
    timings.reading.replyTimeout = std::chrono::milliseconds(300);
    timings.loop.check = std::chrono::milliseconds(100);
    timings.initSettle = std::chrono::milliseconds(5);
    return timings;
}

QString stateOf(QWidget &window)
{
    QString state;
    for (const char *name : {"Button1", "Button2", "Button3", "Button4"})
        state += control<QPushButton>(window, name)->isEnabled() ? u'1' : u'0';
    return state + QLatin1String(control<QLineEdit>(window, "Entry2")->isReadOnly() ? " ro" : " rw");
}

void initOn(MainWindow &window, const QString &port)
{
    auto *ports = control<QComboBox>(window, "TCombobox1");
    const int index = ports->findText(port);
    if (index < 0)
        qFatal("port %s is not listed", qPrintable(port));
    ports->setCurrentIndex(index);
    click(window, "Button1");
}

void click(QWidget &window, const char *buttonName)
{
    auto *button = control<QPushButton>(window, buttonName);
    if (!button)
        qFatal("no button %s", buttonName);
    QTest::mouseClick(button, Qt::LeftButton);
}

} // namespace duskel::test
