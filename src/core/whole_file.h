// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Replacing a file whole, for every file a program writes at once (the settings, a
// picture, a spool): afterwards the file holds its old content unchanged or all of the
// new, never a part of it. Only a regular file is replaced, also through a symbolic
// link to one: the file it points to takes the content and keeps its permissions, and
// the link stays. A missing file is created. A device, a FIFO, a socket, a folder, a
// dangling link or a link to any of these is left exactly as it is, so that no name,
// given by mistake or to a program running as root, replaces /dev/null.

#include "core/failure.h"

#include <QByteArray>
#include <QSaveFile>
#include <QString>

#include <optional>

namespace duskel {

// Whether name may be replaced by the rule above; the failure says why not.
Status replaceableFile(const QString &name);

// Writes a new file beside name in pieces, and puts it in name's place at commit().
// Failures name the step ("cannot open", "cannot write", "cannot replace"), the file
// and the system's cause. Without commit() the old file stays and nothing is left.
class WholeFileWriter {
public:
    explicit WholeFileWriter(const QString &name);
    WholeFileWriter(const WholeFileWriter &) = delete;
    WholeFileWriter &operator=(const WholeFileWriter &) = delete;

    // Refuses what replaceableFile refuses, else opens the new file.
    Status open();
    // After a failed write the later ones are not made; commit() gives the first failure.
    Status write(const QByteArray &bytes);
    // Flushes and checks the new file (QSaveFile renames even when its own flush
    // fails), asks replaceableFile again, and only then renames it into place.
    Status commit();

private:
    Failure failed(const char *step);

    QSaveFile file_;
    std::optional<Failure> failure_;
};

// open(), one write() and commit().
Status replaceFileWhole(const QString &name, const QByteArray &bytes);

} // namespace duskel
