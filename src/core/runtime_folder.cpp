// SPDX-License-Identifier: GPL-3.0-or-later
#include "runtime_folder.h"

#include <QDir>
#include <QFile>
#include <QString>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace duskel {

void nameRuntimeFolder()
{
    if (!qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR"))
        return;
    const passwd *user = ::getpwuid(::geteuid());
    const QString name = user ? QString::fromLocal8Bit(user->pw_name) : QString::number(::geteuid());
    const QByteArray path = QFile::encodeName(QDir::tempPath() + QStringLiteral("/runtime-") + name);
    ::mkdir(path.constData(), 0700);
    struct stat made {};
    // One that someone else made, or that others may enter, is left for Qt to refuse.
    if (::lstat(path.constData(), &made) != 0 || !S_ISDIR(made.st_mode) || made.st_uid != ::geteuid() ||
        (made.st_mode & 0777) != 0700)
        return;
    qputenv("XDG_RUNTIME_DIR", path);
}

} // namespace duskel
