// SPDX-License-Identifier: GPL-3.0-or-later
// The data-file reader takes files written by any station; whatever the bytes, it
// reads them or refuses them, every row it keeps lies within what a meter can report,
// and the first skipped line is named exactly when a row was skipped.
#include "core/plausible_values.h"
#include "datalog/data_file_reader.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray content(reinterpret_cast<const char *>(data), qsizetype(size));
    const auto file = duskel::parseDataFile(content);
    if (!file)
        return 0;
    for (const duskel::Reading &row : file->rows) {
        if (!std::isfinite(row.t0) || !duskel::kMpsasBounds.contains(row.mpsas) ||
            !duskel::kNelmBounds.contains(row.nelm) || !duskel::kTempBounds.contains(row.temp))
            std::abort();
    }
    if (file->badRows < 0 || (file->badRows > 0) != (file->firstBadLine > 0))
        std::abort();
    return 0;
}
