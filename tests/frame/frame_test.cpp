// Frame protection: the check field, the counter keystream and the session key.
#include "frame/frame.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "frame/settings.h"

namespace brevon {
namespace {

using Block = std::array<uint8_t, 16>;

const uint8_t F = Settings().checkFieldFill;

Block Check(const Block& data, std::array<uint8_t, 4> head) {
    Block control{};
    std::memcpy(control.data(), head.data(), 4);
    MakeCheckField(data.data(), control.data(), F);
    EXPECT_TRUE(std::equal(head.begin(), head.end(), control.begin())) << "control bytes 0-3 must stay";
    return control;
}

TEST(CheckField, FillIsTheFirmwareValue) { EXPECT_EQ(F, 0xA5); }

TEST(CheckField, ZeroDataWithOpcodeAndIndex) {
    const Block control = Check(Block{}, {0x01, 0x03, 0x00, 0x00});
    const uint8_t expected[12] = {F, F, F, F, uint8_t(F ^ 0x01), uint8_t(F ^ 0x03), F, F, F, F, F, F};
    for (int p = 0; p < 12; ++p) EXPECT_EQ(control[4 + p], expected[p]) << p;
}

TEST(CheckField, DataWrapsOntoTheFirstPositions) {
    Block data{};
    for (int i = 0; i < 16; ++i) data[i] = uint8_t(i);
    const Block control = Check(data, {0x11, 0x05, 0x00, 0x00});
    const uint8_t expected[12] = {uint8_t(F ^ 0x0C), uint8_t(F ^ 0x0C), uint8_t(F ^ 0x0C), uint8_t(F ^ 0x0C),
                                  uint8_t(F ^ 0x15), F,
                                  uint8_t(F ^ 0x06), uint8_t(F ^ 0x07), uint8_t(F ^ 0x08), uint8_t(F ^ 0x09),
                                  uint8_t(F ^ 0x0A), uint8_t(F ^ 0x0B)};
    for (int p = 0; p < 12; ++p) EXPECT_EQ(control[4 + p], expected[p]) << p;
}

TEST(CheckField, AnySingleByteChangeIsDetected) {
    Block data{};
    for (int i = 0; i < 16; ++i) data[i] = uint8_t(0x30 + 7 * i);
    const Block sent = Check(data, {0x34, 0x02, 0x00, 0x00});

    Block intact = sent;
    EXPECT_FALSE(VerifyCheckField(data.data(), intact.data(), F));
    for (int i = 4; i < 16; ++i) EXPECT_EQ(intact[i], F) << "consumed in place";

    for (int i = 0; i < 16 + 16; ++i) {
        Block d = data;
        Block c = sent;
        if (i < 16) d[i] ^= 0x01;
        else c[i - 16] ^= 0x80;  // control bytes 0-3 and the check field itself
        EXPECT_TRUE(VerifyCheckField(d.data(), c.data(), F)) << "byte " << i;
    }
}

// Keystream block = E(key, input) with input counter bytes 0-2, block number, direction.
Block Keystream(uint32_t counter, const Block& key, uint8_t blockNumber, uint8_t direction) {
    Block b{};
    ApplyKeystream(b.data(), counter, key.data(), blockNumber, direction);
    return b;
}

const Block kKey{0x2B, 0x7E, 0x15, 0x16, 0x28, 0xAE, 0xD2, 0xA6, 0xAB, 0xF7, 0x15, 0x88, 0x09, 0xCF, 0x4F, 0x3C};

TEST(Keystream, InputBlockLayout) {
    // E(key, 1D 2C 3B 01 00 0...) and E(key, 1D 2C 3B 00 01 0...), computed apart from this code
    // (frame_known_answer_test.cpp).
    const Block request{0xCF, 0xDD, 0x15, 0x77, 0x9D, 0x17, 0xE9, 0x04, 0xF6, 0x89, 0x6C, 0xBA, 0xB2, 0xF1, 0xDE, 0x1F};
    EXPECT_EQ(Keystream(0x4A3B2C1D, kKey, 1, 0), request);
    const Block reply{0x71, 0x09, 0xEE, 0x81, 0x40, 0x09, 0xD5, 0x42, 0xA7, 0xC6, 0xEF, 0xF3, 0x19, 0x69, 0x8B, 0x3E};
    EXPECT_EQ(Keystream(0x4A3B2C1D, kKey, 0, 1), reply);
}

TEST(Keystream, TopCounterByteDoesNotEnter) {
    EXPECT_EQ(Keystream(0x4A3B2C1D, kKey, 1, 0), Keystream(0x003B2C1D, kKey, 1, 0));
    EXPECT_NE(Keystream(0x4A3B2C1D, kKey, 1, 0), Keystream(0x4A3B2C1C, kKey, 1, 0));
    EXPECT_NE(Keystream(0x4A3B2C1D, kKey, 1, 0), Keystream(0x4A3B2C1D, kKey, 0, 0));
    EXPECT_NE(Keystream(0x4A3B2C1D, kKey, 1, 0), Keystream(0x4A3B2C1D, kKey, 1, 1));
}

TEST(Keystream, CounterZeroLeavesTheBlock) {
    Block b{};
    for (int i = 0; i < 16; ++i) b[i] = uint8_t(0xF0 - i);
    const Block before = b;
    ApplyKeystream(b.data(), 0, kKey.data(), 0, 0);
    EXPECT_EQ(b, before);
    ApplyKeystream(b.data(), 0x01000000, kKey.data(), 0, 0);  // only bits 24-31: still a keystream
    EXPECT_NE(b, before);
    ApplyKeystream(b.data(), 0x01000000, kKey.data(), 0, 0);
    EXPECT_EQ(b, before) << "applying twice restores";
}

TEST(SessionKey, DerivedFromBothPasswordsAndRandoms) {
    const Block pA{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    const Block pB{0xF0, 0xE1, 0xD2, 0xC3, 0xB4, 0xA5, 0x96, 0x87, 0x78, 0x69, 0x5A, 0x4B, 0x3C, 0x2D, 0x1E, 0x0F};
    const Block rP{0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF};
    const Block rT{0x52, 0x61, 0x6E, 0x64, 0x6F, 0x6D, 0x20, 0x74, 0x6F, 0x6B, 0x65, 0x6E, 0x20, 0x21, 0x21, 0x21};

    Block k1{};
    Block k2{};
    DeriveSessionKey(k1.data(), pA.data(), rP.data(), pB.data(), rT.data());
    DeriveSessionKey(k2.data(), pA.data(), rP.data(), pB.data(), rT.data());
    EXPECT_EQ(k1, k2) << "same inputs, same key on both sides";

    // E(token's password, program's random) xor E(program's password, token's random), computed
    // apart from this code (frame_known_answer_test.cpp: OpenSSL over the token's byte order).
    const Block expected{0xCE, 0xE4, 0x63, 0x4C, 0xAA, 0x3D, 0x2D, 0xE1,
                         0x6B, 0xDB, 0x71, 0xF7, 0x70, 0x70, 0xFB, 0x79};
    EXPECT_EQ(k1, expected);

    Block swapped{};
    DeriveSessionKey(swapped.data(), pB.data(), rP.data(), pA.data(), rT.data());
    EXPECT_NE(k1, swapped) << "the roles of the two passwords matter";
}

TEST(SequenceNumber, StartsFromTheTickWithBits8To11Set) {
    EXPECT_EQ(InitialSequenceNumber(0x0001E2A7), 0x0001EF00u);
    EXPECT_EQ(InitialSequenceNumber(0), 0x00000F00u);
    EXPECT_EQ(InitialSequenceNumber(0xFFFFFFFF), 0xFFFFFF00u);
}

}  // namespace
}  // namespace brevon
