// The command set: rights per command and the one frame builder.
#include "token/commands.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "frame/frame.h"
#include "frame/settings.h"

namespace brevon {
namespace {

// The table spells out opcode and masks as literals, so a changed enum value or a changed right
// fails here instead of moving along with the code. Memory and cipher commands need a bit in
// mask1, counter commands one in mask2. Session, format, password and both prepare commands need
// neither.
TEST(Commands, RightsOfEveryCommand) {
    struct Case {
        Opcode command;
        uint8_t opcode;
        uint8_t mask1;
        uint8_t mask2;
    };
    // Nothing here walks the Opcode enum, so a new command is covered only once a row is added by
    // hand.
    const Case cases[] = {
        {Opcode::SessionOpen, 0x01, 0x00, 0x00},
        {Opcode::SessionClose, 0x02, 0x00, 0x00},
        {Opcode::Format, 0x0F, 0x00, 0x00},
        {Opcode::MemRead, 0x11, 0x08, 0x00},
        {Opcode::MemWrite, 0x12, 0x10, 0x00},
        {Opcode::MemWriteLock, 0x13, 0x10, 0x00},
        {Opcode::Encrypt, 0x21, 0x20, 0x00},
        {Opcode::Decrypt, 0x22, 0x40, 0x00},
        {Opcode::CntRead, 0x31, 0x00, 0x01},
        {Opcode::CntIncRead, 0x32, 0x00, 0x01},
        {Opcode::CntDecRead, 0x33, 0x00, 0x01},
        {Opcode::CntWrite, 0x34, 0x00, 0x02},
        {Opcode::CntEncryptRead, 0x35, 0x00, 0x01},
        {Opcode::CntConfig, 0x36, 0x00, 0x04},
        {Opcode::CntPrepare, 0x37, 0x00, 0x00},
        {Opcode::PassWrite, 0x41, 0x00, 0x00},
        {Opcode::PassConfig, 0x42, 0x00, 0x00},
        {Opcode::ProgramPrepare, 0x43, 0x00, 0x00},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(static_cast<uint8_t>(c.command), c.opcode);
        const CommandRights r = RightsFor(c.command);
        // All rows share these lines, so the message names the failing opcode. The cast to int is
        // needed because a uint8_t would print as a character.
        EXPECT_EQ(r.mask1, c.mask1) << std::hex << int(c.opcode);
        EXPECT_EQ(r.mask2, c.mask2) << std::hex << int(c.opcode);
    }
}

// A session whose four blocks hold leftovers of an earlier exchange.
TokenSession Dirty() {
    // 0xEE is non-zero, so a byte the builder forgets to clear shows up in the comparisons.
    TokenSession s;
    for (int i = 0; i < 16; ++i) {
        s.requestData[i] = 0xEE;
        s.requestControl[i] = 0xEE;
        s.replyData[i] = 0xEE;
        s.replyControl[i] = 0xEE;
    }
    return s;
}

// Taking the array by reference keeps its length N. EXPECT_EQ on raw arrays would compare
// addresses, whereas vectors compare and print their contents.
template <size_t N>
std::vector<uint8_t> Bytes(const uint8_t (&b)[N]) {
    return std::vector<uint8_t>(b, b + N);
}

TEST(BuildCommand, ZeroesAllBlocksThenWritesOnlyTheNamedFields) {
    TokenSession s = Dirty();
    const std::array<uint8_t, 2> value{0x34, 0x12};
    BuildCommand(s, Opcode::CntWrite, 7, value);
    EXPECT_EQ(Bytes(s.requestData), (std::vector<uint8_t>{0x34, 0x12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    // The 0x34 here is the opcode of CntWrite; the 0x34 in the data block is the first payload
    // byte. They are equal by coincidence.
    EXPECT_EQ(Bytes(s.requestControl), (std::vector<uint8_t>{0x34, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(Bytes(s.replyData), std::vector<uint8_t>(16, 0));
    EXPECT_EQ(Bytes(s.replyControl), std::vector<uint8_t>(16, 0));
}

TEST(BuildCommand, EncryptedCounterReadCarriesThePasswordInByteTwo) {
    TokenSession s = Dirty();
    // The empty payload must leave the data block all zero, while the last argument, 5, lands in
    // control byte 2 behind opcode and index.
    BuildCommand(s, Opcode::CntEncryptRead, 3, {}, 5);
    EXPECT_EQ(Bytes(s.requestControl), (std::vector<uint8_t>{0x35, 0x03, 0x05, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(Bytes(s.requestData), std::vector<uint8_t>(16, 0));
}

TEST(BuildCommand, FormatFrameWithItsCheckField) {
    TokenSession s = Dirty();
    const std::array<uint8_t, 5> password{0xB0, 0xB1, 0xB2, 0xB3, 0xB4};
    BuildCommand(s, Opcode::Format, 0x2A, password);
    // The check field goes in after the build, because it covers the finished data and control
    // bytes 0-3 and fills control bytes 4-15.
    MakeCheckField(s.requestData, s.requestControl, Settings().checkFieldFill);
    EXPECT_EQ(Bytes(s.requestData),
              (std::vector<uint8_t>{0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(s.requestControl[0], 0x0F);
    EXPECT_EQ(s.requestControl[1], 0x2A);
    EXPECT_EQ(s.requestControl[2], 0x00);
    EXPECT_EQ(s.requestControl[3], 0x00);
    // False means intact. Verifying overwrites control bytes 4-15, so it comes last.
    EXPECT_FALSE(VerifyCheckField(s.requestData, s.requestControl, Settings().checkFieldFill));
}

TEST(BuildCommand, FullBlockPayloadAndNothingBeyondIt) {
    TokenSession s = Dirty();
    // Four bytes more than a block holds: bytes 16-19 are 0x90 to 0x93, so any of them reaching
    // control bytes 2-15 would show as non-zero.
    std::array<uint8_t, 20> payload{};
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(0x80 + i);
    BuildCommand(s, Opcode::MemWriteLock, 0xFE, payload);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(s.requestData[i], 0x80 + i);
    EXPECT_EQ(s.requestControl[0], 0x13);
    EXPECT_EQ(s.requestControl[1], 0xFE);
    for (int i = 2; i < 16; ++i) EXPECT_EQ(s.requestControl[i], 0) << "over-long payload must not spill, byte " << i;
}

}  // namespace
}  // namespace brevon
