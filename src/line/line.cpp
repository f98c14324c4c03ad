#include "line/line.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "platform/platform.h"
#include "platform/text_codec.h"
#include "programming/format.h"
#include "programming/programming.h"
#include "programming/program_session.h"
#include "programming/verify.h"
#include "line/outcome_journal.h"
#include "line/setup.h"
#include "token/exchange.h"

namespace brevon::line {

namespace {

using Clock = std::chrono::steady_clock;

// The token is searched for as programming searches it: lowest ID byte ignored.
constexpr uint8_t kLineMask = 0x00;

class StepForwarder final : public ProgrammingObserver {
public:
    explicit StepForwarder(LineObserver& o) : observer_(o) {}
    void stepSucceeded(int step) override { observer_.programmingStep(step); }
    void requestDone() override {}
    void finished() override {}

private:
    LineObserver& observer_;
};

class SilentNotice final : public FormatNotice {
public:
    void show(const std::string&) override {}
    void hide() override {}
};

// A record's message is one line: the lines a person would be shown, side by side.
std::string OneLine(std::string s) {
    for (char& c : s)
        if (c == '\n' || c == '\r') c = ' ';
    return s;
}

// Whether the matching token is still fresh, asked as programming asks it (a
// session open for password 0 and the token's proposal), then closed again:
// nothing is written. Unknown when the token does not answer plainly.
enum class Freshness { Fresh, Programmed, Unknown };
// Seldom: each question is a session on the token, and an operator (or a
// feeder) waits for the token to be idle before pulling it.
constexpr auto kFreshProbeEvery = std::chrono::seconds(2);
Freshness ProbeFreshness(const TokenLibraryTable& lib, RandomSource& random, uint32_t target) {
    TokenSession s;
    if (lib.BRVN_FindToken(&s.tokenHandle, kFindTimeout, target, kLineMask, 0, nullptr, nullptr) != kStatusOk)
        return Freshness::Unknown;
    Freshness answer = Freshness::Unknown;
    if (StartLibrarySession(lib, s) == ExchangeFailure::None) {
        if (SendSessionOpen(lib, s, random, 0) == ExchangeFailure::None)
            answer = s.replyControl[1] != 1 ? Freshness::Programmed
                     : ClassifyReplyStatus(s.replyControl[0]) == ExchangeFailure::None ? Freshness::Fresh
                                                                                       : Freshness::Unknown;
        (void)SendSessionClose(lib, s);
        (void)lib.BRVN_EndSession(s.tokenHandle);
    }
    lib.BRVN_FreeToken(s.tokenHandle);
    return answer;
}

// A failed step's result: the message on one line, or the catalogue's "no message".
void Failed(TokenResult& result, const char* step, std::string message) {
    result.ok = false;
    result.notVerified = false;
    result.step = step;
    result.message = message.empty() ? FormatMessage(MessageId::LineNoMessage) : OneLine(std::move(message));
}

// What a record says when its completion could not be written when due: a
// verified token becomes 'unconfirmed' with the reason; a failed or not
// verified one keeps its own status and words.
JournalEntry WhenUnwritten(JournalEntry entry, const std::string& why) {
    if (entry.status == RecordStatus::Ok) {
        entry.status = RecordStatus::Unconfirmed;
        entry.step = kStepRecord;
        entry.message = FormatMessage(MessageId::LineRecordUnconfirmed, why.c_str());
    }
    entry.refused = true;
    return entry;
}

constexpr const char* kRunEndedUnwritten =
    "the run ended before this completion was written; the outcome is from the run's journal";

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
    const std::string& journalDirectory() const { return journalDirectory_; }
    // Before the first token: the records of gone runs completed from their
    // journals, the rest of their pending records marked interrupted, this
    // run's journal made. False when the run must end.
    bool settleEarlierRuns();
    bool completeFromJournals();
    // Polls until one token matches; false on a stop request. *tokenId: its
    // ID; *atStart: it was already there when the run began.
    bool waitForToken(uint32_t* tokenId, bool* atStart);
    // `programmed`: the token in place is known to be programmed, so a fresh
    // one found there is another token.
    void waitForRemoval(bool programmed);
    enum class TokenOutcome { Done, NotNew, EndRun };
    // One token from reservation to its completed record. NotNew: the token
    // was already programmed and nothing was written to it or recorded.
    TokenOutcome token(uint32_t tokenId, uint64_t index);
    bool secondTokenConnected() const;
    // The token's record from the reservation made ahead (claimed now) or a new one.
    struct Reserved;
    std::unique_ptr<Reserved> recordFor(uint64_t index, uint32_t tokenId);
    // The project as this token gets it: its data row, serial and keys.
    Project variantFor(const DataRow* row, std::optional<uint64_t> serial, const std::vector<TokenKey>& keys) const;
    enum class Worked { Done, NotNew };
    // Formats (if asked), programs and verifies; `result` says how it went.
    // NotNew: refused at the open as already programmed, before any write.
    Worked work(const Project& variant, TokenResult& result);
    bool formatted(TokenResult& result);
    // The token's result from the programming's outcome and its check.
    void judge(const ProgrammingResult& programmed, TokenResult& result);
    TokenOutcome withdrawNotNew(int64_t record, std::optional<uint64_t> serial, uint32_t tokenId);
    // The outcome into the journal, then into the record.
    TokenOutcome recordOutcome(int64_t record, TokenResult& result, int64_t durationMs);
    void journal(const JournalEntry& entry, bool sync);
    // The data rows this run works through: every row, or those without an
    // ok record of an earlier run with the same file. False when the run must end.
    bool chooseRows();
    const DataRow* rowOf(uint64_t index) const { return plan_.haveData ? &plan_.rows[rows_[index]] : nullptr; }
    // Completions that could not be written when due, tried again at the end.
    void writeLateCompletions();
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
    std::vector<size_t> rows_;  // indices into plan_.rows, in the order they are made
    bool firstPoll_ = true;
    std::vector<JournalEntry> unwritten_;
    std::string journalDirectory_;
    std::unique_ptr<OutcomeJournal> journal_;
    bool lastProgrammed_ = false;  // the last token finished was verified programmed
    bool journalComplained_ = false;
    unsigned serialJumps_ = 0;  // reservations that found the next serial taken
};

std::unique_ptr<Line::Reserved> Line::reserve(uint64_t index, std::optional<uint32_t> tokenId) {
    const DataRow* row = rowOf(index);
    std::optional<DataOrigin> origin;
    if (row != nullptr) origin = DataOrigin{plan_.dataHash, static_cast<int64_t>(rows_[index]) + 1};
    auto reserved = std::make_unique<Reserved>();
    for (uint8_t k : plan_.randomKeys) {
        TokenKey key;
        key.password = k;
        ctx_.random.GenerateRandomBlock(key.key.data());
        reserved->keys.push_back(key);
    }
    const uint64_t maxSerial = plan_.serial ? plan_.serial->maxValue() : 0;
    const auto r = store_.reserve(batch_, nextSerial_, maxSerial, tokenId, row != nullptr ? row->label : std::string(),
                                  reserved->keys, origin);
    if (!r) {
        const bool exhausted = r.code() == MessageId::LineSerialsExhausted;
        const std::string reason = r.result().text();
        abort(exhausted ? FormatMessage(MessageId::LineSerialsExhausted, reason.c_str())
                        : FormatMessage(MessageId::LineRecordWriteFailed, reason.c_str()));
        return nullptr;
    }
    if (nextSerial_ && r->serial && *r->serial != *nextSerial_) {
        // Said once; with stations sharing a batch it would be said for almost every token.
        if (serialJumps_++ == 0)
            ctx_.observer.notice(FormatMessage(MessageId::LineSerialUsed, static_cast<unsigned long long>(*nextSerial_),
                                               static_cast<unsigned long long>(*r->serial)));
    }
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
    if (store_.discard(ahead_->reservation.record).ok() && ahead_->reservation.serial &&
        nextSerial_ == *ahead_->reservation.serial + 1)
        nextSerial_ = *ahead_->reservation.serial;
    ahead_.reset();
}

bool Line::waitForToken(uint32_t* tokenId, bool* atStart) {
    const TokenLibraryTable& lib = ctx_.library;
    const uint32_t target = base_.properties().OwnerID;
    ctx_.observer.waitingForToken();
    for (;;) {
        if (stopping()) return false;
        void* handle = nullptr;
        uint32_t count = 8;
        uint32_t props[8] = {};
        const bool first = firstPoll_;
        firstPoll_ = false;
        if (lib.BRVN_FindToken(&handle, kFindTimeout, target, kLineMask, 0, &count, props) == 0) {
            lib.BRVN_FreeToken(handle);
            *tokenId = count >= 1 ? props[0] : target;
            *atStart = first;
            return true;
        }
        pause();
    }
}

void Line::waitForRemoval(bool programmed) {
    const TokenLibraryTable& lib = ctx_.library;
    ctx_.observer.waitingForRemoval();
    auto probed = Clock::now();
    while (!stopping()) {
        void* handle = nullptr;
        if (lib.BRVN_FindToken(&handle, kFindTimeout, base_.properties().OwnerID, kLineMask, 0, nullptr, nullptr) != 0)
            return;
        lib.BRVN_FreeToken(handle);
        // The operator may have swapped tokens while the line was busy (the
        // store away for a moment) and never seen the place empty: a token
        // that is still fresh where a programmed one stood is the next one,
        // and is taken. Asked now and then, not at every look.
        if (programmed && Clock::now() - probed >= kFreshProbeEvery) {
            probed = Clock::now();
            if (ProbeFreshness(lib, ctx_.random, base_.properties().OwnerID) == Freshness::Fresh) return;
        }
        pause();
    }
}

bool Line::secondTokenConnected() const {
    void* second = nullptr;
    if ((ctx_.library.BRVN_FindToken(&second, kFindTimeout, base_.properties().OwnerID, kLineMask, 1, nullptr, nullptr) &
         ~0xFFu) != 0)
        return false;
    if (second != nullptr) ctx_.library.BRVN_FreeToken(second);
    return true;
}

std::unique_ptr<Line::Reserved> Line::recordFor(uint64_t index, uint32_t tokenId) {
    if (ahead_ && aheadIndex_ == index) {
        std::unique_ptr<Reserved> reserved = std::move(ahead_);
        if (const Result claimed = store_.claim(reserved->reservation.record, tokenId); !claimed) {
            abort(FormatMessage(MessageId::LineRecordWriteFailed, claimed.text().c_str()));
            return nullptr;
        }
        return reserved;
    }
    dropAhead();
    return reserve(index, tokenId);
}

Project Line::variantFor(const DataRow* row, std::optional<uint64_t> serial, const std::vector<TokenKey>& keys) const {
    Project variant = base_;  // a plain copy: nobody watches it
    ApplyTokenVariations(variant, row, plan_.serial ? &*plan_.serial : nullptr, serial, keys);
    return variant;
}

bool Line::formatted(TokenResult& result) {
    SilentNotice notice;
    FormatRequest request;
    request.targetId = base_.properties().OwnerID;
    request.mask = kLineMask;
    request.password = plan_.formatPassword;
    request.caption = ctx_.caption;
    if (const FormatResult done = FormatToken(ctx_.library, ctx_.ui, notice, request); !done.ok()) {
        Failed(result, kStepFormat, done.outcome.message());
        return false;
    }
    ctx_.observer.formatted();
    return true;
}

void Line::judge(const ProgrammingResult& programmed, TokenResult& result) {
    if (programmed.kind == ProgrammingOutcome::Mismatch) {
        Failed(result, kStepVerify, programmed.outcome.message());
    } else if (!programmed.ok()) {
        Failed(result, programmed.failedStep <= 1 ? kStepSearch : kStepProgram, programmed.outcome.message());
    } else if (NothingProven(programmed.verify)) {
        // Programmed, but nothing was read back or exercised: not a checked token.
        result.ok = false;
        result.notVerified = true;
        result.step = kStepVerify;
        // The check's own words: nothing compared, and what could not be checked.
        result.message =
            OneLine(FormatMessage(MessageId::LineTokenNotVerified) + ": " + VerifyResultText(programmed.verify));
    } else if (!programmed.verify.equal()) {
        Failed(result, kStepVerify, FormatMessage(MessageId::LineNotChecked));  // never ok unverified
    } else {
        result.ok = true;
        // What the check could not prove stays on the record of a good token.
        if (!programmed.verify.unprovable.empty()) result.message = OneLine(VerifyResultText(programmed.verify));
        ctx_.observer.verified();
    }
}

Line::Worked Line::work(const Project& variant, TokenResult& result) {
    if (plan_.format && !formatted(result)) return Worked::Done;
    // Programming reads the token back after its last step; the line relies on that check.
    StepForwarder steps(ctx_.observer);
    ProgrammingContext pctx{ctx_.library, ctx_.random, ctx_.ui, steps, ctx_.tickCount};
    pctx.verify = true;
    const ProgrammingResult programmed = ProgramToken(pctx, variant, base_.properties().OwnerID);
    // Not a new token (the last run's, still in its socket): refused at the open, before any write.
    if (!plan_.format && programmed.failedStep == 2 && programmed.stop == ProgrammingStop::Open &&
        programmed.failure == ProgramFailure::Programmed)
        return Worked::NotNew;
    judge(programmed, result);
    return Worked::Done;
}

Line::TokenOutcome Line::withdrawNotNew(int64_t record, std::optional<uint64_t> serial, uint32_t tokenId) {
    // It gets no record and no serial.
    if (const Result withdrawn = store_.withdraw(record); !withdrawn) {
        abort(FormatMessage(MessageId::LineNotNewWithdrawFailed, withdrawn.text().c_str()));
        return TokenOutcome::EndRun;
    }
    if (serial && nextSerial_ == *serial + 1) nextSerial_ = *serial;
    ctx_.observer.notice(FormatMessage(MessageId::LineTokenNotNew, IdText(tokenId).c_str()));
    ctx_.observer.tokenWithdrawn(tokenId);
    return TokenOutcome::NotNew;
}

void Line::journal(const JournalEntry& entry, bool sync) {
    if (!journal_) return;
    if (const Result written = journal_->write(entry, sync); !written && !journalComplained_) {
        journalComplained_ = true;
        ctx_.observer.notice(FormatMessage(MessageId::LineJournalUnusable, written.text().c_str()));
    }
}

Line::TokenOutcome Line::recordOutcome(int64_t record, TokenResult& result, int64_t durationMs) {
    const RecordStatus status =
        result.ok ? RecordStatus::Ok : result.notVerified ? RecordStatus::NotVerified : RecordStatus::Failed;
    const JournalEntry outcome{record, status, result.step, result.message, durationMs};
    // Known outside the store first (no sync: a kill does not lose it, and a
    // power cut loses the store's unsynced completion as well).
    journal(outcome, false);
    const Result recorded = store_.complete(record, status, result.step, result.message, durationMs);
    if (recorded) {
        lastProgrammed_ = result.ok || result.notVerified;
        ++(result.ok ? summary_.ok : result.notVerified ? summary_.notVerified : summary_.failed);
        ctx_.observer.tokenFinished(result);
        return TokenOutcome::Done;
    }
    // The token's outcome is known but its completion is not written (a lock
    // held too long, a full disk, a vanished store). Say what really
    // happened, tried now and again at the run's end, and kept (synced) in
    // the journal should neither work; no further token is touched.
    const std::string why = recorded.text();
    const JournalEntry late = WhenUnwritten(outcome, why);
    journal(late, true);
    if (result.ok || result.notVerified) Failed(result, kStepRecord, FormatMessage(MessageId::LineRecordNotCompleted, why.c_str()));
    if (!store_.complete(record, late.status, late.step, late.message, late.durationMs)) unwritten_.push_back(late);
    ++summary_.failed;
    ctx_.observer.tokenFinished(result);
    abort(FormatMessage(MessageId::LineRecordCompleteFailed, why.c_str()));
    return TokenOutcome::EndRun;
}

Line::TokenOutcome Line::token(uint32_t tokenId, uint64_t index) {
    const auto started = Clock::now();
    // Two matching tokens: stop before anything is touched or recorded.
    if (secondTokenConnected()) {
        abort(OneLine(kProgramMsgSecondToken));
        return TokenOutcome::EndRun;
    }
    // Nothing is touched unless its record is written first.
    const DataRow* row = rowOf(index);
    std::unique_ptr<Reserved> reserved = recordFor(index, tokenId);
    if (!reserved) return TokenOutcome::EndRun;
    const int64_t record = reserved->reservation.record;
    const std::optional<uint64_t> serial = reserved->reservation.serial;

    TokenResult result;
    result.tokenId = tokenId;
    result.serial = serial;
    result.label = row != nullptr ? row->label : std::string();
    ctx_.observer.tokenReserved(record, row != nullptr ? std::optional<int64_t>(static_cast<int64_t>(rows_[index]) + 1)
                                                       : std::nullopt);
    ctx_.observer.tokenStarted(tokenId, serial, result.label);
    const Project variant = variantFor(row, serial, reserved->keys);
    reserved.reset();  // the keys are wiped; the project copy carries them now

    if (work(variant, result) == Worked::NotNew) return withdrawNotNew(record, serial, tokenId);
    result.seconds = std::chrono::duration<double>(Clock::now() - started).count();
    return recordOutcome(record, result, static_cast<int64_t>(result.seconds * 1000.0 + 0.5));
}

void Line::writeLateCompletions() {
    std::vector<JournalEntry> left;
    for (const JournalEntry& u : unwritten_) {
        const Result written = store_.complete(u.record, u.status, u.step, u.message, u.durationMs);
        if (written) continue;
        left.push_back(u);
        ctx_.observer.notice(FormatMessage(MessageId::LineRecordStaysPending, static_cast<long long>(u.record),
                                           written.text().c_str(), StatusName(u.status),
                                           (u.message.empty() ? std::string() : ", " + u.message).c_str()));
    }
    unwritten_ = std::move(left);
}

bool Line::completeFromJournals() {
    int completed = 0;
    for (OutcomeJournal::Left& left : OutcomeJournal::LeftBehind(journalDirectory(), store_.where())) {
        const auto batch = store_.batch(left.batch);
        if (!batch) continue;  // kept for a later run that can read the store
        if (batch->runId != left.runId) {
            left.remove();  // another store now has the path: nothing of it is here
            continue;
        }
        const auto records = store_.records(left.batch);
        if (!records) {
            abort(FormatMessage(MessageId::LineJournalUnusable, records.result().text().c_str()));
            return false;
        }
        for (const JournalEntry& e : left.entries) {
            const auto it = std::find_if(records->begin(), records->end(),
                                         [&](const TokenRecord& r) { return r.id == e.record; });
            if (it == records->end() || it->status != RecordStatus::Pending) continue;  // written after all
            // Never tried, or cut short by the run's end: not written when it was due.
            const JournalEntry entry = e.refused ? e : WhenUnwritten(e, kRunEndedUnwritten);
            if (const Result written = store_.complete(e.record, entry.status, entry.step, entry.message, entry.durationMs);
                !written) {
                abort(FormatMessage(MessageId::LineJournalUnusable, written.text().c_str()));
                return false;
            }
            ++completed;
        }
        left.remove();
    }
    if (completed > 0) ctx_.observer.notice(FormatMessage(MessageId::LineJournalCompleted, completed));
    return true;
}

bool Line::settleEarlierRuns() {
    journalDirectory_ = ctx_.journalDirectory.empty() ? DefaultJournalDirectory() : ctx_.journalDirectory;
    // This run's journal first (held, so not taken for a left one): a run
    // that can keep none changes no record.
    const auto mine = store_.batch(batch_);
    const std::string station = mine ? mine->station : LocalStation();
    auto made = OutcomeJournal::Create(journalDirectory(), store_.where(), station, batch_, store_.runId());
    if (!made) {
        abort(FormatMessage(MessageId::LineJournalUnusable, made.result().text().c_str()));
        return false;
    }
    journal_ = std::move(made).value();
    // What the journals know goes first: the rest is all that is interrupted.
    if (!completeFromJournals()) return false;
    if (const auto marked = store_.markInterrupted(); !marked) {
        abort(FormatMessage(MessageId::LineInterruptedCheckFailed, marked.result().text().c_str()));
        return false;
    } else if (*marked > 0) {
        ctx_.observer.notice(FormatMessage(MessageId::LineInterruptedMarked, *marked));
    }
    return true;
}

bool Line::chooseRows() {
    rows_.clear();
    if (!plan_.haveData) return true;
    std::vector<int64_t> done;
    if (!plan_.dataRestart) {
        const auto found = store_.doneDataRows(plan_.dataHash);
        if (!found) {
            abort(FormatMessage(MessageId::LineRowsUnreadable, found.result().text().c_str()));
            return false;
        }
        done = *found;
    }
    for (size_t i = 0; i < plan_.rows.size(); ++i) {
        if (!std::binary_search(done.begin(), done.end(), static_cast<int64_t>(i) + 1)) rows_.push_back(i);
    }
    const std::string name = "'" + plan_.dataName + "'";
    // The way to start over, where the caller has one.
    const std::string hint = plan_.dataRestartName.empty()
                                 ? std::string()
                                 : " " + FormatMessage(MessageId::LineRowsRestartHint, plan_.dataRestartName.c_str());
    if (rows_.empty()) {
        abort(FormatMessage(MessageId::LineRowsAllDone, name.c_str()) + hint);
        return false;
    }
    if (rows_.size() < plan_.rows.size()) {
        const size_t first = rows_.front();
        ctx_.observer.notice(FormatMessage(MessageId::LineRowsResumed, name.c_str(),
                                           static_cast<unsigned>(plan_.rows.size() - rows_.size()),
                                           static_cast<unsigned>(plan_.rows.size()), static_cast<unsigned>(first + 1),
                                           plan_.rows[first].line) +
                             hint);
    }
    return true;
}

LineSummary Line::run() {
    if (!settleEarlierRuns()) return summary_;
    if (!chooseRows()) return summary_;
    if (plan_.serial) nextSerial_ = plan_.serial->start;
    // At most the count, and never more than the rows left; UINT64_MAX: open-ended.
    uint64_t limit = plan_.count ? *plan_.count : UINT64_MAX;
    if (plan_.haveData) limit = std::min<uint64_t>(limit, rows_.size());
    for (uint64_t index = 0; index < limit;) {
        uint32_t tokenId = 0;
        bool atStart = false;
        if (!waitForToken(&tokenId, &atStart)) break;
        if (plan_.format && atStart && !plan_.formatPresent &&
            ProbeFreshness(ctx_.library, ctx_.random, base_.properties().OwnerID) == Freshness::Programmed) {
            // Perhaps the last run's good token: formatting it needs the operator's word.
            ctx_.observer.notice(
                plan_.formatPresentName.empty()
                    ? FormatMessage(MessageId::LineTokenPresent, IdText(tokenId).c_str())
                    : FormatMessage(MessageId::LineTokenPresentNoOption, IdText(tokenId).c_str(),
                                    plan_.formatPresentName.c_str()));
            waitForRemoval(true);
            continue;
        }
        const TokenOutcome outcome = token(tokenId, index);
        if (outcome == TokenOutcome::EndRun) break;
        if (outcome == TokenOutcome::NotNew) {
            waitForRemoval(true);
            continue;
        }
        if (index + 1 == limit) break;  // the last one's removal is not awaited
        if (stopping()) break;
        ++index;
        reserveAhead(index);
        waitForRemoval(lastProgrammed_);
    }
    dropAhead();
    if (serialJumps_ > 1) ctx_.observer.notice(FormatMessage(MessageId::LineSerialUsedAgain, serialJumps_ - 1));
    writeLateCompletions();
    // Every outcome is in the records and on the store's disk: nothing for a
    // later run to complete. Until the store says so, the journal stays.
    if (unwritten_.empty()) {
        if (const Result flushed = store_.flush(); flushed) {
            journal_->remove();
        } else if (!summary_.aborted) {
            abort(FormatMessage(MessageId::LineJournalKept, flushed.text().c_str()));
        }
    }
    journal_.reset();
    return summary_;
}

}  // namespace

LineSummary RunLine(LineContext& ctx, const Project& base, const LinePlan& plan, RecordsStore& store, int64_t batch) {
    Line line(ctx, base, plan, store, batch);
    return line.run();
}

}  // namespace brevon::line
