#pragma once
#ifndef BREVON_LAYER_USES_SIM
#error "this target's layer may not use sim/ (cmake/BrevonLayers.cmake)"
#endif
// The token bench: every simulated token is one human-readable text file in a
// directory shared by all processes of the user, so the GUI, brevonctl and the
// tests see the same tokens. Part of libbrevon.so and of brevonctl-sim
// (brevonctl itself links none of it). The token itself is in sim_token.h,
// its text in token_text.h; this is the store: the directory, the files and
// their locks, and the bench's own files (latency, activity marks).
#include <cstdint>
#include <string>
#include <vector>

#include "common/result.h"
#include "sim/sim_token.h"
#include "sim/token_text.h"

namespace brevon::sim {

// 10 s per exchange: anything more is a hung device, not latency.
inline constexpr uint32_t kMaxLatencyMicros = 10'000'000;

// Every failure is a Result whose code is a Sim… catalogue entry, with the
// system's reason as its detail() and errno as its number where there is one.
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
    // SimBenchBusy: the bench lock was held elsewhere for longer than the wait.
    Result ensureReady();

    // Token names in file-name order (the order in which tokens are found).
    std::vector<std::string> tokenNames() const;
    std::string tokenPath(const std::string& name) const;
    std::string lockPath(const std::string& name) const;

    // SimNoToken when the file is missing; the reader's or the system's
    // refusal when it is damaged (its message names the file).
    ResultOr<SimToken> load(const std::string& name) const;
    // The token file's text as it stands, and writing a whole text in its
    // place, for callers that keep a parsed copy. SimNoToken when the file is
    // missing; a file that cannot be a token file (not a regular file, larger
    // than any token file) is never read: SimTokenDamaged with the reason.
    Result readText(const std::string& name, std::string& text) const;
    Result writeText(const std::string& name, const std::string& text) const;
    // Whole file to a temporary in the same directory, then renamed over.
    Result save(const SimToken& token) const;
    Result remove(const std::string& name) const;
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
        // Why it is not held: SimBenchBusy ("the bench ... is busy ...") or SimBenchLock.
        const Result& failure() const { return failure_; }

    private:
        int fd_ = -1;
        Result failure_;
    };

    // The per-token lock held while a process has a library session on it:
    // a descriptor, or SimTokenBusy when another holder has it (SimTokenLock
    // when the lock file cannot be used).
    ResultOr<int> tryLockToken(const std::string& name) const;
    static void unlockToken(int fd);

    // Per-exchange latency of the bench's tokens in microseconds (0: none),
    // kept in a file of the bench so every process plays the same tokens.
    // The bench's own files are read and written under the token files'
    // rules: regular files only, never blocking, size-capped, written by a
    // fresh temporary renamed over them (no link followed). A latency file
    // that cannot be read or says nothing sensible means none; a value above
    // kMaxLatencyMicros is taken as that.
    uint32_t latencyMicros() const;
    Result setLatencyMicros(uint32_t micros) const;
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
