// SPDX-License-Identifier: GPL-3.0-or-later
#include "retry_backoff.h"

#include <algorithm>

namespace duskel {

RetryBackoff::RetryBackoff(std::chrono::nanoseconds first, std::chrono::nanoseconds longest)
    : first_(std::max(first, std::chrono::nanoseconds(0))),
      longest_(std::max(longest, std::chrono::nanoseconds(0))), next_(std::min(first_, longest_))
{
}

std::chrono::nanoseconds RetryBackoff::failed()
{
    const auto pause = next_;
    // Compared rather than doubled first, so that a long pause cannot overflow.
    next_ = pause >= longest_ - pause ? longest_ : pause * 2;
    if (failures_ < 1'000'000'000)
        ++failures_;
    return pause;
}

void RetryBackoff::succeeded()
{
    next_ = std::min(first_, longest_);
    failures_ = 0;
}

} // namespace duskel
