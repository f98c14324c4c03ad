#pragma once
#ifndef BREVON_LAYER_USES_CIPHER
#error "this target's layer may not use cipher/ (cmake/BrevonLayers.cmake)"
#endif
// AES-128 with this system's row-by-row byte mapping: byte 4*r+c of the key and
// of the block is state row r, column c. Equivalent to the textbook cipher
// wrapped in a 4x4 transposition of key, input and output. Tokens and project
// files depend on this order.
#include <cstdint>

namespace brevon {

// 11 round keys of 16 bytes, in the row-by-row layout.
void AesExpandKey(const uint8_t key[16], uint8_t roundKeys[176]);

// Encrypt/decrypt one block in place; the key is never modified.
void AesEncryptBlock(const uint8_t key[16], uint8_t block[16]);
void AesDecryptBlock(const uint8_t key[16], uint8_t block[16]);

namespace aes_detail {
// Both paths are bit-identical; the public functions pick one at run time.
void EncryptPortable(const uint8_t key[16], uint8_t block[16]);
void DecryptPortable(const uint8_t key[16], uint8_t block[16]);
bool HaveAesNi();
void EncryptAesNi(const uint8_t key[16], uint8_t block[16]);  // only when HaveAesNi()
void DecryptAesNi(const uint8_t key[16], uint8_t block[16]);
}  // namespace aes_detail

}  // namespace brevon
