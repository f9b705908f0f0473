// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Several data files' rows as one series.

#include "core/reading.h"
#include "datalog/data_file_reader.h"

#include <vector>

namespace duskel {

// The rows of several files in time order, each instant once: a row whose instant an
// earlier row (in the order of the files, then of their rows) already has is dropped
// and counted for its file.
struct MergedRows {
    std::vector<Reading> rows;
    std::vector<int> repeated; // per file, the rows dropped
};
MergedRows mergeInTimeOrder(std::vector<DataFile> files);

} // namespace duskel
