// SPDX-License-Identifier: GPL-3.0-or-later
#include "port_holder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>

namespace duskel {
namespace {

bool processRuns(qint64 pid) { return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM); }

QString programOf(qint64 pid)
{
    QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
    if (!comm.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(comm.read(64)).trimmed();
}

// A lock file's process ID taken by another program since: the lock is stale, as the
// serial-port access itself judges it. A program that cannot be read counts as the same.
bool anotherProgramNow(qint64 pid, const QString &application)
{
    const QString executable = QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(pid));
    if (application.isEmpty() || executable.isEmpty())
        return false;
    QFileInfo named(application);
    if (named.isSymLink())
        named.setFile(named.symLinkTarget());
    return QFileInfo(executable).fileName() != named.fileName();
}

// A lock file is a few short lines. Anybody may write in a folder of lock files, so what
// stands there is read only when it is a file (a named pipe would block the reading, a
// link to a device would never end it), and only its first kilobyte. Anything else holds
// the port: the serial-port access would read it as it is, and so never opens that port.
constexpr qsizetype kLockFileBytes = 1024;

enum class LockFile { None, Lock, Strange };

// The process ID and program of a lock file: "PID\nPROGRAM\n..." as the serial-port
// access writes it, or the ID alone (in ten columns, as older programs do).
LockFile readLockFile(const QString &path, qint64 &pid, QString &application)
{
    const int fd =
        ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return errno == ELOOP ? LockFile::Strange : LockFile::None;
    struct stat info {};
    const bool plain = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size <= kLockFileBytes;
    QByteArray content(kLockFileBytes + 1, Qt::Uninitialized);
    const ssize_t length = plain ? ::read(fd, content.data(), size_t(content.size())) : 0;
    ::close(fd);
    if (!plain || length > kLockFileBytes)
        return LockFile::Strange;
    if (length <= 0)
        return LockFile::None;
    const QList<QByteArray> lines = content.first(length).split('\n');
    bool number = false;
    pid = lines[0].trimmed().toLongLong(&number);
    application = lines.size() > 1 ? QString::fromUtf8(lines[1].trimmed()) : QString();
    return number && pid > 0 ? LockFile::Lock : LockFile::None;
}

struct LockMark {
    std::optional<qint64> pid; // the live process a lock file of the port names
    QString strangeFile;       // or what stands in a lock file's place
};

LockMark lockMark(const QString &devicePath)
{
    const QString name = portLockFileName(devicePath);
    for (const QString &folder : portLockFolders()) {
        const QString path = folder + u'/' + name;
        qint64 pid = 0;
        QString application;
        switch (readLockFile(path, pid, application)) {
        case LockFile::Strange:
            return {std::nullopt, path};
        case LockFile::Lock:
            if (processRuns(pid) && !anotherProgramNow(pid, application))
                return {pid, {}};
            break;
        case LockFile::None:
            break;
        }
    }
    return {};
}

// Opening a line another program has open changes nothing on it: no settings, no
// modem lines; only the last close would.
enum class Exclusive { No, Yes, CannotOpen };
Exclusive exclusiveMode(const QString &devicePath)
{
    const int fd = ::open(QFile::encodeName(devicePath).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return errno == EBUSY ? Exclusive::Yes : Exclusive::CannotOpen;
    int exclusive = 0;
    const bool known = ::ioctl(fd, TIOCGEXCL, &exclusive) == 0;
    ::close(fd);
    return known && exclusive != 0 ? Exclusive::Yes : Exclusive::No;
}

// The processes besides this one with the device open, in the order of their IDs.
std::vector<PortUser> processesWithOpen(const QString &devicePath)
{
    std::vector<PortUser> users;
    const qint64 self = ::getpid();
    const QStringList pids = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : pids) {
        bool number = false;
        const qint64 pid = entry.toLongLong(&number);
        if (!number || pid == self)
            continue;
        const QDir fds(QStringLiteral("/proc/%1/fd").arg(pid));
        const QStringList open = fds.entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot);
        const bool holds = std::any_of(open.begin(), open.end(), [&](const QString &fd) {
            return QFile::symLinkTarget(fds.filePath(fd)) == devicePath;
        });
        if (holds)
            users.push_back({pid, programOf(pid)});
    }
    std::sort(users.begin(), users.end(), [](const PortUser &a, const PortUser &b) { return a.pid < b.pid; });
    return users;
}

} // namespace

const std::vector<QString> &portLockFolders()
{
    static const std::vector<QString> folders{
        QStringLiteral("/var/lock"),         QStringLiteral("/etc/locks"), QStringLiteral("/var/spool/locks"),
        QStringLiteral("/var/spool/uucp"),   QStringLiteral("/tmp"),       QStringLiteral("/var/tmp"),
        QStringLiteral("/var/lock/lockdev"), QStringLiteral("/run/lock"),
    };
    return folders;
}

QString portLockFileName(const QString &devicePath)
{
    QString name = devicePath.startsWith(QStringLiteral("/dev/")) ? devicePath.mid(5) : devicePath;
    name.replace(u'/', u'_');
    return QStringLiteral("LCK..") + name;
}

std::optional<PortHold> portHold(const QString &devicePath)
{
    const LockMark lock = lockMark(devicePath);
    if (lock.pid)
        return PortHold{{{*lock.pid, programOf(*lock.pid)}}, {}};
    if (!lock.strangeFile.isEmpty())
        return PortHold{{}, lock.strangeFile};
    if (exclusiveMode(devicePath) != Exclusive::Yes)
        return std::nullopt;
    return PortHold{processesWithOpen(devicePath), {}};
}

bool portIsHeld(const QString &devicePath)
{
    const LockMark lock = lockMark(devicePath);
    return lock.pid || !lock.strangeFile.isEmpty() || exclusiveMode(devicePath) == Exclusive::Yes;
}

QString portHoldText(const PortHold &hold)
{
    if (hold.users.empty())
        return hold.strangeLockFile.isEmpty()
                   ? QStringLiteral("another program")
                   : QStringLiteral("another program (%1 is no lock file)").arg(hold.strangeLockFile);
    QStringList users;
    for (const PortUser &user : hold.users)
        users << QStringLiteral("%1 (pid %2)")
                     .arg(user.program.isEmpty() ? QStringLiteral("a program") : user.program)
                     .arg(user.pid);
    return users.join(QStringLiteral(", "));
}

} // namespace duskel
