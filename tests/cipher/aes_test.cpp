// AES-128 with the row-by-row byte mapping, checked on fixed vectors and
// against OpenSSL's textbook AES wrapped in the 4x4 transposition.
#include "cipher/aes.h"

#include <gtest/gtest.h>

// The low-level AES calls are deprecated but are the plainest independent oracle.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/aes.h>

#include <array>
#include <cstring>
#include <random>
#include <string>

namespace brevon {
namespace {

using Block = std::array<uint8_t, 16>;

Block Hex(const std::string& hex) {
    Block b{};
    for (size_t i = 0; i < 16; ++i) b[i] = static_cast<uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
    return b;
}

// Output byte 4*i+j is input byte 4*j+i.
Block T(const Block& in) {
    Block out{};
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) out[4 * i + j] = in[4 * j + i];
    return out;
}

struct Path {
    const char* name;
    void (*encrypt)(const uint8_t*, uint8_t*);
    void (*decrypt)(const uint8_t*, uint8_t*);
    bool needsAesNi;
};

const Path kPaths[] = {
    {"Dispatch", AesEncryptBlock, AesDecryptBlock, false},
    {"Portable", aes_detail::EncryptPortable, aes_detail::DecryptPortable, false},
    {"AesNi", aes_detail::EncryptAesNi, aes_detail::DecryptAesNi, true},
};

class AesPathTest : public ::testing::TestWithParam<Path> {
protected:
    void SetUp() override {
        if (GetParam().needsAesNi && !aes_detail::HaveAesNi()) GTEST_SKIP() << "no AES instructions on this CPU";
    }
    Block Encrypt(const Block& key, Block block) const {
        GetParam().encrypt(key.data(), block.data());
        return block;
    }
    Block Decrypt(const Block& key, Block block) const {
        GetParam().decrypt(key.data(), block.data());
        return block;
    }
};

// FIPS-197 Appendix C.1 gives key 000102..0f, plaintext 00112233..ff and
// ciphertext 69c4e0d86a7b0430d8cdb78070b4c55a in the column-by-column order;
// under the row-by-row mapping the same bytes give another result, and the
// standard's example comes back with all three strings transposed.
TEST_P(AesPathTest, RowOrderVectors) {
    {
        const Block key = Hex("000102030405060708090a0b0c0d0e0f");
        const Block plain = Hex("00112233445566778899aabbccddeeff");
        const Block cipher = Hex("a0fcda8022b7778aace352abd3974409");
        EXPECT_EQ(Encrypt(key, plain), cipher);
        EXPECT_EQ(Decrypt(key, cipher), plain);
    }
    {
        // FIPS-197 C.1 itself, with key, plaintext and result transposed.
        const Block key = T(Hex("000102030405060708090a0b0c0d0e0f"));
        const Block plain = T(Hex("00112233445566778899aabbccddeeff"));
        const Block cipher = T(Hex("69c4e0d86a7b0430d8cdb78070b4c55a"));
        EXPECT_EQ(Encrypt(key, plain), cipher);
        EXPECT_EQ(Decrypt(key, cipher), plain);
    }
    {
        // The standard's all-zero result 66e94bd4ef8a2c3b884cfa59ca342b2e, transposed.
        const Block zero{};
        EXPECT_EQ(Encrypt(zero, zero), Hex("66ef88cae98a4c344b2cfa2bd43b592e"));
        EXPECT_EQ(Encrypt(zero, zero), T(Hex("66e94bd4ef8a2c3b884cfa59ca342b2e")));
        EXPECT_EQ(Decrypt(zero, Hex("66ef88cae98a4c344b2cfa2bd43b592e")), zero);
    }
}

TEST_P(AesPathTest, MatchesOpenSslAroundTransposition) {
    std::mt19937_64 rng(20240611u);
    for (int i = 0; i < 3000; ++i) {
        Block key{}, plain{};
        for (auto& b : key) b = static_cast<uint8_t>(rng());
        for (auto& b : plain) b = static_cast<uint8_t>(rng());

        AES_KEY enc{}, dec{};
        const Block tk = T(key);
        ASSERT_EQ(AES_set_encrypt_key(tk.data(), 128, &enc), 0);
        ASSERT_EQ(AES_set_decrypt_key(tk.data(), 128, &dec), 0);
        Block expected{};
        const Block tp = T(plain);
        AES_encrypt(tp.data(), expected.data(), &enc);
        expected = T(expected);

        const Block keyCopy = key;
        Block block = plain;
        GetParam().encrypt(key.data(), block.data());
        ASSERT_EQ(block, expected) << "encrypt, case " << i;
        ASSERT_EQ(key, keyCopy) << "the key must not change";

        // Decrypt an independent random block too, so decryption is not only checked as an inverse.
        Block expectedPlain{};
        AES_decrypt(tp.data(), expectedPlain.data(), &dec);
        ASSERT_EQ(Decrypt(key, plain), T(expectedPlain)) << "decrypt, case " << i;
        ASSERT_EQ(Decrypt(key, block), plain) << "round trip, case " << i;
    }
}

TEST_P(AesPathTest, OtherKeyDoesNotDecrypt) {
    const Block key = Hex("2b7e151628aed2a6abf7158809cf4f3c");
    Block other = key;
    other[15] ^= 0x01;
    const Block plain = Hex("3243f6a8885a308d313198a2e0370734");
    const Block cipher = Encrypt(key, plain);
    EXPECT_NE(cipher, plain);
    EXPECT_EQ(Decrypt(key, cipher), plain);
    EXPECT_NE(Decrypt(other, cipher), plain);
}

INSTANTIATE_TEST_SUITE_P(Paths, AesPathTest, ::testing::ValuesIn(kPaths),
                         [](const ::testing::TestParamInfo<Path>& p) { return std::string(p.param.name); });

TEST(AesExpandKey, RoundKeysAreTheStandardScheduleTransposed) {
    // FIPS-197 Appendix A.1: key 2b7e1516 28aed2a6 abf71588 09cf4f3c; round key 1
    // is a0fafe17 88542cb1 23a33939 2a6c7605, round key 10 d014f9a8 c9ee2589 e13f0cc8 b6630ca6.
    uint8_t rk[176];
    const Block key = T(Hex("2b7e151628aed2a6abf7158809cf4f3c"));
    AesExpandKey(key.data(), rk);
    Block r0{}, r1{}, r10{};
    std::memcpy(r0.data(), rk, 16);
    std::memcpy(r1.data(), rk + 16, 16);
    std::memcpy(r10.data(), rk + 160, 16);
    EXPECT_EQ(r0, key);
    EXPECT_EQ(r1, T(Hex("a0fafe1788542cb123a339392a6c7605")));
    EXPECT_EQ(r10, T(Hex("d014f9a8c9ee2589e13f0cc8b6630ca6")));
    // Random keys exercise the schedule through the portable path above, which expands with this function.
}

}  // namespace
}  // namespace brevon
