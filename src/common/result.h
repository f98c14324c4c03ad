#pragma once
#ifndef BREVON_LAYER_USES_COMMON
#error "this target's layer may not use common/ (cmake/BrevonLayers.cmake)"
#endif
// The one way an operation that can fail reports back: ok, or a code from the
// message catalogue with the text made where the failure was found (it may
// name a file, a row or a reason the catalogue text alone does not), the
// reason beside it (the system's or the engine's words), and the number the
// system or the engine gave (errno, an SQLite or PostgreSQL code), kept
// together as a database handle keeps them, so a caller can branch on the
// number without parsing the text.
#include <cassert>
#include <cstring>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "common/messages.h"

namespace brevon {

// Where a failure's number comes from.
enum class ErrorSource {
    None,      // no number: the failure is the program's own finding
    System,    // errno
    Sqlite,    // SQLite's extended result code
    Postgres,  // PostgreSQL's SQLSTATE, as its five characters packed (see SqlStateCode)
};

// "40001" as a number: each character in 6 bits, so it fits in an int.
constexpr int SqlStateCode(const char* state) {
    int code = 0;
    for (int i = 0; i < 5 && state[i] != '\0'; ++i) code = code * 64 + (static_cast<unsigned char>(state[i]) - '0');
    return code;
}

class [[nodiscard]] Result {
public:
    Result() = default;  // ok
    static Result Ok() { return {}; }
    // The catalogue's own text.
    static Result Fail(MessageId code) { return Result(code, std::string(MessageText(code))); }
    // A text made for this failure (the catalogue text with details, or a reason).
    static Result Fail(MessageId code, std::string message) { return Result(code, std::move(message)); }
    // With the system's or the engine's reason and number.
    static Result Fail(MessageId code, std::string message, std::string detail, ErrorSource source = ErrorSource::None,
                       int number = 0) {
        Result r(code, std::move(message));
        r.detail_ = std::move(detail);
        r.source_ = source;
        r.number_ = number;
        return r;
    }
    // The entry's text filled in (checked as FormatMessage checks it), the entry as the code.
    template <class... Args>
    static Result FailMessage(FormatId<std::type_identity_t<Args>...> code, Args... args) {
        return Result(code.id(), FormatMessage(code, args...));
    }
    // errno's text as the detail, errno as the number.
    static Result FailErrno(MessageId code, std::string message, int error) {
        return Fail(code, std::move(message), std::strerror(error), ErrorSource::System, error);
    }

    bool ok() const { return code_ == MessageId::None; }
    explicit operator bool() const { return ok(); }
    MessageId code() const { return code_; }
    const std::string& message() const { return message_; }
    // The system's or the engine's words, if any (empty otherwise).
    const std::string& detail() const { return detail_; }
    ErrorSource source() const { return source_; }
    // errno, the engine's code, or 0.
    int number() const { return number_; }
    // errno when the system gave one, else 0.
    int systemError() const { return source_ == ErrorSource::System ? number_ : 0; }

    // The message, then ": " and the detail when there is one (a line for the command line).
    std::string text() const { return detail_.empty() ? message_ : message_ + ": " + detail_; }

    // The same failure with the text a caller puts in front of it ("--records: " …).
    Result prefixed(const std::string& prefix) const {
        Result r = *this;
        r.message_ = prefix + r.message_;
        return r;
    }

private:
    Result(MessageId code, std::string message) : code_(code), message_(std::move(message)) {}
    MessageId code_ = MessageId::None;
    std::string message_;
    std::string detail_;
    ErrorSource source_ = ErrorSource::None;
    int number_ = 0;
};

// A value, or the Result that says why there is none.
template <typename T>
class [[nodiscard]] ResultOr {
public:
    ResultOr(T value) : value_(std::move(value)) {}  // NOLINT: a value converts, as with optional
    ResultOr(Result failure) : failure_(std::move(failure)) { assert(!failure_.ok()); }  // NOLINT

    bool ok() const { return value_.has_value(); }
    explicit operator bool() const { return ok(); }
    const Result& result() const { return failure_; }
    MessageId code() const { return failure_.code(); }
    const std::string& message() const { return failure_.message(); }
    std::string text() const { return failure_.text(); }

    T& value() & {
        assert(ok());
        return *value_;
    }
    const T& value() const& {
        assert(ok());
        return *value_;
    }
    T&& value() && {
        assert(ok());
        return std::move(*value_);
    }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

private:
    std::optional<T> value_;
    Result failure_;
};

}  // namespace brevon
