#pragma once
#ifndef BREVON_LAYER_USES_COMMON
#error "this target's layer may not use common/ (cmake/BrevonLayers.cmake)"
#endif
// The one way an operation that can fail reports back: ok, or a code from the
// message catalogue with the text made where the failure was found (it may
// name a file, a row or a reason the catalogue text alone does not).
#include <string>
#include <utility>

#include "common/messages.h"

namespace brevon {

class [[nodiscard]] Result {
public:
    Result() = default;  // ok
    static Result Ok() { return {}; }
    // The catalogue's own text.
    static Result Fail(MessageId code) { return Result(code, std::string(MessageText(code))); }
    // A text made for this failure (the catalogue text with details, or a reason).
    static Result Fail(MessageId code, std::string message) { return Result(code, std::move(message)); }

    bool ok() const { return code_ == MessageId::None; }
    explicit operator bool() const { return ok(); }
    MessageId code() const { return code_; }
    const std::string& message() const { return message_; }

private:
    Result(MessageId code, std::string message) : code_(code), message_(std::move(message)) {}
    MessageId code_ = MessageId::None;
    std::string message_;
};

}  // namespace brevon
