// SPDX-License-Identifier: GPL-3.0-or-later
#include "folder_choice.h"

#include <QDir>
#include <QFileInfo>

namespace duskel {
namespace {

// Backslashes become slashes so that the working directory and the dialog's answer compare in one
// form.
QString withSlashes(QString path) { return path.replace(u'\\', u'/'); }

} // namespace

// With the working directory /w, the answer /w/data becomes data/, the answer /w becomes ./, and
// /x stays absolute as /x/.
QString normalFolderForm(const QString &workingDirectory, const QString &answer)
{
    QString text = withSlashes(answer);
    const QString prefix = withSlashes(workingDirectory) + u'/';
    if (text.startsWith(prefix))
        text.remove(0, prefix.size());
    if (text == prefix.first(prefix.size() - 1))
        text = QStringLiteral("./");
    if (!text.isEmpty() && !text.endsWith(u'/'))
        text += u'/';
    return text;
}

// A relative pathVar is checked against the working directory and is returned unchanged.
QString startingFolder(const QString &workingDirectory, const QString &pathVar)
{
    if (!pathVar.isEmpty() && QFileInfo(QDir(workingDirectory), pathVar).isDir())
        return pathVar;
    return withSlashes(workingDirectory);
}

} // namespace duskel
