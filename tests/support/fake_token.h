#pragma once
// The in-process stand-in for the token library, beside the simulator client:
// a few tokens on a pretend bus, each answered by the simulator's own token
// engine (sim/token_engine.h: the frame protocol, the rights, the counters,
// the fresh state and formatting, exactly as libbrevon.so plays them), held
// in memory instead of the bench's files. Its table carries the object as its
// context, so each test owns its fake and nothing is shared between tests.
//
// What the fake adds for tests: scripted search answers, statuses for the
// n-th session start or end, faults placed at a chosen session open, request
// or close (a library status, a refusal, a broken check field, a reply
// counter, a proposal), a proposal forced per token, a format status that is
// scripted or lies. Each token plays its own behaviour (sim/token_behaviour.h)
// as the simulator does. Every library call (with the front end's own events,
// when a test adds them to `calls`), every talk as it arrived and every
// request, decrypted, are recorded.
#include <array>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "frame/frame.h"
#include "frame/protocol.h"
#include "frame/settings.h"
#include "platform/text_codec.h"
#include "sim/sim_token.h"
#include "sim/token_engine.h"
#include "token/library.h"
#include "token/random.h"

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

// A token on the bus: the simulator's token, plus what a test may force.
struct FakeTokenState : sim::SimToken {
    // Every session open of this token proposes this password (as the bench's
    // proposal fault does); unset: the token's own choice.
    std::optional<uint8_t> proposal;
    bool fresh() const { return state == sim::TokenState::Fresh; }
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

    // The format request as it arrived.
    Block formatData{};
    Block formatControl{};
    uint32_t formatTimeout = 0;
    uint32_t formatSequence = 0xFFFFFFFF;
    // A status the format request gets without reaching the token; unset:
    // the token answers (0x600 and formatted with the right password).
    std::optional<uint32_t> formatStatus;
    // false: the library says 0x600 but the token was never formatted (the status lies).
    bool formatLands = true;
    // The token's random bytes from this seed (as the simulator's BREVON_SIM_FIXED_RANDOM): a recorded
    // conversation is answered byte for byte the same.
    std::optional<uint64_t> fixedRandom;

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
    // The commands with this opcode, in order.
    std::vector<FakeRequest> requestsOf(Opcode opcode) const {
        std::vector<FakeRequest> out;
        for (const auto& r : requests)
            if (r.opcode == OpcodeByte(opcode)) out.push_back(r);
        return out;
    }
    FakeTokenState& token(size_t i = 0) { return tokens.at(i); }
    // A fresh token as after formatting (the simulator's default properties),
    // or a programmed one as addProgrammedToken(id, 8) makes it.
    FakeTokenState& addToken(uint32_t id, bool fresh = true,
                             const sim::Properties& properties = sim::kDefaultProperties,
                             const sim::TokenBehaviour& behaviour = {}) {
        if (!fresh) return addProgrammedToken(id, properties[4], properties, behaviour);
        tokens.emplace_back();
        static_cast<sim::SimToken&>(tokens.back()) = sim::MakeFreshToken(id, properties, behaviour);
        return tokens.back();
    }
    // A programmed token with `count` table passwords whose keys differ per
    // row, each with every right but BRVNPC0_TOKEN, BRVNPC0_DEC_WRITE,
    // BRVNPC1_WRITE_ENABLED and BRVNPC1_CONFIG_ENABLED (no password may be
    // proposed, so the token proposes the program's own), and counters that
    // may be read, written, stepped and configured.
    FakeTokenState& addProgrammedToken(uint32_t id, size_t count,
                                       const sim::Properties& properties = sim::kDefaultProperties,
                                       const sim::TokenBehaviour& behaviour = {}) {
        sim::Properties p = properties;
        p[4] = static_cast<uint32_t>(count);
        tokens.emplace_back();
        static_cast<sim::SimToken&>(tokens.back()) = sim::MakeProgrammedToken(id, p, behaviour);
        for (size_t i = 0; i < count; ++i)
            for (size_t b = 0; b < 16; ++b) tokens.back().passwords[i].key[b] = static_cast<uint8_t>(0x10 * i + b + 1);
        return tokens.back();
    }

private:
    // The six entry points below are what the table calls.
    template <typename Impl>
    friend TokenLibraryTable brevon::TableOver(Impl& impl);

    struct Session {
        sim::TokenSessionState token;  // the token's side, as the engine keeps it
        // The program's side as the fake reads its requests: the key of an
        // open it accepted, zero otherwise.
        bool open = false;
        Block key{};
        uint32_t requestNumber = 0;
    };
    std::set<uintptr_t> live_;
    std::map<uintptr_t, size_t> handleToken_;
    std::map<uintptr_t, Session> sessions_;
    uintptr_t nextHandle_ = 0x1000;
    // Stands behind a handle a scripted search wrote with no token on the bus.
    FakeTokenState unbound_ = [] {
        FakeTokenState t;
        static_cast<sim::SimToken&>(t) = sim::MakeFreshToken(sim::kDefaultTokenId);
        return t;
    }();

    static uint8_t fill() { return Settings().checkFieldFill; }

    void* newHandle(std::optional<size_t> tokenIndex) {
        const uintptr_t h = nextHandle_++;
        live_.insert(h);
        if (tokenIndex) handleToken_[h] = *tokenIndex;
        handedOut.push_back(reinterpret_cast<void*>(h));
        ++findSuccesses;
        return reinterpret_cast<void*>(h);
    }

    FakeTokenState& tokenOf(uintptr_t h) {
        const auto it = handleToken_.find(h);
        return it != handleToken_.end() ? tokens.at(it->second) : unbound_;
    }

    // The library session ends (end or free) as the simulator ends it.
    void endSession(uintptr_t h) {
        Session& s = sessions_[h];
        if (s.token.open) sim::TokenSessionEnded(tokenOf(h), s.token);
        s.token.clear();
        s.open = false;
    }

    uint32_t BRVN_GetVersion(uint32_t* a, uint32_t* b, uint32_t* c) {
        calls.push_back("version");
        *a = version[0];
        *b = version[1];
        *c = version[2];
        return versionStatus;
    }

    uint32_t BRVN_FindToken(void** handle, uint32_t timeout, uint32_t id, uint8_t mask, uint8_t position,
                            uint32_t* count, uint32_t* props) {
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
            if ((tokens[i].id() & fullMask) != (id & fullMask)) continue;
            if (seen++ != position) continue;
            *handle = newHandle(i);
            if (count && props) {
                for (size_t k = 0; k < tokens[i].properties.size() && k < *count; ++k)
                    props[k] = tokens[i].properties[k];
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
        endSession(reinterpret_cast<uintptr_t>(handle));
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
        endSession(reinterpret_cast<uintptr_t>(handle));
        if (auto it = endStatus.find(ends); it != endStatus.end()) return it->second;
        return kStatusOk;
    }

    std::vector<FaultEffect> faultsAt(Phase phase, uint32_t request) const {
        std::vector<FaultEffect> out;
        for (const auto& fault : faults)
            if (fault.session == sessions && fault.phase == phase &&
                (phase != Phase::Request || fault.request == request))
                out.push_back(fault.effect);
        return out;
    }
    static const FaultEffect* find(const std::vector<FaultEffect>& effects, FaultEffect::Kind kind) {
        for (const auto& e : effects)
            if (e.kind == kind) return &e;
        return nullptr;
    }

    // The token's reply bent by the faults on its way back: a broken check
    // field, no reply counter, or another counter the reply is protected under.
    static void Bend(const std::vector<FaultEffect>& effects, const Block& key, uint32_t* replyCounter,
                     uint8_t replyData[16], uint8_t replyCtl[16]) {
        if (find(effects, FaultEffect::BrokenCheck)) replyCtl[9] ^= 0x40;  // the keystream leaves the bit where it is
        if (find(effects, FaultEffect::ZeroCounter)) *replyCounter = 0;
        if (const auto* e = find(effects, FaultEffect::Counter)) {
            if (*replyCounter != 0) {
                ApplyKeystream(replyData, *replyCounter, key.data(), 0, 1);
                ApplyKeystream(replyCtl, *replyCounter, key.data(), 1, 1);
            }
            ApplyKeystream(replyData, e->value, key.data(), 0, 1);
            ApplyKeystream(replyCtl, e->value, key.data(), 1, 1);
            *replyCounter = e->value;
        }
    }

    static sim::EngineOverrides Overrides(const std::vector<FaultEffect>& effects) {
        sim::EngineOverrides o;
        if (const auto* e = find(effects, FaultEffect::StatusByte)) o.statusByte = static_cast<uint8_t>(e->value);
        if (const auto* e = find(effects, FaultEffect::Proposal)) o.proposal = static_cast<uint8_t>(e->value);
        return o;
    }

    // The keystream of a request removed with `key`; whether its check field then holds.
    static bool Unprotect(uint8_t data[16], uint8_t ctl[16], uint32_t seq, const Block& key) {
        ApplyKeystream(data, seq, key.data(), 0, 0);
        ApplyKeystream(ctl, seq, key.data(), 1, 0);
        uint8_t data2[16];
        uint8_t ctl2[16];
        std::memcpy(data2, data, 16);
        std::memcpy(ctl2, ctl, 16);
        return !VerifyCheckField(data2, ctl2, fill());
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

    uint32_t BRVN_Talk(void* handle, uint32_t timeout, uint32_t seq, const uint8_t reqData[16],
                       const uint8_t reqCtl[16], uint32_t* replyCounter, uint8_t replyData[16], uint8_t replyCtl[16]) {
        const uintptr_t h = reinterpret_cast<uintptr_t>(handle);
        uint8_t data[16];
        uint8_t ctl[16];
        std::memcpy(data, reqData, 16);
        std::memcpy(ctl, reqCtl, 16);
        Session& s = sessions_[h];
        FakeTokenState& tok = tokenOf(h);
        *replyCounter = 0;
        std::memset(replyData, 0, 16);
        std::memset(replyCtl, 0, 16);

        if (seq == 0) {
            calls.push_back(TalkCall(ctl[0]));
            if (ctl[0] == OpcodeByte(Opcode::Format))
                return format(tok, s, timeout, data, ctl, replyCounter, replyData, replyCtl);
            ++sessions;
            record(handle, timeout, seq, data, ctl);
            const auto effects = faultsAt(Phase::Open, 0);
            if (const auto* e = find(effects, FaultEffect::LibraryStatus)) return e->value;
            sim::EngineOverrides overrides = Overrides(effects);
            if (!overrides.proposal) overrides.proposal = tok.proposal;
            overrides.fixedRandom = fixedRandom;
            const sim::TalkResult result =
                sim::TokenTalk(tok, s.token, 0, data, ctl, *replyCounter, replyData, replyCtl, overrides);
            Bend(effects, s.key, replyCounter, replyData, replyCtl);
            s.requestNumber = 0;
            s.open = s.token.open;
            if (s.open)
                std::memcpy(s.key.data(), s.token.key, 16);
            else
                s.key.fill(0);
            if (s.open) lastSessionKey = s.key;
            return result.status;
        }

        // Read with the session's key, or with none: a program that rejected
        // the open (a proposal it did not expect, a bent reply) keeps no key.
        if (!Unprotect(data, ctl, seq, s.key) && s.key != Block{}) {
            std::memcpy(data, reqData, 16);
            std::memcpy(ctl, reqCtl, 16);
            if (!Unprotect(data, ctl, seq, Block{})) {
                std::memcpy(data, reqData, 16);
                std::memcpy(ctl, reqCtl, 16);
                Unprotect(data, ctl, seq, s.key);
            }
        }
        calls.push_back(TalkCall(ctl[0]));
        const FakeRequest r = record(handle, timeout, seq, data, ctl);
        const bool close = r.opcode == OpcodeByte(Opcode::SessionClose);
        if (!close) requests.push_back(r);
        const auto effects = close ? faultsAt(Phase::Close, 0) : faultsAt(Phase::Request, s.requestNumber++);
        if (const auto* e = find(effects, FaultEffect::LibraryStatus)) return e->value;
        const Block key = s.key;  // the close wipes the token's copy
        sim::EngineOverrides overrides = Overrides(effects);
        overrides.fixedRandom = fixedRandom;
        const sim::TalkResult result =
            sim::TokenTalk(tok, s.token, seq, reqData, reqCtl, *replyCounter, replyData, replyCtl, overrides);
        Bend(effects, key, replyCounter, replyData, replyCtl);
        if (close) s.open = false;
        return result.status;
    }

    uint32_t format(FakeTokenState& tok, Session& s, uint32_t timeout, const uint8_t data[16], const uint8_t ctl[16],
                    uint32_t* replyCounter, uint8_t replyData[16], uint8_t replyCtl[16]) {
        std::memcpy(formatData.data(), data, 16);
        std::memcpy(formatControl.data(), ctl, 16);
        formatTimeout = timeout;
        formatSequence = 0;
        if (formatStatus) return *formatStatus;
        if (!formatLands) return kStatusNotConnected;
        return sim::TokenTalk(tok, s.token, 0, data, ctl, *replyCounter, replyData, replyCtl).status;
    }

    static std::string TalkCall(uint8_t opcode) {
        std::string call = "talk:";
        AppendHex(call, opcode);
        return call;
    }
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
