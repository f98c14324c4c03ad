// The simulator's token side of a whole session, talked to by a program
// written here from the frame's definition (support/reference_frame.h:
// OpenSSL's AES, the check field's formula), not by the client's code: the
// open in the clear, a memory read under the keystream, the close. A reading
// of the frame that the client and the simulator share would pass every
// test between the two; here it fails.
#include "sim/token_engine.h"

#include <gtest/gtest.h>

#include <cstring>

#include "frame/protocol.h"
#include "frame/settings.h"
#include "support/reference_frame.h"

namespace brevon {
namespace {

using test::RefBlock;
using test::RefHex;

struct Reply {
    uint32_t status = 0;
    uint32_t counter = 0;
    RefBlock data{}, control{};
};

Reply Talk(sim::SimToken& token, sim::TokenSessionState& session, uint32_t sequence, const RefBlock& data,
           const RefBlock& control) {
    Reply r;
    r.status = sim::TokenTalk(token, session, sequence, data.data(), control.data(), r.counter, r.data.data(),
                              r.control.data())
                   .status;
    return r;
}

TEST(SimSessionKnownAnswer, OpenReadAndCloseAsTheFrameIsDefined) {
    const uint8_t F = Settings().checkFieldFill;
    sim::SimToken token = sim::MakeProgrammedToken(0x01020304);
    // Password 0 may read memory; password 1 is one the token may propose.
    const RefBlock program = RefHex("01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10");
    const RefBlock proposed = RefHex("F0 E1 D2 C3 B4 A5 96 87 78 69 5A 4B 3C 2D 1E 0F");
    std::memcpy(token.passwords[0].key.data(), program.data(), 16);
    token.passwords[0].config1 = BRVNPC0_MEM_READ;
    token.passwords[0].config2 = 0;
    std::memcpy(token.passwords[1].key.data(), proposed.data(), 16);
    token.passwords[1].config1 = BRVNPC0_TOKEN;
    token.passwords[1].config2 = 0;
    const RefBlock sector = RefHex("DE AD BE EF 00 11 22 33 44 55 66 77 88 99 AA BB");
    std::memcpy(token.memory[3].data.data(), sector.data(), 16);

    // Open: the program's random block and its password's number, the check field, no keystream.
    sim::TokenSessionState session;
    const RefBlock programRandom = RefHex("A0 A1 A2 A3 A4 A5 A6 A7 A8 A9 AA AB AC AD AE AF");
    RefBlock control{0x01, 0x00};
    test::RefMakeCheck(programRandom, control, F);
    const Reply opened = Talk(token, session, 0, programRandom, control);
    ASSERT_EQ(opened.status, kStatusOk);
    EXPECT_EQ(opened.counter, 0u) << "the open reply comes in the clear";
    ASSERT_TRUE(test::RefCheckHolds(opened.data, opened.control, F));
    EXPECT_EQ(opened.control[0], kReplyOk);
    ASSERT_EQ(opened.control[1], 1) << "the token proposes the password it may propose";
    const RefBlock key = test::RefSessionKey(program, programRandom, proposed, opened.data);

    // Read sector 3: check field over the plaintext, then the request keystream under the sequence number.
    const uint32_t sequence = 0x0001EF01;
    RefBlock data{};
    control = RefBlock{OpcodeByte(Opcode::MemRead), 3};
    test::RefMakeCheck(data, control, F);
    data = test::RefXor(data, test::RefKeystream(sequence, key, 0, 0));
    control = test::RefXor(control, test::RefKeystream(sequence, key, 1, 0));
    const Reply read = Talk(token, session, sequence, data, control);
    ASSERT_EQ(read.status, kStatusOk);
    ASSERT_NE(read.counter, 0u);
    const RefBlock replyData = test::RefXor(read.data, test::RefKeystream(read.counter, key, 0, 1));
    const RefBlock replyControl = test::RefXor(read.control, test::RefKeystream(read.counter, key, 1, 1));
    ASSERT_TRUE(test::RefCheckHolds(replyData, replyControl, F)) << "the reply's check field, after the keystream";
    EXPECT_EQ(replyControl[0], kReplyOk);
    EXPECT_EQ(replyData, sector);

    // A frame under a key derived the other way round (the two passwords' roles swapped) is refused.
    const RefBlock wrongKey = test::RefSessionKey(proposed, programRandom, program, opened.data);
    data = RefBlock{};
    control = RefBlock{OpcodeByte(Opcode::MemRead), 3};
    test::RefMakeCheck(data, control, F);
    data = test::RefXor(data, test::RefKeystream(sequence + 1, wrongKey, 0, 0));
    control = test::RefXor(control, test::RefKeystream(sequence + 1, wrongKey, 1, 0));
    const Reply refused = Talk(token, session, sequence + 1, data, control);
    ASSERT_EQ(refused.status, kStatusOk);
    // Whichever way the token refuses it (no reply counter, a broken check field, a status byte), it is no success.
    const RefBlock refusedData = test::RefXor(refused.data, test::RefKeystream(refused.counter, key, 0, 1));
    const RefBlock refusedControl = test::RefXor(refused.control, test::RefKeystream(refused.counter, key, 1, 1));
    EXPECT_TRUE(refused.counter == 0 || !test::RefCheckHolds(refusedData, refusedControl, F) ||
                refusedControl[0] != kReplyOk);

    // Close: opcode 0x02 under the keystream; the session is over.
    data = RefBlock{};
    control = RefBlock{OpcodeByte(Opcode::SessionClose)};
    test::RefMakeCheck(data, control, F);
    data = test::RefXor(data, test::RefKeystream(sequence + 2, key, 0, 0));
    control = test::RefXor(control, test::RefKeystream(sequence + 2, key, 1, 0));
    EXPECT_EQ(Talk(token, session, sequence + 2, data, control).status, kStatusOk);
    EXPECT_FALSE(session.open);
}

}  // namespace
}  // namespace brevon
