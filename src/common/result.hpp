// Error values and the small result type used across modules.
//
// Operations report failure by returning an Error, never by throwing. An error
// passed upwards wraps its cause with a short context text, so the message reads
// "failed to read key: open foo.pem: Permission denied".
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace halyx {

// What kind of failure an error stands for, where a caller must tell them apart.
enum class ErrorKind {
    generic,
    endOfFile,       // the peer has gone: a read or write on a finished stream
    notFound,        // a file or entry that does not exist
    timedOut,        // a time bound passed
    closedResource,  // use of a connection or channel already closed here
};

struct Error {
    std::string message;
    ErrorKind kind = ErrorKind::generic;
    int sysErrno = 0;  // the errno behind the failure, 0 when none
};

inline Error makeError(std::string message, ErrorKind kind = ErrorKind::generic) {
    return Error{std::move(message), kind, 0};
}

// "context: cause", keeping the cause's kind and errno.
inline Error wrapError(std::string_view context, const Error& cause) {
    std::string text;
    text.reserve(context.size() + 2 + cause.message.size());
    text.append(context);
    text.append(": ");
    text.append(cause.message);
    return Error{std::move(text), cause.kind, cause.sysErrno};
}

// An error for a failed system call: the errno's text, with its kind derived.
Error errnoError(int err);
// Same, with a context in front: "context: strerror".
Error errnoError(std::string_view context, int err);

template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(state_); }
    const T& value() const& { return std::get<0>(state_); }
    T&& value() && { return std::get<0>(std::move(state_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }

    const Error& error() const { return std::get<1>(state_); }

private:
    std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : failed_(true), error_(std::move(error)) {}

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    const Error& error() const { return error_; }

private:
    bool failed_ = false;
    Error error_;
};

using Status = Result<void>;

}  // namespace halyx
