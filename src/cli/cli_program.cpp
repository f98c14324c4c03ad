// brevonctl token format | program: formatting a token and programming a
// fresh one with a whole project file.
#include <unistd.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "cli/cli_commands_common.h"
#include "frame/settings.h"
#include "programming/format.h"
#include "programming/programming.h"

namespace brevon::cli {

namespace {

constexpr const char* kCaption = "brevonctl";

void PrintOut(const std::string& line) { PrintLine(line); }

// The notice of a format that may take a dozen seconds; only worth a line on a terminal.
class TerminalNotice final : public FormatNotice {
public:
    // The text passed in is ignored in favour of the FormatInProgress message. The check is on
    // stderr because that is where the line goes: redirecting stdout alone does not silence it.
    void show(const std::string&) override {
        if (isatty(STDERR_FILENO)) std::fprintf(stderr, "%s\n", MessageText(MessageId::FormatInProgress).data());
    }
    void hide() override {}
};

uint8_t ParseMatch(const Invocation& in, const std::string& text) {
    if (text == "exact") return kMaskExact;
    if (text == "ignore-low") return kMaskIgnoreLow;
    const auto bytes = ParseHexBytes(text, 1);
    if (!bytes) throw UsageError(in.prefix() + "--match '" + text + "' is not exact, ignore-low or a mask byte HH");
    return (*bytes)[0];
}

// The format password: the setting's default, --format-password or the first
// line of --format-password-file; a UsageError when malformed, the reason when
// the file cannot be read.
Result ReadFormatPassword(const Invocation& in, FormatRequest& request) {
    const auto& passwordText = in.value("format-password");
    const auto& passwordFile = in.value("format-password-file");
    std::copy(Settings().defaultFormatPassword.begin(), Settings().defaultFormatPassword.end(),
              request.password.begin());
    if (passwordText) {
        auto bytes = ParseHexBytes(*passwordText, request.password.size());
        if (!bytes) throw UsageError(in.prefix() + "--format-password is not five bytes HH.HH.HH.HH.HH");
        std::copy(bytes->begin(), bytes->end(), request.password.begin());
        platform::SecureWipe(bytes->data(), bytes->size());
    }
    if (passwordFile) {
        const ResultOr<Secret> line = ReadSecretLine(*passwordFile, "format password");
        if (!line) return line.result();
        auto bytes = ParseHexBytes(*line, request.password.size());
        // The text is a secret: the message does not quote it.
        if (!bytes)
            throw UsageError(in.prefix() + "the format password file does not hold five bytes HH.HH.HH.HH.HH");
        std::copy(bytes->begin(), bytes->end(), request.password.begin());
        platform::SecureWipe(bytes->data(), bytes->size());
    }
    return Result::Ok();
}

// Prints each step's caption and "OK!" as it passes (with --json, keeps
// the steps for the result instead).
class PrintingObserver final : public ProgrammingObserver {
public:
    explicit PrintingObserver(bool json) : json_(json) {}
    void stepSucceeded(int step) override {
        const std::string caption = kProgrammingStepCaptions[static_cast<size_t>(step - 1)];
        if (json_) steps.push_back({{"step", step}, {"caption", caption}});
        else PrintOut(caption + " " + kProgrammingStepDone);
    }
    void requestDone() override {}
    void finished() override {
        if (!json_) PrintOut(kProgrammingFinished);
    }
    nlohmann::ordered_json steps = nlohmann::ordered_json::array();

private:
    bool json_;
};

const char* FormatOutcomeName(FormatOutcome outcome) {
    switch (outcome) {
    case FormatOutcome::Formatted: return "formatted";
    case FormatOutcome::NotConfirmed: return "not-confirmed";
    case FormatOutcome::WrongPassword: return "wrong-password";
    case FormatOutcome::SecondToken: return "second-token";
    case FormatOutcome::NotFound: return "not-found";
    case FormatOutcome::SessionNotStarted: return "session-not-started";
    case FormatOutcome::Unrecognised: return "unrecognised";
    }
    return "";
}

// After the failure message: how far the run got, for the operator who has
// to decide what to do with a partly programmed token.
std::string HowFar(const ProgrammingResult& r) {
    // Handled first because every step has passed by then, so the wording about a failed step
    // further down would not fit.
    if (r.stop == ProgrammingStop::Verify)
        return "All " + std::to_string(kProgrammingSteps) +
               " steps completed, but the token read back afterwards is not as the project says; format it before "
               "programming it again.";
    // Also keeps the caption lookup below in range, since failedStep 0 would index before the
    // table.
    if (r.failedStep <= 1) return "Nothing was sent to a token.";
    const std::string caption = kProgrammingStepCaptions[static_cast<size_t>(r.failedStep - 1)];
    std::string text = "Programming stopped in step " + std::to_string(r.failedStep) + " of " +
                       std::to_string(kProgrammingSteps) + " (" + caption + ") ";
    switch (r.stop) {
    case ProgrammingStop::Open: text += "at the session open"; break;
    case ProgrammingStop::Request:
        // rowsWritten counts the requests already done, so the one that failed is the next. With 3
        // written of 10 this reads "at request 4 of 10", and the tail added below says 3 requests
        // are done.
        text += "at request " + std::to_string(r.rowsWritten + 1) + " of " + std::to_string(r.rowsInStep);
        break;
    case ProgrammingStop::Close: text += "at the session close, after all its requests"; break;
    case ProgrammingStop::Search:
    case ProgrammingStop::Verify:
    case ProgrammingStop::None: break;
    }
    // With lastStep 3 this reads "steps 1-3 completed".
    text += "; steps 1-" + std::to_string(r.lastStep) + " completed";
    if (r.stop == ProgrammingStop::Request)
        text += ", " + std::to_string(r.rowsWritten) + " request(s) of step " + std::to_string(r.failedStep) + " done";
    text += ". What was written stays on the token; format it before programming it again.";
    return text;
}

}  // namespace

int RunTokenFormat(const Invocation& in) {
    const std::string& idText = *in.value("id");
    const auto id = ParseHexId(idText);
    if (!id) throw UsageError(in.prefix() + "--id '" + idText + "' is not a recipient ID HH.HH.HH.HH");
    FormatRequest request;
    request.caption = kCaption;
    request.targetId = *id;
    request.mask = in.value("match") ? ParseMatch(in, *in.value("match")) : kMaskExact;
    if (const Result password = ReadFormatPassword(in, request); !password) return ReportFailure(password);

    const bool json = in.flag("json");
    return RunProjectCommand(in, [&request, &idText, json](ProjectRun& run) {
        // The command itself is the operator's Yes to the question the GUI asks.
        StderrUi ui;
        TerminalNotice notice;
        const FormatResult result = FormatToken(run.library, ui, notice, request);
        platform::SecureWipe(request.password.data(), request.password.size());
        const bool ok = result.ok();
        // Its one message: the success on stdout, everything else on stderr.
        const std::string& text = result.outcome.message();
        if (ok && !json) PrintOut(text);
        if (!ok) (void)ReportMessage(result.outcome.code(), text);
        if (json) {
            nlohmann::ordered_json j;
            j["id"] = idText;
            j["formatted"] = ok;
            j["outcome"] = FormatOutcomeName(result.kind);
            j["messages"] = std::vector<std::string>{text};
            PrintLine(j.dump(2));
        }
        return ok ? kExitOk : kExitFailure;
    });
}

int RunTokenProgram(const Invocation& in) {
    const bool json = in.flag("json");
    return RunProjectCommand(in, [json](ProjectRun& run) {
        StderrUi ui;
        PrintingObserver observer(json);
        ProgrammingContext ctx{run.library, run.random, ui, observer, {}};
        // The token is searched for by the project's ID, its lowest byte ignored.
        const ProgrammingResult result = ProgramToken(ctx, run.project, run.project.properties().OwnerID);
        if (!result.ok()) (void)ReportMessage(result.outcome.code(), result.outcome.message());
        const std::string howFar = result.ok() ? std::string() : HowFar(result);
        if (json) {
            nlohmann::ordered_json j;
            j["programmed"] = result.ok();
            j["steps"] = observer.steps;
            j["failedStep"] = result.failedStep;
            j["stop"] = ProgrammingStopName(result.stop);
            j["message"] = howFar;
            PrintLine(j.dump(2));
        }
        if (result.ok()) return kExitOk;
        if (result.stop == ProgrammingStop::Verify) NoteFailureExit(kExitTokenDiffers);
        PrintError(howFar);
        return kExitFailure;
    });
}

}  // namespace brevon::cli
