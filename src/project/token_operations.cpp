#include "project/token_operations.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>

#include "platform/platform.h"
#include "platform/text_codec.h"
#include "project/project_passwords.h"
#include "token/commands.h"

namespace brevon {

namespace {

// How a row of the command's table is named, with its number as the "Nr." column shows it.
std::string RowName(Opcode command, uint8_t row) {
    // Encrypt and Decrypt fall through to this default, since their row is a password's. An
    // encrypted counter read is named by its counter, not by the password it uses.
    MessageId table = MessageId::RowWordPassword;
    switch (command) {
        case Opcode::MemRead:
        case Opcode::MemWrite:
        case Opcode::MemWriteLock: table = MessageId::RowWordSector; break;
        case Opcode::CntRead:
        case Opcode::CntIncRead:
        case Opcode::CntDecRead:
        case Opcode::CntWrite:
        case Opcode::CntEncryptRead:
        case Opcode::CntConfig: table = MessageId::RowWordCounter; break;
        default: break;
    }
    return std::string(MessageText(table)) + " nr " + std::to_string(row);
}

// The session always works from the project's own password table.
SessionContext ForProject(const TokenOperationContext& ctx, const PasswordTableView& passwords) {
    return SessionContext{ctx.library, ctx.random, passwords, ctx.tickCount};
}

OperationOutcome Done() { return OperationOutcome{OperationResult::Done, Outcome()}; }
OperationOutcome NotRun() { return OperationOutcome{OperationResult::NotRun, Outcome()}; }

// Owns one session for one operation: the close runs exactly once, also when
// the open failed and also when something throws on the way.
class ScopedSession {
public:
    explicit ScopedSession(SessionContext& ctx) : ctx_(ctx) {}
    ~ScopedSession() { close(); }
    ScopedSession(const ScopedSession&) = delete;
    ScopedSession& operator=(const ScopedSession&) = delete;

    Outcome open(CommandRights rights) { return OpenTokenSession(ctx_, session, rights.mask1, rights.mask2); }
    Outcome exchange() { return TokenExchange(ctx_, session); }
    void close() {
        if (closed_) return;
        closed_ = true;
        CloseTokenSession(ctx_, session);
    }

    // Holds the command and later its reply: the build step fills it, the exchange sends it, and
    // the write-back reads the reply from it before the next row is built.
    TokenSession session;

private:
    SessionContext& ctx_;
    bool closed_ = false;
};

// Hides the progress window exactly once, whichever way the run ends.
class ScopedProgress {
public:
    ScopedProgress(ProgressSink& sink, uint32_t maximum) : sink_(sink) { sink_.begin(maximum); }
    ~ScopedProgress() { end(); }
    ScopedProgress(const ScopedProgress&) = delete;
    ScopedProgress& operator=(const ScopedProgress&) = delete;
    void end() {
        if (ended_) return;
        ended_ = true;
        sink_.end();
    }

private:
    ProgressSink& sink_;
    bool ended_ = false;
};

using BuildRow = std::function<void(TokenSession&, uint8_t row)>;
using WriteBackRow = std::function<void(const TokenSession&, uint8_t row)>;

// Rows beyond 255 cannot be addressed by the row codecs nor by the command index.
uint32_t AddressableRows(uint32_t size) { return std::min(size, kMaxTableEntries); }

// One operation's session over the project's passwords. A failed exchange's
// outcome names the row it was for when the caller asks, so the operator
// knows which sector, counter or password the failure belongs to. The close
// runs exactly once.
class RowSession {
public:
    RowSession(const TokenOperationContext& outer, const Project& project)
        : nameRows_(outer.nameRows), passwords_(project), ctx_(ForProject(outer, passwords_)), session_(ctx_) {}

    // On failure the session is already closed; failure() says why.
    bool open(Opcode command) {
        failure_ = session_.open(RightsFor(command));
        if (failure_.ok()) return true;
        session_.close();
        return false;
    }
    bool exchange(Opcode command, uint8_t row, const BuildRow& build) {
        build(session_.session, row);
        failure_ = session_.exchange();
        if (failure_.ok()) return true;
        if (nameRows_) failure_.reworded(failure_.message() + "\n(" + RowName(command, row) + ")");
        session_.close();
        return false;
    }
    void close() { session_.close(); }
    const TokenSession& session() const { return session_.session; }
    OperationOutcome failed() { return OperationOutcome{OperationResult::Failed, std::move(failure_)}; }

private:
    bool nameRows_;
    ProjectPasswords passwords_;
    SessionContext ctx_;
    ScopedSession session_;
    Outcome failure_;
};

OperationOutcome RunAllRows(TokenOperationContext& outer, const Project& project, ProgressSink& progress,
                            Opcode command, uint32_t rows, const BuildRow& build, const WriteBackRow& writeBack) {
    if (!project.exists()) return NotRun();
    RowSession s(outer, project);
    if (!s.open(command)) return s.failed();
    ScopedProgress shown(progress, rows);
    for (uint32_t i = 0; i < AddressableRows(rows); ++i) {
        const auto row = static_cast<uint8_t>(i);
        if (!s.exchange(command, row, build)) {
            shown.end();
            return s.failed();
        }
        if (writeBack) writeBack(s.session(), row);
        progress.setPosition(i + 1);
        outer.ui.processEvents();
    }
    shown.end();
    s.close();
    return Done();
}

OperationOutcome RunOneRow(TokenOperationContext& outer, const Project& project, Opcode command, uint8_t row,
                           const BuildRow& build, const WriteBackRow& onSuccess) {
    RowSession s(outer, project);
    if (!s.open(command) || !s.exchange(command, row, build)) return s.failed();
    if (onSuccess) onSuccess(s.session(), row);
    s.close();
    return Done();
}

// For a size of 16, row 15 passes and row 16 does not. A size of 0 refuses row 0 too, although an
// empty table still stores one entry.
bool InTable(const Project& project, uint32_t row, uint32_t size) { return project.exists() && row < size; }

// --- memory -----------------------------------------------------------------

void BuildMemRead(TokenSession& s, uint8_t row) { BuildCommand(s, Opcode::MemRead, row); }

// A locked sector is written together with its lock.
BuildRow BuildMemWrite(const Project& project) {
    // Reads the row when the command is built, not when the callback is made, so a run sends the
    // values the project holds at that moment. The project is captured by reference and must
    // outlive the callback.
    return [&project](TokenSession& s, uint8_t row) {
        uint8_t data[16];
        uint8_t locked = 0;
        project.GetMemRow(row, data, locked);
        BuildMemoryWrite(s, row, data, locked != 0);
        // Sector contents are wiped from the stack once the command has been built.
        platform::SecureWipe(data, sizeof data);
    };
}

// The reply carries no lock flag: the row keeps the one it has.
WriteBackRow StoreMemRead(ProjectModel& model) {
    return [&model](const TokenSession& s, uint8_t row) {
        uint8_t data[16];
        uint8_t locked = 0;
        model.project().GetMemRow(row, data, locked);
        model.SetMemRow(row, s.replyData, locked);
        platform::SecureWipe(data, sizeof data);
    };
}

// --- counters ---------------------------------------------------------------

BuildRow BuildPlain(Opcode command) {
    // For commands that need just a row index. The opcode is captured by value, so the callback
    // can outlive this call.
    return [command](TokenSession& s, uint8_t row) { BuildCommand(s, command, row); };
}

BuildRow BuildCntWrite(const Project& project) {
    return [&project](TokenSession& s, uint8_t row) {
        uint32_t value = 0;
        uint8_t config1 = 0;
        uint8_t config2 = 0;
        project.GetCntRow(row, value, config1, config2);
        // A stored counter is 16 bits wide and GetCntRow merely widens it, so for a row inside the
        // table the cast drops nothing.
        BuildCounterWrite(s, row, static_cast<uint16_t>(value));
    };
}

BuildRow BuildCntConfig(const Project& project) {
    // The counterpart of BuildCntWrite: GetCntRow yields all three fields, and here the
    // configuration bytes are sent and the value is ignored.
    return [&project](TokenSession& s, uint8_t row) {
        uint32_t value = 0;
        uint8_t config1 = 0;
        uint8_t config2 = 0;
        project.GetCntRow(row, value, config1, config2);
        BuildCounterConfig(s, row, config1, config2);
    };
}

// The value from the reply; the row's configuration bytes stay as they were.
WriteBackRow StoreCntValue(ProjectModel& model, uint16_t* lastValue = nullptr) {
    return [&model, lastValue](const TokenSession& s, uint8_t row) {
        uint32_t old = 0;
        uint8_t config1 = 0;
        uint8_t config2 = 0;
        model.project().GetCntRow(row, old, config1, config2);
        const uint16_t value = ReplyCounterValue(s);
        model.SetCntRow(row, value, config1, config2);
        if (lastValue != nullptr) *lastValue = value;
    };
}

OperationOutcome StepCounter(TokenOperationContext& ctx, ProjectModel& model, uint32_t row, uint16_t& newValue,
                             Opcode command) {
    const Project& project = model.project();
    if (!InTable(project, row, project.properties().CounterTableSize)) return NotRun();
    uint16_t value = 0;
    OperationOutcome r =
        RunOneRow(ctx, project, command, static_cast<uint8_t>(row), BuildPlain(command), StoreCntValue(model, &value));
    if (r.done()) newValue = value;
    return r;
}

OperationOutcome Cipher(TokenOperationContext& ctx, const Project& project, Opcode command, uint32_t passwordRow,
                        const uint8_t in[16], uint8_t out[16]) {
    if (!project.exists()) return NotRun();
    const uint8_t index = static_cast<uint8_t>(passwordRow);
    return RunOneRow(
        ctx, project, command, index,
        [command, in](TokenSession& s, uint8_t row) { BuildCommand(s, command, row, std::span<const uint8_t>(in, 16)); },
        [out](const TokenSession& s, uint8_t) { std::memcpy(out, s.replyData, 16); });
}

}  // namespace

OperationOutcome ReadAllMemory(TokenOperationContext& ctx, ProjectModel& model, ProgressSink& progress) {
    const Project& project = model.project();
    return RunAllRows(ctx, project, progress, Opcode::MemRead, project.properties().NVMemorySize,
                      BuildMemRead, StoreMemRead(model));
}

OperationOutcome WriteAllMemory(TokenOperationContext& ctx, const Project& project, ProgressSink& progress) {
    return RunAllRows(ctx, project, progress, Opcode::MemWrite, project.properties().NVMemorySize,
                      BuildMemWrite(project), nullptr);
}

OperationOutcome ReadAllCounters(TokenOperationContext& ctx, ProjectModel& model, ProgressSink& progress) {
    const Project& project = model.project();
    return RunAllRows(ctx, project, progress, Opcode::CntRead, project.properties().CounterTableSize,
                      BuildPlain(Opcode::CntRead), StoreCntValue(model));
}

OperationOutcome WriteAllCounters(TokenOperationContext& ctx, const Project& project, ProgressSink& progress) {
    return RunAllRows(ctx, project, progress, Opcode::CntWrite, project.properties().CounterTableSize,
                      BuildCntWrite(project), nullptr);
}

OperationOutcome WriteAllCounterConfig(TokenOperationContext& ctx, const Project& project, ProgressSink& progress) {
    return RunAllRows(ctx, project, progress, Opcode::CntConfig, project.properties().CounterTableSize,
                      BuildCntConfig(project), nullptr);
}

OperationOutcome ReadMemoryRow(TokenOperationContext& ctx, ProjectModel& model, uint32_t row) {
    const Project& project = model.project();
    if (!InTable(project, row, project.properties().NVMemorySize)) return NotRun();
    return RunOneRow(ctx, project, Opcode::MemRead, static_cast<uint8_t>(row), BuildMemRead,
                     StoreMemRead(model));
}

OperationOutcome WriteMemoryRow(TokenOperationContext& ctx, const Project& project, uint32_t row) {
    if (!InTable(project, row, project.properties().NVMemorySize)) return NotRun();
    return RunOneRow(ctx, project, Opcode::MemWrite, static_cast<uint8_t>(row), BuildMemWrite(project),
                     nullptr);
}

OperationOutcome ReadCounterRow(TokenOperationContext& ctx, ProjectModel& model, uint32_t row) {
    const Project& project = model.project();
    if (!InTable(project, row, project.properties().CounterTableSize)) return NotRun();
    return RunOneRow(ctx, project, Opcode::CntRead, static_cast<uint8_t>(row),
                     BuildPlain(Opcode::CntRead), StoreCntValue(model));
}

OperationOutcome WriteCounterRow(TokenOperationContext& ctx, const Project& project, uint32_t row) {
    if (!InTable(project, row, project.properties().CounterTableSize)) return NotRun();
    return RunOneRow(ctx, project, Opcode::CntWrite, static_cast<uint8_t>(row), BuildCntWrite(project),
                     nullptr);
}

OperationOutcome WriteCounterConfigRow(TokenOperationContext& ctx, const Project& project, uint32_t row) {
    if (!InTable(project, row, project.properties().CounterTableSize)) return NotRun();
    return RunOneRow(ctx, project, Opcode::CntConfig, static_cast<uint8_t>(row), BuildCntConfig(project),
                     nullptr);
}

OperationOutcome IncrementCounterRow(TokenOperationContext& ctx, ProjectModel& model, uint32_t row,
                                     uint16_t& newValue) {
    return StepCounter(ctx, model, row, newValue, Opcode::CntIncRead);
}

OperationOutcome DecrementCounterRow(TokenOperationContext& ctx, ProjectModel& model, uint32_t row,
                                     uint16_t& newValue) {
    return StepCounter(ctx, model, row, newValue, Opcode::CntDecRead);
}

OperationOutcome ReadCounterEncrypted(TokenOperationContext& ctx, const Project& project, uint32_t row,
                                      uint32_t passwordNumber, uint8_t out[16]) {
    if (!InTable(project, row, project.properties().CounterTableSize)) return NotRun();
    const auto password = static_cast<uint8_t>(passwordNumber);
    return RunOneRow(
        ctx, project, Opcode::CntEncryptRead, static_cast<uint8_t>(row),
        [password](TokenSession& s, uint8_t r) { BuildCounterEncryptRead(s, r, password); },
        [out](const TokenSession& s, uint8_t) { std::memcpy(out, s.replyData, 16); });
}

OperationOutcome EncryptBlock(TokenOperationContext& ctx, const Project& project, uint32_t passwordRow,
                              const uint8_t in[16], uint8_t out[16]) {
    return Cipher(ctx, project, Opcode::Encrypt, passwordRow, in, out);
}

OperationOutcome DecryptBlock(TokenOperationContext& ctx, const Project& project, uint32_t passwordRow,
                              const uint8_t in[16], uint8_t out[16]) {
    return Cipher(ctx, project, Opcode::Decrypt, passwordRow, in, out);
}

std::string EncryptedReadText(const uint8_t bytes[16]) { return HexEncode({bytes, 16}, " ", ""); }
std::string EncryptResultText(const uint8_t bytes[16]) { return " " + HexEncode({bytes, 16}, "", " "); }
std::string DecryptResultText(const uint8_t bytes[16]) { return HexEncode({bytes, 16}, " ", ""); }

}  // namespace brevon
