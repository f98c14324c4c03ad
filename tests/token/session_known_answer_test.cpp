// The client's side of a whole session against a token written in the test
// from the frame's definition (support/reference_frame.h: OpenSSL's AES, the
// check field's formula), not the simulator's engine: the client's open, a
// memory read and the close must be these bytes, and the client must read
// the reference token's reply. With the random block and the tick fixed, the
// requests are known answers.
#include "token/session.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "frame/protocol.h"
#include "frame/settings.h"
#include "support/recording_ui.h"
#include "support/reference_frame.h"
#include "token/exchange.h"
#include "token/library.h"
#include "token/random.h"

namespace brevon {
namespace {

using test::RefBlock;
using test::RefHex;

const RefBlock kProgramPassword = RefHex("01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10");
const RefBlock kTokenPassword = RefHex("F0 E1 D2 C3 B4 A5 96 87 78 69 5A 4B 3C 2D 1E 0F");
const RefBlock kProgramRandom = RefHex("A0 A1 A2 A3 A4 A5 A6 A7 A8 A9 AA AB AC AD AE AF");
const RefBlock kTokenRandom = RefHex("52 61 6E 64 6F 6D 20 74 6F 6B 65 6E 20 21 21 21");
const RefBlock kSector = RefHex("DE AD BE EF 00 11 22 33 44 55 66 77 88 99 AA BB");
constexpr uint32_t kId = 0x01020304;
constexpr uint32_t kReplyCounter = 0x00345678;

class FixedRandom final : public RandomSource {
public:
    void GenerateRandomBlock(uint8_t out[16]) override { std::memcpy(out, kProgramRandom.data(), 16); }
};

// Password 0 may read memory; password 1 is the one the token proposes.
class Passwords final : public PasswordTableView {
public:
    uint32_t OwnerID() const override { return kId; }
    uint32_t PasswordTableSize() const override { return 2; }
    void GetPassRow(uint8_t index, uint8_t key[16], uint8_t& config1, uint8_t& config2) const override {
        std::memcpy(key, (index == 0 ? kProgramPassword : kTokenPassword).data(), 16);
        config1 = index == 0 ? BRVNPC0_MEM_READ : BRVNPC0_TOKEN;
        config2 = 0;
    }
};

// One token on the bus that answers as the frame's definition says, and
// keeps every request as it arrived.
struct ReferenceToken {
    struct Request {
        uint32_t sequence;
        RefBlock data, control;
    };
    std::vector<Request> requests;
    RefBlock key{};
    uint32_t nextCounter = kReplyCounter;

    static ReferenceToken& Of(void* context) { return *static_cast<ReferenceToken*>(context); }

    uint32_t talk(uint32_t seq, const uint8_t reqData[16], const uint8_t reqCtl[16], uint32_t* replyCounter,
                  uint8_t replyData[16], uint8_t replyCtl[16]) {
        const uint8_t F = Settings().checkFieldFill;
        Request r{seq, {}, {}};
        std::memcpy(r.data.data(), reqData, 16);
        std::memcpy(r.control.data(), reqCtl, 16);
        requests.push_back(r);
        RefBlock data{}, control{};
        if (seq == 0) {  // the open, in the clear
            key = test::RefSessionKey(kProgramPassword, r.data, kTokenPassword, kTokenRandom);
            data = kTokenRandom;
            control = RefBlock{kReplyOk, 1};
            test::RefMakeCheck(data, control, F);
            *replyCounter = 0;
        } else {
            const RefBlock plainData = test::RefXor(r.data, test::RefKeystream(seq, key, 0, 0));
            const RefBlock plainControl = test::RefXor(r.control, test::RefKeystream(seq, key, 1, 0));
            const bool read = test::RefCheckHolds(plainData, plainControl, F) &&
                              plainControl[0] == OpcodeByte(Opcode::MemRead) && plainControl[1] == 3;
            data = read ? kSector : RefBlock{};
            control = RefBlock{read ? kReplyOk : kReplyDamaged};
            test::RefMakeCheck(data, control, F);
            const uint32_t counter = nextCounter++;
            data = test::RefXor(data, test::RefKeystream(counter, key, 0, 1));
            control = test::RefXor(control, test::RefKeystream(counter, key, 1, 1));
            *replyCounter = counter;
        }
        std::memcpy(replyData, data.data(), 16);
        std::memcpy(replyCtl, control.data(), 16);
        return kStatusOk;
    }

    TokenLibraryTable table() {
        TokenLibraryTable t{};
        t.context = this;
        t.getVersion = [](void*, uint32_t* a, uint32_t* b, uint32_t* c) {
            *a = 1, *b = 0, *c = 2;
            return 0u;
        };
        t.findToken = [](void*, void** handle, uint32_t, uint32_t id, uint8_t, uint8_t position, uint32_t*,
                         uint32_t*) {
            if (id != kId || position != 0) return kStatusNotConnected;
            *handle = reinterpret_cast<void*>(uintptr_t{1});
            return 0u;
        };
        t.freeToken = [](void*, void*) { return 0u; };
        t.startSession = [](void*, void*, uint32_t) { return 0u; };
        t.talk = [](void* context, void*, uint32_t, uint32_t seq, const uint8_t d[16], const uint8_t c[16],
                    uint32_t* counter, uint8_t rd[16], uint8_t rc[16]) {
            return Of(context).talk(seq, d, c, counter, rd, rc);
        };
        t.endSession = [](void*, void*) { return 0u; };
        return t;
    }
};

TEST(SessionKnownAnswer, TheClientsOpenReadAndCloseAreTheDefinedBytes) {
    const uint8_t F = Settings().checkFieldFill;
    ReferenceToken token;
    const TokenLibraryTable library = token.table();
    FixedRandom random;
    test::RecordingUi ui;
    Passwords passwords;
    // The tick fixed: the sequence starts at 0x0001EF00.
    SessionContext ctx{library, random, passwords, [] { return 0x0001E2A7u; }};

    TokenSession session;
    const Outcome opened = OpenTokenSession(ctx, session, BRVNPC0_MEM_READ, 0);
    ASSERT_TRUE(opened.ok()) << opened.message();
    session.clearBlocks();
    session.requestControl[0] = OpcodeByte(Opcode::MemRead);
    session.requestControl[1] = 3;
    const Outcome exchanged = TokenExchange(ctx, session);
    ASSERT_TRUE(exchanged.ok()) << exchanged.message();
    RefBlock read{};
    std::memcpy(read.data(), session.replyData, 16);
    EXPECT_EQ(read, kSector);
    CloseTokenSession(ctx, session);
    EXPECT_TRUE(ui.messages.empty());

    ASSERT_EQ(token.requests.size(), 3u);
    // The open: the random block and password 0, the check field, no keystream.
    RefBlock control{OpcodeByte(Opcode::SessionOpen), 0};
    test::RefMakeCheck(kProgramRandom, control, F);
    EXPECT_EQ(token.requests[0].sequence, 0u);
    EXPECT_EQ(token.requests[0].data, kProgramRandom);
    EXPECT_EQ(token.requests[0].control, control);
    // The read and the close under the keystream of the sequence numbers after the tick's.
    const RefBlock key = test::RefSessionKey(kProgramPassword, kProgramRandom, kTokenPassword, kTokenRandom);
    const struct Expected {
        uint32_t sequence;
        uint8_t opcode, index;
    } expected[] = {{0x0001EF01, OpcodeByte(Opcode::MemRead), 3}, {0x0001EF02, OpcodeByte(Opcode::SessionClose), 0}};
    for (size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(i);
        const auto& request = token.requests[1 + i];
        EXPECT_EQ(request.sequence, expected[i].sequence);
        RefBlock data{};
        RefBlock ctl{expected[i].opcode, expected[i].index};
        test::RefMakeCheck(data, ctl, F);
        EXPECT_EQ(request.data, test::RefXor(data, test::RefKeystream(expected[i].sequence, key, 0, 0)));
        EXPECT_EQ(request.control, test::RefXor(ctl, test::RefKeystream(expected[i].sequence, key, 1, 0)));
    }
}

}  // namespace
}  // namespace brevon
