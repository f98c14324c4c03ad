#include "cli/secret_input.h"

#include <unistd.h>

#include <cstdio>

#include "cli/arguments.h"
#include "platform/files.h"
#include "platform/line_input.h"
#include "platform/terminal.h"

namespace brevon::cli {

namespace {

Result Unreadable(const std::string& what, const std::string& reason) {
    return Result::Fail(MessageId::CliInputUnreadable,
                        FormatMessage(MessageId::CliInputUnreadable, what.c_str(), reason.c_str()));
}

// Drops a UTF-8 byte-order mark in front and cuts at the first line end;
// `text` is wiped when it goes.
Secret FirstLineOf(const Secret& text) {
    std::string_view rest = text;
    if (rest.substr(0, 3) == "\xEF\xBB\xBF") rest.remove_prefix(3);
    size_t end = rest.find('\n');
    if (end == std::string_view::npos) end = rest.size();
    if (end > 0 && rest[end - 1] == '\r') --end;
    return Secret(rest.substr(0, end));
}

// The first line of standard input, read straight from the descriptor so no
// stream buffer keeps a copy of it.
ResultOr<Secret> StdinLine(const std::string& what) {
    Secret raw;
    if (const Result read = platform::ReadLineFromDescriptor(STDIN_FILENO, kMaxPasswordInput, raw); !read)
        return Unreadable(what + " from standard input", read.message());
    return FirstLineOf(raw);
}

ResultOr<Secret> FileLine(const std::string& path, const std::string& what) {
    if (path == "-") return StdinLine(what);
    Secret raw;
    if (const Result read = platform::ReadSecretFile(path, kMaxPasswordInput, raw); !read)
        return Unreadable(what + " file", read.message());
    return FirstLineOf(raw);
}

ResultOr<Secret> PromptLine(const std::string& prompt) {
    std::fprintf(stderr, "%s", prompt.c_str());
    std::fflush(stderr);
    Secret raw;
    Result read;
    {
        const platform::EchoOff quiet(STDIN_FILENO);
        read = platform::ReadLineFromDescriptor(STDIN_FILENO, kMaxPasswordInput, raw);
    }
    std::fprintf(stderr, "\n");
    if (!read) return Unreadable("password", read.message());
    return FirstLineOf(raw);
}

}  // namespace

PasswordOptions PasswordOptionsOf(const Invocation& invocation) {
    return {invocation.value("password-file"), invocation.flag("empty-password")};
}

ResultOr<Secret> ReadPassword(const PasswordOptions& options, const std::string& prompt) {
    ResultOr<Secret> password = options.file           ? FileLine(*options.file, "password")
                                : isatty(STDIN_FILENO) ? PromptLine(prompt)
                                                       : StdinLine("password");
    if (!password) return password;
    // The file key pads a password's last block with zero bytes, so "abc",
    // "abc\0" and, for the empty-password guard, "\0" would look alike.
    if (password->find('\0') != std::string::npos) return Result::Fail(MessageId::CliPasswordNul);
    if (password->empty() && !options.allowEmpty) return Result::Fail(MessageId::CliPasswordEmpty);
    return password;
}

ResultOr<Secret> ReadSecretLine(const std::string& path, const std::string& what) { return FileLine(path, what); }

}  // namespace brevon::cli
