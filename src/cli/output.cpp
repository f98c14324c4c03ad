#include "cli/output.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/secure.h"

namespace brevon::cli {

namespace {
int gStdoutError = 0;  // errno of the first failed write to stdout

void NoteStdoutFailure() {
    if (gStdoutError == 0) gStdoutError = errno != 0 ? errno : EIO;
}
}  // namespace

void StderrUi::showMessage(const Message& message) {
    ++messageCount;
    PrintError(message.text);
}

bool StderrUi::askYesNo(const Message&) { return true; }

void PrintError(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
}

int ReportFailure(const Result& failure) {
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
    if (!platform::WriteAll(STDOUT_FILENO, text.data(), text.size())) NoteStdoutFailure();
}

bool CloseStandardOutput() {
    errno = 0;
    if (std::fflush(stdout) != 0) NoteStdoutFailure();
    if (std::ferror(stdout) && gStdoutError == 0) gStdoutError = EIO;
    errno = 0;
    if (std::fclose(stdout) != 0) NoteStdoutFailure();
    if (gStdoutError == 0) return true;
    PrintError(std::string("Cannot write to standard output: ") + std::strerror(gStdoutError) + ".");
    return false;
}

}  // namespace brevon::cli
