#pragma once

// The settings file: seven lines, one value each, in the order port, speed, data
// folder, save to file, interval, new file after midnight, Unihedron CSV.

#include "core/failure.h"
#include "settings/settings.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace duskel {

inline constexpr char kSettingsFileName[] = "duskel_config.txt";

struct LoadedSettings {
    Settings settings;
    bool intervalFromFile = false; // the interval came from the file, not the start value
    // One entry for each line that could not be read and so took its start value.
    std::vector<std::string> ignored;
};

// Reads the file's bytes. portNames are the ports the window lists: a saved port is
// taken only when it is one of them. Lines may end in LF, CRLF or a lone CR; a line
// that is missing, does not decode or does not hold its number takes the start value
// and is named in ignored, except that a missing sixth line turns "New file after
// midnight" on and a missing seventh leaves "Unihedron CSV" off.
LoadedSettings parseSettings(const QByteArray &content, const QStringList &portNames);

// The seven lines, each with the platform's line ending, or a failure when the
// interval text is no number or a value cannot be encoded.
Expected<QByteArray> composeSettings(const Settings &settings, const QString &intervalText);

// Reads the settings file in folder; without a file, the start values apply.
LoadedSettings load_settings(const QString &folder, const QStringList &portNames);

// Replaces the settings file in folder whole: afterwards it is the old file unchanged
// or the complete new one.
Status save_settings(const QString &folder, const Settings &settings, const QString &intervalText);

} // namespace duskel
