#include "programming/programming.h"

#include <span>

#include "platform/platform.h"
#include "token/commands.h"

namespace brevon {

namespace {

constexpr uint32_t kFindTimeout = 10;
// Programming is for a token whose lowest ID byte may have been changed by formatting.
constexpr uint8_t kSearchMask = 0x00;

// Fills the request blocks for row `index` of the step being run.
using RequestBuilder = std::function<void(TokenSession&, uint8_t index)>;

class Run {
public:
    Run(ProgrammingContext& ctx, const Project& project)
        : ctx_(ctx), project_(project), session_{ctx.library, ctx.random, ctx.ui, ctx.caption, ctx.tickCount} {}

    ProgrammingResult execute(uint32_t targetId);

private:
    static std::string_view caption(int step) { return kProgrammingStepCaptions[static_cast<size_t>(step - 1)]; }

    void stepDone(int step) {
        result_.lastStep = step;
        ctx_.observer.stepSucceeded(step);
        ctx_.ui.processEvents();
    }

    // Release the token and take the progress window down.
    ProgrammingResult giveUp(int step, ProgrammingStop stop) {
        result_.outcome = ProgrammingOutcome::Failed;
        result_.failedStep = step;
        result_.stop = stop;
        result_.failure = session_.lastFailure;
        ctx_.library.BRVN_FreeToken(token_.tokenHandle);
        token_.tokenHandle = nullptr;
        ctx_.observer.gaveUp();
        return result_;
    }

    bool open(int step) {
        result_.rowsWritten = 0;
        result_.rowsInStep = 0;
        return OpenProgramSession(session_, token_, caption(step));
    }

    // The step's requests in row order; false at the first failure, after
    // a silent close.
    bool sendRows(int step, uint32_t count, const RequestBuilder& build) {
        result_.rowsWritten = 0;
        result_.rowsInStep = count;
        for (uint32_t i = 0; i < count; ++i) {
            build(token_, static_cast<uint8_t>(i));
            if (ProgramExchange(session_, token_, caption(step))) {
                const ProgramFailure failure = session_.lastFailure;
                CloseProgramSession(session_, token_, std::nullopt);
                session_.lastFailure = failure;  // the silent close must not hide why we stopped
                return false;
            }
            ++result_.rowsWritten;
            ctx_.observer.requestDone();
            ctx_.ui.processEvents();
        }
        return true;
    }

    bool close(int step) { return CloseProgramSession(session_, token_, caption(step)); }

    ProgrammingContext& ctx_;
    const Project& project_;
    ProgramSessionContext session_;
    TokenSession token_;
    ProgrammingResult result_;
};

ProgrammingResult Run::execute(uint32_t targetId) {
    const TokenLibraryTable& lib = ctx_.library;
    const auto warnStep1 = [&](const char* text, ProgrammingOutcome outcome) {
        result_.outcome = outcome;
        result_.failedStep = 1;
        result_.stop = ProgrammingStop::Search;
        ctx_.observer.gaveUp();
        ctx_.ui.showMessage(Message{text, ctx_.caption, MessageIcon::Warning, MessageOwner::ProgramInfoWindow});
        return result_;
    };

    // Step 1: exactly one matching token.
    void* second = nullptr;
    if ((lib.BRVN_FindToken(&second, kFindTimeout, targetId, kSearchMask, 1, nullptr, nullptr) & ~0xFFu) == 0) {
        if (second != nullptr) lib.BRVN_FreeToken(second);
        return warnStep1(kProgramMsgSecondToken, ProgrammingOutcome::SecondToken);
    }
    if (lib.BRVN_FindToken(&token_.tokenHandle, kFindTimeout, targetId, kSearchMask, 0, nullptr, nullptr) != 0) {
        token_.tokenHandle = nullptr;
        return warnStep1(kProgramMsgNotFound, ProgrammingOutcome::NotFound);
    }
    stepDone(1);

    // Step 2: rights for password 0. Its open failure closes silently too.
    if (open(2)) {
        const ProgramFailure failure = session_.lastFailure;
        CloseProgramSession(session_, token_, std::nullopt);
        session_.lastFailure = failure;
        return giveUp(2, ProgrammingStop::Open);
    }
    if (!sendRows(2, 1, [](TokenSession& s, uint8_t) {
            BuildCommand(s, Command::BRVN_CMD_PROGRAM_PREPARE, 0, kProgramPreparePayload);
        }))
        return giveUp(2, ProgrammingStop::Request);
    if (close(2)) return giveUp(2, ProgrammingStop::Close);
    stepDone(2);

    const TokenProperties& props = project_.properties;
    const RequestBuilder memoryRow = [this](TokenSession& s, uint8_t i) {
        uint8_t data[16];
        uint8_t locked = 0;
        project_.GetMemRow(i, data, locked);
        BuildCommand(s, locked ? Command::BRVN_CMD_MEM_WRITE_LOCK : Command::BRVN_CMD_MEM_WRITE, i, data);
        platform::SecureWipe(data, sizeof data);
    };
    const RequestBuilder counterPrepare = [](TokenSession& s, uint8_t i) {
        BuildCommand(s, Command::BRVN_CMD_CNT_PREPARE, i, kCounterPreparePayload);
    };
    const RequestBuilder counterValue = [this](TokenSession& s, uint8_t i) {
        uint32_t value = 0;
        uint8_t c1 = 0, c2 = 0;
        project_.GetCntRow(i, value, c1, c2);
        const uint8_t payload[2] = {static_cast<uint8_t>(value & 0xFF), static_cast<uint8_t>((value >> 8) & 0xFF)};
        BuildCommand(s, Command::BRVN_CMD_CNT_WRITE, i, payload);
    };
    const RequestBuilder counterConfig = [this](TokenSession& s, uint8_t i) {
        uint32_t value = 0;
        uint8_t payload[2] = {};
        project_.GetCntRow(i, value, payload[0], payload[1]);
        BuildCommand(s, Command::BRVN_CMD_CNT_CONFIG, i, payload);
    };

    // Steps 3-6: one session each.
    struct TableStep {
        int step;
        uint32_t rows;
        const RequestBuilder& build;
    };
    const TableStep tableSteps[] = {
        {3, props.NVMemorySize, memoryRow},
        {4, props.CounterTableSize, counterPrepare},
        {5, props.CounterTableSize, counterValue},
        {6, props.CounterTableSize, counterConfig},
    };
    for (const TableStep& t : tableSteps) {
        if (open(t.step)) return giveUp(t.step, ProgrammingStop::Open);
        if (!sendRows(t.step, t.rows, t.build)) return giveUp(t.step, ProgrammingStop::Request);
        if (close(t.step)) return giveUp(t.step, ProgrammingStop::Close);
        stepDone(t.step);
    }

    // Steps 7 and 8 share one session: passwords, then their configuration.
    if (open(7)) return giveUp(7, ProgrammingStop::Open);
    if (!sendRows(7, props.PasswordTableSize, [this](TokenSession& s, uint8_t i) {
            uint8_t key[16];
            uint8_t c1 = 0, c2 = 0;
            project_.GetPassRow(i, key, c1, c2);
            BuildCommand(s, Command::BRVN_CMD_PASS_WRITE, i, key);
            platform::SecureWipe(key, sizeof key);
        }))
        return giveUp(7, ProgrammingStop::Request);
    stepDone(7);

    if (!sendRows(8, props.PasswordTableSize, [this](TokenSession& s, uint8_t i) {
            uint8_t key[16];
            uint8_t payload[2] = {};
            project_.GetPassRow(i, key, payload[0], payload[1]);
            platform::SecureWipe(key, sizeof key);
            BuildCommand(s, Command::BRVN_CMD_PASS_CONFIG, i, payload);
        }))
        return giveUp(8, ProgrammingStop::Request);
    if (close(8)) return giveUp(8, ProgrammingStop::Close);
    stepDone(8);

    lib.BRVN_FreeToken(token_.tokenHandle);
    token_.tokenHandle = nullptr;

    // Each step opened and released the token on its own, so another program
    // (a format, a second run) may have come in between: success is what the
    // token holds now, not what the steps sent.
    if (ctx_.verify) {
        VerifyContext vctx{ctx_.library, ctx_.random, ctx_.ui, ctx_.caption};
        result_.verify = VerifyToken(vctx, project_, targetId);
        if (!result_.verify.equal()) {
            result_.outcome = ProgrammingOutcome::Mismatch;
            result_.stop = ProgrammingStop::Verify;
            result_.rowsWritten = 0;
            result_.rowsInStep = 0;
            ctx_.ui.showMessage(Message{ProgrammingMismatchText(result_.verify), ctx_.caption, MessageIcon::Warning,
                                        MessageOwner::ProgramInfoWindow});
            ctx_.observer.gaveUp();
            return result_;
        }
    }
    result_.outcome = ProgrammingOutcome::Succeeded;
    result_.rowsWritten = 0;
    result_.rowsInStep = 0;
    ctx_.observer.finished();
    return result_;
}

}  // namespace

std::string ProgrammingMismatchText(const VerifyReport& report) {
    if (!report.completed) return kProgramMsgNotVerified + report.message;
    return kVerifyDifferentPrefix + DescribeDifferences(report);
}

ProgrammingResult ProgramToken(ProgrammingContext& ctx, const Project& project, uint32_t targetId) {
    Run run(ctx, project);
    return run.execute(targetId);
}

}  // namespace brevon
