#pragma once
// The token's frame protection computed apart from the code under test:
// OpenSSL's AES-128 over the token's byte order (the 16 bytes laid onto the
// state row by row, where the standard lays them column by column, i.e. the
// standard cipher between two transpositions), the check field from its
// closed formula, the keystream input block spelled out. Tests that hold the
// client's or the simulator's frames to this catch a misreading both share.
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

namespace brevon::test {

using RefBlock = std::array<uint8_t, 16>;

// Byte 4*i + j of the result is byte 4*j + i of the input.
inline RefBlock Transposed(const RefBlock& b) {
    RefBlock t{};
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) t[4 * i + j] = b[4 * j + i];
    return t;
}

// E(key, block) of the token's cipher.
inline RefBlock RefEncrypt(const RefBlock& key, const RefBlock& block) {
    const RefBlock k = Transposed(key), in = Transposed(block);
    RefBlock out{};
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    const bool ok = ctx != nullptr && EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, k.data(), nullptr) == 1 &&
                    EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 && EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), 16) == 1 &&
                    n == 16;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) throw std::runtime_error("OpenSSL's AES-128 failed");
    return Transposed(out);
}

inline RefBlock RefXor(const RefBlock& a, const RefBlock& b) {
    RefBlock r{};
    for (int i = 0; i < 16; ++i) r[i] = uint8_t(a[i] ^ b[i]);
    return r;
}

// "2B 7E 15 ...": sixteen bytes in hex, blank-separated.
inline RefBlock RefHex(const std::string& text) {
    RefBlock b{};
    for (int i = 0; i < 16; ++i) b[i] = uint8_t(std::stoi(text.substr(3 * i, 2), nullptr, 16));
    return b;
}

// Check byte p = F ^ data[p] ^ (data[12 + p] if p < 4) ^ (control[p - 4] if 4 <= p < 8).
inline uint8_t RefCheckByte(const RefBlock& data, const RefBlock& control, int p, uint8_t fill) {
    return uint8_t(fill ^ data[p] ^ (p < 4 ? data[12 + p] : 0) ^ (p >= 4 && p < 8 ? control[p - 4] : 0));
}

// Control bytes 4-15 made over data and control bytes 0-3.
inline void RefMakeCheck(const RefBlock& data, RefBlock& control, uint8_t fill) {
    for (int p = 0; p < 12; ++p) control[4 + p] = RefCheckByte(data, control, p, fill);
}

// Whether a received plaintext frame's check field holds.
inline bool RefCheckHolds(const RefBlock& data, const RefBlock& control, uint8_t fill) {
    RefBlock head = control;
    for (int p = 0; p < 12; ++p)
        if (control[4 + p] != RefCheckByte(data, head, p, fill)) return false;
    return true;
}

// The keystream block for (counter, block number, direction): E(key, counter
// bytes 0-2, block number, direction, eleven zeros); none for counter 0.
inline RefBlock RefKeystream(uint32_t counter, const RefBlock& key, uint8_t blockNumber, uint8_t direction) {
    if (counter == 0) return RefBlock{};
    const RefBlock input{uint8_t(counter), uint8_t(counter >> 8), uint8_t(counter >> 16), blockNumber, direction};
    return RefEncrypt(key, input);
}

// Session key = E(token's password, program's random) ^ E(program's password, token's random).
inline RefBlock RefSessionKey(const RefBlock& programPassword, const RefBlock& programRandom,
                              const RefBlock& tokenPassword, const RefBlock& tokenRandom) {
    return RefXor(RefEncrypt(tokenPassword, programRandom), RefEncrypt(programPassword, tokenRandom));
}

}  // namespace brevon::test
