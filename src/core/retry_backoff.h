// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <chrono>

namespace duskel {

// The pauses between attempts at something that keeps failing (a meter that does not
// answer, a broker that is away): first, then each twice the one before, never longer
// than longest. A success starts the sequence again from first.
class RetryBackoff {
public:
    RetryBackoff(std::chrono::nanoseconds first, std::chrono::nanoseconds longest);

    // The pause after one more failure.
    std::chrono::nanoseconds failed();
    void succeeded();
    // Failures in a row since the last success.
    int failures() const { return failures_; }

private:
    std::chrono::nanoseconds first_;
    std::chrono::nanoseconds longest_;
    std::chrono::nanoseconds next_;
    int failures_ = 0;
};

} // namespace duskel
