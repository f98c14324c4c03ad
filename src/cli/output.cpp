#include "cli/output.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/secure.h"

namespace brevon::cli {

namespace {
int gStdoutError = 0;  // errno of the first failed write to stdout
int gFailureExit = kExitFailure;  // the first failure with a code of its own

void NoteStdoutFailure(int err) {
    if (gStdoutError == 0) gStdoutError = err != 0 ? err : EIO;
}
void NoteStdoutFailure() { NoteStdoutFailure(errno); }
}  // namespace

void StderrUi::showMessage(const Message& message) { PrintError(message.text); }

int ReportMessage(MessageId code, const std::string& message) {
    NoteFailureExit(FailureExitCode(code));
    PrintError(message);
    return kExitFailure;
}

bool StderrUi::askYesNo(const Message&) { return true; }

void PrintError(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
}

int FailureExitCode(MessageId code) {
    switch (code) {
        // The format and programming dialogs' own entries for the search's findings.
        case MessageId::TokenNotFound:
        case MessageId::ProgramNotFound:
        case MessageId::FormatNotFound: return kExitNoToken;
        case MessageId::SecondToken:
        case MessageId::ProgramSecondToken:
        case MessageId::FormatSecondToken:
        case MessageId::StatusTooManyTokens: return kExitSecondToken;
        case MessageId::WrongPassword:
        case MessageId::FormatWrongPassword: return kExitWrongPassword;
        default: return kExitFailure;
    }
}

void NoteFailureExit(int code) {
    if (gFailureExit == kExitFailure) gFailureExit = code;
}

int NotedFailureExit() { return gFailureExit; }

std::string ExitCodesText() {
    return "Exit status: 0 success; 1 failure; 2 usage error; 3 the token library cannot be used;\n"
           "4 no token with the ID; 5 more than one token with the ID; 6 the token differs from the\n"
           "project (token verify, or the check after token program); 7 wrong password (the project\n"
           "file's, or the format password).";
}

int ReportFailure(const Result& failure) {
    if (failure.code() == MessageId::CliLibraryUnusable) NoteFailureExit(kExitNoLibrary);
    else if (failure.code() == MessageId::WrongPassword) NoteFailureExit(kExitWrongPassword);
    PrintError(failure.text());
    return kExitFailure;
}

void PrintText(const std::string& text) {
    errno = 0;
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0)
        NoteStdoutFailure();
}

void PrintLine(const std::string& line) { PrintText(line + "\n"); }

void PrintSecret(std::string_view text) {
    errno = 0;
    if (std::fflush(stdout) != 0) NoteStdoutFailure();
    // After a failure nothing more is written: the output is already incomplete.
    if (gStdoutError != 0) return;
    if (const Result written = platform::WriteAll(STDOUT_FILENO, text.data(), text.size(), "standard output"); !written)
        NoteStdoutFailure(written.systemError());
}

std::string CommandLabel(const std::vector<std::string>& words) {
    std::string label;
    for (const std::string& word : words) {
        // Help does nothing but print.
        if (word == "--help" || word == "-h" || word == "help") return {};
        if (word.starts_with("-")) {
            if (label.empty()) continue;
            break;
        }
        label += (label.empty() ? "" : " ") + word;
        if (label.find(' ') != std::string::npos) return label;
    }
    return {};
}

bool CloseStandardOutput(const std::string& completed) {
    errno = 0;
    if (std::fflush(stdout) != 0) NoteStdoutFailure();
    if (std::ferror(stdout) && gStdoutError == 0) gStdoutError = EIO;
    errno = 0;
    if (std::fclose(stdout) != 0) NoteStdoutFailure();
    if (gStdoutError == 0) return true;
    PrintError(std::string("Cannot write to standard output: ") + std::strerror(gStdoutError) + ".");
    if (!completed.empty())
        PrintError("brevonctl " + completed + " has done its work; only what it printed was lost. Do not run it "
                   "again to find out: look at the token, file or bench instead.");
    return false;
}

}  // namespace brevon::cli
