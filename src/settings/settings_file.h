// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The settings file: seven lines, one value each, in the order port, speed, data
// folder, save to file, interval, new file after midnight, Unihedron CSV.

#include "core/failure.h"
#include "settings/settings.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <string>
#include <vector>

namespace duskel {

inline constexpr char kSettingsFileName[] = "duskel_config.txt";

// The file's lines are short; what lies beyond this many bytes is not read.
inline constexpr qsizetype kSettingsFileBytes = 8 * 1024;

struct LoadedSettings {
    Settings settings;
    // The interval the file holds in minutes, or the start value: what is written at
    // close when the interval field then holds no number.
    double fileInterval = 1.0;
    // One entry for each line that could not be read and so took its start value.
    std::vector<std::string> ignored;
};

// Reads the file's bytes. portNames are the ports the window lists: a saved port is
// taken only when it is one of them. Lines may end in LF, CRLF or a lone CR; a line
// that is missing, does not decode or does not hold its value takes the start value
// and is named in ignored, except that a missing sixth line turns "New file after
// midnight" on and a missing seventh leaves "Unihedron CSV" off. A yes-or-no line
// other than True or False reads as False and is named too.
LoadedSettings parseSettings(const QByteArray &content, const QStringList &portNames);

struct ComposedSettings {
    QByteArray bytes;
    // Set when the interval field held no number and fileInterval was written in its
    // place: says so, for the report.
    std::string intervalNote;
};

// The seven lines, each with the platform's line ending, or a failure when a value
// cannot be encoded in the system's text encoding.
Expected<ComposedSettings> composeSettings(const Settings &settings, double fileInterval);

// Reads the settings file in folder; without a file, the start values apply.
LoadedSettings load_settings(const QString &folder, const QStringList &portNames);

// Replaces the settings file in folder whole: afterwards it is the old file unchanged
// or the complete new one. Only a regular file is replaced, also through a symbolic
// link to one (keeping its permissions); a link to anything else, a dangling link, a
// device, a FIFO or a folder at that name is left alone and reported. The result
// holds the intervalNote of composeSettings.
Expected<std::string> save_settings(const QString &folder, const Settings &settings, double fileInterval);

} // namespace duskel
