/*
 * Gathers what a records store needs besides its database: the identity of a running process, the
 * wording and checks for names and batches, and the encryption of token keys. A password and salt
 * become a 32-byte key through PBKDF2. NewKeyProtection makes that key together with a check
 * value, and OpenKeyProtection later derives it again and proves it against that value. The
 * resulting key is then passed to SealTokenKey and UnsealTokenKey. JudgeRun compares a stored run
 * identity with what /proc and the machine id say now. Nothing is cached between calls.
 */
#include "line/records_support.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

namespace brevon::line::support {

namespace {

constexpr size_t kSaltSize = 16;
// 12 bytes is GCM's default nonce length, so Seal and Unseal set no length on the context; another
// size here would need that call too.
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
// Spelled as single characters so that sizeof counts no terminating zero. It marks the check block
// as something other than a token key, whose associated data is a record number and a password
// byte.
constexpr uint8_t kCheckAad[] = {'k', 'e', 'y', '-', 'c', 'h', 'e', 'c', 'k'};

// A file that is missing or unreadable gives an empty string, the same as an empty first line.
std::string ReadFirstLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// Most significant byte first whatever the host's byte order: 258 becomes 00 00 00 00 00 00 01 02.
// Sealed keys depend on this layout.
void PutU64BE(uint8_t* out, uint64_t v) {
    for (int i = 7; i >= 0; --i) {
        out[i] = static_cast<uint8_t>(v);
        v >>= 8;
    }
}

// AES-256-GCM over one 16-byte block; sealed = ciphertext || tag.
bool Seal(const std::array<uint8_t, 32>& key, const uint8_t nonce[kNonceSize], const uint8_t* aad, size_t aadSize,
          const uint8_t plain[16], uint8_t sealed[16 + kTagSize]) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    // A nonce must not repeat under one key, since GCM then loses both secrecy and authenticity;
    // the callers draw a fresh random one per call.
    bool ok = ctx != nullptr && EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce) == 1 &&
              EVP_EncryptUpdate(ctx, nullptr, &n, aad, static_cast<int>(aadSize)) == 1 &&
              EVP_EncryptUpdate(ctx, sealed, &n, plain, 16) == 1 && EVP_EncryptFinal_ex(ctx, sealed + n, &n) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTagSize, sealed + 16) == 1;
    EVP_CIPHER_CTX_free(ctx);
    return ok;
}

bool Unseal(const std::array<uint8_t, 32>& key, const std::vector<uint8_t>& nonce, const uint8_t* aad, size_t aadSize,
            const std::vector<uint8_t>& sealed, uint8_t plain[16]) {
    // The sizes are checked before the tag is copied from offset 16 and before OpenSSL reads 12
    // nonce bytes through a bare pointer.
    if (nonce.size() != kNonceSize || sealed.size() != 16 + kTagSize) return false;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    uint8_t tag[kTagSize];
    std::memcpy(tag, sealed.data() + 16, kTagSize);
    bool ok = ctx != nullptr && EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) == 1 &&
              EVP_DecryptUpdate(ctx, nullptr, &n, aad, static_cast<int>(aadSize)) == 1 &&
              EVP_DecryptUpdate(ctx, plain, &n, sealed.data(), 16) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTagSize, tag) == 1 &&
              EVP_DecryptFinal_ex(ctx, plain + n, &n) == 1;
    EVP_CIPHER_CTX_free(ctx);
    // GCM writes the plaintext before the tag is verified in the final call, so a failed check
    // must not leave those bytes with the caller.
    if (!ok) OPENSSL_cleanse(plain, 16);
    return ok;
}

// The same key comes back only with the same password, salt and iteration count, so the salt and
// count have to be kept beside the sealed data.
bool Derive(std::string_view password, const std::vector<uint8_t>& salt, uint32_t iterations,
            std::array<uint8_t, 32>& key) {
    return PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                             static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(),
                             static_cast<int>(key.size()), key.data()) == 1;
}

}  // namespace

std::string BootId() { return ReadFirstLine("/proc/sys/kernel/random/boot_id"); }

std::string PidNamespace() {
    char target[128] = {};
    // readlink adds no terminating zero, so the string is built from the returned length. The
    // target reads like "pid:[4026531836]" and is compared only as text.
    const ssize_t n = readlink("/proc/self/ns/pid", target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

std::string MachineId() {
    std::string id = ReadFirstLine("/etc/machine-id");
    if (id.empty()) id = ReadFirstLine("/var/lib/dbus/machine-id");
    return id;
}

std::string Hex(const unsigned char* data, size_t n) {
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out.push_back(hex[data[i] >> 4]);
        out.push_back(hex[data[i] & 0xF]);
    }
    return out;
}

int64_t ProcessStart(int64_t pid) {
    const std::string stat = ReadFirstLine("/proc/" + std::to_string(pid) + "/stat");
    // The process name stands in parentheses and may itself hold blanks and ')', so fields are
    // counted from the last ')'. In "42 (a) b) S 1 ..." the text after it starts at "S", field 3.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream in(stat.substr(close + 2));
    std::string field;
    // Leaves field 22 in `field`: the process's start time in clock ticks since boot.
    for (int i = 3; i <= 22; ++i) {
        if (!(in >> field)) return -1;
    }
    try {
        return std::stoll(field);
    } catch (...) {
        return -1;
    }
}

// Unknown means that this process cannot tell, as for a run in another PID namespace or on another
// machine; only Gone says that the run has ended.
RunLiveness JudgeRun(const RunIdentity& run, const std::string& localStation) {
    const bool legacy = run.pidNamespace.empty() && run.machineId.empty();  // written before run identities
    if (run.bootId == BootId()) {
        // The same kernel: its PIDs can be looked at only from the same namespace.
        const bool samePids = legacy ? run.station == localStation : run.pidNamespace == PidNamespace();
        if (!samePids) return RunLiveness::Unknown;
        // The PID alone proves nothing, since the kernel gives it out again; a different start
        // time means another process now has it.
        return ProcessStart(run.pid) == run.processStart ? RunLiveness::Alive : RunLiveness::Gone;
    }
    // Another boot: gone only when it was this machine's earlier boot.
    const std::string machine = MachineId();
    // An empty machine id matches nothing, so two machines without one are not taken for the same.
    const bool thisMachine = legacy ? run.station == localStation : !machine.empty() && run.machineId == machine;
    return thisMachine ? RunLiveness::Gone : RunLiveness::Unknown;
}

// Text not listed here, including an empty string, reads as Pending.
RecordStatus StatusFromText(const std::string& s) {
    if (s == "ok") return RecordStatus::Ok;
    if (s == "failed") return RecordStatus::Failed;
    if (s == "interrupted") return RecordStatus::Interrupted;
    if (s == "not-verified") return RecordStatus::NotVerified;
    if (s == "unconfirmed") return RecordStatus::Unconfirmed;
    return RecordStatus::Pending;
}

std::string BatchMismatchText(const std::string& name, const std::string& batchHash, const std::string& batchOptions,
                              const std::string& batchStation, const std::string& hash, const std::string& options) {
    const auto shortHash = [](const std::string& h) { return h.substr(0, 12); };
    std::string why = "batch '" + name + "' was begun by station '" + batchStation + "'";
    if (batchHash != hash) why += " for another project (" + shortHash(batchHash) + "…, this one " + shortHash(hash) + "…)";
    if (batchOptions != options)
        why += std::string(batchHash != hash ? " and" : "") + " with the options '" + batchOptions + "' (these: '" +
               options + "')";
    return why + "; a station joins a batch only with the same project and options";
}

namespace {
// Returns the reason for a refusal, or an empty string for a usable name. The limit counts bytes,
// so a letter that takes two bytes in UTF-8 counts twice.
std::string CheckName(const std::string& name, const char* what) {
    if (name.empty()) return std::string("the ") + what + " name is empty";
    if (name.size() > 64) return std::string("the ") + what + " name is longer than 64 bytes";
    // unsigned char matters: as signed values, UTF-8 bytes from 0x80 up would be negative and be
    // refused as control characters.
    for (const unsigned char c : name)
        if (c < 0x20 || c == 0x7F) return std::string("the ") + what + " name holds a control character";
    if (name.front() == ' ' || name.back() == ' ')
        return std::string("the ") + what + " name starts or ends with a blank";
    return {};
}
}  // namespace

std::string CheckStationName(const std::string& name) { return CheckName(name, "station"); }

std::string CheckBatchName(const std::string& name) {
    if (std::string e = CheckName(name, "batch"); !e.empty()) return e;
    // "2024" is refused, "2024-a" passes. An empty name would also match here, but CheckName has
    // already turned it away.
    if (name.find_first_not_of("0123456789") == std::string::npos)
        return "a batch name is not a number (numbers name single runs in line report)";
    return {};
}

// The key derived here goes with kKeyDerivationIterations; that count must reach OpenKeyProtection
// along with the salt and check value.
bool NewKeyProtection(std::string_view password, std::vector<uint8_t>& salt, std::array<uint8_t, 32>& key,
                      std::vector<uint8_t>& check, std::string& error) {
    salt.assign(kSaltSize, 0);
    uint8_t nonce[kNonceSize];
    if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1 || RAND_bytes(nonce, sizeof nonce) != 1) {
        error = "no random bytes from the operating system";
        return false;
    }
    if (!Derive(password, salt, kKeyDerivationIterations, key)) {
        error = "key derivation failed";
        return false;
    }
    const uint8_t zero[16] = {};
    // Laid out as nonce, ciphertext, tag: 12 + 16 + 16 = 44 bytes. OpenKeyProtection splits it at
    // the same offsets.
    check.assign(kNonceSize + 16 + kTagSize, 0);
    std::memcpy(check.data(), nonce, kNonceSize);
    if (!Seal(key, nonce, kCheckAad, sizeof kCheckAad, zero, check.data() + kNonceSize)) {
        error = "encryption failed";
        return false;
    }
    return true;
}

bool OpenKeyProtection(std::string_view password, const std::vector<uint8_t>& salt, uint32_t iterations,
                       const std::vector<uint8_t>& check, std::array<uint8_t, 32>& key, std::string& error,
                       bool& wrongPassword) {
    wrongPassword = false;
    // Must come before the slices below, which step 12 bytes into `check`.
    if (iterations < 1 || check.size() != kNonceSize + 16 + kTagSize) {
        error = "its key protection is damaged";
        return false;
    }
    if (!Derive(password, salt, iterations, key)) {
        error = "key derivation failed";
        return false;
    }
    const std::vector<uint8_t> nonce(check.begin(), check.begin() + kNonceSize);
    const std::vector<uint8_t> sealed(check.begin() + kNonceSize, check.end());
    uint8_t plain[16];
    // The decrypted block is not compared with zeros: the tag verifies only under the key that
    // sealed it, which is proof enough of the password.
    if (!Unseal(key, nonce, kCheckAad, sizeof kCheckAad, sealed, plain)) {
        // The caller's array already holds the key from the wrong password; it is wiped so that
        // nothing gets sealed with it.
        OPENSSL_cleanse(key.data(), key.size());
        error = "wrong records password";
        wrongPassword = true;
        return false;
    }
    return true;
}

// The record number and password byte are authenticated but not stored in `sealed`, so a sealed
// key copied to another record no longer opens. The record's number must therefore be known before
// sealing.
bool SealTokenKey(const std::array<uint8_t, 32>& key, int64_t record, const TokenKey& plain, std::vector<uint8_t>& nonce,
                  std::vector<uint8_t>& sealed) {
    nonce.assign(kNonceSize, 0);
    sealed.assign(16 + kTagSize, 0);
    uint8_t aad[9];
    PutU64BE(aad, static_cast<uint64_t>(record));
    aad[8] = plain.password;
    return RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) == 1 &&
           Seal(key, nonce.data(), aad, sizeof aad, plain.key.data(), sealed.data());
}

bool UnsealTokenKey(const std::array<uint8_t, 32>& key, int64_t record, const std::vector<uint8_t>& nonce,
                    const std::vector<uint8_t>& sealed, TokenKey& out) {
    uint8_t aad[9];
    PutU64BE(aad, static_cast<uint64_t>(record));
    // `out.password` is an input: the caller sets it to the value used when sealing, or the tag
    // fails. On a failed decryption `out.key` is zeroed.
    aad[8] = out.password;
    return Unseal(key, nonce, aad, sizeof aad, sealed, out.key.data());
}

}  // namespace brevon::line::support
