// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <utility>

namespace duskel {

// A file descriptor that closes itself.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd();
    // The source is left at -1, so only one object ever closes the descriptor.
    UniqueFd(UniqueFd &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd &operator=(UniqueFd &&other) noexcept;
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;

    int get() const { return fd_; }
    // Zero is a valid descriptor; only negative values are empty.
    bool valid() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

} // namespace duskel
