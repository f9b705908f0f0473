// SPDX-License-Identifier: GPL-3.0-or-later
// The data folder's normal form: input is the working directory and the dialog's
// answer, separated by the first line feed. The result holds no backslash and is
// empty or ends in "/".
#include "ui/folder_choice.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString input = QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));
    const qsizetype split = input.indexOf(u'\n');
    if (split < 0)
        return 0;
    const QString answer = input.mid(split + 1);
    if (answer.isEmpty())
        return 0; // a cancelled dialog never reaches the normal form
    const QString stored = duskel::normalFolderForm(input.left(split), answer);
    if (stored.contains(u'\\') || (!stored.isEmpty() && !stored.endsWith(u'/')))
        std::abort();
    return 0;
}
