// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// How the data-file reader (datalog/data_file_reader.h) hands one layout's lines, after
// the first, to that layout: the rest of its header, then its rows.

#include "core/failure.h"
#include "core/reading.h"

#include <string_view>

namespace duskel {

struct DataFile;

class LayoutReader {
public:
    LayoutReader() = default;
    LayoutReader(const LayoutReader &) = delete;
    LayoutReader &operator=(const LayoutReader &) = delete;
    virtual ~LayoutReader() = default;

    // Before any line after the first: what the layout's header says goes into file.
    virtual void begin(DataFile & /*file*/) {}
    // Whether line lineNumber (from 2 on) still belongs to the header.
    virtual bool inHeader(int /*lineNumber*/) const { return false; }
    // One header line, cut set when it was longer than the reader holds; a failure is
    // a broken header.
    virtual Status headerLine(std::string_view /*text*/, bool /*cut*/, int /*lineNumber*/, DataFile & /*file*/)
    {
        return {};
    }
    // One row: false when it does not parse or names a date that does not exist.
    virtual bool row(std::string_view text, Reading &reading) = 0;
    // The row just read is plausible and was kept.
    virtual void kept(DataFile & /*file*/) {}
    // After the last of lines lines: a header cut short is broken too.
    virtual Status finish(int /*lines*/) const { return {}; }
};

} // namespace duskel
