// AES-128 with the processor's AES instructions. The instructions use the
// textbook column-by-column byte order, so key, block and result are
// transposed on the way in and out; everything stays in registers.
#include "cipher/aes.h"

#include "platform/platform.h"

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

#define BREVON_AESNI __attribute__((target("aes,sse4.1")))

namespace brevon::aes_detail {

namespace {

// Output byte 4*i+j is input byte 4*j+i.
BREVON_AESNI inline __m128i Transpose(__m128i x) {
    return _mm_shuffle_epi8(x, _mm_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15));
}

// One key-schedule step. RotWord of the last word is broadcast to all four
// columns, so AESENCLAST's ShiftRows has nothing to move and it computes
// SubWord(RotWord(w3)) ^ rcon in every column; this has a shorter latency
// than AESKEYGENASSIST on current processors.
BREVON_AESNI inline __m128i NextRoundKey(__m128i key, int rcon) {
    const __m128i rot = _mm_shuffle_epi8(key, _mm_set1_epi32(0x0c0f0e0d));
    const __m128i sub = _mm_aesenclast_si128(rot, _mm_set1_epi32(rcon));
    key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
    key = _mm_xor_si128(key, _mm_slli_si128(key, 8));
    return _mm_xor_si128(key, sub);
}

BREVON_AESNI inline __m128i Load(const uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

BREVON_AESNI inline void Store(uint8_t* p, __m128i x) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), x); }

constexpr int kRcon[10] = {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x1b, 0x36};

}  // namespace

bool HaveAesNi() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("aes") && __builtin_cpu_supports("sse4.1");
}

BREVON_AESNI void EncryptAesNi(const uint8_t key[16], uint8_t block[16]) {
    __m128i k = Transpose(Load(key));
    __m128i s = _mm_xor_si128(Transpose(Load(block)), k);
    // Each round key is made just before its round, so expansion and rounds overlap.
    for (int n = 0; n < 9; ++n) {
        k = NextRoundKey(k, kRcon[n]);
        s = _mm_aesenc_si128(s, k);
    }
    k = NextRoundKey(k, kRcon[9]);
    s = _mm_aesenclast_si128(s, k);
    Store(block, Transpose(s));
}

BREVON_AESNI void DecryptAesNi(const uint8_t key[16], uint8_t block[16]) {
    __m128i rk[11];
    rk[0] = Transpose(Load(key));
    for (int n = 0; n < 10; ++n) rk[n + 1] = NextRoundKey(rk[n], kRcon[n]);
    // AESDEC expects the round keys of the equivalent inverse cipher.
    __m128i s = _mm_xor_si128(Transpose(Load(block)), rk[10]);
    for (int n = 9; n >= 1; --n) s = _mm_aesdec_si128(s, _mm_aesimc_si128(rk[n]));
    s = _mm_aesdeclast_si128(s, rk[0]);
    Store(block, Transpose(s));
    platform::SecureWipe(rk, sizeof rk);
}

}  // namespace brevon::aes_detail

#else

namespace brevon::aes_detail {
bool HaveAesNi() { return false; }
void EncryptAesNi(const uint8_t key[16], uint8_t block[16]) { EncryptPortable(key, block); }
void DecryptAesNi(const uint8_t key[16], uint8_t block[16]) { DecryptPortable(key, block); }
}  // namespace brevon::aes_detail

#endif
