// SPDX-License-Identifier: GPL-3.0-or-later
// The logger's INI file, given with --config, holds any bytes a person or a tool
// wrote there; whatever they are, the command line is parsed or refused with one line
// that names the file, and never crashes.
#include "logger/logger_options.h"

#include <QFile>
#include <QTemporaryDir>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("logger.conf"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        std::abort();
    file.write(reinterpret_cast<const char *>(data), qint64(size));
    file.close();
    const auto parsed = duskel::parseLoggerCommandLine(
        {QStringLiteral("duskel_logger"), QStringLiteral("--config"), path, QStringLiteral("--once")});
    if (!parsed && parsed.error().find('\n') != std::string::npos) {
        std::fprintf(stderr, "a failure of more than one line: %s\n", parsed.error().c_str());
        std::abort();
    }
    return 0;
}
