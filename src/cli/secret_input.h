#pragma once
#ifndef BREVON_LAYER_USES_CLI
#error "this target's layer may not use cli/ (cmake/BrevonLayers.cmake)"
#endif
// Secrets a command reads: the file password and other secret lines (the
// format password, the records password), each held only as long as needed.
#include <optional>
#include <string>

#include "common/messages.h"
#include "common/result.h"
#include "platform/secure.h"

namespace brevon::cli {

class Invocation;

// A password or other secret text, wiped when it goes.
using Secret = platform::SecureString;

// Where a command's file password comes from: --password-file P (its first
// line; P '-' is standard input), else a no-echo prompt on a terminal, else
// the first line of standard input. An empty password would key the file
// with nothing but its public salt, so it is taken only with --empty-password.
struct PasswordOptions {
    std::optional<std::string> file;
    bool allowEmpty = false;
};
// The prompt for the project file's password.
inline constexpr const char* kPasswordPrompt = MessageText(MessageId::PasswordPrompt).data();
// --password-file and --empty-password of a command that takes a password.
PasswordOptions PasswordOptionsOf(const Invocation& invocation);

// Largest password file (and longest line read from standard input) taken.
inline constexpr size_t kMaxPasswordInput = 4096;

// The password, or why there is none: a file that cannot be read or is not a
// regular file, a read error, input over kMaxPasswordInput (CliInputUnreadable),
// an empty password without allowEmpty (CliPasswordEmpty), a password holding
// a NUL byte (CliPasswordNul). A UTF-8 byte-order mark in front is dropped, as
// is a '\r' before the line end.
ResultOr<Secret> ReadPassword(const PasswordOptions& options, const std::string& prompt);

// The first line of the file `path` ('-': standard input) under the same
// rules as a password file: for secrets that are not file passwords (the
// format password). `what` names it in messages.
ResultOr<Secret> ReadSecretLine(const std::string& path, const std::string& what);

}  // namespace brevon::cli
