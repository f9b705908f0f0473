// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The data folder's text form after a choice in the folder dialog: "/" as the only
// separator, relative to the working directory when the folder lies inside it ("./"
// for the working directory itself), and ending in "/". Comparisons are exact and
// case-sensitive; nothing else is normalised (no dot steps, links or doubled
// separators are resolved).

#include <QString>

namespace duskel {

inline constexpr char kFolderDialogTitle[] = "Duskel Reader - data folder";

// workingDirectory and answer as the file system and the dialog give them; answer is
// not empty (an empty answer is a cancelled dialog and changes nothing).
QString normalFolderForm(const QString &workingDirectory, const QString &answer);

// Where the dialog starts: pathVar when it is not empty and names an existing folder
// (relative to the working directory), else the working directory with "/" separators.
QString startingFolder(const QString &workingDirectory, const QString &pathVar);

} // namespace duskel
