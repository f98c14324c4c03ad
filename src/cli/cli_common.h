#pragma once
// Shared pieces of brevonctl: exit codes, the stderr user interface, password
// input, hex parsing, and the safe-write of a project file.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/ui.h"
#include "platform/platform.h"

namespace brevon::cli {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// Thrown for a usage error inside a subcommand; main prints it with the usage line, exit 2.
struct UsageError {
    std::string message;
};

// Simple argument list: positionals and --name value / --flag options.
class Args {
public:
    Args(std::vector<std::string> words);
    // Value of --name, or nullopt. Marks it consumed.
    std::optional<std::string> option(const std::string& name);
    bool flag(const std::string& name);
    // Next positional or UsageError with what was expected.
    std::string positional(const std::string& what);
    // Throws UsageError if anything was left unconsumed.
    void finish();

private:
    std::vector<std::string> words_;
    std::vector<bool> used_;
};

// Messages go to stderr as plain text (the same text the GUI shows); questions
// are answered "yes" because the command itself states the intent.
class StderrUi final : public UserInterface {
public:
    void showMessage(const Message& message) override;
    bool askYesNo(const Message& question) override;
    void beep() override {}
    int messageCount = 0;
};

// A file password held only as long as it is needed, wiped when it goes.
class Secret {
public:
    explicit Secret(std::string text) : text_(std::move(text)) {}
    ~Secret() { platform::SecureWipe(text_.data(), text_.size()); }
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;
    operator std::string_view() const { return text_; }

private:
    std::string text_;
};

// --password-file P: first line of P; else a no-echo prompt on a terminal, else first line of stdin.
std::string ReadPassword(const std::optional<std::string>& passwordFile, const std::string& prompt);

// "HH.HH.HH.HH" (dots optional, either case) -> 32-bit ID, or nullopt.
std::optional<uint32_t> ParseHexId(const std::string& text);
// Exactly 2*n hex digits (separators ' ', '.', ':' ignored), either case.
std::optional<std::vector<uint8_t>> ParseHexBytes(const std::string& text, size_t n);
std::string HexUpper(const uint8_t* data, size_t n);

void PrintError(const std::string& message);  // one line on stderr

}  // namespace brevon::cli
