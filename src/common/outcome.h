#pragma once
#ifndef BREVON_LAYER_USES_COMMON
#error "this target's layer may not use common/ (cmake/BrevonLayers.cmake)"
#endif
// What a procedure on a token came to, as a value: the catalogue entry and
// the whole text a person is to be told, where it stopped, what the library
// and the token said. The procedures show nothing themselves; the GUI puts the
// text in its box, brevonctl on its streams, the line in the token's record.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/result.h"

namespace brevon {

class [[nodiscard]] Outcome {
public:
    Outcome() = default;  // succeeded, nothing to tell
    // Succeeded, with words for the operator (a format's success says what could not be read back).
    static Outcome Succeeded(MessageId code, std::string message) {
        Outcome o;
        o.said_ = Result::Fail(code, std::move(message));
        return o;
    }
    static Outcome Failed(Result why) {
        assert(!why.ok());
        Outcome o;
        o.ok_ = false;
        o.said_ = std::move(why);
        return o;
    }
    // The entry's text filled in, its arguments kept beside it as text.
    template <class... Args>
    static Outcome FailedMessage(FormatId<std::type_identity_t<Args>...> code, Args... args) {
        Outcome o = Failed(Result::FailMessage(code, args...));
        o.arguments_ = {ArgumentText(args)...};
        return o;
    }
    static Outcome Failed(MessageId code) { return Failed(Result::Fail(code)); }
    static Outcome Failed(MessageId code, std::string message) {
        return Failed(Result::Fail(code, std::move(message)));
    }

    bool ok() const { return ok_; }
    explicit operator bool() const { return ok(); }
    // The catalogue entry of what is said; None for a success with nothing to say.
    MessageId code() const { return said_.code(); }
    // The whole text as a person reads it (several lines where the system words it so); "" when nothing is said.
    const std::string& message() const { return said_.message(); }
    // The arguments the entry's text was filled in with, as text (empty when
    // the text is the entry's own or composed of several).
    const std::vector<std::string>& arguments() const { return arguments_; }
    // The library's own words for its status, when it has some (they also
    // stand in the message, in brackets, where the system words it so).
    const std::string& detail() const { return said_.detail(); }
    // The failure as a Result (ok for a success).
    Result result() const { return ok_ ? Result::Ok() : said_; }
    // Where the procedure stopped, in its own words ("search", "open", "request", "close", "confirm", ...).
    const std::string& step() const { return step_; }
    // The library's status of the call that failed, when one did.
    std::optional<uint32_t> libraryStatus() const { return libraryStatus_; }
    // The status byte of the token's reply, when the token answered and refused.
    std::optional<uint8_t> tokenStatus() const { return tokenStatus_; }

    Outcome& at(std::string step) & {
        step_ = std::move(step);
        return *this;
    }
    Outcome&& at(std::string step) && { return std::move(at(std::move(step))); }
    Outcome& withLibraryStatus(uint32_t status) & {
        libraryStatus_ = status;
        return *this;
    }
    Outcome&& withLibraryStatus(uint32_t status) && { return std::move(withLibraryStatus(status)); }
    Outcome& withTokenStatus(uint8_t status) & {
        tokenStatus_ = status;
        return *this;
    }
    Outcome&& withTokenStatus(uint8_t status) && { return std::move(withTokenStatus(status)); }
    Outcome& withDetail(std::string detail) & {
        said_ = Result::Fail(said_.code(), said_.message(), std::move(detail), said_.source(), said_.number());
        return *this;
    }
    Outcome&& withDetail(std::string detail) && { return std::move(withDetail(std::move(detail))); }
    // The same outcome with other words (a step's caption in front, a row named after).
    Outcome& reworded(std::string message) & {
        Result r = Result::Fail(said_.code(), std::move(message), said_.detail(), said_.source(), said_.number());
        said_ = std::move(r);
        return *this;
    }
    Outcome&& reworded(std::string message) && { return std::move(reworded(std::move(message))); }

private:
    template <class T>
    static std::string ArgumentText(T value) {
        if constexpr (std::is_convertible_v<T, const char*>)
            return value != nullptr ? std::string(value) : std::string();
        else
            return std::to_string(value);
    }

    bool ok_ = true;
    Result said_;  // code, text and detail; code None when nothing is said
    std::string step_;
    std::optional<uint32_t> libraryStatus_;
    std::optional<uint8_t> tokenStatus_;
    std::vector<std::string> arguments_;
};

}  // namespace brevon
