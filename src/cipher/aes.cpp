#include "cipher/aes.h"

#include <array>
#include <atomic>
#include <cstring>

#include "platform/platform.h"

// The portable cipher reads the row-by-row layout straight into 32-bit columns
// (state row r, column c is byte 4*r+c; key column c is bytes c, 4+c, 8+c,
// 12+c), runs the table form of the rounds on them and stores them back the
// same way, so no separate transposition is needed on this path.

namespace brevon {

namespace {

constexpr uint8_t kSbox[256] = {
    0x63, 0x7c, 0x77, 0x7b, 0xf2, 0x6b, 0x6f, 0xc5, 0x30, 0x01, 0x67, 0x2b, 0xfe, 0xd7, 0xab, 0x76,
    0xca, 0x82, 0xc9, 0x7d, 0xfa, 0x59, 0x47, 0xf0, 0xad, 0xd4, 0xa2, 0xaf, 0x9c, 0xa4, 0x72, 0xc0,
    0xb7, 0xfd, 0x93, 0x26, 0x36, 0x3f, 0xf7, 0xcc, 0x34, 0xa5, 0xe5, 0xf1, 0x71, 0xd8, 0x31, 0x15,
    0x04, 0xc7, 0x23, 0xc3, 0x18, 0x96, 0x05, 0x9a, 0x07, 0x12, 0x80, 0xe2, 0xeb, 0x27, 0xb2, 0x75,
    0x09, 0x83, 0x2c, 0x1a, 0x1b, 0x6e, 0x5a, 0xa0, 0x52, 0x3b, 0xd6, 0xb3, 0x29, 0xe3, 0x2f, 0x84,
    0x53, 0xd1, 0x00, 0xed, 0x20, 0xfc, 0xb1, 0x5b, 0x6a, 0xcb, 0xbe, 0x39, 0x4a, 0x4c, 0x58, 0xcf,
    0xd0, 0xef, 0xaa, 0xfb, 0x43, 0x4d, 0x33, 0x85, 0x45, 0xf9, 0x02, 0x7f, 0x50, 0x3c, 0x9f, 0xa8,
    0x51, 0xa3, 0x40, 0x8f, 0x92, 0x9d, 0x38, 0xf5, 0xbc, 0xb6, 0xda, 0x21, 0x10, 0xff, 0xf3, 0xd2,
    0xcd, 0x0c, 0x13, 0xec, 0x5f, 0x97, 0x44, 0x17, 0xc4, 0xa7, 0x7e, 0x3d, 0x64, 0x5d, 0x19, 0x73,
    0x60, 0x81, 0x4f, 0xdc, 0x22, 0x2a, 0x90, 0x88, 0x46, 0xee, 0xb8, 0x14, 0xde, 0x5e, 0x0b, 0xdb,
    0xe0, 0x32, 0x3a, 0x0a, 0x49, 0x06, 0x24, 0x5c, 0xc2, 0xd3, 0xac, 0x62, 0x91, 0x95, 0xe4, 0x79,
    0xe7, 0xc8, 0x37, 0x6d, 0x8d, 0xd5, 0x4e, 0xa9, 0x6c, 0x56, 0xf4, 0xea, 0x65, 0x7a, 0xae, 0x08,
    0xba, 0x78, 0x25, 0x2e, 0x1c, 0xa6, 0xb4, 0xc6, 0xe8, 0xdd, 0x74, 0x1f, 0x4b, 0xbd, 0x8b, 0x8a,
    0x70, 0x3e, 0xb5, 0x66, 0x48, 0x03, 0xf6, 0x0e, 0x61, 0x35, 0x57, 0xb9, 0x86, 0xc1, 0x1d, 0x9e,
    0xe1, 0xf8, 0x98, 0x11, 0x69, 0xd9, 0x8e, 0x94, 0x9b, 0x1e, 0x87, 0xe9, 0xce, 0x55, 0x28, 0xdf,
    0x8c, 0xa1, 0x89, 0x0d, 0xbf, 0xe6, 0x42, 0x68, 0x41, 0x99, 0x2d, 0x0f, 0xb0, 0x54, 0xbb, 0x16,
};

// The inverse S-box is derived from the S-box so the two can never disagree.
constexpr auto kInvSbox = [] {
    std::array<uint8_t, 256> inv{};
    for (int i = 0; i < 256; ++i) inv[kSbox[i]] = static_cast<uint8_t>(i);
    return inv;
}();

constexpr uint8_t kRcon[10] = {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x1b, 0x36};

// Multiplication by 2 in GF(2^8) modulo 0x11B, without a data-dependent branch.
constexpr uint8_t Xtime(uint8_t x) {
    return static_cast<uint8_t>((x << 1) ^ (0x1b & -(x >> 7)));
}

constexpr uint8_t Mul(uint8_t x, uint8_t factor) {
    uint8_t product = 0;
    for (; factor; factor >>= 1, x = Xtime(x))
        if (factor & 1) product ^= x;
    return product;
}

constexpr uint32_t Word(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3) {
    return (uint32_t{b0} << 24) | (uint32_t{b1} << 16) | (uint32_t{b2} << 8) | uint32_t{b3};
}

constexpr uint32_t RotateRight8(uint32_t w, int times) {
    for (int i = 0; i < times; ++i) w = (w >> 8) | (w << 24);
    return w;
}

// One round's SubBytes and MixColumns for one state byte, per row of the
// column it lands in: T[r][x] is the column that byte x of row r contributes.
// A round is then 16 lookups and XORs on 32-bit columns (most significant
// byte = row 0), the classic table form of the cipher.
using Tables = std::array<std::array<uint32_t, 256>, 4>;

constexpr Tables kEncTables = [] {
    Tables t{};
    for (int x = 0; x < 256; ++x) {
        const uint8_t s = kSbox[x];
        const uint32_t w = Word(Mul(s, 2), s, s, Mul(s, 3));
        for (int r = 0; r < 4; ++r) t[r][x] = RotateRight8(w, r);
    }
    return t;
}();

constexpr Tables kDecTables = [] {
    Tables t{};
    for (int x = 0; x < 256; ++x) {
        const uint8_t s = kInvSbox[x];
        const uint32_t w = Word(Mul(s, 14), Mul(s, 9), Mul(s, 13), Mul(s, 11));
        for (int r = 0; r < 4; ++r) t[r][x] = RotateRight8(w, r);
    }
    return t;
}();

constexpr uint8_t Byte(uint32_t w, int row) { return static_cast<uint8_t>(w >> (24 - 8 * row)); }

// Column c of a block or key in the row-by-row layout: bytes c, 4+c, 8+c, 12+c.
inline uint32_t LoadColumn(const uint8_t* b, int c) { return Word(b[c], b[4 + c], b[8 + c], b[12 + c]); }

inline void StoreColumn(uint8_t* b, int c, uint32_t w) {
    for (int r = 0; r < 4; ++r) b[4 * r + c] = Byte(w, r);
}

inline uint32_t SubWord(uint32_t w) {
    return Word(kSbox[Byte(w, 0)], kSbox[Byte(w, 1)], kSbox[Byte(w, 2)], kSbox[Byte(w, 3)]);
}

// The 44 columns of the key schedule.
void ExpandKeyColumns(const uint8_t key[16], uint32_t w[44]) {
    for (int c = 0; c < 4; ++c) w[c] = LoadColumn(key, c);
    for (int i = 4; i < 44; ++i) {
        uint32_t t = w[i - 1];
        if (i % 4 == 0) t = SubWord((t << 8) | (t >> 24)) ^ (uint32_t{kRcon[i / 4 - 1]} << 24);
        w[i] = w[i - 4] ^ t;
    }
}

// InvMixColumns of one column; the S-box lookup cancels the inverse S-box
// folded into the decryption tables.
inline uint32_t InvMixColumn(uint32_t w) {
    return kDecTables[0][kSbox[Byte(w, 0)]] ^ kDecTables[1][kSbox[Byte(w, 1)]] ^
           kDecTables[2][kSbox[Byte(w, 2)]] ^ kDecTables[3][kSbox[Byte(w, 3)]];
}

// One full round on the four columns, written out so the compiler keeps the
// state in registers. ShiftRows: row r of column c comes from column c + r.
inline void EncryptRound(const uint32_t s[4], uint32_t t[4], const uint32_t k[4]) {
    const Tables& T = kEncTables;
    t[0] = T[0][Byte(s[0], 0)] ^ T[1][Byte(s[1], 1)] ^ T[2][Byte(s[2], 2)] ^ T[3][Byte(s[3], 3)] ^ k[0];
    t[1] = T[0][Byte(s[1], 0)] ^ T[1][Byte(s[2], 1)] ^ T[2][Byte(s[3], 2)] ^ T[3][Byte(s[0], 3)] ^ k[1];
    t[2] = T[0][Byte(s[2], 0)] ^ T[1][Byte(s[3], 1)] ^ T[2][Byte(s[0], 2)] ^ T[3][Byte(s[1], 3)] ^ k[2];
    t[3] = T[0][Byte(s[3], 0)] ^ T[1][Byte(s[0], 1)] ^ T[2][Byte(s[1], 2)] ^ T[3][Byte(s[2], 3)] ^ k[3];
}

// InvShiftRows: row r of column c comes from column c - r.
inline void DecryptRound(const uint32_t s[4], uint32_t t[4], const uint32_t k[4]) {
    const Tables& T = kDecTables;
    t[0] = T[0][Byte(s[0], 0)] ^ T[1][Byte(s[3], 1)] ^ T[2][Byte(s[2], 2)] ^ T[3][Byte(s[1], 3)] ^ k[0];
    t[1] = T[0][Byte(s[1], 0)] ^ T[1][Byte(s[0], 1)] ^ T[2][Byte(s[3], 2)] ^ T[3][Byte(s[2], 3)] ^ k[1];
    t[2] = T[0][Byte(s[2], 0)] ^ T[1][Byte(s[1], 1)] ^ T[2][Byte(s[0], 2)] ^ T[3][Byte(s[3], 3)] ^ k[2];
    t[3] = T[0][Byte(s[3], 0)] ^ T[1][Byte(s[2], 1)] ^ T[2][Byte(s[1], 2)] ^ T[3][Byte(s[0], 3)] ^ k[3];
}

}  // namespace

void AesExpandKey(const uint8_t key[16], uint8_t roundKeys[176]) {
    uint32_t w[44];
    ExpandKeyColumns(key, w);
    for (int n = 0; n < 11; ++n)
        for (int c = 0; c < 4; ++c) StoreColumn(roundKeys + 16 * n, c, w[4 * n + c]);
    platform::SecureWipe(w, sizeof w);
}

namespace aes_detail {

void EncryptPortable(const uint8_t key[16], uint8_t block[16]) {
    uint32_t rk[44];
    ExpandKeyColumns(key, rk);
    uint32_t s[4], t[4];
    for (int c = 0; c < 4; ++c) s[c] = LoadColumn(block, c) ^ rk[c];
    for (int n = 1; n < 10; ++n) {
        EncryptRound(s, t, rk + 4 * n);
        std::memcpy(s, t, sizeof s);
    }
    for (int c = 0; c < 4; ++c)
        StoreColumn(block, c,
                    Word(kSbox[Byte(s[c], 0)], kSbox[Byte(s[(c + 1) & 3], 1)], kSbox[Byte(s[(c + 2) & 3], 2)],
                         kSbox[Byte(s[(c + 3) & 3], 3)]) ^
                        rk[40 + c]);
    platform::SecureWipe(rk, sizeof rk);
    platform::SecureWipe(s, sizeof s);
    platform::SecureWipe(t, sizeof t);
}

void DecryptPortable(const uint8_t key[16], uint8_t block[16]) {
    uint32_t rk[44];
    ExpandKeyColumns(key, rk);
    uint32_t s[4], t[4];
    for (int c = 0; c < 4; ++c) s[c] = LoadColumn(block, c) ^ rk[40 + c];
    // The equivalent inverse cipher: round keys 1-9 pass through InvMixColumns
    // so every round has the same shape as in encryption.
    for (int n = 9; n >= 1; --n) {
        const uint32_t k[4] = {InvMixColumn(rk[4 * n]), InvMixColumn(rk[4 * n + 1]), InvMixColumn(rk[4 * n + 2]),
                               InvMixColumn(rk[4 * n + 3])};
        DecryptRound(s, t, k);
        std::memcpy(s, t, sizeof s);
    }
    for (int c = 0; c < 4; ++c)
        StoreColumn(block, c,
                    Word(kInvSbox[Byte(s[c], 0)], kInvSbox[Byte(s[(c + 3) & 3], 1)],
                         kInvSbox[Byte(s[(c + 2) & 3], 2)], kInvSbox[Byte(s[(c + 1) & 3], 3)]) ^
                        rk[c]);
    platform::SecureWipe(rk, sizeof rk);
    platform::SecureWipe(s, sizeof s);
    platform::SecureWipe(t, sizeof t);
}

}  // namespace aes_detail

namespace {
using BlockFn = void (*)(const uint8_t*, uint8_t*);

// The path is chosen on the first call rather than by a static initialiser, so
// callers running during static initialisation of other files are safe too.
void ResolveEncrypt(const uint8_t* key, uint8_t* block);
void ResolveDecrypt(const uint8_t* key, uint8_t* block);
std::atomic<BlockFn> gEncrypt{ResolveEncrypt};
std::atomic<BlockFn> gDecrypt{ResolveDecrypt};

void Resolve() {
    const bool ni = aes_detail::HaveAesNi();
    gEncrypt.store(ni ? aes_detail::EncryptAesNi : aes_detail::EncryptPortable, std::memory_order_relaxed);
    gDecrypt.store(ni ? aes_detail::DecryptAesNi : aes_detail::DecryptPortable, std::memory_order_relaxed);
}

void ResolveEncrypt(const uint8_t* key, uint8_t* block) {
    Resolve();
    gEncrypt.load(std::memory_order_relaxed)(key, block);
}

void ResolveDecrypt(const uint8_t* key, uint8_t* block) {
    Resolve();
    gDecrypt.load(std::memory_order_relaxed)(key, block);
}
}  // namespace

void AesEncryptBlock(const uint8_t key[16], uint8_t block[16]) { gEncrypt.load(std::memory_order_relaxed)(key, block); }

void AesDecryptBlock(const uint8_t key[16], uint8_t block[16]) { gDecrypt.load(std::memory_order_relaxed)(key, block); }

}  // namespace brevon
