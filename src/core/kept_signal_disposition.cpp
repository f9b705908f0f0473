// SPDX-License-Identifier: GPL-3.0-or-later
#include "kept_signal_disposition.h"

namespace duskel {

// Only reads the disposition in force: the new action is null.
KeptSignalDisposition::KeptSignalDisposition(int signal) : signal_(signal)
{
    ::sigaction(signal_, nullptr, &kept_);
}

// Puts back what the constructor read.
KeptSignalDisposition::~KeptSignalDisposition() { ::sigaction(signal_, &kept_, nullptr); }

} // namespace duskel
