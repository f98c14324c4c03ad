#include "frame/frame.h"

#include "platform/platform.h"
#include "cipher/aes.h"

namespace brevon {

namespace {
// XORs data bytes 0-15 then control bytes 0-3 into the 12 check positions,
// the position running on modulo 12.
void FoldCheck(const uint8_t data[16], uint8_t control[16]) {
    uint8_t* check = control + 4;
    int p = 0;
    for (int i = 0; i < 16; ++i) {
        check[p] ^= data[i];
        p = (p + 1) % 12;
    }
    for (int i = 0; i < 4; ++i) {
        check[p] ^= control[i];
        p = (p + 1) % 12;
    }
}
}  // namespace

void MakeCheckField(const uint8_t data[16], uint8_t control[16], uint8_t fill) {
    for (int i = 4; i < 16; ++i) control[i] = fill;
    FoldCheck(data, control);
}

bool VerifyCheckField(const uint8_t data[16], uint8_t control[16], uint8_t fill) {
    FoldCheck(data, control);
    uint8_t diff = 0;
    for (int i = 4; i < 16; ++i) diff = static_cast<uint8_t>(diff | (control[i] ^ fill));
    return diff != 0;
}

void ApplyKeystream(uint8_t block[16], uint32_t counter, const uint8_t key[16], uint8_t blockNumber,
                    uint8_t direction) {
    if (counter == 0) return;
    uint8_t stream[16] = {};
    stream[0] = static_cast<uint8_t>(counter);
    stream[1] = static_cast<uint8_t>(counter >> 8);
    stream[2] = static_cast<uint8_t>(counter >> 16);
    stream[3] = blockNumber;
    stream[4] = direction;
    AesEncryptBlock(key, stream);
    for (int i = 0; i < 16; ++i) block[i] ^= stream[i];
    platform::SecureWipe(stream, sizeof stream);
}

void DeriveSessionKey(uint8_t keyOut[16], const uint8_t programPassword[16], const uint8_t programRandom[16],
                      const uint8_t tokenPassword[16], const uint8_t tokenRandom[16]) {
    uint8_t a[16];
    uint8_t b[16];
    for (int i = 0; i < 16; ++i) {
        a[i] = programRandom[i];
        b[i] = tokenRandom[i];
    }
    AesEncryptBlock(tokenPassword, a);
    AesEncryptBlock(programPassword, b);
    for (int i = 0; i < 16; ++i) keyOut[i] = static_cast<uint8_t>(a[i] ^ b[i]);
    platform::SecureWipe(a, sizeof a);
    platform::SecureWipe(b, sizeof b);
}

}  // namespace brevon
