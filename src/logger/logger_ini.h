// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// duskel_logger's INI file: every key it may hold, each with its parser, and the file
// read with them.

#include "core/failure.h"
#include "datalog/standard_file.h"
#include "logger/logger_settings.h"

#include <QString>

#include <set>
#include <span>
#include <string>
#include <vector>

namespace duskel {

// Where a text of the standard file's header goes.
using HeaderField = std::string &(*)(SiteMetadata &site);

// A key of the INI file: its parser, or for a text of the standard file's header, where
// the text goes.
struct LoggerIniKey {
    const char *group;
    const char *key;
    SettingParser parse;
    HeaderField header = nullptr;
};

// Every key, in the order they are read.
std::span<const LoggerIniKey> loggerIniKeys();

// "group/key".
QString iniName(const LoggerIniKey &key);

// Every key's "group/key": what the file is checked against, and what its manual and the
// commented file of the package must each name.
std::set<QString> loggerIniKeyNames();

// The INI file named by --config read into into; warnings gets a line for each key it
// does not know. A failure is one line that names the file.
Status readLoggerIni(const QString &file, LoggerSettings &into, std::vector<std::string> &warnings);

} // namespace duskel
