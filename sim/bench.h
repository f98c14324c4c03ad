#pragma once
// The token bench: every simulated token is one human-readable text file in a
// directory shared by all processes of the user, so the GUI, brevonctl and the
// tests see the same tokens. Compiled into libbrevon.so and into brevonctl.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "token/table_entries.h"

namespace brevon::sim {

inline constexpr size_t kMaxTableSize = 256;  // indices travel as one byte
inline constexpr uint32_t kDefaultTokenId = 0x01020304;
// 10 s per exchange: anything more is a hung device, not latency.
inline constexpr uint32_t kMaxLatencyMicros = 10'000'000;

// A token's password and counter rows are the ones the project holds.
using brevon::CounterEntry;
using brevon::PasswordEntry;

struct MemoryEntry {
    std::array<uint8_t, 16> data{};
    bool locked = false;
};

// Which library call a fault waits for.
enum class FaultCall { Find, Start, Talk, End };

enum class FaultKind {
    Status,        // the call returns `value` (a talk never reaches the token)
    Unplug,        // the token is unplugged at that call, which returns 0x600
    BadCheck,      // talk: the token answers, one byte of the reply check field is broken
    ReplyCounter,  // talk: the token answers, the reply counter is replaced by `value`
    StatusByte,    // talk: the token refuses the request with status byte `value`
    Proposal,      // talk, session open: the token proposes password `value`
};

// Fires at the `at`-th call of its kind on this token counted from when the
// fault was set (`seen` calls so far); one-shot unless sticky.
struct Fault {
    FaultCall call = FaultCall::Talk;
    FaultKind kind = FaultKind::Status;
    uint32_t value = 0;
    uint32_t at = 1;
    uint32_t seen = 0;
    bool sticky = false;
};

enum class TokenState { Fresh, Programmed };

// Properties in the library's order: OwnerID, NVMemorySize, RamSize,
// ProtectMemorySize, PasswordTableSize, BitsPerPassword, CounterTableSize,
// BitsPerCounter.
using Properties = std::array<uint32_t, 8>;
inline constexpr Properties kDefaultProperties{kDefaultTokenId, 16, 1, 16, 8, 15, 8, 10};

struct SimToken {
    std::string name;  // file stem without "token-": "01020304", "01020304-2"
    Properties properties = kDefaultProperties;
    bool plugged = true;
    TokenState state = TokenState::Fresh;
    std::array<uint8_t, 5> formatPassword{};
    std::vector<PasswordEntry> passwords;
    std::vector<MemoryEntry> memory;
    std::vector<CounterEntry> counters;
    std::vector<Fault> faults;

    uint32_t id() const { return properties[0]; }
    uint32_t nvMemorySize() const { return properties[1]; }
    uint32_t protectMemorySize() const { return properties[3]; }
    uint32_t passwordTableSize() const { return properties[4]; }
    uint32_t counterTableSize() const { return properties[6]; }
};

// A token straight after formatting: tables sized from the properties and
// erased, password 0 the formatted-token password with every right, the
// format password from the settings.
SimToken MakeFreshToken(uint32_t id, const Properties& properties = kDefaultProperties);
// The same token after a demonstration programming run: every password the
// formatted-token password with every right except BRVNPC0_TOKEN,
// BRVNPC0_DEC_WRITE, BRVNPC1_WRITE_ENABLED and BRVNPC1_CONFIG_ENABLED, every
// counter readable, writable, countable and configurable.
SimToken MakeProgrammedToken(uint32_t id, const Properties& properties = kDefaultProperties);
// Erases the tables, sets the new lowest ID byte and enters the fresh state.
// Keeps the name, the format password, plug state and faults.
void FormatToken(SimToken& token, uint8_t newLowestIdByte);

// Sizes above kMaxTableSize are refused (the tables are indexed by one byte).
bool ValidProperties(const Properties& properties, std::string* error);

std::string SerializeToken(const SimToken& token);
// Strict reader: every line understood, every value in range; nullopt and a
// reason otherwise. `name` is taken from the caller (the file name).
std::optional<SimToken> ParseToken(const std::string& text, const std::string& name, std::string* error);

std::string FaultToText(const Fault& fault);
std::string FormatId(uint32_t id);  // "01.02.03.04"

class Bench {
public:
    explicit Bench(std::string directory);
    // BREVON_SIM_DIR, else $XDG_STATE_HOME/brevon-sim, else ~/.local/state/brevon-sim;
    // read at every call so a process (a test) can switch benches.
    static std::string DefaultDirectory();
    static Bench Default() { return Bench(DefaultDirectory()); }

    const std::string& directory() const { return dir_; }

    // Creates the directory and, on first use only, the default fresh token
    // 01.02.03.04; a marker file keeps removing every token from bringing it back.
    // *busy: the bench lock was held elsewhere for longer than the wait.
    bool ensureReady(std::string* error, bool* busy = nullptr);

    // Token names in file-name order (the order in which tokens are found).
    std::vector<std::string> tokenNames() const;
    std::string tokenPath(const std::string& name) const;
    std::string lockPath(const std::string& name) const;

    // nullopt with a reason when the file is missing or damaged.
    std::optional<SimToken> load(const std::string& name, std::string* error) const;
    // The token file's text as it stands (false when missing), and writing a
    // whole text in its place, for callers that keep a parsed copy. A file
    // that cannot be a token file (not a regular file, larger than any token
    // file) is never read: true, no text, and the reason in *damage.
    bool readText(const std::string& name, std::string& text, std::string* damage = nullptr) const;
    bool writeText(const std::string& name, const std::string& text, std::string* error) const;
    // Whole file to a temporary in the same directory, then renamed over.
    bool save(const SimToken& token, std::string* error) const;
    bool remove(const std::string& name, std::string* error) const;
    // "01020304", or "01020304-2", "-3"... when a token with that ID exists.
    std::string freeNameFor(uint32_t id) const;

    // Short exclusive lock of the whole bench for one read-modify-write, so
    // a CLI change and a running session never overwrite each other. Waits at
    // most kLockWaitMs for another process; then the bench is busy.
    class IoLock {
    public:
        static constexpr int kLockWaitMs = 5000;
        explicit IoLock(const Bench& bench, int waitMs = kLockWaitMs);
        ~IoLock();
        IoLock(const IoLock&) = delete;
        IoLock& operator=(const IoLock&) = delete;
        bool held() const { return fd_ >= 0; }
        // Why it is not held: "the bench ... is busy ..." or the system's reason.
        const std::string& problem() const { return problem_; }
        bool busy() const { return busy_; }

    private:
        int fd_ = -1;
        bool busy_ = false;
        std::string problem_;
    };

    // The per-token lock held while a process has a library session on it.
    // Returns a descriptor, or -1 with *busy set when another holder has it.
    int tryLockToken(const std::string& name, bool* busy) const;
    static void unlockToken(int fd);

    // Per-exchange latency of the bench's tokens in microseconds (0: none),
    // kept in a file of the bench so every process plays the same tokens.
    // The bench's own files are read and written under the token files'
    // rules: regular files only, never blocking, size-capped, written by a
    // fresh temporary renamed over them (no link followed). A latency file
    // that cannot be read or says nothing sensible means none; a value above
    // kMaxLatencyMicros is taken as that.
    uint32_t latencyMicros() const;
    bool setLatencyMicros(uint32_t micros, std::string* error) const;
    std::string latencyPath() const;

    // Activity marks that let a feeder play the operator without hooks into
    // the program: the token's lock file is touched at every session start,
    // talk and end; the empty-search file whenever a search for the first
    // matching token finds none.
    static void touchActivity(int lockFd);
    void markEmptySearch() const;
    std::string emptySearchPath() const;
    // Modification time of a file in nanoseconds since the epoch, 0 when missing.
    static int64_t modifiedNanos(const std::string& path);

private:
    std::string dir_;
};

}  // namespace brevon::sim
