#pragma once
// A scripted token behind plain function pointers, for tests of everything
// above the library seam. The entry points read one static script (Fake()):
// what the searches and the session start return, the token's password table,
// faults for chosen exchanges, and a small token (memory, counters, cipher)
// that answers commands. Every call and every request, as the token decrypted
// it, is recorded for the test to look at.
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "token/aes.h"
#include "token/frame.h"
#include "token/library.h"
#include "token/random.h"
#include "token/settings.h"

namespace brevon::test {

using Block = std::array<uint8_t, 16>;

// One request as the fake token saw it, keystream removed where it knew the key.
struct FakeRequest {
    void* handle = nullptr;
    uint32_t timeout = 0;
    uint32_t sequence = 0;
    Block data{};
    Block control{};  // bytes 4-15 hold the fold result: all fill when intact
    bool checkIntact = false;
    uint8_t opcode() const { return control[0]; }
    uint8_t index() const { return control[1]; }
};

// Changes to the reply of one BRVN_Talk call, chosen by its number (0 = the first
// call since the last reset, normally the session open).
struct TalkFault {
    std::optional<uint32_t> libraryStatus;  // returned instead of 0
    std::optional<uint32_t> replyCounter;   // used (and reported) instead of the fake's own counter
    std::optional<uint8_t> statusByte;      // reply control byte 0
    std::optional<uint8_t> proposal;        // session-open reply control byte 1
    bool breakCheck = false;                // one reply check byte flipped

    // Chainable setters: TalkFault{}.library(0x800).propose(9).
    TalkFault& library(uint32_t v) { libraryStatus = v; return *this; }
    TalkFault& counter(uint32_t v) { replyCounter = v; return *this; }
    TalkFault& status(uint8_t v) { statusByte = v; return *this; }
    TalkFault& propose(uint8_t v) { proposal = v; return *this; }
    TalkFault& brokenCheck() { breakCheck = true; return *this; }
};

struct FakeToken {
    // The library.
    uint32_t versionStatus = 0;
    std::array<uint32_t, 3> version{1, 0, 2};
    uint32_t findSecondStatus = 0x600;  // match position 1: no second token
    void* secondHandle = reinterpret_cast<void*>(0x5EC0);
    uint32_t findStatus = 0;  // match position 0
    void* handle = reinterpret_cast<void*>(0x70CE);
    uint32_t startStatus = 0;

    // The token.
    std::vector<Block> passwords;  // its password table (keys only)
    uint8_t proposal = 0;          // the password it proposes in the open reply
    Block tokenRandom{0x52, 0x61, 0x6E, 0x64, 0x6F, 0x6D, 0x20, 0x74, 0x6F, 0x6B, 0x65, 0x6E, 0x20, 0x21, 0x21, 0x21};
    uint32_t nextReplyCounter = 0x00C0FFEE;
    std::array<Block, 256> memory{};
    std::array<uint8_t, 256> memoryLocked{};
    std::array<uint16_t, 256> counters{};
    std::array<std::array<uint8_t, 2>, 256> counterConfig{};
    std::map<int, TalkFault> faults;
    // Replaces the built-in handling of every command but the close: fills the
    // reply data, returns the status byte.
    std::function<uint8_t(const FakeRequest&, uint8_t replyData[16])> onCommand;

    // What happened.
    std::vector<std::string> calls;  // "GetVersion", "FindToken 1", "FindToken 0", "StartSession", "Talk", "EndSession", "FreeToken"
    std::vector<uint32_t> foundIds;  // the ID of each search
    std::vector<uint8_t> foundMasks;
    std::vector<FakeRequest> requests;  // every BRVN_Talk, in order
    std::vector<void*> freed;
    std::vector<void*> ended;
    Block sessionKey{};
    bool haveKey = false;
    int talkCount = 0;

    int count(const std::string& call) const {
        int n = 0;
        for (const auto& c : calls) n += c == call ? 1 : 0;
        return n;
    }
    // Opcodes of the requests after the session open, in order.
    std::vector<uint8_t> opcodes() const {
        std::vector<uint8_t> out;
        for (const auto& r : requests)
            if (r.sequence != 0) out.push_back(r.opcode());
        return out;
    }
};

inline FakeToken& Fake() {
    static FakeToken fake;
    return fake;
}

inline void ResetFake(size_t passwordCount = 8) {
    Fake() = FakeToken{};
    for (size_t i = 0; i < passwordCount; ++i) {
        Block key{};
        for (size_t b = 0; b < 16; ++b) key[b] = static_cast<uint8_t>(0x10 * i + b + 1);
        Fake().passwords.push_back(key);
    }
}

namespace fake_detail {

inline uint8_t BuiltInCommand(FakeToken& t, const FakeRequest& r, uint8_t reply[16]) {
    const uint8_t i = r.index();
    switch (r.opcode()) {
        case 0x02: return 0x00;
        case 0x11: std::memcpy(reply, t.memory[i].data(), 16); return 0x00;
        case 0x12:
        case 0x13:
            if (t.memoryLocked[i]) return 0x23;
            std::memcpy(t.memory[i].data(), r.data.data(), 16);
            t.memoryLocked[i] = r.opcode() == 0x13 ? 1 : 0;
            return 0x00;
        case 0x21:
        case 0x22: {
            if (i >= t.passwords.size()) return 0x22;
            std::memcpy(reply, r.data.data(), 16);
            if (r.opcode() == 0x21) AesEncryptBlock(t.passwords[i].data(), reply);
            else AesDecryptBlock(t.passwords[i].data(), reply);
            return 0x00;
        }
        case 0x31:
        case 0x32:
        case 0x33:
            if (r.opcode() == 0x32) ++t.counters[i];
            if (r.opcode() == 0x33) --t.counters[i];
            reply[0] = static_cast<uint8_t>(t.counters[i]);
            reply[1] = static_cast<uint8_t>(t.counters[i] >> 8);
            return 0x00;
        case 0x34: t.counters[i] = static_cast<uint16_t>(r.data[0] | (r.data[1] << 8)); return 0x00;
        case 0x35: {
            const uint8_t p = r.control[2];
            if (p >= t.passwords.size()) return 0x22;
            ++t.counters[i];
            reply[0] = static_cast<uint8_t>(t.counters[i]);
            reply[1] = static_cast<uint8_t>(t.counters[i] >> 8);
            AesEncryptBlock(t.passwords[p].data(), reply);
            return 0x00;
        }
        case 0x36: t.counterConfig[i] = {r.data[0], r.data[1]}; return 0x00;
        default: return 0x21;
    }
}

inline uint32_t GetVersion(uint32_t* a, uint32_t* b, uint32_t* c) {
    FakeToken& t = Fake();
    t.calls.push_back("GetVersion");
    *a = t.version[0];
    *b = t.version[1];
    *c = t.version[2];
    return t.versionStatus;
}

inline uint32_t FindToken(void** handle, uint32_t, uint32_t id, uint8_t idMask, uint8_t position,
                                     uint32_t*, uint32_t*) {
    FakeToken& t = Fake();
    t.calls.push_back("FindToken " + std::to_string(position));
    t.foundIds.push_back(id);
    t.foundMasks.push_back(idMask);
    const uint32_t status = position == 1 ? t.findSecondStatus : t.findStatus;
    // Like a real library, a handle is written only when the search opened a token.
    if (status == 0 || (position == 1 && (status & ~0xFFu) == 0)) *handle = position == 1 ? t.secondHandle : t.handle;
    return status;
}

inline uint32_t FreeToken(void* handle) {
    Fake().calls.push_back("FreeToken");
    Fake().freed.push_back(handle);
    return 0;
}

inline uint32_t StartSession(void*, uint32_t) {
    Fake().calls.push_back("StartSession");
    return Fake().startStatus;
}

inline uint32_t Talk(void* handle, uint32_t timeout, uint32_t seq, const uint8_t reqData[16],
                                const uint8_t reqCtl[16], uint32_t* replyCounter, uint8_t replyData[16],
                                uint8_t replyCtl[16]) {
    FakeToken& t = Fake();
    t.calls.push_back("Talk");
    const int number = t.talkCount++;
    const TalkFault fault = t.faults.count(number) ? t.faults.at(number) : TalkFault{};
    const uint8_t fill = Settings().checkFieldFill;

    FakeRequest r;
    r.handle = handle;
    r.timeout = timeout;
    r.sequence = seq;
    std::memcpy(r.data.data(), reqData, 16);
    std::memcpy(r.control.data(), reqCtl, 16);
    if (seq != 0 && t.haveKey) {
        ApplyKeystream(r.data.data(), seq, t.sessionKey.data(), 0, 0);
        ApplyKeystream(r.control.data(), seq, t.sessionKey.data(), 1, 0);
    }
    r.checkIntact = !VerifyCheckField(r.data.data(), r.control.data(), fill);
    t.requests.push_back(r);

    uint8_t data[16] = {};
    uint8_t control[16] = {};
    uint32_t counter = 0;
    if (seq == 0 && r.opcode() == 0x01) {
        // Session open: answered in the clear with the token's random block and proposal.
        std::memcpy(data, t.tokenRandom.data(), 16);
        control[1] = fault.proposal.value_or(t.proposal);
        const uint8_t mine = r.index();
        const uint8_t theirs = control[1];
        t.haveKey = mine < t.passwords.size() && theirs < t.passwords.size();
        if (t.haveKey)
            DeriveSessionKey(t.sessionKey.data(), t.passwords[mine].data(), r.data.data(),
                             t.passwords[theirs].data(), t.tokenRandom.data());
    } else {
        // onCommand never sees the session close.
        const bool custom = t.onCommand && r.opcode() != 0x02;
        control[0] = r.checkIntact ? (custom ? t.onCommand(r, data) : BuiltInCommand(t, r, data)) : 0x11;
        counter = t.nextReplyCounter++;
    }
    if (fault.statusByte) control[0] = *fault.statusByte;
    if (fault.replyCounter) counter = *fault.replyCounter;
    MakeCheckField(data, control, fill);
    if (fault.breakCheck) control[9] ^= 0x40;
    if (counter != 0 && t.haveKey) {
        ApplyKeystream(data, counter, t.sessionKey.data(), 0, 1);
        ApplyKeystream(control, counter, t.sessionKey.data(), 1, 1);
    }
    std::memcpy(replyData, data, 16);
    std::memcpy(replyCtl, control, 16);
    *replyCounter = counter;
    return fault.libraryStatus.value_or(0);
}

inline uint32_t EndSession(void* handle) {
    Fake().calls.push_back("EndSession");
    Fake().ended.push_back(handle);
    return 0;
}

}  // namespace fake_detail

inline TokenLibraryTable FakeLibrary() {
    static const TokenEntryPoints entries{fake_detail::GetVersion,    fake_detail::FindToken, fake_detail::FreeToken,
                                          fake_detail::StartSession, fake_detail::Talk,      fake_detail::EndSession};
    return EntryPointTable(entries);
}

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
