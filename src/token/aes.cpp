#include "token/aes.h"

#include <array>
#include <atomic>
#include <cstring>

#include "platform/platform.h"

// The portable cipher works directly on the row-by-row layout: state row r,
// column c is byte 4*r+c, and round key word c (a column) is spread over bytes
// c, 4+c, 8+c, 12+c of its 16-byte round key. AddRoundKey is then a plain XOR
// of 16 bytes and no transposition is needed anywhere on this path.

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
inline uint8_t Xtime(uint8_t x) {
    return static_cast<uint8_t>((x << 1) ^ (0x1b & -(x >> 7)));
}

inline void AddRoundKey(uint8_t s[16], const uint8_t* rk) {
    for (int i = 0; i < 16; ++i) s[i] ^= rk[i];
}

// SubBytes and ShiftRows together: row r (bytes 4r..4r+3) rotates left by r.
inline void SubShift(uint8_t s[16]) {
    uint8_t t[16];
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) t[4 * r + c] = kSbox[s[4 * r + ((c + r) & 3)]];
    std::memcpy(s, t, 16);
}

// InvShiftRows and InvSubBytes together: row r rotates right by r.
inline void InvSubShift(uint8_t s[16]) {
    uint8_t t[16];
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) t[4 * r + ((c + r) & 3)] = kInvSbox[s[4 * r + c]];
    std::memcpy(s, t, 16);
}

// Columns are the bytes c, 4+c, 8+c, 12+c; process all four at once row-wise.
inline void MixColumns(uint8_t s[16]) {
    for (int c = 0; c < 4; ++c) {
        const uint8_t a0 = s[c], a1 = s[4 + c], a2 = s[8 + c], a3 = s[12 + c];
        const uint8_t all = static_cast<uint8_t>(a0 ^ a1 ^ a2 ^ a3);
        // 2*a_r ^ 3*a_{r+1} ^ a_{r+2} ^ a_{r+3} = a_r ^ all ^ 2*(a_r ^ a_{r+1})
        s[c] = static_cast<uint8_t>(a0 ^ all ^ Xtime(static_cast<uint8_t>(a0 ^ a1)));
        s[4 + c] = static_cast<uint8_t>(a1 ^ all ^ Xtime(static_cast<uint8_t>(a1 ^ a2)));
        s[8 + c] = static_cast<uint8_t>(a2 ^ all ^ Xtime(static_cast<uint8_t>(a2 ^ a3)));
        s[12 + c] = static_cast<uint8_t>(a3 ^ all ^ Xtime(static_cast<uint8_t>(a3 ^ a0)));
    }
}

// Coefficients 14, 11, 13, 9: first fold in 4*(a_r ^ a_{r+2}), which turns the
// inverse into the forward MixColumns.
inline void InvMixColumns(uint8_t s[16]) {
    for (int c = 0; c < 4; ++c) {
        const uint8_t u = Xtime(Xtime(static_cast<uint8_t>(s[c] ^ s[8 + c])));
        const uint8_t v = Xtime(Xtime(static_cast<uint8_t>(s[4 + c] ^ s[12 + c])));
        s[c] ^= u;
        s[8 + c] ^= u;
        s[4 + c] ^= v;
        s[12 + c] ^= v;
    }
    MixColumns(s);
}

}  // namespace

void AesExpandKey(const uint8_t key[16], uint8_t roundKeys[176]) {
    std::memcpy(roundKeys, key, 16);
    for (int i = 4; i < 44; ++i) {
        const uint8_t* prev = roundKeys + 16 * ((i - 1) / 4) + ((i - 1) % 4);  // word i-1, byte 0
        uint8_t t[4] = {prev[0], prev[4], prev[8], prev[12]};
        if (i % 4 == 0) {
            const uint8_t t0 = t[0];
            t[0] = static_cast<uint8_t>(kSbox[t[1]] ^ kRcon[i / 4 - 1]);
            t[1] = kSbox[t[2]];
            t[2] = kSbox[t[3]];
            t[3] = kSbox[t0];
        }
        const uint8_t* back = roundKeys + 16 * ((i - 4) / 4) + (i % 4);  // word i-4
        uint8_t* out = roundKeys + 16 * (i / 4) + (i % 4);
        for (int r = 0; r < 4; ++r) out[4 * r] = static_cast<uint8_t>(back[4 * r] ^ t[r]);
    }
}

namespace aes_detail {

void EncryptPortable(const uint8_t key[16], uint8_t block[16]) {
    uint8_t rk[176];
    AesExpandKey(key, rk);
    AddRoundKey(block, rk);
    for (int n = 1; n < 10; ++n) {
        SubShift(block);
        MixColumns(block);
        AddRoundKey(block, rk + 16 * n);
    }
    SubShift(block);
    AddRoundKey(block, rk + 160);
    platform::SecureWipe(rk, sizeof rk);
}

void DecryptPortable(const uint8_t key[16], uint8_t block[16]) {
    uint8_t rk[176];
    AesExpandKey(key, rk);
    AddRoundKey(block, rk + 160);
    InvSubShift(block);
    for (int n = 9; n >= 1; --n) {
        AddRoundKey(block, rk + 16 * n);
        InvMixColumns(block);
        InvSubShift(block);
    }
    AddRoundKey(block, rk);
    platform::SecureWipe(rk, sizeof rk);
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
