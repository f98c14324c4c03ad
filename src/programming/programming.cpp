#include "programming/programming.h"

#include <span>

#include "frame/protocol.h"
#include "platform/platform.h"
#include "project/editing.h"
#include "token/commands.h"

namespace brevon {

namespace {

// Programming is for a token whose lowest ID byte may have been changed by formatting.
constexpr uint8_t kSearchMask = 0x00;

// Fills the request blocks for row `index` of the step being run.
using RequestBuilder = std::function<void(TokenSession&, uint8_t index)>;

// The eight steps, each a member function; a step returns false once the run
// has given up (its outcome kept, the token released).
class Run {
public:
    Run(ProgrammingContext& ctx, const Project& project)
        : ctx_(ctx), project_(project), session_{ctx.library, ctx.random, ctx.tickCount} {}

    ProgrammingResult execute(uint32_t targetId);

private:
    static std::string_view caption(int step) { return kProgrammingStepCaptions[static_cast<size_t>(step - 1)]; }

    bool search(uint32_t targetId);
    bool prepare();
    bool tableStep(int step, uint32_t rows, const RequestBuilder& build);
    bool passwords();
    bool verified(uint32_t targetId);

    void stepDone(int step) {
        result_.lastStep = step;
        ctx_.observer.stepSucceeded(step);
        ctx_.ui.processEvents();
    }

    void stopAt(int step, ProgrammingStop stop, Outcome why) {
        result_.kind = ProgrammingOutcome::Failed;
        result_.failedStep = step;
        result_.stop = stop;
        result_.failure = session_.lastFailure;
        result_.outcome = std::move(why).at(ProgrammingStopName(stop));
    }

    // Release the token; the step's failure is in failure_.
    bool giveUp(int step, ProgrammingStop stop) {
        stopAt(step, stop, std::move(failure_));
        ctx_.library.BRVN_FreeToken(token_.tokenHandle);
        token_.tokenHandle = nullptr;
        return false;
    }

    // Keeps a failed call's outcome for giveUp; true when the call succeeded.
    bool kept(Outcome outcome) {
        if (outcome.ok()) return true;
        failure_ = std::move(outcome);
        return false;
    }

    // A close after a failure; it must not hide why the run stopped.
    void closeSilently() {
        const ProgramFailure failure = session_.lastFailure;
        (void)CloseProgramSession(session_, token_, {});
        session_.lastFailure = failure;
    }

    bool open(int step) {
        result_.rowsWritten = 0;
        result_.rowsInStep = 0;
        return kept(OpenProgramSession(session_, token_, caption(step)));
    }

    // The step's requests in row order; false at the first failure, after
    // a silent close.
    bool sendRows(int step, uint32_t count, const RequestBuilder& build) {
        result_.rowsWritten = 0;
        result_.rowsInStep = count;
        for (uint32_t i = 0; i < count; ++i) {
            build(token_, static_cast<uint8_t>(i));
            if (!kept(ProgramExchange(session_, token_, caption(step)))) {
                closeSilently();
                return false;
            }
            ++result_.rowsWritten;
            ctx_.observer.requestDone();
            ctx_.ui.processEvents();
        }
        return true;
    }

    bool close(int step) { return kept(CloseProgramSession(session_, token_, caption(step))); }

    ProgrammingContext& ctx_;
    const Project& project_;
    ProgramSessionContext session_;
    TokenSession token_;
    ProgrammingResult result_;
    Outcome failure_;  // of the call that failed last
};

// Step 1: exactly one matching token.
bool Run::search(uint32_t targetId) {
    const TokenLibraryTable& lib = ctx_.library;
    const auto warn = [&](MessageId text, ProgrammingOutcome outcome, uint32_t status) {
        stopAt(1, ProgrammingStop::Search, Outcome::Failed(text).withLibraryStatus(status));
        result_.kind = outcome;
        return false;
    };
    void* second = nullptr;
    const uint32_t secondStatus = lib.BRVN_FindToken(&second, kFindTimeout, targetId, kSearchMask, 1, nullptr, nullptr);
    if (StatusClass(secondStatus) == 0) {
        if (second != nullptr) lib.BRVN_FreeToken(second);
        return warn(MessageId::ProgramSecondToken, ProgrammingOutcome::SecondToken, secondStatus);
    }
    const uint32_t status =
        lib.BRVN_FindToken(&token_.tokenHandle, kFindTimeout, targetId, kSearchMask, 0, nullptr, nullptr);
    if (status != kStatusOk) {
        token_.tokenHandle = nullptr;
        return warn(MessageId::ProgramNotFound, ProgrammingOutcome::NotFound, status);
    }
    stepDone(1);
    return true;
}

// Step 2: rights for password 0. Its open failure closes silently too.
bool Run::prepare() {
    if (!open(2)) {
        closeSilently();
        return giveUp(2, ProgrammingStop::Open);
    }
    if (!sendRows(2, 1, [](TokenSession& s, uint8_t) {
            BuildCommand(s, Opcode::ProgramPrepare, 0, kProgramPreparePayload);
        }))
        return giveUp(2, ProgrammingStop::Request);
    if (!close(2)) return giveUp(2, ProgrammingStop::Close);
    stepDone(2);
    return true;
}

// Steps 3-6: one session each.
bool Run::tableStep(int step, uint32_t rows, const RequestBuilder& build) {
    if (!open(step)) return giveUp(step, ProgrammingStop::Open);
    if (!sendRows(step, rows, build)) return giveUp(step, ProgrammingStop::Request);
    if (!close(step)) return giveUp(step, ProgrammingStop::Close);
    stepDone(step);
    return true;
}

// Steps 7 and 8 share one session: passwords, then their configuration.
bool Run::passwords() {
    const uint32_t rows = project_.properties().PasswordTableSize;
    if (!open(7)) return giveUp(7, ProgrammingStop::Open);
    if (!sendRows(7, rows, [this](TokenSession& s, uint8_t i) {
            uint8_t key[16];
            uint8_t c1 = 0, c2 = 0;
            project_.GetPassRow(i, key, c1, c2);
            BuildPasswordWrite(s, i, key);
            platform::SecureWipe(key, sizeof key);
        }))
        return giveUp(7, ProgrammingStop::Request);
    stepDone(7);

    if (!sendRows(8, rows, [this](TokenSession& s, uint8_t i) {
            // Only the configuration: no copy of the key is needed here.
            const auto config = editing::EntryConfig(project_, Table::Passwords, i);
            BuildPasswordConfig(s, i, config[0], config[1]);
        }))
        return giveUp(8, ProgrammingStop::Request);
    if (!close(8)) return giveUp(8, ProgrammingStop::Close);
    stepDone(8);
    return true;
}

// Each step opened and released the token on its own, so another program
// (a format, a second run) may have come in between: success is what the
// token holds now, not what the steps sent.
bool Run::verified(uint32_t targetId) {
    if (!ctx_.verify) return true;
    VerifyContext vctx{ctx_.library, ctx_.random, ctx_.ui};
    result_.verify = VerifyToken(vctx, project_, targetId);
    if (result_.verify.equal()) return true;
    result_.kind = ProgrammingOutcome::Mismatch;
    result_.stop = ProgrammingStop::Verify;
    const Outcome& checked = result_.verify.outcome;
    Outcome mismatch = Outcome::Failed(checked.ok() ? MessageId::VerifyDifferent : MessageId::ProgramNotVerified,
                                       ProgrammingMismatchText(result_.verify));
    if (checked.libraryStatus()) mismatch.withLibraryStatus(*checked.libraryStatus());
    if (checked.tokenStatus()) mismatch.withTokenStatus(*checked.tokenStatus());
    result_.outcome = std::move(mismatch).at(ProgrammingStopName(ProgrammingStop::Verify));
    return false;
}

ProgrammingResult Run::execute(uint32_t targetId) {
    const TokenProperties& props = project_.properties();
    const RequestBuilder memoryRow = [this](TokenSession& s, uint8_t i) {
        uint8_t data[16];
        uint8_t locked = 0;
        project_.GetMemRow(i, data, locked);
        BuildMemoryWrite(s, i, data, locked != 0);
        platform::SecureWipe(data, sizeof data);
    };
    const RequestBuilder counterPrepare = [](TokenSession& s, uint8_t i) {
        BuildCommand(s, Opcode::CntPrepare, i, kCounterPreparePayload);
    };
    const RequestBuilder counterValue = [this](TokenSession& s, uint8_t i) {
        uint32_t value = 0;
        uint8_t c1 = 0, c2 = 0;
        project_.GetCntRow(i, value, c1, c2);
        BuildCounterWrite(s, i, static_cast<uint16_t>(value));
    };
    const RequestBuilder counterConfig = [this](TokenSession& s, uint8_t i) {
        uint32_t value = 0;
        uint8_t c1 = 0, c2 = 0;
        project_.GetCntRow(i, value, c1, c2);
        BuildCounterConfig(s, i, c1, c2);
    };

    const bool programmed = search(targetId) && prepare() && tableStep(3, props.NVMemorySize, memoryRow) &&
                            tableStep(4, props.CounterTableSize, counterPrepare) &&
                            tableStep(5, props.CounterTableSize, counterValue) &&
                            tableStep(6, props.CounterTableSize, counterConfig) && passwords();
    if (!programmed) return result_;

    ctx_.library.BRVN_FreeToken(token_.tokenHandle);
    token_.tokenHandle = nullptr;
    result_.rowsWritten = 0;
    result_.rowsInStep = 0;
    if (!verified(targetId)) return result_;
    result_.kind = ProgrammingOutcome::Succeeded;
    ctx_.observer.finished();
    return result_;
}

}  // namespace

const char* ProgrammingStopName(ProgrammingStop stop) {
    switch (stop) {
        case ProgrammingStop::Search: return "search";
        case ProgrammingStop::Open: return "open";
        case ProgrammingStop::Request: return "request";
        case ProgrammingStop::Close: return "close";
        case ProgrammingStop::Verify: return "verify";
        case ProgrammingStop::None: break;
    }
    return "";
}

std::string ProgrammingMismatchText(const VerifyReport& report) {
    if (!report.completed) return kProgramMsgNotVerified + report.outcome.message();
    return kVerifyDifferentPrefix + DescribeDifferences(report);
}

ProgrammingResult ProgramToken(ProgrammingContext& ctx, const Project& project, uint32_t targetId) {
    Run run(ctx, project);
    return run.execute(targetId);
}

}  // namespace brevon
