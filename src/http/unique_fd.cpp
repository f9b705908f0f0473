// SPDX-License-Identifier: GPL-3.0-or-later
#include "unique_fd.h"

#include <unistd.h>

namespace duskel {

// A negative value means empty, so a default or moved-from object closes nothing.
UniqueFd::~UniqueFd()
{
    if (fd_ >= 0)
        ::close(fd_);
}

UniqueFd &UniqueFd::operator=(UniqueFd &&other) noexcept
{
    // Self-move would otherwise close the descriptor it keeps.
    if (this != &other) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

} // namespace duskel
