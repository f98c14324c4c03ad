#pragma once
// The in-process stand-in for the token library, beside the simulator client:
// a few tokens on a pretend bus, each speaking the real frame protocol (check
// field, session key from the table passwords or, for a fresh token, from the
// formatted-token password, keystream), holding memory, counters and
// passwords and answering every command. Its table carries the object as its
// context, so each test owns its fake and nothing is shared between tests.
//
// A test can bend what happens: scripted search answers, statuses for the
// n-th session start or end, faults placed at a chosen session open, request
// or close, or a hook that answers the commands itself. Every library call
// (with the front end's own events, when a test adds them to `calls`), every
// talk as it arrived and every request, decrypted, are recorded.
#include <array>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cipher/aes.h"
#include "platform/text_codec.h"
#include "token/frame.h"
#include "token/library.h"
#include "token/protocol.h"
#include "token/random.h"
#include "token/settings.h"

namespace brevon::test {

using Block = std::array<uint8_t, 16>;

enum class Phase { Open, Request, Close };

// What a fault does to one exchange.
struct FaultEffect {
    enum Kind { LibraryStatus, StatusByte, ZeroCounter, Counter, BrokenCheck, Proposal } kind = LibraryStatus;
    uint32_t value = 0;  // the status, status byte, reply counter or proposed password number
};

// Fires at the given session (1-based count of session opens on the bus),
// phase and, for requests, the 0-based request number within the session.
// Several faults at one place all apply.
struct TalkFault {
    int session = 1;
    Phase phase = Phase::Open;
    uint32_t request = 0;
    FaultEffect effect;
};

// One BRVN_Talk as the token saw it, keystream removed where it knew the key.
struct FakeRequest {
    int session = 0;  // session opens seen so far
    void* handle = nullptr;
    uint32_t timeout = 0;
    uint32_t sequence = 0;
    uint8_t opcode = 0;
    uint8_t index = 0;
    uint8_t control2 = 0;
    uint8_t control3 = 0;
    Block data{};
    Block control{};  // bytes 4-15 hold the fold result: all fill when intact
    bool checkIntact = false;
};

// One scripted answer of BRVN_FindToken.
struct FindReply {
    uint32_t status = 0;
    bool writesHandle = false;
    uint32_t count = 0;  // written back through the count pointer
    std::vector<uint32_t> values;
};

struct FindCall {
    uint32_t timeout, id;
    uint8_t mask, position;
    uint32_t countIn;  // the caller's capacity, 0xDEAD without a count pointer
};

struct FakeTokenState {
    uint32_t id = 0;
    bool fresh = true;      // opens with the formatted-token password and proposes password 1
    uint8_t proposal = 0;   // the password a programmed token proposes in its open reply
    std::array<uint32_t, 8> properties{};  // what a search with a properties buffer reads (ID first)
    std::map<uint8_t, Block> memory;
    std::map<uint8_t, bool> memoryLocked;
    std::map<uint8_t, uint16_t> counters;
    std::map<uint8_t, std::array<uint8_t, 2>> counterConfig;
    std::map<uint8_t, std::array<uint8_t, 2>> counterPrepared;
    std::map<uint8_t, Block> passwords;
    std::map<uint8_t, std::array<uint8_t, 2>> passwordConfig;
    std::optional<std::array<uint8_t, 2>> programPrepared;
};

class FakeTokenLibrary {
public:
    // The bus.
    std::vector<FakeTokenState> tokens;
    // Scripted search answers, used in order before the bus is asked; then
    // findRepeat, when set, answers every further search.
    std::deque<FindReply> findReplies;
    std::optional<FindReply> findRepeat;
    uint32_t versionStatus = 0;
    std::array<uint32_t, 3> version{1, 0, 2};
    std::map<int, uint32_t> startStatus;  // n-th BRVN_StartSession (1-based) -> status
    std::map<int, uint32_t> endStatus;    // n-th BRVN_EndSession (1-based) -> status
    std::vector<TalkFault> faults;
    // Replaces the built-in handling of every command but the close: fills the
    // reply data, returns the status byte.
    std::function<uint8_t(const FakeRequest&, uint8_t replyData[16])> onCommand;

    // The format request as it arrived, and the status it gets.
    Block formatData{};
    Block formatControl{};
    uint32_t formatTimeout = 0;
    uint32_t formatSequence = 0xFFFFFFFF;
    uint32_t formatStatus = kStatusNotConnected;
    // A format answered with 0x600 gives the token its new lowest ID byte and
    // the fresh state, as a real token does; false: the status lies.
    bool formatLands = true;

    // What happened.
    std::vector<std::string> calls;  // "version", "find1", "find0", "free", "start", "talk:43", "end"
    std::vector<FindCall> finds;
    std::vector<FakeRequest> talks;     // every BRVN_Talk, in order
    std::vector<FakeRequest> requests;  // the commands inside sessions (no open, close or format)
    std::vector<void*> handedOut;       // every handle a search wrote
    std::vector<void*> freed;
    int findSuccesses = 0;
    int frees = 0;
    int sessions = 0;  // session opens seen
    int starts = 0;
    int ends = 0;
    Block lastSessionKey{};  // the key the token derived at the last accepted open
    uint32_t replyCounterBase = 0x00100000;

    FakeTokenLibrary() = default;
    FakeTokenLibrary(const FakeTokenLibrary&) = delete;
    FakeTokenLibrary& operator=(const FakeTokenLibrary&) = delete;

    // A table over this object; it must outlive the table.
    TokenLibraryTable table() { return TableOver(*this); }

    int liveHandles() const { return static_cast<int>(live_.size()); }
    int countCalls(const std::string& name) const {
        int n = 0;
        for (const auto& c : calls) n += c == name ? 1 : 0;
        return n;
    }
    // Opcodes of every talk after a session open (commands and closes), in order.
    std::vector<uint8_t> opcodes() const {
        std::vector<uint8_t> out;
        for (const auto& r : talks)
            if (r.sequence != 0) out.push_back(r.opcode);
        return out;
    }
    FakeTokenState& token(size_t i = 0) { return tokens.at(i); }
    FakeTokenState& addToken(uint32_t id, bool fresh = true) {
        tokens.emplace_back();
        tokens.back().id = id;
        tokens.back().fresh = fresh;
        tokens.back().properties[0] = id;
        return tokens.back();
    }
    // A programmed token with `count` table passwords whose keys differ per row.
    FakeTokenState& addProgrammedToken(uint32_t id, size_t count) {
        FakeTokenState& t = addToken(id, false);
        for (size_t i = 0; i < count; ++i) {
            Block key{};
            for (size_t b = 0; b < 16; ++b) key[b] = static_cast<uint8_t>(0x10 * i + b + 1);
            t.passwords[static_cast<uint8_t>(i)] = key;
        }
        return t;
    }

private:
    // The six entry points below are what the table calls.
    template <typename Impl>
    friend TokenLibraryTable brevon::TableOver(Impl& impl);

    struct Session {
        bool open = false;
        Block key{};
        uint32_t requestNumber = 0;
    };
    std::set<uintptr_t> live_;
    std::map<uintptr_t, size_t> handleToken_;
    std::map<uintptr_t, Session> sessions_;
    uintptr_t nextHandle_ = 0x1000;

    static uint8_t fill() { return Settings().checkFieldFill; }

    void* newHandle(std::optional<size_t> tokenIndex) {
        const uintptr_t h = nextHandle_++;
        live_.insert(h);
        if (tokenIndex) handleToken_[h] = *tokenIndex;
        handedOut.push_back(reinterpret_cast<void*>(h));
        ++findSuccesses;
        return reinterpret_cast<void*>(h);
    }

    uint32_t BRVN_GetVersion(uint32_t* a, uint32_t* b, uint32_t* c) {
        calls.push_back("version");
        *a = version[0];
        *b = version[1];
        *c = version[2];
        return versionStatus;
    }

    uint32_t BRVN_FindToken(void** handle, uint32_t timeout, uint32_t id, uint8_t mask, uint8_t position, uint32_t* count,
                       uint32_t* props) {
        calls.push_back(position == 1 ? "find1" : "find0");
        finds.push_back({timeout, id, mask, position, count ? *count : 0xDEAD});
        if (!findReplies.empty() || findRepeat) {
            FindReply r = findReplies.empty() ? *findRepeat : findReplies.front();
            if (!findReplies.empty()) findReplies.pop_front();
            if (r.writesHandle) *handle = newHandle(tokens.empty() ? std::nullopt : std::optional<size_t>(0));
            // Never write more words than the caller's capacity.
            if (count && props) {
                for (size_t i = 0; i < r.values.size() && i < *count; ++i) props[i] = r.values[i];
                *count = r.count;
            }
            return r.status;
        }
        const uint32_t fullMask = 0xFFFFFF00u | mask;
        size_t seen = 0;
        for (size_t i = 0; i < tokens.size(); ++i) {
            if ((tokens[i].id & fullMask) != (id & fullMask)) continue;
            if (seen++ != position) continue;
            *handle = newHandle(i);
            if (count && props) {
                for (size_t k = 0; k < tokens[i].properties.size() && k < *count; ++k) props[k] = tokens[i].properties[k];
                *count = static_cast<uint32_t>(tokens[i].properties.size());
            }
            return kStatusOk;
        }
        return kStatusNotConnected;
    }

    uint32_t BRVN_FreeToken(void* handle) {
        calls.push_back("free");
        ++frees;
        freed.push_back(handle);
        live_.erase(reinterpret_cast<uintptr_t>(handle));
        return kStatusOk;
    }

    uint32_t BRVN_StartSession(void* handle, uint32_t) {
        calls.push_back("start");
        ++starts;
        if (auto it = startStatus.find(starts); it != startStatus.end()) return it->second;
        return live_.count(reinterpret_cast<uintptr_t>(handle)) ? kStatusOk : kStatusAccess;
    }

    uint32_t BRVN_EndSession(void* handle) {
        calls.push_back("end");
        ++ends;
        sessions_[reinterpret_cast<uintptr_t>(handle)].open = false;
        if (auto it = endStatus.find(ends); it != endStatus.end()) return it->second;
        return kStatusOk;
    }

    std::vector<FaultEffect> faultsAt(Phase phase, uint32_t request) const {
        std::vector<FaultEffect> out;
        for (const auto& fault : faults)
            if (fault.session == sessions && fault.phase == phase && (phase != Phase::Request || fault.request == request))
                out.push_back(fault.effect);
        return out;
    }
    static const FaultEffect* find(const std::vector<FaultEffect>& effects, FaultEffect::Kind kind) {
        for (const auto& e : effects)
            if (e.kind == kind) return &e;
        return nullptr;
    }

    // Fills the reply in the session's protection; faults bend it on the way.
    static void Reply(const std::vector<FaultEffect>& effects, bool encrypted, const uint8_t key[16], uint32_t counter,
                      uint8_t statusByte, uint8_t proposal, const uint8_t data[16], uint32_t* replyCounter,
                      uint8_t replyData[16], uint8_t replyCtl[16]) {
        std::memcpy(replyData, data, 16);
        std::memset(replyCtl, 0, 16);
        replyCtl[0] = statusByte;
        replyCtl[1] = proposal;
        if (const auto* e = find(effects, FaultEffect::StatusByte)) replyCtl[0] = static_cast<uint8_t>(e->value);
        if (const auto* e = find(effects, FaultEffect::Proposal)) replyCtl[1] = static_cast<uint8_t>(e->value);
        MakeCheckField(replyData, replyCtl, fill());
        if (find(effects, FaultEffect::BrokenCheck)) replyCtl[9] ^= 0x40;
        if (find(effects, FaultEffect::ZeroCounter)) counter = 0;
        // A counter put in by a fault is the one the reply is protected under.
        if (const auto* e = find(effects, FaultEffect::Counter)) counter = e->value;
        *replyCounter = encrypted || find(effects, FaultEffect::Counter) ? counter : 0;
        if (encrypted && counter != 0) {
            ApplyKeystream(replyData, counter, key, 0, 1);
            ApplyKeystream(replyCtl, counter, key, 1, 1);
        }
    }

    FakeRequest record(void* handle, uint32_t timeout, uint32_t seq, const uint8_t data[16], const uint8_t ctl[16]) {
        FakeRequest r;
        r.session = sessions;
        r.handle = handle;
        r.timeout = timeout;
        r.sequence = seq;
        r.opcode = ctl[0];
        r.index = ctl[1];
        r.control2 = ctl[2];
        r.control3 = ctl[3];
        std::memcpy(r.data.data(), data, 16);
        std::memcpy(r.control.data(), ctl, 16);
        r.checkIntact = !VerifyCheckField(r.data.data(), r.control.data(), fill());
        talks.push_back(r);
        return r;
    }

    uint32_t BRVN_Talk(void* handle, uint32_t timeout, uint32_t seq, const uint8_t reqData[16], const uint8_t reqCtl[16],
                  uint32_t* replyCounter, uint8_t replyData[16], uint8_t replyCtl[16]) {
        const uintptr_t h = reinterpret_cast<uintptr_t>(handle);
        uint8_t data[16];
        uint8_t ctl[16];
        std::memcpy(data, reqData, 16);
        std::memcpy(ctl, reqCtl, 16);
        Session& s = sessions_[h];
        FakeTokenState* tok = handleToken_.count(h) ? &tokens[handleToken_[h]] : nullptr;

        if (seq == 0) {
            calls.push_back("talk:" + Hex(ctl[0]));
            if (ctl[0] == OpcodeByte(Opcode::Format)) return format(tok, timeout, seq, data, ctl);
            ++sessions;
            const FakeRequest r = record(handle, timeout, seq, data, ctl);
            const auto effects = faultsAt(Phase::Open, 0);
            if (const auto* e = find(effects, FaultEffect::LibraryStatus)) return e->value;
            if (!r.checkIntact) return kReplyDamaged;
            return open(s, tok, effects, r, replyCounter, replyData, replyCtl);
        }

        ApplyKeystream(data, seq, s.key.data(), 0, 0);
        ApplyKeystream(ctl, seq, s.key.data(), 1, 0);
        calls.push_back("talk:" + Hex(ctl[0]));
        const FakeRequest r = record(handle, timeout, seq, data, ctl);
        const uint32_t counter = replyCounterBase + static_cast<uint32_t>(calls.size());
        const uint8_t zero[16]{};

        if (r.opcode == OpcodeByte(Opcode::SessionClose)) {
            const auto effects = faultsAt(Phase::Close, 0);
            if (const auto* e = find(effects, FaultEffect::LibraryStatus)) return e->value;
            s.open = false;
            Reply(effects, true, s.key.data(), counter, kReplyOk, 0, zero, replyCounter, replyData, replyCtl);
            return kStatusOk;
        }

        const uint32_t number = s.requestNumber++;
        requests.push_back(r);
        const auto effects = faultsAt(Phase::Request, number);
        if (const auto* e = find(effects, FaultEffect::LibraryStatus)) return e->value;
        uint8_t reply[16]{};
        uint8_t status = kReplyFrameRejected;
        if (r.checkIntact) {
            status = kReplyOk;
            const bool refused = find(effects, FaultEffect::StatusByte) != nullptr;
            if (onCommand) status = onCommand(r, reply);
            else if (tok && s.open && !refused) status = Command(*tok, r, reply);
        }
        Reply(effects, true, s.key.data(), counter, status, 0, reply, replyCounter, replyData, replyCtl);
        return kStatusOk;
    }

    // Session open in the clear: a fresh token takes the formatted-token
    // password for both sides and proposes 1; a programmed one its table
    // passwords and its own proposal.
    uint32_t open(Session& s, FakeTokenState* tok, const std::vector<FaultEffect>& effects, const FakeRequest& r,
                  uint32_t* replyCounter, uint8_t replyData[16], uint8_t replyCtl[16]) {
        uint8_t tokenRandom[16];
        for (int i = 0; i < 16; ++i) tokenRandom[i] = static_cast<uint8_t>(0x5A + 7 * i + sessions);
        const bool fresh = tok == nullptr || tok->fresh;
        const uint8_t proposal = fresh ? 1 : tok->proposal;
        bool keyed = false;
        if (fresh) {
            const auto& pw = Settings().formattedTokenPassword;
            DeriveSessionKey(s.key.data(), pw.data(), r.data.data(), pw.data(), tokenRandom);
            keyed = true;
        } else if (tok->passwords.count(r.index) && tok->passwords.count(proposal)) {
            DeriveSessionKey(s.key.data(), tok->passwords[r.index].data(), r.data.data(),
                             tok->passwords[proposal].data(), tokenRandom);
            keyed = true;
        }
        Reply(effects, false, s.key.data(), 0, kReplyOk, proposal, tokenRandom, replyCounter, replyData, replyCtl);
        s.requestNumber = 0;
        // The program keeps no key from an open it rejects; forget ours too,
        // so the close that follows still reads as a close.
        const bool accepted = keyed && effects.empty() && (!fresh || proposal == 1);
        s.open = accepted;
        if (accepted) lastSessionKey = s.key;
        else s.key.fill(0);
        return kStatusOk;
    }

    uint32_t format(FakeTokenState* tok, uint32_t timeout, uint32_t seq, const uint8_t data[16], const uint8_t ctl[16]) {
        std::memcpy(formatData.data(), data, 16);
        std::memcpy(formatControl.data(), ctl, 16);
        formatTimeout = timeout;
        formatSequence = seq;
        if (formatStatus == kStatusNotConnected && formatLands && tok) {
            tok->id = (tok->id & 0xFFFFFF00u) | ctl[1];
            tok->fresh = true;
            // Erased, as a real token is: only password 0, the formatted-token password, remains.
            tok->memory.clear();
            tok->memoryLocked.clear();
            tok->counters.clear();
            tok->counterConfig.clear();
            tok->counterPrepared.clear();
            tok->passwords.clear();
            tok->passwordConfig.clear();
            std::copy(Settings().formattedTokenPassword.begin(), Settings().formattedTokenPassword.end(),
                      tok->passwords[0].begin());
        }
        return formatStatus;
    }

    // What the token does with a command it could authenticate; the status byte.
    static uint8_t Command(FakeTokenState& t, const FakeRequest& r, uint8_t reply[16]) {
        const uint8_t i = r.index;
        Block block{};
        std::memcpy(block.data(), r.data.data(), 16);
        const std::array<uint8_t, 2> two{r.data[0], r.data[1]};
        const auto putValue = [&](uint16_t v) {
            reply[0] = static_cast<uint8_t>(v);
            reply[1] = static_cast<uint8_t>(v >> 8);
        };
        switch (static_cast<Opcode>(r.opcode)) {
        case Opcode::MemRead: std::memcpy(reply, t.memory[i].data(), 16); return kReplyOk;
        case Opcode::MemWrite:
        case Opcode::MemWriteLock:
            if (t.memoryLocked[i]) return kReplyCannotLock;
            t.memory[i] = block;
            t.memoryLocked[i] = r.opcode == OpcodeByte(Opcode::MemWriteLock);
            return kReplyOk;
        case Opcode::Encrypt:
        case Opcode::Decrypt:
            if (!t.passwords.count(i)) return kReplyOutOfRange;
            std::memcpy(reply, block.data(), 16);
            if (r.opcode == OpcodeByte(Opcode::Encrypt)) AesEncryptBlock(t.passwords[i].data(), reply);
            else AesDecryptBlock(t.passwords[i].data(), reply);
            return kReplyOk;
        case Opcode::CntRead: putValue(t.counters[i]); return kReplyOk;
        case Opcode::CntIncRead: putValue(++t.counters[i]); return kReplyOk;
        case Opcode::CntDecRead: putValue(--t.counters[i]); return kReplyOk;
        case Opcode::CntWrite: t.counters[i] = static_cast<uint16_t>(r.data[0] | (r.data[1] << 8)); return kReplyOk;
        case Opcode::CntEncryptRead:
            if (!t.passwords.count(r.control2)) return kReplyOutOfRange;
            putValue(++t.counters[i]);
            AesEncryptBlock(t.passwords[r.control2].data(), reply);
            return kReplyOk;
        case Opcode::CntConfig: t.counterConfig[i] = two; return kReplyOk;
        case Opcode::CntPrepare: t.counterPrepared[i] = two; return kReplyOk;
        case Opcode::PassWrite: t.passwords[i] = block; return kReplyOk;
        case Opcode::PassConfig: t.passwordConfig[i] = two; return kReplyOk;
        case Opcode::ProgramPrepare: t.programPrepared = two; return kReplyOk;
        default: return kReplyUnknownCommand;
        }
    }

    static std::string Hex(uint8_t v) { return HexEncode({&v, 1}); }
};

// A random source that hands out a fixed block, so frames are reproducible.
class FixedRandom final : public RandomSource {
public:
    Block block{0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF};
    int calls = 0;
    void GenerateRandomBlock(uint8_t out[16]) override {
        ++calls;
        std::memcpy(out, block.data(), 16);
    }
};

}  // namespace brevon::test
