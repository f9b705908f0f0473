// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// What duskel_logger is told, checked beyond each value's own parser: the header's texts
// of the INI file as a whole, and what the file and the command line set together.

#include "core/failure.h"
#include "datalog/standard_file.h"
#include "logger/logger_settings.h"

#include <QString>

namespace duskel {

// The texts of the header, once all are read from file: the instrument ID short enough
// for a file's name, a zone the system knows, a position and numbers in their ranges.
Status checkSiteHeader(const SiteMetadata &site, const QString &file);

// What one setting needs of another, checked, and what follows from them filled in: the
// station's position, its time zone, the broker's credentials. listMeters: the run lists
// the meters of the scan, and needs no port.
Status finishLoggerOptions(LoggerSettings &settings, bool listMeters);

} // namespace duskel
