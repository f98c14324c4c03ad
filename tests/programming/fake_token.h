/*
 * Plays the token side of the library in memory, so that code calling through the entry-point
 * table can be tested without hardware. The static callbacks reach the one registered instance,
 * where FindToken ties a handle to an index in the token list and Talk does the protocol work. A
 * message with sequence 0 is in the clear and is either a format or a session open; the open
 * derives the key that later messages on that handle are decrypted with. Decrypted writes pass
 * through Apply into the token's maps, and Reply builds the answer. Tests fill in tokens and
 * faults first, then read the logs, counts and maps.
 */
#pragma once
// A scripted token library for the format and programming tests: a few
// tokens on a pretend bus, each speaking the real frame protocol (check
// field, session key from the formatted-token password, keystream), a log of
// every library call, the decrypted requests, what each token holds, and
// faults placed at a chosen session open, request or close.
#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "token/frame.h"
#include "token/library.h"
#include "token/settings.h"

namespace brevon::test {

enum class Phase { Open, Request, Close };

// What a fault does to one exchange.
struct FaultEffect {
    // LibraryStatus makes Talk return before a reply is built or a write applied. The other kinds
    // shape the reply; of these, StatusByte also keeps a request from being applied.
    enum Kind { LibraryStatus, StatusByte, ZeroCounter, Counter, BrokenCheck, Proposal } kind = LibraryStatus;
    uint32_t value = 0;  // the status, status byte, reply counter or proposed password number
};

// Fires at the given session (1-based count of session opens on the bus),
// phase and, for requests, the 0-based request number within the session.
struct TalkFault {
    int session = 1;
    Phase phase = Phase::Open;
    // Ignored for Open and Close, which match on session and phase alone.
    uint32_t request = 0;
    FaultEffect effect;
};

// Entered before faults are looked up, so refused requests appear here too. Session opens, closes
// and formats do not.
struct LoggedRequest {
    int session;
    uint8_t opcode;
    uint8_t index;
    std::array<uint8_t, 16> data;
    uint8_t control2;
    uint8_t control3;
    uint32_t sequence;
};

// A missing map key means that nothing was written at that index, which a test can tell apart from
// a written zero.
struct FakeTokenState {
    uint32_t id = 0;
    bool fresh = true;  // proposes password 1 to a session open
    std::map<uint8_t, std::array<uint8_t, 16>> memory;
    std::map<uint8_t, bool> memoryLocked;
    std::map<uint8_t, uint16_t> counters;
    std::map<uint8_t, std::array<uint8_t, 2>> counterConfig;
    std::map<uint8_t, std::array<uint8_t, 2>> counterPrepared;
    std::map<uint8_t, std::array<uint8_t, 16>> passwords;
    std::map<uint8_t, std::array<uint8_t, 2>> passwordConfig;
    std::optional<std::array<uint8_t, 2>> programPrepared;
};

class FakeTokenLibrary {
public:
    std::vector<FakeTokenState> tokens;
    // The suffix after "talk:" is control byte 0 in two hex digits, taken after decryption for
    // messages inside a session. Finds are logged whether or not they match.
    std::vector<std::string> calls;  // "find1", "find0", "free", "start", "talk:43", "end", ...
    std::vector<LoggedRequest> requests;  // decrypted requests inside sessions
    std::vector<TalkFault> faults;
    std::map<int, uint32_t> startStatus;  // n-th BRVN_StartSession (1-based) -> status
    std::map<int, uint32_t> endStatus;    // n-th BRVN_EndSession (1-based) -> status

    // Format request as it arrived, and the status it gets.
    std::array<uint8_t, 16> formatData{};
    std::array<uint8_t, 16> formatControl{};
    uint32_t formatTimeout = 0;
    // Starts at a value that no format can leave behind, since the format branch is entered with
    // sequence 0 alone. A test can thus tell "no format arrived" from "arrived with 0".
    uint32_t formatSequence = 0xFFFFFFFF;
    uint32_t formatStatus = kStatusNotConnected;
    // A format answered with 0x600 gives the token its new lowest ID byte and
    // the fresh state, as a real token does; false: the status lies.
    bool formatLands = true;

    int findSuccesses = 0;  // handles handed out
    int frees = 0;
    int sessions = 0;   // session opens seen
    int starts = 0;
    int ends = 0;
    uint32_t replyCounterBase = 0x00100000;

    // The entry points are plain functions with no context argument, so the instance registers
    // itself here for them to find. Keep one alive at a time: a second would take over the calls,
    // and destroying either clears the pointer.
    FakeTokenLibrary() { current() = this; }
    ~FakeTokenLibrary() { current() = nullptr; }
    FakeTokenLibrary(const FakeTokenLibrary&) = delete;
    FakeTokenLibrary& operator=(const FakeTokenLibrary&) = delete;

    TokenLibraryTable table() const {
        static const TokenEntryPoints entries{&GetVersion, &FindToken, &FreeToken, &StartSession, &Talk, &EndSession};
        return EntryPointTable(entries);
    }
    // Returns to zero once every handle given out has been freed, which is how a leaked handle
    // shows.
    int liveHandles() const { return static_cast<int>(live_.size()); }
    int countCalls(const std::string& name) const {
        int n = 0;
        for (const auto& c : calls) n += c == name ? 1 : 0;
        return n;
    }
    FakeTokenState& token(size_t i = 0) { return tokens.at(i); }
    // The returned reference holds until the next addToken, which may move the vector's elements.
    FakeTokenState& addToken(uint32_t id, bool fresh = true) {
        tokens.emplace_back();
        tokens.back().id = id;
        tokens.back().fresh = fresh;
        return tokens.back();
    }

private:
    static FakeTokenLibrary*& current() {
        static FakeTokenLibrary* instance = nullptr;
        return instance;
    }
    static FakeTokenLibrary& self() { return *current(); }

    struct Session {
        bool open = false;
        std::array<uint8_t, 16> key{};
        uint32_t requestNumber = 0;
    };
    std::set<uintptr_t> live_;
    // Holds an index and not a pointer, so handles stay right when the token list grows.
    std::map<uintptr_t, size_t> handleToken_;
    std::map<uintptr_t, Session> sessions_;
    uintptr_t nextHandle_ = 0x1000;

    static uint8_t fill() { return Settings().checkFieldFill; }

    static uint32_t GetVersion(uint32_t* a, uint32_t* b, uint32_t* c) {
        *a = 1;
        *b = 0;
        *c = 2;
        return 0;
    }

    // The upper three ID bytes are compared in full and the mask decides about the lowest one.
    // With mask 0x0F, a search for 0A0B0C4D matches token 0A0B0C0D because both end in D; with
    // mask 0 any lowest byte matches.
    static uint32_t FindToken(void** handle, uint32_t, uint32_t id, uint8_t mask, uint8_t position, uint32_t*,
                              uint32_t*) {
        auto& f = self();
        f.calls.push_back(position == 1 ? "find1" : "find0");
        const uint32_t fullMask = 0xFFFFFF00u | mask;
        size_t seen = 0;
        for (size_t i = 0; i < f.tokens.size(); ++i) {
            if ((f.tokens[i].id & fullMask) != (id & fullMask)) continue;
            // Counts matches, not tokens. With position 1 the first match sees 0 and is skipped,
            // and the second sees 1 and is returned; a single match therefore ends in "not
            // connected", which is how a caller learns the ID is unique.
            if (seen++ != position) continue;
            const uintptr_t h = f.nextHandle_++;
            f.live_.insert(h);
            f.handleToken_[h] = i;
            *handle = reinterpret_cast<void*>(h);
            ++f.findSuccesses;
            return 0;
        }
        return kStatusNotConnected;
    }

    static uint32_t FreeToken(void* handle) {
        auto& f = self();
        f.calls.push_back("free");
        ++f.frees;
        f.live_.erase(reinterpret_cast<uintptr_t>(handle));
        return 0;
    }

    static uint32_t StartSession(void* handle, uint32_t) {
        auto& f = self();
        f.calls.push_back("start");
        ++f.starts;
        // A scripted status wins over the handle check below.
        if (auto it = f.startStatus.find(f.starts); it != f.startStatus.end()) return it->second;
        return f.live_.count(reinterpret_cast<uintptr_t>(handle)) ? 0 : kStatusAccess;
    }

    static uint32_t EndSession(void* handle) {
        auto& f = self();
        f.calls.push_back("end");
        ++f.ends;
        f.sessions_[reinterpret_cast<uintptr_t>(handle)].open = false;
        if (auto it = f.endStatus.find(f.ends); it != f.endStatus.end()) return it->second;
        return 0;
    }

    // The first fitting entry in the list wins. Faults are not used up; a request fault fires once
    // per session because request numbers only rise within it.
    const TalkFault* faultFor(Phase phase, uint32_t request) const {
        for (const auto& fault : faults)
            if (fault.session == sessions && fault.phase == phase && (phase != Phase::Request || fault.request == request))
                return &fault;
        return nullptr;
    }

    // Fills the reply in the session's protection; faults bend it on the way.
    static uint32_t Reply(const TalkFault* fault, bool encrypted, const uint8_t key[16], uint32_t counter,
                          uint8_t statusByte, uint8_t proposal, const uint8_t data[16], uint32_t* replyCounter,
                          uint8_t replyData[16], uint8_t replyCtl[16]) {
        std::memcpy(replyData, data, 16);
        std::memset(replyCtl, 0, 16);
        replyCtl[0] = statusByte;
        replyCtl[1] = proposal;
        if (fault && fault->effect.kind == FaultEffect::StatusByte) replyCtl[0] = static_cast<uint8_t>(fault->effect.value);
        if (fault && fault->effect.kind == FaultEffect::Proposal) replyCtl[1] = static_cast<uint8_t>(fault->effect.value);
        // Must follow the status and proposal changes, so that those faults arrive in a
        // well-formed frame and test the caller's handling of the value. BrokenCheck flips its bit
        // afterwards for the opposite reason.
        MakeCheckField(replyData, replyCtl, fill());
        if (fault && fault->effect.kind == FaultEffect::BrokenCheck) replyCtl[9] ^= 0x40;
        // ZeroCounter changes the counter before encryption, so the reply still decrypts with the
        // zero it reports. Counter, below, replaces just the reported number, so the reported
        // counter no longer fits the keystream.
        if (fault && fault->effect.kind == FaultEffect::ZeroCounter) counter = 0;
        *replyCounter = encrypted ? counter : 0;
        if (fault && fault->effect.kind == FaultEffect::Counter) *replyCounter = fault->effect.value;
        if (encrypted) {
            // Data uses keystream block 0 and control block 1. The last argument is 1 for replies
            // and 0 for the requests decrypted in Talk.
            ApplyKeystream(replyData, counter, key, 0, 1);
            ApplyKeystream(replyCtl, counter, key, 1, 1);
        }
        return 0;
    }

    static uint32_t Talk(void* handle, uint32_t timeout, uint32_t seq, const uint8_t reqData[16],
                         const uint8_t reqCtl[16], uint32_t* replyCounter, uint8_t replyData[16],
                         uint8_t replyCtl[16]) {
        auto& f = self();
        const uintptr_t h = reinterpret_cast<uintptr_t>(handle);
        uint8_t data[16];
        uint8_t ctl[16];
        // Decryption works in place, so it needs copies of the caller's const buffers.
        std::memcpy(data, reqData, 16);
        std::memcpy(ctl, reqCtl, 16);
        Session& s = f.sessions_[h];
        FakeTokenState* tok = f.handleToken_.count(h) ? &f.tokens[f.handleToken_[h]] : nullptr;

        if (seq == 0) {
            f.calls.push_back("talk:" + Hex(ctl[0]));
            if (ctl[0] == 0x0F) {  // format, in the clear
                std::memcpy(f.formatData.data(), data, 16);
                std::memcpy(f.formatControl.data(), ctl, 16);
                f.formatTimeout = timeout;
                f.formatSequence = seq;
                if (f.formatStatus == kStatusNotConnected && f.formatLands && tok) {
                    // Only the lowest ID byte is replaced: 0A0B0C0D formatted with control byte
                    // 0x42 becomes 0A0B0C42. The maps keep their contents.
                    tok->id = (tok->id & 0xFFFFFF00u) | ctl[1];
                    tok->fresh = true;
                }
                return f.formatStatus;
            }
            // Session open with the formatted-token password on both sides.
            ++f.sessions;
            // The session count has already been raised, so a fault with session 1 meets the first
            // open.
            const TalkFault* fault = f.faultFor(Phase::Open, 0);
            if (fault && fault->effect.kind == FaultEffect::LibraryStatus) return fault->effect.value;
            if (VerifyCheckField(data, ctl, fill())) return 0x13;
            uint8_t tokenRandom[16];
            // Mixing in the session count gives successive sessions different randoms: byte 0 is
            // 0x5B in the first and 0x5C in the second. The block goes back in the clear so that
            // the caller can derive the same key.
            for (int i = 0; i < 16; ++i) tokenRandom[i] = static_cast<uint8_t>(0x5A + 7 * i + f.sessions);
            const auto& pw = Settings().formattedTokenPassword;
            DeriveSessionKey(s.key.data(), pw.data(), data, pw.data(), tokenRandom);
            s.open = true;
            s.requestNumber = 0;
            const uint8_t proposal = tok && tok->fresh ? 1 : 0;
            const uint32_t status =
                Reply(fault, false, s.key.data(), 0, 0, proposal, tokenRandom, replyCounter, replyData, replyCtl);
            // The program keeps no key from an open it rejected; forget ours too,
            // so the silent close that follows still reads as a close.
            if (fault || proposal != 1) {
                s.key.fill(0);
                s.open = false;
            }
            return status;
        }

        ApplyKeystream(data, seq, s.key.data(), 0, 0);
        ApplyKeystream(ctl, seq, s.key.data(), 1, 0);
        f.calls.push_back("talk:" + Hex(ctl[0]));
        const uint8_t opcode = ctl[0];
        const uint8_t index = ctl[1];
        const bool damaged = VerifyCheckField(data, ctl, fill());
        // The call log has just grown, so successive replies get rising counters as long as a test
        // doesn't clear it. The tenth logged call gives 0x0010000A with the default base.
        const uint32_t counter = f.replyCounterBase + static_cast<uint32_t>(f.calls.size());
        const uint8_t zero[16]{};

        if (opcode == 0x02) {
            const TalkFault* fault = f.faultFor(Phase::Close, 0);
            // Returning here leaves the session open, as if the close had not arrived.
            if (fault && fault->effect.kind == FaultEffect::LibraryStatus) return fault->effect.value;
            s.open = false;
            return Reply(fault, true, s.key.data(), counter, 0, 0, zero, replyCounter, replyData, replyCtl);
        }

        // Numbered before the fault lookup, so a failed request still uses up its number. Closes
        // are not counted.
        const uint32_t number = s.requestNumber++;
        f.requests.push_back(LoggedRequest{f.sessions, opcode, index, {}, ctl[2], ctl[3], seq});
        std::memcpy(f.requests.back().data.data(), data, 16);
        const TalkFault* fault = f.faultFor(Phase::Request, number);
        if (fault && fault->effect.kind == FaultEffect::LibraryStatus) return fault->effect.value;
        const bool refused = fault && fault->effect.kind == FaultEffect::StatusByte;
        // Faults that only spoil the reply don't stop the write: the token then holds the data
        // although the caller sees a bad answer.
        if (!damaged && !refused && tok && s.open) Apply(*tok, opcode, index, data);
        return Reply(fault, true, s.key.data(), counter, damaged ? 0x13 : 0, 0, zero, replyCounter, replyData,
                     replyCtl);
    }

    static void Apply(FakeTokenState& t, uint8_t opcode, uint8_t index, const uint8_t data[16]) {
        std::array<uint8_t, 16> block{};
        std::memcpy(block.data(), data, 16);
        const std::array<uint8_t, 2> two{data[0], data[1]};
        switch (opcode) {
        case 0x43: t.programPrepared = two; break;
        case 0x12: t.memory[index] = block; t.memoryLocked[index] = false; break;
        case 0x13: t.memory[index] = block; t.memoryLocked[index] = true; break;
        case 0x37: t.counterPrepared[index] = two; break;
        // The low byte comes first: EF BE is stored as 0xBEEF.
        case 0x34: t.counters[index] = static_cast<uint16_t>(data[0] | (data[1] << 8)); break;
        case 0x36: t.counterConfig[index] = two; break;
        case 0x41: t.passwords[index] = block; break;
        case 0x42: t.passwordConfig[index] = two; break;
        // Unknown opcodes change nothing but are still answered with status 0.
        default: break;
        }
    }

    static std::string Hex(uint8_t v) {
        static const char* d = "0123456789ABCDEF";
        return std::string{d[v >> 4], d[v & 0xF]};
    }
};

}  // namespace brevon::test
