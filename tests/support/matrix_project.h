#pragma once
// The project the verdict tests run over every token behaviour (and on the
// simulator's bench): 4 sectors with sector 1 locked, 3 counters that may be
// read, 6 passwords each with a different way to be proven, plus the fixed
// random source those runs take (and the silent observer, quiet_observer.h).
#include <cstdint>

#include "frame/protocol.h"
#include "project/project.h"
#include "support/quiet_observer.h"
#include "support/sim_client.h"
#include "support/sized_project.h"
#include "token/random.h"

namespace brevon::test {

inline constexpr uint32_t kMatrixId = 0x0A0B0C01;
inline constexpr uint32_t kMatrixMem = 4, kMatrixCnt = 3, kMatrixPass = 6;

// Password 0 opens every session and may be proven by encryption; 1 is the
// one a token may propose; 2 can only be encrypted with, 3 only decrypted
// with, 4 reads memory only (neither cipher: its key is not provable); 5 is
// unused (zero key, no rights). Sector 1 is locked; every counter may be read.
inline Project MatrixProject() {
    Project p = SizedProject(kMatrixId, kMatrixMem, kMatrixCnt, kMatrixPass);
    for (uint8_t i = 0; i < kMatrixMem; ++i)
        p.SetMemRow(i, MakeBlock(static_cast<uint8_t>(0x10 * (i + 1))).data(), i == 1);
    for (uint8_t i = 0; i < kMatrixCnt; ++i)
        p.SetCntRow(i, static_cast<uint16_t>(0x1234 + 0x1111 * i), BRVNCC0_WRITE | BRVNCC0_READ,
                    BRVNCC1_CONFIG_ENABLED);
    p.SetPassRow(0, MakeBlock(0xA0).data(), 0x7E, 0x3F);
    p.SetPassRow(1, MakeBlock(0xB0).data(), BRVNPC0_TOKEN | BRVNPC0_MEM_READ, BRVNPC1_CNT_READ);
    p.SetPassRow(2, MakeBlock(0xC0).data(), 0, BRVNPC1_ENCRYPT_PASS);
    p.SetPassRow(3, MakeBlock(0xD0).data(), 0, BRVNPC1_DECRYPT_PASS);
    p.SetPassRow(4, MakeBlock(0xE0).data(), BRVNPC0_MEM_READ, 0);
    return p;
}

// Random blocks that differ from call to call and from run to run the same.
class CountingRandom final : public RandomSource {
public:
    void GenerateRandomBlock(uint8_t out[16]) override {
        for (int i = 0; i < 16; ++i) out[i] = static_cast<uint8_t>(++n_ * 29 + i);
    }

private:
    uint8_t n_ = 0;
};

}  // namespace brevon::test
