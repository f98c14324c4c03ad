#pragma once
// What both records engines share below the interface: telling a dead run
// from a live one, the status names read back, and the sealing of per-token
// keys under the records password (AES-256-GCM, key from PBKDF2-HMAC-SHA256).
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "line/records.h"

namespace brevon::line::support {

inline constexpr const char* kInterruptedMessage =
    "the run ended before this token was finished (process killed or power lost)";
inline constexpr const char* kUnusedMessage =
    "the run ended before a token came for this record (reserved ahead); no token carries its serial";

std::string BootId();
// "pid:[4026531836]": PIDs mean something only inside the same namespace.
std::string PidNamespace();
std::string MachineId();
// Field 22 of /proc/PID/stat: when the process started, in clock ticks since boot; -1 when it is gone.
int64_t ProcessStart(int64_t pid);
std::string Hex(const unsigned char* data, size_t n);

// What a run's recorded identity lets this process say about it.
enum class RunLiveness { Alive, Gone, Unknown };
struct RunIdentity {
    int64_t pid = 0;
    std::string bootId;
    int64_t processStart = 0;
    std::string pidNamespace;
    std::string machineId;
    std::string station;
};
RunLiveness JudgeRun(const RunIdentity& run, const std::string& localStation);

RecordStatus StatusFromText(const std::string& s);

// Why a station may not join a named batch: its project or options differ from the batch's.
std::string BatchMismatchText(const std::string& name, const std::string& batchHash, const std::string& batchOptions,
                              const std::string& batchStation, const std::string& hash, const std::string& options);
// A station's or a shared batch's name: 1 to 64 printable characters, no control or blank at either end;
// a batch name is not a number (numbers name runs in line report). Empty when good, else why not.
std::string CheckStationName(const std::string& name);
std::string CheckBatchName(const std::string& name);

// A new store's key protection: a fresh salt, the key derived from the
// password into `key`, and the check value that tells a wrong password.
bool NewKeyProtection(std::string_view password, std::vector<uint8_t>& salt, std::array<uint8_t, 32>& key,
                      std::vector<uint8_t>& check, std::string& error);
// The key from the password and the stored protection; `wrongPassword` when the check does not open.
bool OpenKeyProtection(std::string_view password, const std::vector<uint8_t>& salt, uint32_t iterations,
                       const std::vector<uint8_t>& check, std::array<uint8_t, 32>& key, std::string& error,
                       bool& wrongPassword);
// One token key sealed for its record and password number (bound to both).
bool SealTokenKey(const std::array<uint8_t, 32>& key, int64_t record, const TokenKey& plain, std::vector<uint8_t>& nonce,
                  std::vector<uint8_t>& sealed);
bool UnsealTokenKey(const std::array<uint8_t, 32>& key, int64_t record, const std::vector<uint8_t>& nonce,
                    const std::vector<uint8_t>& sealed, TokenKey& out);

}  // namespace brevon::line::support
