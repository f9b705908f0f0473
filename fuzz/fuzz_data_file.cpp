// SPDX-License-Identifier: GPL-3.0-or-later
// The data-file reader takes files written by any station; whatever the bytes, it
// reads them or refuses them, every row it keeps lies within what a meter can report,
// and the first skipped line is named exactly when a row was skipped.
#include "chart/night_data.h"
#include "core/plausible_values.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray content(reinterpret_cast<const char *>(data), qsizetype(size));
    const auto file = duskel::chart::parseDataFile(content);
    if (!file)
        return 0;
    for (const duskel::chart::Row &row : file->rows) {
        if (!std::isfinite(row.t) || !duskel::kMpsasBounds.contains(row.mpsas) ||
            !duskel::kNelmBounds.contains(row.nelm) || !duskel::kTempBounds.contains(row.temp))
            std::abort();
    }
    if (file->badRows < 0 || (file->badRows > 0) != (file->firstBadLine > 0))
        std::abort();
    return 0;
}
