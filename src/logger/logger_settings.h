// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// One setting of duskel_logger read from its text: what the INI file and the command
// line set, and the parser of each setting they share.

#include "core/failure.h"
#include "logger/logger_options.h"

#include <QString>

namespace duskel {

// What the INI file and the command line set before they are checked together: the
// options, and the broker's credentials, which only the file gives and which join the
// broker's address once both are read.
struct MqttCredentials {
    QString user, password, caFile;
};
struct LoggerSettings {
    LoggerOptions options;
    MqttCredentials credentials;
};

// Reads one setting's value into the settings, or fails with one line that starts with
// where: the file and the key, or the option.
using SettingParser = Status (*)(LoggerSettings &into, const QString &value, const QString &where);

// The settings the INI file and the command line share: one parser each.
namespace setting {

Status port(LoggerSettings &into, const QString &value, const QString &where);
Status scan(LoggerSettings &into, const QString &value, const QString &where);
Status speed(LoggerSettings &into, const QString &value, const QString &where);
Status interval(LoggerSettings &into, const QString &value, const QString &where);
Status folder(LoggerSettings &into, const QString &value, const QString &where);
Status layout(LoggerSettings &into, const QString &value, const QString &where);
Status newFileAfterMidnight(LoggerSettings &into, const QString &value, const QString &where);
Status serve(LoggerSettings &into, const QString &value, const QString &where);
Status http(LoggerSettings &into, const QString &value, const QString &where);
Status mqtt(LoggerSettings &into, const QString &value, const QString &where);
Status mqttConfirm(LoggerSettings &into, const QString &value, const QString &where);
Status sunBelow(LoggerSettings &into, const QString &value, const QString &where);

} // namespace setting

} // namespace duskel
