// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <csignal>

namespace duskel {

// Puts a signal's disposition back, as it was when this was made, when it goes: around
// a library that changes it for the whole process (cpp-httplib's server ignores SIGPIPE
// as it is made).
class KeptSignalDisposition {
public:
    explicit KeptSignalDisposition(int signal);
    ~KeptSignalDisposition();
    KeptSignalDisposition(const KeptSignalDisposition &) = delete;
    KeptSignalDisposition &operator=(const KeptSignalDisposition &) = delete;

private:
    int signal_;
    struct sigaction kept_ {};
};

} // namespace duskel
