// Recorded conversations with a token, request and reply byte for byte, that
// both token sides must answer again exactly: the tests' in-process fake
// (support/fake_token.h) and the simulator library (libbrevon.so), each with
// the token's random bytes drawn from one seed. The transcript itself is
// checked first against the frame's definition (support/reference_frame.h),
// so what the two reproduce is known to be a correct conversation, not only
// a repeatable one.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "frame/protocol.h"
#include "frame/settings.h"
#include "sim/bench.h"
#include "support/fake_token.h"
#include "support/reference_frame.h"
#include "support/sim_client.h"

namespace brevon::test {
namespace {

constexpr uint64_t kSeed = 0x5EED2027;
constexpr uint32_t kId = 0x01020304;

struct Exchange {
    uint32_t sequence;
    const char* requestData;
    const char* requestControl;
    uint32_t status;
    uint32_t replyCounter;
    const char* replyData;
    const char* replyControl;
};

// Open with password 0 (the token proposes password 1), read sector 3 and
// counter 2, close. Recorded from the simulator with the seed above.
const Exchange kTranscript[] = {
#include "transcript_session_read.inc"
};

const RefBlock kProgramPassword = RefHex("01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10");
const RefBlock kProposedPassword = RefHex("F0 E1 D2 C3 B4 A5 96 87 78 69 5A 4B 3C 2D 1E 0F");
const RefBlock kSector3 = RefHex("DE AD BE EF 00 11 22 33 44 55 66 77 88 99 AA BB");
constexpr uint16_t kCounter2 = 0x1234;

sim::SimToken TranscriptToken() {
    sim::SimToken token = sim::MakeProgrammedToken(kId);
    std::memcpy(token.passwords[0].key.data(), kProgramPassword.data(), 16);
    token.passwords[0].config1 = BRVNPC0_MEM_READ;
    token.passwords[0].config2 = BRVNPC1_CNT_READ;
    std::memcpy(token.passwords[1].key.data(), kProposedPassword.data(), 16);
    token.passwords[1].config1 = BRVNPC0_TOKEN;
    token.passwords[1].config2 = 0;
    std::memcpy(token.memory[3].data.data(), kSector3.data(), 16);
    token.counters[2].value = kCounter2;
    return token;
}

struct Reply {
    uint32_t status = 0;
    uint32_t counter = 0;
    RefBlock data{}, control{};
};

// The conversation played against a library table; one reply per request.
std::vector<Reply> Play(const TokenLibraryTable& lib) {
    std::vector<Reply> replies;
    void* handle = nullptr;
    EXPECT_EQ(lib.BRVN_FindToken(&handle, 10, kId, 0x00, 0, nullptr, nullptr), 0u);
    EXPECT_EQ(lib.BRVN_StartSession(handle, 1), 0u);
    for (const Exchange& e : kTranscript) {
        const RefBlock data = RefHex(e.requestData), control = RefHex(e.requestControl);
        Reply r;
        r.status = lib.BRVN_Talk(handle, 10, e.sequence, data.data(), control.data(), &r.counter, r.data.data(),
                                 r.control.data());
        replies.push_back(r);
    }
    lib.BRVN_EndSession(handle);
    lib.BRVN_FreeToken(handle);
    return replies;
}

std::string Hex(const RefBlock& b) {
    std::string text;
    char byte[4];
    for (int i = 0; i < 16; ++i) {
        std::snprintf(byte, sizeof byte, i == 0 ? "%02X" : " %02X", b[i]);
        text += byte;
    }
    return text;
}

void ExpectTheTranscript(const std::vector<Reply>& replies, const char* side) {
    ASSERT_EQ(replies.size(), std::size(kTranscript)) << side;
    for (size_t i = 0; i < replies.size(); ++i) {
        const Exchange& e = kTranscript[i];
        SCOPED_TRACE(std::string(side) + ", exchange " + std::to_string(i));
        EXPECT_EQ(replies[i].status, e.status);
        EXPECT_EQ(replies[i].counter, e.replyCounter);
        EXPECT_EQ(Hex(replies[i].data), e.replyData);
        EXPECT_EQ(Hex(replies[i].control), e.replyControl);
    }
    // BREVON_RECORD_TRANSCRIPT=1 prints what this side answered, in the transcript's form.
    if (std::getenv("BREVON_RECORD_TRANSCRIPT") != nullptr)
        for (size_t i = 0; i < replies.size(); ++i)
            std::printf("    {0x%08X, \"%s\",\n     \"%s\",\n     0x%X, 0x%08X, \"%s\",\n     \"%s\"},\n",
                        kTranscript[i].sequence, kTranscript[i].requestData, kTranscript[i].requestControl,
                        replies[i].status, replies[i].counter, Hex(replies[i].data).c_str(),
                        Hex(replies[i].control).c_str());
}

// The recorded bytes are a correct conversation: each request is what the
// frame's definition makes of the plain command, each reply decodes (check
// field, status byte) to what the token holds.
TEST(Transcript, TheRecordIsACorrectConversation) {
    const uint8_t F = Settings().checkFieldFill;
    ASSERT_EQ(std::size(kTranscript), 4u);
    // Open: the program's random block and password 0, in the clear.
    const Exchange& open = kTranscript[0];
    const RefBlock programRandom = RefHex(open.requestData);
    RefBlock control{OpcodeByte(Opcode::SessionOpen), 0};
    RefMakeCheck(programRandom, control, F);
    EXPECT_EQ(Hex(control), open.requestControl);
    EXPECT_EQ(open.sequence, 0u);
    EXPECT_EQ(open.replyCounter, 0u);
    const RefBlock tokenRandom = RefHex(open.replyData), openReply = RefHex(open.replyControl);
    ASSERT_TRUE(RefCheckHolds(tokenRandom, openReply, F));
    EXPECT_EQ(openReply[0], kReplyOk);
    ASSERT_EQ(openReply[1], 1);
    const RefBlock key = RefSessionKey(kProgramPassword, programRandom, kProposedPassword, tokenRandom);

    // Commands: plain request -> protected request; protected reply -> plain reply.
    const struct Plain {
        Opcode op;
        uint8_t index;
    } commands[] = {{Opcode::MemRead, 3}, {Opcode::CntRead, 2}, {Opcode::SessionClose, 0}};
    for (size_t i = 0; i < std::size(commands); ++i) {
        const Exchange& e = kTranscript[1 + i];
        SCOPED_TRACE(i);
        RefBlock data{};
        RefBlock ctl{OpcodeByte(commands[i].op), commands[i].index};
        RefMakeCheck(data, ctl, F);
        EXPECT_EQ(Hex(RefXor(data, RefKeystream(e.sequence, key, 0, 0))), e.requestData);
        EXPECT_EQ(Hex(RefXor(ctl, RefKeystream(e.sequence, key, 1, 0))), e.requestControl);
        if (commands[i].op == Opcode::SessionClose) continue;  // its reply is not read
        ASSERT_NE(e.replyCounter, 0u);
        const RefBlock replyData = RefXor(RefHex(e.replyData), RefKeystream(e.replyCounter, key, 0, 1));
        const RefBlock replyControl = RefXor(RefHex(e.replyControl), RefKeystream(e.replyCounter, key, 1, 1));
        ASSERT_TRUE(RefCheckHolds(replyData, replyControl, F));
        EXPECT_EQ(replyControl[0], kReplyOk);
        if (commands[i].op == Opcode::MemRead) {
            EXPECT_EQ(replyData, kSector3);
        } else {
            EXPECT_EQ(replyData[0] | replyData[1] << 8, kCounter2);
        }
    }
}

TEST(Transcript, TheFakeTokenAnswersItByteForByte) {
    FakeTokenLibrary fake;
    FakeTokenState token;
    static_cast<sim::SimToken&>(token) = TranscriptToken();
    fake.tokens.push_back(token);
    fake.fixedRandom = kSeed;
    ExpectTheTranscript(Play(fake.table()), "fake");
}

TEST(Transcript, TheSimulatorAnswersItByteForByte) {
    SimBenchDir dir;
    sim::Bench bench(dir.path());
    ASSERT_EQ(bench.ensureReady().text(), "");
    for (const std::string& name : bench.tokenNames()) ASSERT_EQ(bench.remove(name).text(), "");
    ASSERT_EQ(bench.save(TranscriptToken()).text(), "");
    SimLibrary::Get().reset();
    setenv("BREVON_SIM_FIXED_RANDOM", std::to_string(kSeed).c_str(), 1);
    const std::vector<Reply> replies = Play(SimLibrary::Get().table());
    unsetenv("BREVON_SIM_FIXED_RANDOM");
    ExpectTheTranscript(replies, "simulator");
}

}  // namespace
}  // namespace brevon::test
