// Known answers for the frame protection, computed apart from the code they
// check (support/reference_frame.h: OpenSSL's AES-128 over the token's byte
// order, the check field's closed formula rather than the walk the code runs). The fixed vectors were
// computed with the openssl command line over the same transposition; the
// all-zero one is the token cipher's published value. A misreading shared by
// the client and the simulator (both use this code) shows here.
#include "frame/frame.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

#include "frame/settings.h"
#include "support/reference_frame.h"

namespace brevon {
namespace {

using Block = test::RefBlock;
using test::RefXor;

Block Encrypt(const Block& key, const Block& block) { return test::RefEncrypt(key, block); }
Block Xor(const Block& a, const Block& b) { return RefXor(a, b); }
Block Hex(const std::string& text) { return test::RefHex(text); }

const Block kKey = Hex("2B 7E 15 16 28 AE D2 A6 AB F7 15 88 09 CF 4F 3C");

TEST(FrameKnownAnswer, TheReferenceCipherIsTheTokensOwn) {
    EXPECT_EQ(Encrypt(Block{}, Block{}), Hex("66 EF 88 CA E9 8A 4C 34 4B 2C FA 2B D4 3B 59 2E"));
}

TEST(FrameKnownAnswer, CheckFieldIsTheFoldOfDataAndHeader) {
    const uint8_t F = Settings().checkFieldFill;
    const struct Case {
        Block data;
        std::array<uint8_t, 4> head;
    } cases[] = {
        {Block{}, {0x01, 0x03, 0x00, 0x00}},
        {Hex("30 37 3E 45 4C 53 5A 61 68 6F 76 7D 84 8B 92 99"), {0x34, 0x02, 0x00, 0x00}},
        {Hex("FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF"), {0x35, 0x03, 0x05, 0x00}},
        {Hex("12 34 56 78 9A 00 00 00 00 00 00 00 00 00 00 00"), {0x0F, 0x2A, 0x00, 0x00}},
    };
    for (const Case& c : cases) {
        Block control{};
        std::memcpy(control.data(), c.head.data(), 4);
        MakeCheckField(c.data.data(), control.data(), F);
        for (int p = 0; p < 12; ++p) {
            const uint8_t expected =
                uint8_t(F ^ c.data[p] ^ (p < 4 ? c.data[12 + p] : 0) ^ (p >= 4 && p < 8 ? c.head[p - 4] : 0));
            EXPECT_EQ(control[4 + p], expected) << "check byte " << p;
        }
    }
    // One fixed vector, with the firmware's fill byte.
    Block control{0x34, 0x02, 0x00, 0x00};
    MakeCheckField(cases[1].data.data(), control.data(), 0xA5);
    EXPECT_EQ(control, Hex("34 02 00 00 11 19 09 79 DD F4 FF C4 CD CA D3 D8"));
}

TEST(FrameKnownAnswer, KeystreamIsTheCipherOfCounterBlockAndDirection) {
    const struct Case {
        uint32_t counter;
        uint8_t blockNumber, direction;
        const char* fixed;  // the openssl command line's answer
    } cases[] = {
        {0x4A3B2C1D, 1, 0, "CF DD 15 77 9D 17 E9 04 F6 89 6C BA B2 F1 DE 1F"},
        {0x4A3B2C1D, 0, 1, "71 09 EE 81 40 09 D5 42 A7 C6 EF F3 19 69 8B 3E"},
        {0x00000F01, 0, 0, "30 B5 56 ED A9 F8 C9 0E 3A 55 24 40 41 5C BB 18"},
        {0x00FFFFFF, 1, 1, "E1 44 4A B7 73 CA 14 C5 73 AC D6 47 38 B3 B9 4A"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.counter);
        const Block input{uint8_t(c.counter), uint8_t(c.counter >> 8), uint8_t(c.counter >> 16), c.blockNumber,
                          c.direction};
        const Block plain = Hex("00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF");
        Block block = plain;
        ApplyKeystream(block.data(), c.counter, kKey.data(), c.blockNumber, c.direction);
        EXPECT_EQ(block, Xor(plain, Encrypt(kKey, input)));
        EXPECT_EQ(Xor(block, plain), Hex(c.fixed));
    }
}

TEST(FrameKnownAnswer, SessionKeyIsTheTokensPasswordOverTheProgramsRandomAndTheReverse) {
    const Block programPassword = Hex("01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10");
    const Block tokenPassword = Hex("F0 E1 D2 C3 B4 A5 96 87 78 69 5A 4B 3C 2D 1E 0F");
    const Block programRandom = Hex("A0 A1 A2 A3 A4 A5 A6 A7 A8 A9 AA AB AC AD AE AF");
    const Block tokenRandom = Hex("52 61 6E 64 6F 6D 20 74 6F 6B 65 6E 20 21 21 21");
    // The fixed answers are in SessionKey.DerivedFromBothPasswordsAndRandoms (frame_test.cpp).
    for (const bool swapped : {false, true}) {
        const Block& first = swapped ? tokenPassword : programPassword;
        const Block& second = swapped ? programPassword : tokenPassword;
        Block key{};
        DeriveSessionKey(key.data(), first.data(), programRandom.data(), second.data(), tokenRandom.data());
        EXPECT_EQ(key, Xor(Encrypt(second, programRandom), Encrypt(first, tokenRandom))) << swapped;
    }
}

}  // namespace
}  // namespace brevon
