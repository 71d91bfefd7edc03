// The one way a failure travels inside the suite: the platform's code (an errno value) and a short
// context naming what failed ("connect 127.0.0.1:3333"). Numeric codes of the handheld's API and
// HRESULTs are made from it only at the edges that promise them.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace qv {

class Status {
public:
    Status() = default;  // success
    Status(int code, std::string context) : code_(code), context_(std::move(context)) {}
    // The calling thread's errno, read at once.
    static Status FromErrno(std::string context);

    bool ok() const { return code_ == 0; }
    explicit operator bool() const { return ok(); }
    int code() const { return code_; }
    const std::string& context() const { return context_; }
    // "context: reason", or "ok".
    std::string ToString() const;

private:
    int code_ = 0;
    std::string context_;
};

// A value, or the status that explains why there is none.
template <class T>
class Result {
public:
    Result(T value) : value_(std::move(value)) {}  // NOLINT: a value is a success
    Result(Status status) : status_(std::move(status)) {
        if (status_.ok()) status_ = Status(-1, "no value");
    }

    bool ok() const { return value_.has_value(); }
    explicit operator bool() const { return ok(); }
    const Status& status() const { return status_; }
    T& value() & { return *value_; }
    const T& value() const& { return *value_; }
    T&& value() && { return std::move(*value_); }
    T* operator->() { return &*value_; }
    const T* operator->() const { return &*value_; }
    T& operator*() & { return *value_; }
    const T& operator*() const& { return *value_; }

private:
    std::optional<T> value_;
    Status status_;
};

}  // namespace qv
