// The simulator's handling of what the program sends. The simulator's
// library calls are linked in; every input starts from the same bench (a
// fresh token 01.02.03.04 and a programmed token 05.06.07.08, both playing
// the token behaviour its first byte names) and is read as a script of calls: searches, session starts, opens and commands framed the
// way the program frames them (so they reach the token's command handling),
// raw frames, format requests, closes, ends, releases and injected faults.
// A last kind of step feeds the text to the token file parser.
// Checks: nothing crashes; while no fault is injected, every reply the token
// gives with a reply counter verifies under the session key we derived; a
// token file the parser accepts serialises and parses back the same; at the
// end every handle can be released and none is left.
#include <cstring>
#include <string>
#include <vector>

#include "frame/frame.h"
#include "frame/settings.h"
#include "fuzz_support.h"
#include "sim/bench.h"
#include "token/library.h"

extern "C" {
uint32_t BRVN_FindToken(void** handle, uint32_t timeout, uint32_t id, uint8_t idMask, uint8_t position,
                        uint32_t* count, uint32_t* props);
uint32_t BRVN_FreeToken(void* handle);
uint32_t BRVN_StartSession(void* handle, uint32_t value);
uint32_t BRVN_Talk(void* handle, uint32_t timeout, uint32_t seq, const uint8_t reqData[16], const uint8_t reqCtl[16],
                   uint32_t* replyCounter, uint8_t replyData[16], uint8_t replyCtl[16]);
uint32_t BRVN_EndSession(void* handle);
uint32_t BRVNSIM_OpenHandleCount();
void BRVNSIM_Reset();
}

namespace {

using namespace brevon;
using namespace brevon::fuzz;
using namespace brevon::sim;
using Block = std::array<uint8_t, 16>;

constexpr uint32_t kFreshId = 0x01020304;
constexpr uint32_t kProgrammedId = 0x05060708;
constexpr size_t kMaxSteps = 48;

const std::string& BenchDir() {
    static const std::string dir = [] {
        const std::string d = ScratchFile("bench");
        setenv("BREVON_SIM_DIR", d.c_str(), 1);
        Bench bench(d);
        FUZZ_CHECK(bench.ensureReady());
        return d;
    }();
    return dir;
}

// The same two tokens before every input, whatever the last one did to them,
// both playing the behaviour the input's first byte names.
void ResetBench(Reader& in) {
    BRVNSIM_Reset();
    Bench bench(BenchDir());
    for (const auto& name : bench.tokenNames()) FUZZ_CHECK(bench.remove(name));
    const auto& named = NamedBehaviours();
    const TokenBehaviour behaviour = named[in.byte() % named.size()].behaviour;
    FUZZ_CHECK(bench.save(MakeFreshToken(kFreshId, kDefaultProperties, behaviour)));
    const Properties small{kProgrammedId, 4, 1, 2, 3, 15, 3, 10};
    FUZZ_CHECK(bench.save(MakeProgrammedToken(kProgrammedId, small, behaviour)));
}

struct Conversation {
    void* handle = nullptr;
    std::string name;  // token file of the handle, when known
    Block key{};
    bool haveKey = false;
    uint32_t sequence = 0;
};

uint32_t PickId(Reader& in) {
    const uint8_t b = in.byte();
    switch (b % 4) {
        case 0: return kFreshId;
        case 1: return kProgrammedId;
        case 2: return (kFreshId & 0xFFFFFF00u) | in.byte();
        default: return in.u32();
    }
}

std::string NameOf(uint32_t id) {
    char text[9];
    std::snprintf(text, sizeof text, "%08X", id);
    return text;
}

// The key the token derives for an open with our password `mine` and its
// proposal, from the token file as it stands (fresh tokens use the
// formatted-token password for both).
bool SessionKey(const Conversation& c, uint8_t mine, uint8_t proposal, const Block& ourRandom, const uint8_t* theirs,
                Block& key) {
    Bench bench(BenchDir());
    const auto token = bench.load(c.name);
    if (!token) return false;
    Block a{}, b{};
    if (token->state == TokenState::Fresh) {
        std::copy(Settings().formattedTokenPassword.begin(), Settings().formattedTokenPassword.end(), a.begin());
        b = a;
    } else {
        if (mine >= token->passwords.size() || proposal >= token->passwords.size()) return false;
        a = token->passwords[mine].key;
        b = token->passwords[proposal].key;
    }
    DeriveSessionKey(key.data(), a.data(), ourRandom.data(), b.data(), theirs);
    return true;
}

void CheckParserRoundTrip(Reader& in) {
    const size_t n = in.byte() * 4u;
    std::string text;
    for (size_t i = 0; i < n && !in.empty(); ++i) text += static_cast<char>(in.byte());
    const auto token = ParseToken(text, "01020304");
    if (!token) {
        FUZZ_CHECK(!token.message().empty());
        return;
    }
    const std::string once = SerializeToken(*token);
    const auto again = ParseToken(once, "01020304");
    FUZZ_CHECK(again.ok());
    FUZZ_CHECK(SerializeToken(*again) == once);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Reader in(data, size);
    ResetBench(in);
    const uint8_t fill = Settings().checkFieldFill;
    Conversation c;
    std::vector<void*> handles;
    bool faultsSet = false;
    int bogus = 0;

    for (size_t step = 0; step < kMaxSteps && !in.empty(); ++step) {
        const uint8_t action = in.byte();
        switch (action % 11) {
            case 0: {  // search
                const uint32_t id = PickId(in);
                const uint8_t mask = in.flag() ? 0xFF : in.byte();
                const uint8_t position = in.byte() % 3;
                uint32_t count = in.byte() % 10;
                uint32_t props[8] = {};
                void* h = nullptr;
                const uint32_t s = BRVN_FindToken(&h, 10, id, mask, position, in.flag() ? &count : nullptr, props);
                FUZZ_CHECK((s == 0) == (h != nullptr));
                FUZZ_CHECK(count <= 9);
                if (h != nullptr) {
                    handles.push_back(h);
                    c = Conversation{};
                    c.handle = h;
                    // The exact ID names the first token file; other matches are not followed.
                    if (position == 0 && (id == kFreshId || id == kProgrammedId)) c.name = NameOf(id);
                }
                break;
            }
            case 1: BRVN_StartSession(in.flag() ? c.handle : &bogus, in.byte()); break;
            case 2: {  // session open, as the program sends it
                Block random{};
                in.bytes(random.data(), 16);
                uint8_t ctl[16] = {0x01, static_cast<uint8_t>(in.byte() % 4)};
                Block req = random;
                MakeCheckField(req.data(), ctl, fill);
                uint32_t counter = 0;
                uint8_t replyData[16], replyCtl[16];
                const uint32_t s = BRVN_Talk(c.handle, 10, 0, req.data(), ctl, &counter, replyData, replyCtl);
                c.haveKey = false;
                if (s == 0) {
                    const bool intact = !VerifyCheckField(replyData, replyCtl, fill);
                    if (!faultsSet) {
                        FUZZ_CHECK(counter == 0);  // the open reply always travels in the clear
                        FUZZ_CHECK(intact);
                    }
                    if (intact && replyCtl[0] == 0 && !c.name.empty())
                        c.haveKey = SessionKey(c, ctl[1], replyCtl[1], random, replyData, c.key);
                    c.sequence = 0x0001EF00u + in.byte();
                }
                break;
            }
            case 3:    // a command under the session keystream
            case 4: {  // or a raw frame
                uint8_t reqData[16], ctl[16] = {};
                in.bytes(reqData, 16);
                const bool raw = action % 11 == 4;
                uint32_t seq = 0;
                if (raw) {
                    in.bytes(ctl, 16);
                    seq = in.u32();
                } else {
                    ctl[0] = in.byte();
                    ctl[1] = in.byte();
                    ctl[2] = in.byte();
                    ctl[3] = in.byte();
                    seq = in.flag() ? c.sequence - in.byte() : ++c.sequence;  // sometimes a replay
                    MakeCheckField(reqData, ctl, fill);
                    ApplyKeystream(reqData, seq, c.key.data(), 0, 0);
                    ApplyKeystream(ctl, seq, c.key.data(), 1, 0);
                }
                uint32_t counter = 0;
                uint8_t replyData[16], replyCtl[16];
                const uint32_t s = BRVN_Talk(c.handle, 10, seq, reqData, ctl, &counter, replyData, replyCtl);
                if (seq == 0) {
                    c.haveKey = false;  // a frame in the clear may have opened a session we cannot follow
                    break;
                }
                if (s == 0 && counter != 0 && !raw && c.haveKey && !faultsSet) {
                    ApplyKeystream(replyData, counter, c.key.data(), 0, 1);
                    ApplyKeystream(replyCtl, counter, c.key.data(), 1, 1);
                    FUZZ_CHECK(!VerifyCheckField(replyData, replyCtl, fill));
                }
                break;
            }
            case 5: {  // format request in the clear
                uint8_t reqData[16] = {};
                const auto& right = Settings().defaultFormatPassword;
                if (in.flag()) std::copy(right.begin(), right.end(), reqData);
                else in.bytes(reqData, 5);
                uint8_t ctl[16] = {0x0F, in.byte()};
                MakeCheckField(reqData, ctl, fill);
                if (in.flag()) ctl[4 + in.byte() % 12] ^= 1;
                uint32_t counter = 0;
                uint8_t replyData[16], replyCtl[16];
                BRVN_Talk(c.handle, 200, 0, reqData, ctl, &counter, replyData, replyCtl);
                c.haveKey = false;
                c.name.clear();  // the lowest ID byte may have changed the file's meaning
                break;
            }
            case 6: {  // session close
                uint8_t reqData[16] = {}, ctl[16] = {0x02};
                ++c.sequence;
                MakeCheckField(reqData, ctl, fill);
                ApplyKeystream(reqData, c.sequence, c.key.data(), 0, 0);
                ApplyKeystream(ctl, c.sequence, c.key.data(), 1, 0);
                uint32_t counter = 0;
                uint8_t replyData[16], replyCtl[16];
                BRVN_Talk(c.handle, 10, c.sequence, reqData, ctl, &counter, replyData, replyCtl);
                c.haveKey = false;
                break;
            }
            case 7: BRVN_EndSession(in.flag() ? c.handle : &bogus); break;
            case 8: {  // release a handle, perhaps an old or an unknown one
                void* h = handles.empty() || in.flag() ? static_cast<void*>(&bogus) : handles[in.byte() % handles.size()];
                BRVN_FreeToken(h);
                if (h == c.handle) c = Conversation{};
                break;
            }
            case 9: {  // a fault waiting in a token file
                Bench bench(BenchDir());
                const std::string name = NameOf(in.flag() ? kFreshId : kProgrammedId);
                auto token = bench.load(name);
                if (!token) break;
                Fault f;
                f.call = static_cast<FaultCall>(in.byte() % 4);
                f.kind = static_cast<FaultKind>(in.byte() % 6);
                f.value = in.flag() ? in.byte() : in.u32();
                f.at = 1 + in.byte() % 4;
                f.sticky = in.flag();
                token->faults.push_back(f);
                FUZZ_CHECK(bench.save(*token));
                faultsSet = true;
                break;
            }
            default: CheckParserRoundTrip(in); break;
        }
    }

    // Every handle given out can be released once; unknown ones are refused.
    for (void* h : handles) BRVN_FreeToken(h);
    FUZZ_CHECK(BRVNSIM_OpenHandleCount() == 0);
    FUZZ_CHECK(BRVN_FreeToken(&bogus) == 0x900);
    return 0;
}
