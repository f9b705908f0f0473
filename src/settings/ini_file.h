// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The INI file of an unattended program (duskel_logger's, duskel_collector's): how it is
// opened, and how what it holds goes into a failure's line.

#include "core/failure.h"

#include <QSettings>
#include <QString>

#include <chrono>
#include <memory>
#include <optional>

namespace duskel {

// QSettings takes in the whole file; a program's file is a few kilobytes.
inline constexpr qint64 kIniFileBytes = 64 * 1024;

// A value quoted from the INI file may hold a line break (QSettings reads "\n" in a
// quoted value); the failure must stay one line, so control characters show as '?'.
Failure oneLineFailure(const QString &text);

// The file named by --config, read: a failure when it is no readable file, is longer
// than kIniFileBytes (tooLongNote, if any, follows that failure's "longer than N bytes")
// or is no INI file.
Expected<std::unique_ptr<QSettings>> openIniFile(const QString &file, const QString &tooLongNote = {});

// A whole number of milliseconds from low to high.
std::optional<std::chrono::milliseconds> millisecondsOf(const QString &text, qint64 low, qint64 high);

} // namespace duskel
