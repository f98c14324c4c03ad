#include "token/random.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "cipher/aes.h"
#include "platform/platform.h"
#include "platform/secure.h"
#include "token/debug_log.h"

namespace brevon {

namespace {

// 128-bit little-endian increment, wrapping at 2^128.
void Increment(std::array<uint8_t, 16>& counter) {
    for (auto& byte : counter) {
        if (++byte != 0) break;
    }
}

// out = counter, counter += 1, then out encrypted under key1 and then key2.
void NextCounterBlock(std::array<uint8_t, 16>& counter, const std::array<uint8_t, 16>& key1,
                      const std::array<uint8_t, 16>& key2, uint8_t out[16]) {
    std::memcpy(out, counter.data(), 16);
    Increment(counter);
    AesEncryptBlock(key1.data(), out);
    AesEncryptBlock(key2.data(), out);
}

// Reads until size bytes, end of file or an error; what was read stays read.
void ReadUpTo(int fd, uint8_t* data, size_t size) {
    size_t done = 0;
    while (done < size) {
        const ssize_t got = ::read(fd, data + done, size - done);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return;
        done += static_cast<size_t>(got);
    }
}

// The seed file is the generator's next start state: only a regular file is
// used, never through a symbolic link, and nothing in its place (a FIFO, a
// device) may block the start. A file held by another copy of the program is
// skipped, as before. Returns a descriptor holding the lock, or -1.
int OpenSeedFile(const std::string& path, int access) {
    const int fd = ::open(path.c_str(), access | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Only a seed file this user alone could have written is read: one owned by
// another user, or writable by group or others, could set the generator's
// next state for someone else.
bool SeedFileTrusted(int fd, const std::string& path) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return false;
    if (st.st_uid != geteuid()) {
        LogNote("seed file " + path + " ignored: owned by uid " + std::to_string(st.st_uid) + ", not by this user");
        return false;
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        LogNote("seed file " + path + " ignored: writable by group or others");
        return false;
    }
    return true;
}

// Writes the seed through a private temporary file beside it (mode 0600, so
// no other user reads the next start state) renamed over the old one: a crash
// never leaves half a seed, and a link planted in its place is not followed.
// Where no temporary can be made (a directory the user may not write) the
// file is rewritten in place if start-up trusts it (SeedFileTrusted), else
// the seed is not kept. Anything but a regular
// file in its place is left alone. Failures are silent: the seed is simply
// not kept.
void WriteSeedFile(const std::string& path, const std::array<uint8_t, 64>& seed) {
    struct stat st {};
    int holder = -1;
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) return;
        holder = OpenSeedFile(path, O_RDONLY);
        if (holder < 0) return;  // held by another copy of the program, or replaced meanwhile
    } else if (errno != ENOENT) {
        return;
    }
    std::string temporary = path + ".tmp-XXXXXX";
    const int fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd >= 0) {
        const bool written = platform::WriteAll(fd, seed.data(), seed.size(), temporary).ok() && fsync(fd) == 0;
        const bool closed = ::close(fd) == 0;
        if (!written || !closed || ::rename(temporary.c_str(), path.c_str()) != 0) ::unlink(temporary.c_str());
    } else if (holder >= 0 && SeedFileTrusted(holder, path)) {
        // Only a file start-up would read is rewritten: one another user
        // could write (or owns) is no seed of ours, and what it holds stays
        // theirs. flock locks belong to an open file, so the writer takes the lock anew.
        ::close(holder);
        holder = -1;
        const int inPlace = OpenSeedFile(path, O_WRONLY);
        if (inPlace >= 0) {
            if (ftruncate(inPlace, 0) == 0 && platform::WriteAll(inPlace, seed.data(), seed.size(), path).ok())
                fsync(inPlace);
            ::close(inPlace);
        }
    }
    if (holder >= 0) ::close(holder);
}
}  // namespace

RandomGenerator::~RandomGenerator() {
    platform::SecureWipe(key1_.data(), key1_.size());
    platform::SecureWipe(key2_.data(), key2_.size());
    platform::SecureWipe(counter_.data(), counter_.size());
    platform::SecureWipe(pools_.data(), sizeof pools_);
    platform::SecureWipe(poolCursor_.data(), poolCursor_.size());
    platform::SecureWipe(eventCount_.data(), sizeof eventCount_);
}

void RandomGenerator::AddEntropyEvent(uint8_t source, uint32_t value) {
    const size_t p = poolCursor_[source] % 32u;
    if (eventCount_[p] != 0xFFFFFFFFu) ++eventCount_[p];
    poolCursor_[source] = static_cast<uint8_t>((poolCursor_[source] + 1u) % 32u);

    uint8_t event[16] = {};
    event[0] = source;
    event[1] = static_cast<uint8_t>(value);
    event[2] = static_cast<uint8_t>(value >> 8);
    event[3] = static_cast<uint8_t>(value >> 16);
    event[4] = static_cast<uint8_t>(value >> 24);
    AesEncryptBlock(pools_[p].data(), event);
    std::memcpy(pools_[p].data(), event, 16);
    platform::SecureWipe(event, sizeof event);
}

void RandomGenerator::GenerateRandomBlock(uint8_t out[16]) {
    for (size_t i = 0; i < 32; ++i) {
        // Pool i is ripe after more than 2^i events; counts are never reset, so
        // a ripe pool is folded in again at every later call.
        if (static_cast<uint64_t>(eventCount_[i]) <= (uint64_t{1} << i)) continue;
        uint8_t a[16] = {};
        uint8_t b[16] = {};
        std::memcpy(a, pools_[i].data(), 8);
        std::memcpy(b, pools_[i].data() + 8, 8);
        platform::SecureWipe(pools_[i].data(), 16);
        AesEncryptBlock(key1_.data(), a);
        AesEncryptBlock(key2_.data(), b);
        std::memcpy(key1_.data(), a, 16);
        std::memcpy(key2_.data(), b, 16);
        platform::SecureWipe(a, sizeof a);
        platform::SecureWipe(b, sizeof b);
    }

    NextCounterBlock(counter_, key1_, key2_, out);
    uint8_t t1[16];
    uint8_t t2[16];
    NextCounterBlock(counter_, key1_, key2_, t1);
    NextCounterBlock(counter_, key1_, key2_, t2);
    std::memcpy(key1_.data(), t1, 16);
    std::memcpy(key2_.data(), t2, 16);
    platform::SecureWipe(t1, sizeof t1);
    platform::SecureWipe(t2, sizeof t2);
}

void RandomGenerator::LoadGeneratorSeed(uint8_t seed[64]) {
    for (int part = 1; part < 4; ++part) AesDecryptBlock(seed, seed + 16 * part);
    for (int k = 16; k < 64; ++k) seed[k] = static_cast<uint8_t>(seed[k] ^ k);
    std::memcpy(key1_.data(), seed + 16, 16);
    std::memcpy(key2_.data(), seed + 32, 16);
    std::memcpy(counter_.data(), seed + 48, 16);
}

void RandomGenerator::MakeGeneratorSeed(uint8_t seed[64]) {
    for (int part = 0; part < 4; ++part) GenerateRandomBlock(seed + 16 * part);
}

void RandomGenerator::StirIn(const uint8_t extra[48]) {
    for (size_t i = 0; i < 16; ++i) {
        key1_[i] = static_cast<uint8_t>(key1_[i] ^ extra[i]);
        key2_[i] = static_cast<uint8_t>(key2_[i] ^ extra[16 + i]);
        counter_[i] = static_cast<uint8_t>(counter_[i] ^ extra[32 + i]);
    }
}

bool RandomGenerator::SeedFromOs() {
    uint8_t seed[64];
    const bool ok = platform::OsRandom(seed, sizeof seed);
    if (ok) LoadGeneratorSeed(seed);
    platform::SecureWipe(seed, sizeof seed);
    return ok;
}

void GeneratorStartup(RandomGenerator& generator, std::array<uint8_t, 64>& seedBuffer, const std::string& seedPath,
                      OsRandomSource osRandom) {
    if (osRandom == nullptr) osRandom = platform::OsRandom;
    // The operating system's random source, not the tick counter: a first run
    // without a seed file must not start from a guessable state.
    if (!osRandom(seedBuffer.data(), seedBuffer.size())) {
        for (auto& byte : seedBuffer) byte = static_cast<uint8_t>(platform::TickCount());
    }
    // A seed file overrides the buffer as far as it reaches; a missing,
    // locked or unusable one (a link, a FIFO, a directory) is skipped
    // without a word, one another user could have written is skipped with a
    // line in the debug log.
    const int fd = OpenSeedFile(seedPath, O_RDONLY);
    if (fd >= 0) {
        if (SeedFileTrusted(fd, seedPath)) ReadUpTo(fd, seedBuffer.data(), seedBuffer.size());
        ::close(fd);
    }
    generator.LoadGeneratorSeed(seedBuffer.data());
    // A seed file may be known to others (copied, shared, left readable):
    // fresh bytes go in on top, so two runs never share a state.
    std::array<uint8_t, 48> fresh{};
    if (osRandom(fresh.data(), fresh.size())) generator.StirIn(fresh.data());
    platform::SecureWipe(fresh.data(), fresh.size());
    generator.MakeGeneratorSeed(seedBuffer.data());
    WriteSeedFile(seedPath, seedBuffer);
}

void GeneratorShutdown(RandomGenerator& generator, std::array<uint8_t, 64>& seedBuffer, const std::string& seedPath) {
    generator.MakeGeneratorSeed(seedBuffer.data());
    WriteSeedFile(seedPath, seedBuffer);
}

}  // namespace brevon
