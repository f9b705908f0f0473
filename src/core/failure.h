// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Results of operations that can fail at a step. A failure carries one line that
// names the step and its cause; callers prefix the operation ("Init failed: ...").

#include <string>
#include <utility>
#include <variant>

namespace duskel {

struct Failure {
    std::string message;
};

template <typename T>
class Expected {
public:
    Expected(T value) : state_(std::move(value)) {}
    Expected(Failure failure) : state_(std::move(failure)) {}

    bool ok() const { return std::holds_alternative<T>(state_); }
    explicit operator bool() const { return ok(); }

    const T &value() const { return std::get<T>(state_); }
    T take() && { return std::move(std::get<T>(state_)); }
    const T &operator*() const { return value(); }
    const T *operator->() const { return &value(); }
    const std::string &error() const { return std::get<Failure>(state_).message; }

private:
    std::variant<T, Failure> state_;
};

class Status {
public:
    Status() = default;
    Status(Failure failure) : failed_(true), message_(std::move(failure.message)) {}

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    const std::string &error() const { return message_; }

private:
    bool failed_ = false;
    std::string message_;
};

} // namespace duskel
