// The one way a failure travels inside the suite: what kind of failure it is, the platform's code
// (an errno value, 0 where none applies) and a short context naming what failed and where
// ("connect 127.0.0.1:3333", "anchor table beyond the cache's end"). Numeric codes of the
// handheld's API and HRESULTs are made from it only at the edges that promise them.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace qv {

class Status {
public:
    // What callers branch on; the code says more where one was given.
    enum class Kind {
        kOk,
        kNotFound,
        kExists,
        kCorruption,  // bytes that are not what their format allows
        kIOError,
        kNoSpace,
        kAccessDenied,
        kBusy,  // held by another: an address in use, a file being executed
        kTimedOut,
        kNoResources,  // out of descriptors, memory or buffers
        kInvalidArgument,
        kNotSupported,
        kOther,
        // The registry's answers its callers tell apart, each a code of the handheld's API.
        kMoreData,       // the caller's buffer is too small
        kNoMoreItems,    // an enumeration past its end
        kKeyDeleted,     // an open key deleted meanwhile
        kInvalidHandle,  // not an open handle
    };

    Status() = default;  // success
    // The kind follows from the errno value.
    Status(int code, std::string context)
        : kind_(KindOf(code)), code_(code), context_(std::move(context)) {}
    Status(Kind kind, int code, std::string context)
        : kind_(kind), code_(code), context_(std::move(context)) {}
    // The calling thread's errno, read at once.
    static Status FromErrno(std::string context);
    static Status Corruption(std::string what) {
        return Status(Kind::kCorruption, 0, std::move(what));
    }
    static Kind KindOf(int errnoValue);
    // A failure whose code is another library's number (SQLite's result code), not an errno: the
    // context already says what it means.
    static Status Foreign(Kind kind, int code, std::string context) {
        Status s(kind, code, std::move(context));
        s.foreign_ = true;
        return s;
    }

    bool ok() const { return kind_ == Kind::kOk; }
    explicit operator bool() const { return ok(); }
    Kind kind() const { return kind_; }
    int code() const { return code_; }
    const std::string& context() const { return context_; }
    // "context: reason", "context" where there is no code, or "ok".
    std::string ToString() const;
    // The same failure, with where it happened put before its context ("read \db.dat").
    Status Within(const std::string& where) const {
        if (ok()) return *this;
        Status s = *this;
        s.context_ = context_.empty() ? where : where + ": " + context_;
        return s;
    }

private:
    Kind kind_ = Kind::kOk;
    int code_ = 0;
    std::string context_;
    bool foreign_ = false;
};

// A value, or the status that explains why there is none.
template <class T>
class Result {
public:
    Result(T value) : value_(std::move(value)) {}  // NOLINT: a value is a success
    Result(Status status) : status_(std::move(status)) {
        if (status_.ok()) status_ = Status(Status::Kind::kOther, -1, "no value");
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
    // The value, or `otherwise` for a caller to whom a failure means a default.
    template <class U>
    T value_or(U&& otherwise) const& {
        return ok() ? *value_ : static_cast<T>(std::forward<U>(otherwise));
    }
    // Equal to a value when it holds an equal one; a failure equals no value.
    template <class U>
    friend bool operator==(const Result& r, const U& v) {
        return r.ok() && *r == v;
    }

private:
    std::optional<T> value_;
    Status status_;
};

}  // namespace qv
