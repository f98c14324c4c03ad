// brevonctl token format | program: formatting a token and programming a
// fresh one with a whole project file.
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>

#include "cli/cli_common.h"
#include "cli/commands.h"
#include "common/messages.h"
#include "files/project_file.h"
#include "programming/format.h"
#include "platform/platform.h"
#include "programming/programming.h"
#include "token/library.h"
#include "token/random.h"
#include "token/settings.h"

namespace brevon::cli {

namespace {

constexpr const char* kFormatUsage =
    "usage: brevonctl token format --id HH.HH.HH.HH [--match exact|ignore-low|HH] "
    "[--format-password HH.HH.HH.HH.HH]\n"
    "       brevonctl token format --id HH.HH.HH.HH [--match ...] --format-password-file F\n"
    "--format-password-file reads the format password from the first line of F ('-': standard\n"
    "input), out of sight of other users' process lists. Without either, the default format\n"
    "password is used: 12.34.56.78.9A, or $BREVON_FORMAT_PASSWORD (five hex bytes) when set.\n"
    "$BREVON_FORMATTED_PASSWORD (16 hex bytes) is the password a freshly formatted token accepts.";
constexpr const char* kProgramUsage =
    "usage: brevonctl token program FILE [--password-file P]\n"
    "P '-' reads standard input; an empty file password is refused unless --empty-password is given.";
constexpr const char* kCaption = "brevonctl";

[[noreturn]] void Usage(const std::string& problem, const char* usage) { throw UsageError{problem + "\n" + usage}; }

void PrintOut(const std::string& line) { PrintLine(line); }

// Holds the format's one message until the outcome says where it belongs:
// the success on stdout, everything else on stderr.
class HeldMessageUi final : public UserInterface {
public:
    std::vector<std::string> texts;
    void showMessage(const Message& message) override { texts.push_back(message.text); }
    bool askYesNo(const Message&) override { return true; }
    void beep() override {}
};

// The notice of a format that may take a dozen seconds; only worth a line on a terminal.
class TerminalNotice final : public FormatNotice {
public:
    void show(const std::string&) override {
        if (isatty(STDERR_FILENO)) std::fprintf(stderr, "%s\n", MessageText(MessageId::FormatInProgress).data());
    }
    void hide() override {}
};

uint8_t ParseMatch(const std::string& text) {
    if (text == "exact") return kMaskExact;
    if (text == "ignore-low") return kMaskIgnoreLow;
    const auto bytes = ParseHexBytes(text, 1);
    if (!bytes) Usage("token format: --match '" + text + "' is not exact, ignore-low or a mask byte HH", kFormatUsage);
    return (*bytes)[0];
}

// Prints each step's caption and "OK!" as it passes.
class PrintingObserver final : public ProgrammingObserver {
public:
    void stepSucceeded(int step) override {
        PrintOut(std::string(kProgrammingStepCaptions[static_cast<size_t>(step - 1)]) + " " + kProgrammingStepDone);
    }
    void requestDone() override {}
    void gaveUp() override {}
    void finished() override { PrintOut(kProgrammingFinished); }
};

// After the failure message: how far the run got, for the operator who has
// to decide what to do with a partly programmed token.
std::string HowFar(const ProgrammingResult& r) {
    if (r.stop == ProgrammingStop::Verify)
        return "All " + std::to_string(kProgrammingSteps) +
               " steps completed, but the token read back afterwards is not as the project says; format it before "
               "programming it again.";
    if (r.failedStep <= 1) return "Nothing was sent to a token.";
    const std::string caption = kProgrammingStepCaptions[static_cast<size_t>(r.failedStep - 1)];
    std::string text = "Programming stopped in step " + std::to_string(r.failedStep) + " of " +
                       std::to_string(kProgrammingSteps) + " (" + caption + ") ";
    switch (r.stop) {
    case ProgrammingStop::Open: text += "at the session open"; break;
    case ProgrammingStop::Request:
        text += "at request " + std::to_string(r.rowsWritten + 1) + " of " + std::to_string(r.rowsInStep);
        break;
    case ProgrammingStop::Close: text += "at the session close, after all its requests"; break;
    case ProgrammingStop::Search:
    case ProgrammingStop::Verify:
    case ProgrammingStop::None: break;
    }
    text += "; steps 1-" + std::to_string(r.lastStep) + " completed";
    if (r.stop == ProgrammingStop::Request)
        text += ", " + std::to_string(r.rowsWritten) + " request(s) of step " + std::to_string(r.failedStep) + " done";
    text += ". What was written stays on the token; format it before programming it again.";
    return text;
}

}  // namespace

int RunTokenFormat(std::vector<std::string> words) {
    SetCommandUsage(kFormatUsage);
    Args args(std::move(words));
    if (args.flag("help")) {
        PrintOut(kFormatUsage);
        return kExitOk;
    }
    const auto idText = args.option("id");
    const auto matchText = args.option("match");
    const auto passwordText = args.option("format-password");
    const auto passwordFile = args.option("format-password-file");
    args.finish();
    if (passwordText && passwordFile)
        Usage("token format: give --format-password or --format-password-file, not both", kFormatUsage);
    if (!idText) Usage("token format: missing --id", kFormatUsage);
    const auto id = ParseHexId(*idText);
    if (!id) Usage("token format: --id '" + *idText + "' is not a recipient ID HH.HH.HH.HH", kFormatUsage);

    FormatRequest request;
    request.targetId = *id;
    request.mask = matchText ? ParseMatch(*matchText) : kMaskExact;
    request.caption = kCaption;
    std::copy(Settings().defaultFormatPassword.begin(), Settings().defaultFormatPassword.end(),
              request.password.begin());
    if (passwordText) {
        const auto bytes = ParseHexBytes(*passwordText, request.password.size());
        if (!bytes) {
            Usage("token format: --format-password is not five bytes HH.HH.HH.HH.HH", kFormatUsage);
        }
        std::copy(bytes->begin(), bytes->end(), request.password.begin());
    }
    if (passwordFile) {
        const Secret line = ReadSecretLine(*passwordFile, "format password");
        auto bytes = ParseHexBytes(line, request.password.size());
        // The text is a secret: the message does not quote it.
        if (!bytes) Usage("token format: the format password file does not hold five bytes HH.HH.HH.HH.HH", kFormatUsage);
        std::copy(bytes->begin(), bytes->end(), request.password.begin());
        platform::SecureWipe(bytes->data(), bytes->size());
    }

    const TokenLibraryTable& library = DefaultTokenLibrary();
    if (!TokenLibraryUsable(library)) return kExitFailure;

    // The command itself is the operator's Yes to the question the GUI asks.
    HeldMessageUi ui;
    TerminalNotice notice;
    const FormatOutcome outcome = FormatToken(library, ui, notice, request);
    platform::SecureWipe(request.password.data(), request.password.size());
    const bool ok = outcome == FormatOutcome::Formatted;
    for (const auto& text : ui.texts) {
        if (ok) PrintOut(text);
        else PrintError(text);
    }
    return ok ? kExitOk : kExitFailure;
}

int RunTokenProgram(std::vector<std::string> words) {
    SetCommandUsage(kProgramUsage);
    Args args(std::move(words));
    if (args.flag("help")) {
        PrintOut(kProgramUsage);
        return kExitOk;
    }
    const auto passwordFile = PasswordOptionsFrom(args);
    const std::string file = args.positional("project FILE");
    args.finish();

    const TokenLibraryTable& library = DefaultTokenLibrary();
    if (!TokenLibraryUsable(library)) return kExitFailure;

    RandomGenerator random;
    SeedFromOperatingSystem(random);
    Project project;
    if (!LoadProjectWithPassword(project, file, passwordFile, random)) return kExitFailure;

    StderrUi ui;
    PrintingObserver observer;
    ProgrammingContext ctx{library, random, ui, observer, kCaption, {}};
    // The token is searched for by the project's ID, its lowest byte ignored.
    const ProgrammingResult result = ProgramToken(ctx, project, project.properties().OwnerID);
    if (result.ok()) return kExitOk;
    PrintError(HowFar(result));
    return kExitFailure;
}

}  // namespace brevon::cli
