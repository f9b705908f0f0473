// SPDX-License-Identifier: GPL-3.0-or-later
#include "png_encoding.h"

#include <QImage>
#include <QSysInfo>

#include <png.h>
#include <zlib.h>

#include <csetjmp>
#include <new>

namespace duskel::chart {
namespace {

void appendTo(png_structp png, png_bytep data, png_size_t size)
{
    auto *out = static_cast<QByteArray *>(png_get_io_ptr(png));
    try {
        out->append(reinterpret_cast<const char *>(data), qsizetype(size));
    } catch (const std::bad_alloc &) {
        png_error(png, "out of memory");
    }
}

void noFlush(png_structp) {}

// Only plain data lives in here: libpng leaves it by longjmp on an error.
bool writeRows(png_structp png, png_infop info, const QImage &image, QByteArray &out)
{
    if (setjmp(png_jmpbuf(png)))
        return false;
    png_set_write_fn(png, &out, appendTo, noFlush);
    png_set_IHDR(png, info, png_uint_32(image.width()), png_uint_32(image.height()), 8, PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
    png_set_compression_level(png, Z_BEST_SPEED);
    png_write_info(png, info);
    // The pixels as 32-bit words in the machine's order: libpng drops the unused byte.
    if constexpr (QSysInfo::ByteOrder == QSysInfo::LittleEndian) {
        png_set_bgr(png); // B, G, R, unused
        png_set_filler(png, 0, PNG_FILLER_AFTER);
    } else {
        png_set_filler(png, 0, PNG_FILLER_BEFORE); // unused, R, G, B
    }
    for (int y = 0; y < image.height(); ++y)
        png_write_row(png, image.constScanLine(y));
    png_write_end(png, info);
    return true;
}

} // namespace

Expected<QByteArray> encodePng(const QImage &image)
{
    // Rows as they are drawn, without a copy in another format.
    const QImage rgb = image.convertToFormat(QImage::Format_RGB32);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        return Failure{"cannot encode the chart as PNG: out of memory"};
    }
    QByteArray out;
    const bool written = writeRows(png, info, rgb, out);
    png_destroy_write_struct(&png, &info);
    if (!written)
        return Failure{"cannot encode the chart as PNG"};
    return out;
}

} // namespace duskel::chart
