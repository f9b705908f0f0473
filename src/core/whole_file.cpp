// SPDX-License-Identifier: GPL-3.0-or-later
#include "whole_file.h"

#include "core/file_error.h"

#include <QFile>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace duskel {

Status replaceableFile(const QString &name)
{
    const QByteArray path = QFile::encodeName(name);
    struct stat own {};
    // lstat looks at the name itself, so a link is seen as a link and not as its target; a missing
    // name passes, as the commit creates it.
    if (::lstat(path.constData(), &own) != 0) {
        if (errno == ENOENT)
            return {};
        return Failure{"cannot examine " + name.toStdString() + ": " + std::strerror(errno)};
    }
    if (S_ISREG(own.st_mode))
        return {};
    if (!S_ISLNK(own.st_mode))
        return Failure{name.toStdString() + " is not a regular file; it is left as it is"};
    struct stat target {};
    // stat follows the link, so the target's type decides; a dangling link fails here with ENOENT.
    if (::stat(path.constData(), &target) != 0)
        return Failure{name.toStdString() + " is a symbolic link to nothing (" + std::strerror(errno) +
                       "); it is left as it is"};
    if (!S_ISREG(target.st_mode))
        return Failure{name.toStdString() + " is a symbolic link to something that is not a regular file; it is "
                                            "left as it is"};
    return {};
}

WholeFileWriter::WholeFileWriter(const QString &name) : file_(name) {}

// The failure is stored in failure_, so later write() and commit() calls return it and do nothing;
// cancelWriting keeps QSaveFile from renaming its new file into place.
Failure WholeFileWriter::failed(const char *step)
{
    Failure failure{std::string(step) + " " + file_.fileName().toStdString() + ": " +
                    writeFailureCause(file_, errno)};
    file_.cancelWriting();
    failure_ = failure;
    return failure;
}

Status WholeFileWriter::open()
{
    if (Status replaceable = replaceableFile(file_.fileName()); !replaceable) {
        failure_ = Failure{replaceable.error()};
        return replaceable;
    }
    // errno is cleared first, so a failure that set no errno reports 0 and not the cause of an
    // earlier call.
    errno = 0;
    if (!file_.open(QIODevice::WriteOnly))
        return failed("cannot open");
    return {};
}

Status WholeFileWriter::write(const QByteArray &bytes)
{
    // A refused or failed open() also sets failure_, so a write after it returns that failure.
    if (failure_)
        return *failure_;
    errno = 0;
    if (file_.write(bytes) != bytes.size())
        return failed("cannot write");
    return {};
}

Status WholeFileWriter::commit()
{
    if (failure_)
        return *failure_;
    errno = 0;
    if (!file_.flush())
        return failed("cannot write");
    // The name is looked at again just before the rename: what took its place while
    // the file was written is left alone too.
    if (Status replaceable = replaceableFile(file_.fileName()); !replaceable) {
        // The new file is cancelled, so what took the name's place stays untouched.
        file_.cancelWriting();
        failure_ = Failure{replaceable.error()};
        return replaceable;
    }
    errno = 0;
    if (!file_.commit())
        return failed("cannot replace");
    return {};
}

Status replaceFileWhole(const QString &name, const QByteArray &bytes)
{
    // Each step returns at the first failure; the writer is never committed then, so the old file
    // stays.
    WholeFileWriter file(name);
    if (Status opened = file.open(); !opened)
        return opened;
    if (Status written = file.write(bytes); !written)
        return written;
    return file.commit();
}

} // namespace duskel
