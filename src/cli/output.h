#pragma once
#ifndef BREVON_LAYER_USES_CLI
#error "this target's layer may not use cli/ (cmake/BrevonLayers.cmake)"
#endif
// What brevonctl writes: its exit codes, the results on stdout (checked once at
// the end), the messages on stderr, and the stderr user interface.
#include <string>
#include <string_view>

#include "common/result.h"
#include "common/user_interface.h"

namespace brevon::cli {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

void PrintError(const std::string& message);  // one line on stderr
// A failure's line (message and reason) on stderr; returns kExitFailure.
int ReportFailure(const Result& failure);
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

// Messages go to stderr as plain text (the same text the GUI shows); questions
// are answered "yes" because the command itself states the intent.
class StderrUi final : public UserInterface {
public:
    void showMessage(const Message& message) override;
    bool askYesNo(const Message& question) override;
    void beep() override {}
    int messageCount = 0;
};

}  // namespace brevon::cli
