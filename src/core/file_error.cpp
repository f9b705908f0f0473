// SPDX-License-Identifier: GPL-3.0-or-later
#include "file_error.h"

#include <QFileDevice>

#include <cstring>

namespace duskel {

// A nonzero errno wins, since Qt may give only "Unknown error" for a write cut short; zero falls
// back to Qt's message.
std::string writeFailureCause(const QFileDevice &file, int errorNumber)
{
    if (errorNumber != 0)
        return std::strerror(errorNumber);
    return file.errorString().toStdString();
}

} // namespace duskel
