// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <string>

namespace duskel {

// A failure told once while its cause lasts: a program that retries would otherwise
// repeat the same line at every attempt. Another cause is news again.
class ToldOnce {
public:
    // True when cause is not the one told last: the caller tells it now.
    bool isNew(const std::string &cause)
    {
        if (cause == last_)
            return false;
        last_ = cause;
        return true;
    }
    // The failure is over: the same cause, should it come back, is told again.
    void forget() { last_.clear(); }
    // A failure was told and has not been forgotten since.
    bool told() const { return !last_.empty(); }
    // The cause told last, while it lasts.
    const std::string &cause() const { return last_; }

private:
    std::string last_;
};

} // namespace duskel
