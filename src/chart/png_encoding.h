// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// PNG for pictures that are written once and at once: rows without a filter, packed at
// zlib's fastest level. The chart's large flat areas pack nearly as small as with the
// adaptive filters a general writer tries on every row, in a third of the time.
// zlib's run-length and Huffman-only strategies, tried, packed the heat map three to
// five times larger, and no faster. The rows go in as drawn, 32 bits a pixel.

#include "core/failure.h"

#include <QByteArray>

class QImage;

namespace duskel::chart {

Expected<QByteArray> encodePng(const QImage &image);

} // namespace duskel::chart
