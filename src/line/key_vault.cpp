#include "line/key_vault.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <string>

namespace brevon::line {

namespace {

constexpr uint8_t kCheckAad[] = {'k', 'e', 'y', '-', 'c', 'h', 'e', 'c', 'k'};

void PutU64BE(uint8_t* out, uint64_t v) {
    for (int i = 7; i >= 0; --i) {
        out[i] = static_cast<uint8_t>(v);
        v >>= 8;
    }
}

// A token key's associated data: its record and password number.
std::array<uint8_t, 9> KeyAad(int64_t record, uint8_t password) {
    std::array<uint8_t, 9> aad{};
    PutU64BE(aad.data(), static_cast<uint64_t>(record));
    aad[8] = password;
    return aad;
}

// AES-256-GCM over one 16-byte block; sealed = ciphertext || tag.
bool Seal(const std::array<uint8_t, 32>& key, const uint8_t nonce[kKeyNonceSize], const uint8_t* aad, size_t aadSize,
          const uint8_t plain[16], uint8_t sealed[kSealedKeySize]) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    bool ok = ctx != nullptr && EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce) == 1 &&
              EVP_EncryptUpdate(ctx, nullptr, &n, aad, static_cast<int>(aadSize)) == 1 &&
              EVP_EncryptUpdate(ctx, sealed, &n, plain, 16) == 1 && EVP_EncryptFinal_ex(ctx, sealed + n, &n) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kKeyTagSize, sealed + 16) == 1;
    EVP_CIPHER_CTX_free(ctx);
    return ok;
}

bool Unseal(const std::array<uint8_t, 32>& key, const std::vector<uint8_t>& nonce, const uint8_t* aad, size_t aadSize,
            const std::vector<uint8_t>& sealed, uint8_t plain[16]) {
    if (nonce.size() != kKeyNonceSize || sealed.size() != kSealedKeySize) return false;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    uint8_t tag[kKeyTagSize];
    std::memcpy(tag, sealed.data() + 16, kKeyTagSize);
    bool ok = ctx != nullptr && EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) == 1 &&
              EVP_DecryptUpdate(ctx, nullptr, &n, aad, static_cast<int>(aadSize)) == 1 &&
              EVP_DecryptUpdate(ctx, plain, &n, sealed.data(), 16) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kKeyTagSize, tag) == 1 &&
              EVP_DecryptFinal_ex(ctx, plain + n, &n) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) OPENSSL_cleanse(plain, 16);
    return ok;
}

bool Derive(std::string_view password, const std::vector<uint8_t>& salt, uint32_t iterations,
            std::array<uint8_t, 32>& key) {
    return PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                             static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(),
                             static_cast<int>(key.size()), key.data()) == 1;
}

Result KeysFailed(MessageId why) { return Result::Fail(MessageId::LineRecordsKeysFailed, std::string(MessageText(why))); }

}  // namespace

void KeyVault::lock() {
    OPENSSL_cleanse(key_.data(), key_.size());
    open_ = false;
}

Result KeyVault::create(std::string_view password, KeyProtection& out) {
    lock();
    if (password.empty()) return Result::Fail(MessageId::LineRecordsPasswordEmpty, std::string(MessageText(MessageId::LineStorePasswordEmpty)));
    KeyProtection made;
    made.salt.assign(kKeySaltSize, 0);
    made.iterations = kKeyDerivationIterations;
    uint8_t nonce[kKeyNonceSize];
    if (RAND_bytes(made.salt.data(), static_cast<int>(made.salt.size())) != 1 || RAND_bytes(nonce, sizeof nonce) != 1)
        return KeysFailed(MessageId::LineStoreNoRandom);
    if (!Derive(password, made.salt, made.iterations, key_)) {
        lock();
        return KeysFailed(MessageId::LineStoreKeyDerivation);
    }
    const uint8_t zero[16] = {};
    made.check.assign(kKeyNonceSize + kSealedKeySize, 0);
    std::memcpy(made.check.data(), nonce, kKeyNonceSize);
    if (!Seal(key_, nonce, kCheckAad, sizeof kCheckAad, zero, made.check.data() + kKeyNonceSize)) {
        lock();
        return KeysFailed(MessageId::LineStoreKeySealing);
    }
    open_ = true;
    out = std::move(made);
    return {};
}

Result KeyVault::open(std::string_view password, const KeyProtection& stored) {
    lock();
    if (password.empty()) return Result::Fail(MessageId::LineRecordsPasswordEmpty, std::string(MessageText(MessageId::LineStorePasswordEmpty)));
    if (stored.iterations < 1 || stored.check.size() != kKeyNonceSize + kSealedKeySize)
        return KeysFailed(MessageId::LineStoreProtectionDamaged);
    if (!Derive(password, stored.salt, stored.iterations, key_)) {
        lock();
        return KeysFailed(MessageId::LineStoreKeyDerivation);
    }
    const std::vector<uint8_t> nonce(stored.check.begin(), stored.check.begin() + kKeyNonceSize);
    const std::vector<uint8_t> sealed(stored.check.begin() + kKeyNonceSize, stored.check.end());
    uint8_t plain[16];
    if (!Unseal(key_, nonce, kCheckAad, sizeof kCheckAad, sealed, plain)) {
        lock();
        return Result::Fail(MessageId::LineRecordsPasswordWrong, std::string(MessageText(MessageId::LineStorePasswordWrong)));
    }
    OPENSSL_cleanse(plain, sizeof plain);
    open_ = true;
    return {};
}

ResultOr<SealedKey> KeyVault::seal(int64_t record, const TokenKey& key) const {
    SealedKey out;
    out.nonce.assign(kKeyNonceSize, 0);
    out.sealed.assign(kSealedKeySize, 0);
    const auto aad = KeyAad(record, key.password);
    if (!open_ || RAND_bytes(out.nonce.data(), static_cast<int>(out.nonce.size())) != 1 ||
        !Seal(key_, out.nonce.data(), aad.data(), aad.size(), key.key.data(), out.sealed.data()))
        return Result::Fail(MessageId::LineRecordWriteFailed, std::string(MessageText(MessageId::LineStoreKeySealing)));
    return out;
}

ResultOr<TokenKey> KeyVault::unseal(int64_t record, uint8_t password, const SealedKey& sealed) const {
    TokenKey k;
    k.password = password;
    const auto aad = KeyAad(record, password);
    if (!open_ || !Unseal(key_, sealed.nonce, aad.data(), aad.size(), sealed.sealed, k.key.data()))
        return Result::Fail(MessageId::LineRecordsReadFailed, FormatMessage(MessageId::LineStoreKeyDoesNotOpen, static_cast<long long>(record)));
    return k;
}

}  // namespace brevon::line
