#include "sim/token_engine.h"

#include <algorithm>
#include <cstring>

#include "cipher/aes.h"
#include "frame/frame.h"
#include "frame/protocol.h"
#include "frame/settings.h"
#include "platform/platform.h"

namespace brevon::sim {

void TokenSessionState::clear() {
    platform::SecureWipe(key, sizeof key);
    *this = TokenSessionState{};
}

namespace {

// What the token's random bytes are for; each use has a stream of its own.
enum class RandomUse : uint8_t { OpenRandom = 1, ReplyCounterStart = 2, CounterFiller = 3 };

// The system's random bytes, or with a fixed seed a splitmix64 stream from
// the seed, the sequence number and the use.
void TokenRandom(const EngineOverrides& overrides, uint32_t sequence, RandomUse use, uint8_t* out, size_t size) {
    if (!overrides.fixedRandom) {
        platform::OsRandom(out, size);
        return;
    }
    uint64_t state = *overrides.fixedRandom ^ (uint64_t{sequence} << 8) ^ static_cast<uint64_t>(use);
    for (size_t i = 0; i < size; i += 8) {
        state += 0x9E3779B97F4A7C15ull;
        uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        for (size_t k = 0; k < 8 && i + k < size; ++k) out[i + k] = static_cast<uint8_t>(z >> (8 * k));
    }
}

// Only bits 0-23 enter the keystream, so a counter whose low 24 bits are 0
// would repeat another's stream; such values are skipped like 0 itself.
// A token that answers under the request's sequence number starts from it.
uint32_t NextReplyCounter(TokenSessionState& s, const TokenBehaviour& b, uint32_t sequence) {
    if (b.replyCounter == TokenBehaviour::ReplyCounter::Sequence) s.replyCounter = sequence - 1;
    do {
        ++s.replyCounter;
    } while ((s.replyCounter & 0xFFFFFFu) == 0);
    return s.replyCounter;
}

// The next request must come with a higher sequence number (modulo 2^32) than
// the previous one, so a recorded frame cannot be played again.
bool SequenceAcceptable(const TokenSessionState& s, uint32_t seq) {
    if (!s.haveSequence) return true;
    const uint32_t step = seq - s.lastSequence;
    return step != 0 && step < 0x80000000u;
}

void ClearReply(uint32_t& counter, uint8_t data[16], uint8_t control[16]) {
    counter = 0;
    std::memset(data, 0, 16);
    std::memset(control, 0, 16);
}

// A reply sent in the clear (session open, refused frames outside a session).
void ClearTextReply(uint8_t status, uint8_t second, const uint8_t* data, uint32_t& counter, uint8_t replyData[16],
                    uint8_t replyControl[16]) {
    ClearReply(counter, replyData, replyControl);
    if (data != nullptr) std::memcpy(replyData, data, 16);
    replyControl[0] = status;
    replyControl[1] = second;
    MakeCheckField(replyData, replyControl, Settings().checkFieldFill);
}

// Usage counters count down the operations their bit names; with
// BRVNCC0_STOP_AT_ZERO a counter at 0 refuses the operation.
bool UsageAllowed(const SimToken& t, uint8_t bit1, uint8_t bit2) {
    for (const auto& c : t.counters) {
        const bool counts = (c.config1 & bit1) != 0 || (c.config2 & bit2) != 0;
        if (counts && (c.config1 & BRVNCC0_STOP_AT_ZERO) != 0 && c.value == 0) return false;
    }
    return true;
}

bool CountUsage(SimToken& t, uint8_t bit1, uint8_t bit2) {
    bool any = false;
    for (auto& c : t.counters) {
        if ((c.config1 & bit1) != 0 || (c.config2 & bit2) != 0) {
            c.value = static_cast<uint16_t>(c.value - 1);
            any = true;
        }
    }
    return any;
}

// Increment or decrement with the counter's rules: 16-bit wrap-around, or
// refusal (0x33) when BRVNCC0_STOP_AT_ZERO is set and the step would cross zero.
bool StepCounter(CounterEntry& c, int delta) {
    const bool stop = (c.config1 & BRVNCC0_STOP_AT_ZERO) != 0;
    if (stop && delta < 0 && c.value == 0) return false;
    if (stop && delta > 0 && c.value == 0xFFFF) return false;
    c.value = static_cast<uint16_t>(c.value + delta);
    return true;
}

struct CommandContext {
    SimToken& token;
    TokenSessionState& session;
    uint8_t op;
    uint8_t index;
    uint8_t argument;
    const uint8_t* data;    // decrypted request data
    uint8_t* replyData;     // zeroed
    bool changed = false;
    const EngineOverrides* overrides = nullptr;  // where the token's random bytes come from
    uint32_t sequence = 0;

    bool has(uint8_t m1, uint8_t m2) const { return (session.rights1 & m1) != 0 || (session.rights2 & m2) != 0; }
    bool fresh() const { return token.state == TokenState::Fresh; }
};

uint8_t MemoryCommand(CommandContext& c) {
    const bool read = c.op == OpcodeByte(Opcode::MemRead);
    if (!c.has(read ? BRVNPC0_MEM_READ : BRVNPC0_MEM_WRITE, 0)) return kReplyWrongPassword;
    if (c.index >= c.token.memory.size()) return kReplyOutOfRange;
    auto& sector = c.token.memory[c.index];
    if (read) {
        if (c.fresh() && c.token.behaviour.freshMemory == TokenBehaviour::FreshMemory::Refused) return kReplyNotAllowed;
        if (!UsageAllowed(c.token, BRVNCC0_NVMEM_READ, 0)) return kReplyExhausted;
        c.changed |= CountUsage(c.token, BRVNCC0_NVMEM_READ, 0);
        std::memcpy(c.replyData, sector.data.data(), 16);
        return 0;
    }
    if (sector.locked) return kReplyNotAllowed;
    const bool lock = c.op == OpcodeByte(Opcode::MemWriteLock);
    if (lock && c.index >= c.token.protectMemorySize()) return kReplyCannotLock;
    if (!UsageAllowed(c.token, BRVNCC0_NVMEM_WRITE, 0)) return kReplyExhausted;
    CountUsage(c.token, BRVNCC0_NVMEM_WRITE, 0);
    std::memcpy(sector.data.data(), c.data, 16);
    sector.locked = lock;
    c.changed = true;
    return 0;
}

uint8_t CipherCommand(CommandContext& c) {
    const bool encrypt = c.op == OpcodeByte(Opcode::Encrypt);
    if (!c.has(encrypt ? BRVNPC0_ENCRYPT : BRVNPC0_DECRYPT, 0)) return kReplyWrongPassword;
    if (c.index >= c.token.passwords.size()) return kReplyOutOfRange;
    const auto& pw = c.token.passwords[c.index];
    // The named password must itself allow being used this way.
    if ((pw.config2 & (encrypt ? BRVNPC1_ENCRYPT_PASS : BRVNPC1_DECRYPT_PASS)) == 0) return kReplyWrongPassword;
    if (!UsageAllowed(c.token, 0, BRVNCC1_PASS)) return kReplyExhausted;
    c.changed |= CountUsage(c.token, 0, BRVNCC1_PASS);
    std::memcpy(c.replyData, c.data, 16);
    if (encrypt) AesEncryptBlock(pw.key.data(), c.replyData);
    else AesDecryptBlock(pw.key.data(), c.replyData);
    return 0;
}

uint8_t CounterCommand(CommandContext& c) {
    uint8_t sessionRight = BRVNPC1_CNT_READ;
    uint8_t counterRight1 = 0;
    uint8_t counterRight2 = 0;
    switch (c.op) {
        case OpcodeByte(Opcode::CntRead): counterRight1 = BRVNCC0_READ; break;
        case OpcodeByte(Opcode::CntIncRead): counterRight1 = BRVNCC0_INC_READ; break;
        case OpcodeByte(Opcode::CntDecRead): counterRight1 = BRVNCC0_DEC_READ; break;
        case OpcodeByte(Opcode::CntWrite): sessionRight = BRVNPC1_CNT_WRITE; counterRight1 = BRVNCC0_WRITE; break;
        case OpcodeByte(Opcode::CntEncryptRead): counterRight1 = BRVNCC0_INC_ENCRYPT_READ; break;
        case OpcodeByte(Opcode::CntConfig): sessionRight = BRVNPC1_CNT_CONFIG; counterRight2 = BRVNCC1_CONFIG_ENABLED; break;
        case OpcodeByte(Opcode::CntPrepare): sessionRight = BRVNPC1_CNT_CONFIG; break;  // programming: the counter has no rights yet
        default: return kReplyUnknownCommand;
    }
    if (c.op == OpcodeByte(Opcode::CntPrepare) && !c.fresh()) return kReplyNotAllowed;
    if (!c.has(0, sessionRight)) return kReplyWrongPassword;
    if (c.index >= c.token.counters.size()) return kReplyOutOfRange;
    auto& counter = c.token.counters[c.index];
    if ((counter.config1 & counterRight1) == 0 && (counter.config2 & counterRight2) == 0 && c.op != OpcodeByte(Opcode::CntPrepare))
        return kReplyNotAllowed;
    auto putValue = [&] {
        c.replyData[0] = static_cast<uint8_t>(counter.value);
        c.replyData[1] = static_cast<uint8_t>(counter.value >> 8);
    };
    switch (c.op) {
        case OpcodeByte(Opcode::CntRead): putValue(); return 0;
        case OpcodeByte(Opcode::CntIncRead):
        case OpcodeByte(Opcode::CntDecRead):
            if (!StepCounter(counter, c.op == OpcodeByte(Opcode::CntIncRead) ? 1 : -1)) return kReplyExhausted;
            c.changed = true;
            putValue();
            return 0;
        case OpcodeByte(Opcode::CntWrite):
            counter.value = static_cast<uint16_t>(c.data[0] | (c.data[1] << 8));
            c.changed = true;
            return 0;
        case OpcodeByte(Opcode::CntEncryptRead): {
            if (c.argument >= c.token.passwords.size()) return kReplyOutOfRange;
            const auto& pw = c.token.passwords[c.argument];
            if ((pw.config2 & BRVNPC1_CNT_ENCRYPT_PASS) == 0) return kReplyWrongPassword;
            if (!StepCounter(counter, 1)) return kReplyExhausted;
            c.changed = true;
            // value (LSB first), counter number, 0, recipient ID (MSB first), 8 random bytes
            putValue();
            c.replyData[2] = c.index;
            c.replyData[3] = 0;
            for (int i = 0; i < 4; ++i) c.replyData[4 + i] = static_cast<uint8_t>(c.token.id() >> (24 - 8 * i));
            TokenRandom(*c.overrides, c.sequence, RandomUse::CounterFiller, c.replyData + 8, 8);
            AesEncryptBlock(pw.key.data(), c.replyData);
            return 0;
        }
        default:  // 0x36 configuration, 0x37 preparation
            counter.config1 = c.data[0];
            counter.config2 = c.data[1];
            c.changed = true;
            return 0;
    }
}

uint8_t PasswordCommand(CommandContext& c) {
    if (c.op == OpcodeByte(Opcode::ProgramPrepare)) {
        // Programming preparation: the rights of password 0, the programming password.
        if (!c.fresh()) return kReplyNotAllowed;
        if (c.index != 0 || c.token.passwords.empty()) return kReplyOutOfRange;
        c.token.passwords[0].config1 = c.data[0];
        c.token.passwords[0].config2 = c.data[1];
        c.changed = true;
        return 0;
    }
    const bool write = c.op == OpcodeByte(Opcode::PassWrite);
    if (!c.has(write ? BRVNPC0_PASS_WRITE : BRVNPC0_PASS_CONFIG, 0)) return kReplyWrongPassword;
    if (c.index >= c.token.passwords.size()) return kReplyOutOfRange;
    auto& pw = c.token.passwords[c.index];
    // Once programmed, a password changes only where its own bits allow it;
    // the session that programs a fresh token writes them all.
    if (!c.session.freshSession && (pw.config2 & (write ? BRVNPC1_WRITE_ENABLED : BRVNPC1_CONFIG_ENABLED)) == 0)
        return kReplyNotAllowed;
    if (write) {
        std::memcpy(pw.key.data(), c.data, 16);
    } else {
        pw.config1 = c.data[0];
        pw.config2 = c.data[1];
    }
    if (c.session.freshSession) c.session.passwordsWritten = true;
    if (c.fresh() && c.token.behaviour.leavesFresh == TokenBehaviour::LeavesFresh::FirstPasswordWrite)
        c.token.state = TokenState::Programmed;
    c.changed = true;
    return 0;
}

uint8_t RunCommand(CommandContext& c) {
    switch (c.op >> 4) {
        case 0x1:
            if (c.op >= OpcodeByte(Opcode::MemRead) && c.op <= OpcodeByte(Opcode::MemWriteLock)) return MemoryCommand(c);
            break;
        case 0x2:
            if (c.op == OpcodeByte(Opcode::Encrypt) || c.op == OpcodeByte(Opcode::Decrypt)) return CipherCommand(c);
            break;
        case 0x3:
            if (c.op >= OpcodeByte(Opcode::CntRead) && c.op <= OpcodeByte(Opcode::CntPrepare)) return CounterCommand(c);
            break;
        case 0x4:
            if (c.op >= OpcodeByte(Opcode::PassWrite) && c.op <= OpcodeByte(Opcode::ProgramPrepare)) return PasswordCommand(c);
            break;
        default: break;
    }
    return kReplyUnknownCommand;
}

// The token proposes a password that it may propose (BRVNPC0_TOKEN) other
// than the program's own, the lowest or the highest numbered, or always the
// program's own; with none, the program's own.
uint8_t ChooseProposal(const SimToken& t, uint8_t programIndex) {
    using P = TokenBehaviour::Proposal;
    if (t.behaviour.proposal == P::ProgramsOwn) return programIndex;
    const size_t n = t.passwords.size();
    for (size_t k = 0; k < n; ++k) {
        const size_t i = t.behaviour.proposal == P::HighestOther ? n - 1 - k : k;
        if (i != programIndex && (t.passwords[i].config1 & BRVNPC0_TOKEN) != 0) return static_cast<uint8_t>(i);
    }
    return programIndex;
}

bool LeaveFreshState(SimToken& token, TokenSessionState& session) {
    const bool leave = session.open && session.freshSession && session.passwordsWritten &&
                       token.state == TokenState::Fresh;
    if (leave) token.state = TokenState::Programmed;
    return leave;
}

// Fresh: only the programming password 0 opens; the proposal 1 tells the
// program the token is fresh, and the formatted-token password stands for
// both passwords of the key. The status byte (0: open).
uint8_t OpenFresh(const SimToken& token, TokenSessionState& session, const uint8_t programRandom[16],
                  uint8_t programIndex, const uint8_t tokenRandom[16], uint8_t& proposal,
                  const EngineOverrides& overrides) {
    if (programIndex != 0) return kReplyWrongPassword;
    proposal = 1;
    if (overrides.proposal) proposal = *overrides.proposal;
    const auto& ftp = Settings().formattedTokenPassword;
    DeriveSessionKey(session.key, ftp.data(), programRandom, ftp.data(), tokenRandom);
    const bool all = token.passwords.empty() || token.behaviour.freshRights == TokenBehaviour::FreshRights::All;
    session.rights1 = all ? 0xFF : token.passwords[0].config1;
    session.rights2 = all ? 0xFF : token.passwords[0].config2;
    session.freshSession = true;
    return 0;
}

// Programmed: the named password opens with the key of the password the token proposes.
uint8_t OpenProgrammed(const SimToken& token, TokenSessionState& session, const uint8_t programRandom[16],
                       uint8_t programIndex, const uint8_t tokenRandom[16], uint8_t& proposal,
                       const EngineOverrides& overrides) {
    if (programIndex >= token.passwords.size()) return kReplyOutOfRange;
    const auto& own = token.passwords[programIndex];
    if (own.config1 == 0 && own.config2 == 0 && token.behaviour.unusedSlot == TokenBehaviour::UnusedSlot::Refused)
        return kReplyWrongPassword;  // an unused password opens nothing
    proposal = ChooseProposal(token, programIndex);
    if (overrides.proposal) proposal = *overrides.proposal;
    const auto& proposed = proposal < token.passwords.size() ? token.passwords[proposal].key : own.key;
    DeriveSessionKey(session.key, own.key.data(), programRandom, proposed.data(), tokenRandom);
    session.rights1 = own.config1;
    session.rights2 = own.config2;
    return 0;
}

// Random: start anywhere, so the program cannot assume the reply counter follows its own.
uint32_t ReplyCounterStart(const SimToken& token, const EngineOverrides& overrides) {
    if (token.behaviour.replyCounter != TokenBehaviour::ReplyCounter::Random) return 0;
    uint8_t bytes[4];
    TokenRandom(overrides, 0, RandomUse::ReplyCounterStart, bytes, sizeof bytes);
    return (uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 | uint32_t{bytes[3]} << 24) &
           0x7FFFFFFFu;
}

TalkResult SessionOpen(SimToken& token, TokenSessionState& session, const uint8_t programRandom[16],
                       uint8_t programIndex, uint32_t& replyCounter, uint8_t replyData[16], uint8_t replyControl[16],
                       const EngineOverrides& overrides) {
    TalkResult result;
    // A new open replaces whatever session the handle had.
    result.changed = LeaveFreshState(token, session);
    session.clear();
    uint8_t tokenRandom[16];
    TokenRandom(overrides, 0, RandomUse::OpenRandom, tokenRandom, sizeof tokenRandom);
    uint8_t proposal = 0;
    uint8_t status =
        token.state == TokenState::Fresh
            ? OpenFresh(token, session, programRandom, programIndex, tokenRandom, proposal, overrides)
            : OpenProgrammed(token, session, programRandom, programIndex, tokenRandom, proposal, overrides);
    if (status != 0) status = token.behaviour.refusal(status);
    if (overrides.statusByte) status = *overrides.statusByte;
    if (status == 0) {
        session.open = true;
        session.replyCounter = ReplyCounterStart(token, overrides);
    } else {
        session.clear();
        std::memset(tokenRandom, 0, sizeof tokenRandom);
    }
    ClearTextReply(status, proposal, tokenRandom, replyCounter, replyData, replyControl);
    platform::SecureWipe(tokenRandom, sizeof tokenRandom);
    return result;
}

TalkResult Format(SimToken& token, TokenSessionState& session, const uint8_t data[16], const uint8_t control[16],
                  uint32_t& replyCounter, uint8_t replyData[16], uint8_t replyControl[16]) {
    TalkResult result;
    if (!std::equal(token.formatPassword.begin(), token.formatPassword.end(), data)) {
        // The token answers, refusing: the program reads the plain status 0 as a wrong password.
        ClearTextReply(kReplyWrongPassword, 0, nullptr, replyCounter, replyData, replyControl);
        return result;
    }
    session.clear();
    FormatToken(token, control[1]);
    // The token restarts after formatting, so the library loses it for this exchange.
    ClearReply(replyCounter, replyData, replyControl);
    result.status = kStatusNotConnected;
    result.changed = true;
    return result;
}

}  // namespace

bool TokenSessionEnded(SimToken& token, TokenSessionState& session) {
    const bool changed = LeaveFreshState(token, session);
    session.clear();
    return changed;
}

namespace {

// Session open and format travel in the clear.
TalkResult ClearTextTalk(SimToken& token, TokenSessionState& session, uint8_t data[16], uint8_t control[16],
                         uint32_t& replyCounter, uint8_t replyData[16], uint8_t replyControl[16],
                         const EngineOverrides& overrides) {
    TalkResult result;
    if (VerifyCheckField(data, control, Settings().checkFieldFill)) {
        ClearTextReply(kReplyFrameRejected, 0, nullptr, replyCounter, replyData, replyControl);
        return result;
    }
    if (control[0] == OpcodeByte(Opcode::SessionOpen))
        result = SessionOpen(token, session, data, control[1], replyCounter, replyData, replyControl, overrides);
    else if (control[0] == OpcodeByte(Opcode::Format))
        result = Format(token, session, data, control, replyCounter, replyData, replyControl);
    else
        ClearTextReply(kReplyUnknownCommand, 0, nullptr, replyCounter, replyData, replyControl);
    return result;
}

// The status byte of an authenticated request (0: done); a close is done with
// nothing to run, and `closing` says so.
uint8_t RunSessionRequest(SimToken& token, TokenSessionState& session, uint32_t sequence, uint8_t data[16],
                          const uint8_t control[16], uint8_t replyData[16], const EngineOverrides& overrides,
                          bool& closing, TalkResult& result) {
    if (overrides.statusByte) return *overrides.statusByte;
    if (control[0] == OpcodeByte(Opcode::SessionClose)) {
        closing = true;
        return 0;
    }
    CommandContext c{token, session, control[0], control[1], control[2], data, replyData};
    c.overrides = &overrides;
    c.sequence = sequence;
    uint8_t status = RunCommand(c);
    result.changed = c.changed;
    if (status != 0) {
        std::memset(replyData, 0, 16);
        if (status != kReplyUnknownCommand) status = token.behaviour.refusal(status);
    }
    return status;
}

// The reply with its check field, under the keystream of the reply counter the token chose.
void SealReply(const SimToken& token, TokenSessionState& session, uint32_t sequence, uint8_t status,
               uint32_t& replyCounter, uint8_t replyData[16], uint8_t replyControl[16]) {
    replyControl[0] = status;
    MakeCheckField(replyData, replyControl, Settings().checkFieldFill);
    const uint32_t counter = NextReplyCounter(session, token.behaviour, sequence);
    ApplyKeystream(replyData, counter, session.key, 0, 1);
    ApplyKeystream(replyControl, counter, session.key, 1, 1);
    replyCounter = counter;
}

}  // namespace

TalkResult TokenTalk(SimToken& token, TokenSessionState& session, uint32_t sequence, const uint8_t requestData[16],
                     const uint8_t requestControl[16], uint32_t& replyCounter, uint8_t replyData[16],
                     uint8_t replyControl[16], const EngineOverrides& overrides) {
    uint8_t data[16];
    uint8_t control[16];
    std::memcpy(data, requestData, 16);
    std::memcpy(control, requestControl, 16);
    if (sequence == 0) {
        const TalkResult result =
            ClearTextTalk(token, session, data, control, replyCounter, replyData, replyControl, overrides);
        platform::SecureWipe(data, sizeof data);
        return result;
    }

    // Inside a session: a request the token cannot authenticate gets a reply
    // counter of 0 and nothing else.
    TalkResult result;
    ClearReply(replyCounter, replyData, replyControl);
    if (!session.open || !SequenceAcceptable(session, sequence)) return result;
    ApplyKeystream(data, sequence, session.key, 0, 0);
    ApplyKeystream(control, sequence, session.key, 1, 0);
    if (VerifyCheckField(data, control, Settings().checkFieldFill)) {
        platform::SecureWipe(data, sizeof data);
        return result;
    }
    session.haveSequence = true;
    session.lastSequence = sequence;

    bool closing = false;
    const uint8_t status =
        RunSessionRequest(token, session, sequence, data, control, replyData, overrides, closing, result);
    SealReply(token, session, sequence, status, replyCounter, replyData, replyControl);
    // A token may end the session with a refusal: later requests go unauthenticated.
    const bool ends = status != 0 && token.behaviour.afterRefusal == TokenBehaviour::AfterRefusal::SessionEnds;
    if (closing || ends) result.changed |= TokenSessionEnded(token, session);
    platform::SecureWipe(data, sizeof data);
    return result;
}

}  // namespace brevon::sim
