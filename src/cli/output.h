#pragma once
#ifndef BREVON_LAYER_USES_CLI
#error "this target's layer may not use cli/ (cmake/BrevonLayers.cmake)"
#endif
// What brevonctl writes: its exit codes, the results on stdout (checked once at
// the end), the messages on stderr, and the stderr user interface.
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/user_interface.h"

namespace brevon::cli {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;  // every failure without a code of its own
inline constexpr int kExitUsage = 2;
// The common failures a script wants to tell apart. A command that ends with
// kExitFailure ends with the code of the first of these it reported instead.
inline constexpr int kExitNoLibrary = 3;      // the token library cannot be used
inline constexpr int kExitNoToken = 4;        // no token with the ID was found
inline constexpr int kExitSecondToken = 5;    // more than one token has the ID
inline constexpr int kExitTokenDiffers = 6;   // the token is not what the project says
inline constexpr int kExitWrongPassword = 7;  // the project file's password is wrong

// The code of a failure by the catalogue entry its outcome names, or
// kExitFailure when it has none of its own.
int FailureExitCode(MessageId code);
// Remembers the failure's code; the first one noted is the one that counts.
void NoteFailureExit(int code);
// What a command's kExitFailure becomes: the first code noted, else kExitFailure.
int NotedFailureExit();
// The list of exit codes, as --help and the man page give it.
std::string ExitCodesText();

void PrintError(const std::string& message);  // one line on stderr
// A failure's line (message and reason) on stderr; returns kExitFailure.
int ReportFailure(const Result& failure);
// A token procedure's failure as the GUI's box words it, on stderr, the exit
// code of its catalogue entry noted; kExitFailure.
int ReportMessage(MessageId code, const std::string& message);
// A command's result on stdout, flushed at once; a failure is remembered
// for CloseStandardOutput, which reports it once.
void PrintText(const std::string& text);
void PrintLine(const std::string& line);  // the line, then a line end
// Secret text (keys) on stdout: written straight from the caller's wiped
// buffer, after what stdio holds, so no stream buffer keeps a copy.
void PrintSecret(std::string_view text);
// Flushes and closes stdout at the end of the run. False, with a message on
// stderr, when anything written there was lost (a full disk, a closed pipe):
// a script must not take a result it never got for a success. `completed`
// names a command that did its work all the same ("token format"): stderr
// then says so, so that a script does not run it again to find out.
bool CloseStandardOutput(const std::string& completed = {});
// "GROUP COMMAND" of a run's words (after the leading global options), for
// CloseStandardOutput; empty for help and for words that name no command.
std::string CommandLabel(const std::vector<std::string>& words);

// The terminal as a user interface: questions are answered "yes" because the
// command itself states the intent; a message goes to stderr as plain text.
// The token procedures show nothing through it: each command prints what
// their outcomes say (ReportMessage).
class StderrUi final : public UserInterface {
public:
    void showMessage(const Message& message) override;
    bool askYesNo(const Message& question) override;
    void beep() override {}
};

}  // namespace brevon::cli
