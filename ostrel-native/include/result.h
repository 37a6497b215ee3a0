// The result of an operation that can fail at run time: a value, or a printable error for the caller
// to report as it sees fit.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace ostrel {

struct Error {
    std::string message;
};

template <typename T>
class Result {
public:
    Result(T value) : value_(std::move(value)) {}
    Result(Error error) : error_(std::move(error.message)) {}

    bool ok() const { return value_.has_value(); }
    explicit operator bool() const { return ok(); }
    T& value() & { return *value_; }
    T&& value() && { return std::move(*value_); }
    const T& value() const& { return *value_; }
    T* operator->() { return &*value_; }
    T& operator*() & { return *value_; }
    const std::string& error() const { return error_; }

private:
    std::optional<T> value_;
    std::string error_;
};

}  // namespace ostrel
