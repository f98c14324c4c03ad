#pragma once
#ifndef BREVON_LAYER_USES_FRAME
#error "this target's layer may not use frame/ (cmake/BrevonLayers.cmake)"
#endif
// Frame protection shared by the main window's session, the programming
// session, the format request and the simulator's token side.
#include <cstdint>

namespace brevon {

// Writes control bytes 4-15 from the data block and control bytes 0-3.
void MakeCheckField(const uint8_t data[16], uint8_t control[16], uint8_t fill);
// Folds into control bytes 4-15 in place; returns true when the frame is damaged.
bool VerifyCheckField(const uint8_t data[16], uint8_t control[16], uint8_t fill);
// XORs one keystream block; nothing when counter is 0. blockNumber 0 data, 1 control;
// direction 0 request (program to token), 1 reply.
void ApplyKeystream(uint8_t block[16], uint32_t counter, const uint8_t key[16], uint8_t blockNumber,
                    uint8_t direction);
// key = E(tokenPassword, programRandom) xor E(programPassword, tokenRandom).
void DeriveSessionKey(uint8_t keyOut[16], const uint8_t programPassword[16], const uint8_t programRandom[16],
                      const uint8_t tokenPassword[16], const uint8_t tokenRandom[16]);

// Starting sequence number after a successful open: tick with the low 8 bits
// cleared and bits 8-11 set.
inline uint32_t InitialSequenceNumber(uint32_t tick) { return (tick & ~0xFFu) | 0xF00u; }

}  // namespace brevon
