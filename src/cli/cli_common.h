#pragma once
#ifndef BREVON_LAYER_USES_CLI
#error "this target's layer may not use cli/ (cmake/BrevonLayers.cmake)"
#endif
// Shared pieces of brevonctl: exit codes, the stderr user interface, password
// input, hex parsing, and the safe-write of a project file.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/messages.h"
#include "common/user_interface.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "platform/secure.h"
#include "project/project.h"
#include "token/library.h"
#include "token/random.h"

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

// A password or other secret text held only as long as it is needed, wiped when it goes.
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
// Reads --password-file and --empty-password from the arguments.
PasswordOptions PasswordOptionsFrom(Args& args);

// Largest password file (and longest line read from standard input) taken.
inline constexpr size_t kMaxPasswordInput = 4096;

// The password, or std::runtime_error with the reason: a file that cannot be
// read or is not a regular file, a read error, input over kMaxPasswordInput,
// an empty password without allowEmpty, a password holding a NUL byte. A UTF-8 byte-order mark in front is
// dropped, as is a '\r' before the line end.
Secret ReadPassword(const PasswordOptions& options, const std::string& prompt);
Secret ReadPassword(const std::optional<std::string>& passwordFile, const std::string& prompt);

// The first line of the file `path` ('-': standard input) under the same
// rules as a password file: for secrets that are not file passwords (the
// format password). `what` names it in messages.
Secret ReadSecretLine(const std::string& path, const std::string& what);

// "HH.HH.HH.HH" (dots optional, either case) -> 32-bit ID, or nullopt.
std::optional<uint32_t> ParseHexId(const std::string& text);
// Exactly 2*n hex digits (separators ' ', '.', ':' ignored), either case.
std::optional<std::vector<uint8_t>> ParseHexBytes(std::string_view text, size_t n);
std::string HexUpper(const uint8_t* data, size_t n);
// Decimal, or hexadecimal after 0x, at most max; nullopt otherwise. A leading 0
// is not octal: "010" is ten.
std::optional<uint32_t> ParseCount(const std::string& text, uint32_t max);

void PrintError(const std::string& message);  // one line on stderr
// A command's result on stdout, flushed at once; a failure is remembered
// for CloseStandardOutput, which reports it once.
void PrintText(const std::string& text);
void PrintLine(const std::string& line);  // the line, then a line end
// Secret text (keys) on stdout: written straight from the caller's wiped
// buffer, after what stdio holds, so no stream buffer keeps a copy.
void PrintSecret(std::string_view text);
// Flushes and closes stdout at the end of the run. False, with a message on
// stderr, when anything written there was lost (a full disk, a closed pipe):
// a script must not take a result it never got for a success.
bool CloseStandardOutput();

// The start every token command shares. The library check is the GUI's
// start-up check: false, with its message on stderr, when the library cannot
// be used.
bool TokenLibraryUsable(const TokenLibraryTable& library);
// The CLI keeps no seed file: its generator starts from the operating
// system's random source every time (std::runtime_error when it cannot).
void SeedFromOperatingSystem(RandomGenerator& random);
// Reads the file password and loads the project; false, with the file's
// error line (message and reason) on stderr, when it cannot.
bool LoadProjectWithPassword(Project& project, const std::string& file, const PasswordOptions& options,
                             RandomGenerator& random);

// A project loaded by a command that may write it back: its password is kept
// (wiped when the object goes) and, when asked, the file is held locked
// (LockProjectFile) from before the load until the object goes.
class LoadedProject {
public:
    Project project;
    platform::RegularFile held;
    std::string_view password() const { return password_ ? std::string_view(*password_) : std::string_view(); }

private:
    friend bool LoadProjectToWriteBack(LoadedProject&, const std::string&, const PasswordOptions&, RandomGenerator&, bool);
    std::optional<Secret> password_;
};
// Reads the file password, locks the file when `hold`, and loads it; false,
// with the file's error line on stderr, when it cannot.
bool LoadProjectToWriteBack(LoadedProject& loaded, const std::string& file, const PasswordOptions& options,
                            RandomGenerator& random, bool hold);

}  // namespace brevon::cli
