// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Reading a community standard file (the writer is datalog/standard_file.h) of any
// version of the definition: its header says how many lines it has and which columns
// hold what, and may give the station's position and zone.

#include "datalog/layout_reader.h"

#include <memory>
#include <string_view>

namespace duskel {

// Whether a first line is that of a standard file's header, of any version.
bool startsStandardHeader(std::string_view firstLine);

std::unique_ptr<LayoutReader> standardReader();

} // namespace duskel
