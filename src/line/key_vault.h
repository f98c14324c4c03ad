#pragma once
// The sealing of per-token keys, the same in every records engine: a key
// derived with PBKDF2-HMAC-SHA256 from the records password and the store's
// salt opens a check value (a sealed zero block) and seals each token key
// with AES-256-GCM, bound to its record and password number (so a sealed key
// moved to another record does not open there). The engine stores the key
// protection (salt, iterations, check value) and each key's nonce and sealed
// bytes; the derived key never leaves this object.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "line/records.h"

namespace brevon::line {

inline constexpr uint32_t kKeyDerivationIterations = 600'000;
inline constexpr size_t kKeySaltSize = 16;
inline constexpr size_t kKeyNonceSize = 12;
inline constexpr size_t kKeyTagSize = 16;
// A sealed 16-byte block: ciphertext || tag.
inline constexpr size_t kSealedKeySize = 16 + kKeyTagSize;

// As a store keeps it: check = nonce || sealed zero block.
struct KeyProtection {
    std::vector<uint8_t> salt;
    uint32_t iterations = 0;
    std::vector<uint8_t> check;
};

struct SealedKey {
    std::vector<uint8_t> nonce;
    std::vector<uint8_t> sealed;
};

class KeyVault {
public:
    KeyVault() = default;
    ~KeyVault() { lock(); }
    KeyVault(const KeyVault&) = delete;
    KeyVault& operator=(const KeyVault&) = delete;

    // First use of a store: a random salt, the key derived from `password`
    // and the check value to store. The vault is open afterwards.
    // Failure: LineRecordsPasswordEmpty, LineRecordsKeysFailed.
    Result create(std::string_view password, KeyProtection& out);
    // Derives the key from `password` under the stored protection and opens
    // its check value. Failure: LineRecordsPasswordWrong on a check that
    // does not open, LineRecordsPasswordEmpty, LineRecordsKeysFailed.
    Result open(std::string_view password, const KeyProtection& stored);
    bool isOpen() const { return open_; }
    // The derived key is wiped.
    void lock();

    // Failure: LineRecordWriteFailed ("cannot encrypt a token key").
    ResultOr<SealedKey> seal(int64_t record, const TokenKey& key) const;
    // Failure: LineRecordsReadFailed (the key does not open: damaged or moved).
    ResultOr<TokenKey> unseal(int64_t record, uint8_t password, const SealedKey& sealed) const;

private:
    std::array<uint8_t, 32> key_{};
    bool open_ = false;
};

}  // namespace brevon::line
