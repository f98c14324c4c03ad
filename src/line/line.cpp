#include "line/line.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

#include "platform/platform.h"
#include "programming/format.h"
#include "programming/programming.h"
#include "programming/verify.h"
#include "line/setup.h"

namespace brevon::line {

namespace {

using Clock = std::chrono::steady_clock;

// The token is searched for as programming searches it: lowest ID byte ignored.
constexpr uint8_t kLineMask = 0x00;

// Keeps the messages of one token for its record instead of showing them.
class CapturingUi final : public UserInterface {
public:
    explicit CapturingUi(UserInterface& outer) : outer_(outer) {}
    void showMessage(const Message& message) override { texts.push_back(message.text); }
    bool askYesNo(const Message&) override { return true; }
    void beep() override {}
    void processEvents() override { outer_.processEvents(); }

    // The last message on one line.
    std::string last() const {
        if (texts.empty()) return {};
        std::string s = texts.back();
        for (char& c : s)
            if (c == '\n' || c == '\r') c = ' ';
        return s;
    }
    std::vector<std::string> texts;

private:
    UserInterface& outer_;
};

class StepForwarder final : public ProgrammingObserver {
public:
    explicit StepForwarder(LineObserver& o) : observer_(o) {}
    void stepSucceeded(int step) override { observer_.programmingStep(step); }
    void requestDone() override {}
    void gaveUp() override {}
    void finished() override {}

private:
    LineObserver& observer_;
};

class SilentNotice final : public FormatNotice {
public:
    void show(const std::string&) override {}
    void hide() override {}
};

std::string OneLine(std::string s) {
    for (char& c : s)
        if (c == '\n' || c == '\r') c = ' ';
    return s;
}

class Line {
public:
    Line(LineContext& ctx, const Project& base, const LinePlan& plan, RecordsStore& store, int64_t batch)
        : ctx_(ctx), base_(base), plan_(plan), store_(store), batch_(batch) {}

    LineSummary run();

private:
    void pause() {
        ctx_.ui.processEvents();
        std::this_thread::sleep_for(ctx_.poll);
    }
    bool stopping() const { return ctx_.stop.load(); }
    void abort(const std::string& message) {
        summary_.aborted = true;
        summary_.abortMessage = message;
    }
    // Polls until one token matches; false on a stop request. *tokenId: its ID.
    bool waitForToken(uint32_t* tokenId);
    void waitForRemoval();
    // One token from reservation to its completed record; false when the run must end.
    bool token(uint32_t tokenId, uint64_t index);
    // The record of token `index` (serial, label, keys), written and synced
    // before its token is touched.
    struct Reserved {
        Reservation reservation;
        std::vector<TokenKey> keys;
        ~Reserved() {
            for (TokenKey& k : keys) platform::SecureWipe(k.key.data(), k.key.size());
        }
    };
    std::unique_ptr<Reserved> reserve(uint64_t index, std::optional<uint32_t> tokenId);
    // Reserving the next record while the operator swaps tokens keeps the
    // disk sync out of the token's time; a record nobody came for goes again.
    void reserveAhead(uint64_t index);
    void dropAhead();

    LineContext& ctx_;
    const Project& base_;
    const LinePlan& plan_;
    RecordsStore& store_;
    int64_t batch_;
    LineSummary summary_;
    std::optional<uint64_t> nextSerial_;
    std::unique_ptr<Reserved> ahead_;
    uint64_t aheadIndex_ = 0;
};

std::unique_ptr<Line::Reserved> Line::reserve(uint64_t index, std::optional<uint32_t> tokenId) {
    const DataRow* row = plan_.haveData ? &plan_.rows[index] : nullptr;
    auto reserved = std::make_unique<Reserved>();
    for (uint8_t k : plan_.randomKeys) {
        TokenKey key;
        key.password = k;
        ctx_.random.GenerateRandomBlock(key.key.data());
        reserved->keys.push_back(key);
    }
    bool exhausted = false;
    const uint64_t maxSerial = plan_.serial ? plan_.serial->maxValue() : 0;
    const auto r = store_.reserve(batch_, nextSerial_, maxSerial, tokenId, row != nullptr ? row->label : std::string(),
                                  reserved->keys, &exhausted);
    if (!r) {
        abort(FormatMessage(exhausted ? MessageId::LineSerialsExhausted : MessageId::LineRecordWriteFailed,
                            store_.lastError().c_str()));
        return nullptr;
    }
    if (nextSerial_ && r->serial && *r->serial != *nextSerial_)
        ctx_.observer.notice(FormatMessage(MessageId::LineSerialUsed, static_cast<unsigned long long>(*nextSerial_),
                                           static_cast<unsigned long long>(*r->serial)));
    if (r->serial) nextSerial_ = *r->serial + 1;
    reserved->reservation = *r;
    return reserved;
}

void Line::reserveAhead(uint64_t index) {
    ahead_ = reserve(index, std::nullopt);
    aheadIndex_ = index;
    if (!ahead_) {
        // Tried again when the token is there; only then does a failure end the run.
        summary_.aborted = false;
        summary_.abortMessage.clear();
    }
}

void Line::dropAhead() {
    if (!ahead_) return;
    if (store_.discard(ahead_->reservation.record) && ahead_->reservation.serial &&
        nextSerial_ == *ahead_->reservation.serial + 1)
        nextSerial_ = *ahead_->reservation.serial;
    ahead_.reset();
}

bool Line::waitForToken(uint32_t* tokenId) {
    const TokenLibraryTable& lib = ctx_.library;
    const uint32_t target = base_.properties.OwnerID;
    ctx_.observer.waitingForToken();
    for (;;) {
        if (stopping()) return false;
        void* handle = nullptr;
        uint32_t count = 8;
        uint32_t props[8] = {};
        if (lib.BRVN_FindToken(&handle, kFindTimeout, target, kLineMask, 0, &count, props) == 0) {
            lib.BRVN_FreeToken(handle);
            *tokenId = count >= 1 ? props[0] : target;
            return true;
        }
        pause();
    }
}

void Line::waitForRemoval() {
    const TokenLibraryTable& lib = ctx_.library;
    ctx_.observer.waitingForRemoval();
    while (!stopping()) {
        void* handle = nullptr;
        if (lib.BRVN_FindToken(&handle, kFindTimeout, base_.properties.OwnerID, kLineMask, 0, nullptr, nullptr) != 0)
            return;
        lib.BRVN_FreeToken(handle);
        pause();
    }
}

bool Line::token(uint32_t tokenId, uint64_t index) {
    const TokenLibraryTable& lib = ctx_.library;
    const uint32_t target = base_.properties.OwnerID;
    const auto started = Clock::now();

    // Two matching tokens: stop before anything is touched or recorded.
    void* second = nullptr;
    if ((lib.BRVN_FindToken(&second, kFindTimeout, target, kLineMask, 1, nullptr, nullptr) & ~0xFFu) == 0) {
        if (second != nullptr) lib.BRVN_FreeToken(second);
        abort(OneLine(kProgramMsgSecondToken));
        return false;
    }

    const DataRow* row = plan_.haveData ? &plan_.rows[index] : nullptr;
    const std::string label = row != nullptr ? row->label : std::string();
    // Nothing is touched unless its record is written first.
    std::unique_ptr<Reserved> reserved;
    if (ahead_ && aheadIndex_ == index) {
        reserved = std::move(ahead_);
        if (!store_.claim(reserved->reservation.record, tokenId)) {
            abort(FormatMessage(MessageId::LineRecordWriteFailed, store_.lastError().c_str()));
            return false;
        }
    } else {
        dropAhead();
        reserved = reserve(index, tokenId);
        if (!reserved) return false;
    }
    const Reservation* reservation = &reserved->reservation;
    const int64_t record = reservation->record;
    const std::optional<uint64_t> serial = reservation->serial;
    std::vector<TokenKey>& keys = reserved->keys;

    TokenResult result;
    result.tokenId = tokenId;
    result.serial = serial;
    result.label = label;
    ctx_.observer.tokenStarted(tokenId, result.serial, label);

    Project work = base_;
    work.onRowSelectionRefresh = nullptr;
    work.onPropertiesShown = nullptr;
    work.onTableChanged = nullptr;
    ApplyTokenVariations(work, row, plan_.serial ? &*plan_.serial : nullptr, serial, keys);
    reserved.reset();  // the keys are wiped; the project copy carries them now

    CapturingUi ui(ctx_.ui);
    const auto fail = [&](const char* step, std::string message) {
        result.ok = false;
        result.step = step;
        result.message = message.empty() ? FormatMessage(MessageId::LineNoMessage) : OneLine(std::move(message));
    };

    bool ok = true;
    if (plan_.format) {
        SilentNotice notice;
        FormatRequest request;
        request.targetId = target;
        request.mask = kLineMask;
        request.password = plan_.formatPassword;
        request.caption = ctx_.caption;
        if (FormatToken(lib, ui, notice, request) != FormatOutcome::Formatted) {
            fail(kStepFormat, ui.last());
            ok = false;
        } else {
            ctx_.observer.formatted();
        }
    }
    if (ok) {
        // Programming reads the token back after its last step; the line relies on that check.
        StepForwarder steps(ctx_.observer);
        ProgrammingContext pctx{lib, ctx_.random, ui, steps, ctx_.caption, ctx_.tickCount};
        pctx.verify = true;
        const ProgrammingResult programmed = ProgramToken(pctx, work, target);
        if (programmed.outcome == ProgrammingOutcome::Mismatch) {
            fail(kStepVerify, ui.last());
            ok = false;
        } else if (!programmed.ok()) {
            fail(programmed.failedStep <= 1 ? kStepSearch : kStepProgram, ui.last());
            ok = false;
        } else if (NothingProven(programmed.verify, work.properties)) {
            // Programmed, but nothing was read back or exercised: not a checked token.
            result.notVerified = true;
            result.step = kStepVerify;
            // The caveats only: "zgodny" in front of them would claim what was not checked.
            std::string caveats = VerifyResultText(programmed.verify);
            if (caveats.rfind(kVerifyEqualText, 0) == 0) caveats.erase(0, std::string_view(kVerifyEqualText).size());
            caveats.erase(0, std::min(caveats.find_first_not_of(" \n"), caveats.size()));
            result.message = OneLine(FormatMessage(MessageId::LineTokenNotVerified) + ": " + caveats);
            ok = false;
        } else if (!programmed.verify.equal()) {
            fail(kStepVerify, FormatMessage(MessageId::LineNotChecked));  // never ok unverified
            ok = false;
        } else {
            // What the check could not prove stays on the record of a good token.
            if (!programmed.verify.unprovable.empty())
                result.message = OneLine(VerifyResultText(programmed.verify));
            ctx_.observer.verified();
        }
    }
    result.ok = ok;
    const auto elapsed = std::chrono::duration<double>(Clock::now() - started).count();
    result.seconds = elapsed;
    const RecordStatus status = ok ? RecordStatus::Ok : result.notVerified ? RecordStatus::NotVerified : RecordStatus::Failed;
    const bool recorded = store_.complete(record, status,
                                          result.step, result.message, static_cast<int64_t>(elapsed * 1000.0 + 0.5));
    if (!recorded) {
        // The token is done but its record is not: the next run marks it interrupted.
        const std::string why = store_.lastError();
        if (result.ok || result.notVerified) fail(kStepRecord, FormatMessage(MessageId::LineRecordNotCompleted, why.c_str()));
        result.notVerified = false;
        ++summary_.failed;
        ctx_.observer.tokenFinished(result);
        abort(FormatMessage(MessageId::LineRecordCompleteFailed, why.c_str()));
        return false;
    }
    ++(ok ? summary_.ok : result.notVerified ? summary_.notVerified : summary_.failed);
    ctx_.observer.tokenFinished(result);
    return true;
}

LineSummary Line::run() {
    if (const int marked = store_.markInterrupted(); marked < 0) {
        abort(FormatMessage(MessageId::LineInterruptedCheckFailed, store_.lastError().c_str()));
        return summary_;
    } else if (marked > 0) {
        ctx_.observer.notice(FormatMessage(MessageId::LineInterruptedMarked, marked));
    }
    if (plan_.serial) nextSerial_ = plan_.serial->start;
    const std::optional<uint64_t> limit = plan_.limit();
    for (uint64_t index = 0; !limit || index < *limit; ++index) {
        uint32_t tokenId = 0;
        if (!waitForToken(&tokenId)) break;
        if (!token(tokenId, index)) break;
        if (limit && index + 1 == *limit) break;  // the last one's removal is not awaited
        if (stopping()) break;
        reserveAhead(index + 1);
        waitForRemoval();
    }
    dropAhead();
    return summary_;
}

}  // namespace

LineSummary RunLine(LineContext& ctx, const Project& base, const LinePlan& plan, RecordsStore& store, int64_t batch) {
    Line line(ctx, base, plan, store, batch);
    return line.run();
}

}  // namespace brevon::line
