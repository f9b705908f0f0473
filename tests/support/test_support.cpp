#include "test_support.h"

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QPushButton>
#include <QTest>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <cmath>

namespace duskel::test {

StderrCapture::StderrCapture()
{
    path_ = dir_.filePath(QStringLiteral("stderr.txt"));
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    const int fd = ::open(QFile::encodeName(path_).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
}

StderrCapture::~StderrCapture()
{
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
}

QString StderrCapture::text() const
{
    std::fflush(stderr);
    return QString::fromUtf8(readAll(path_));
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

WindowTimings fastTimings()
{
    WindowTimings timings;
    timings.reading.replyWait = std::chrono::milliseconds(30);
    timings.reading.replyTimeout = std::chrono::milliseconds(300);
    timings.loop.check = std::chrono::milliseconds(100);
    timings.initSettle = std::chrono::milliseconds(5);
    return timings;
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
