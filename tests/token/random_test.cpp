// The random generator: event folding, pool walk, ripeness, output and key
// replacement, counter arithmetic, seeds and the seed file's life cycle.
#include "token/random.h"
#include "support/random_probe.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <vector>

#include "cipher/aes.h"
#include "token/debug_log.h"

namespace brevon {
namespace {

using Block = std::array<uint8_t, 16>;
using Seed = std::array<uint8_t, 64>;
namespace fs = std::filesystem;

Block Encrypt(const Block& key, Block block) {
    AesEncryptBlock(key.data(), block.data());
    return block;
}

bool IsZero(const Block& b) {
    for (auto x : b)
        if (x != 0) return false;
    return true;
}

TEST(RandomGenerator, EventBlockLayoutAndFold) {
    RandomGenerator g;
    g.AddEntropyEvent(5, 0x12345678);
    // The event block 05 78 56 34 12 + eleven zeros, encrypted under the pool's
    // previous contents (all zero) as the key. The answers were computed apart
    // from this code: the openssl command line over the token cipher's byte order.
    const Block first{0xFA, 0x0B, 0xA4, 0x0E, 0xF6, 0xF7, 0x5E, 0xE3, 0xE5, 0x37, 0xE7, 0xE6, 0x81, 0x55, 0x66, 0x4B};
    EXPECT_EQ(RandomGeneratorProbe::pool(g, 0), first);
    EXPECT_EQ(RandomGeneratorProbe::eventCount(g, 0), 1u);

    // A second event to the same pool uses the pool itself as the key:
    // E(E(0, 07 A0 0...), 07 C0 0...) after the 1st and the 33rd event of one source.
    RandomGenerator h;
    for (int i = 0; i < 33; ++i) h.AddEntropyEvent(7, 0xA0u + static_cast<uint32_t>(i));
    const Block folded{0x79, 0x48, 0xA8, 0x74, 0x0D, 0x37, 0x50, 0x4E, 0x4E, 0x24, 0x34, 0xF3, 0x86, 0x9F, 0x90, 0x59};
    EXPECT_EQ(RandomGeneratorProbe::pool(h, 0), folded);
}

TEST(RandomGenerator, EachSourceWalksThePoolsOnItsOwn) {
    RandomGenerator g;
    for (int i = 0; i < 31; ++i) g.AddEntropyEvent(9, 1);
    EXPECT_EQ(RandomGeneratorProbe::poolCursor(g, 9), 31);
    EXPECT_EQ(RandomGeneratorProbe::eventCount(g, 30), 1u);
    EXPECT_EQ(RandomGeneratorProbe::eventCount(g, 31), 0u);
    g.AddEntropyEvent(9, 1);  // the 32nd event goes to pool 31
    EXPECT_EQ(RandomGeneratorProbe::eventCount(g, 31), 1u);
    EXPECT_EQ(RandomGeneratorProbe::poolCursor(g, 9), 0);
    g.AddEntropyEvent(9, 1);  // the 33rd to pool 0 again
    EXPECT_EQ(RandomGeneratorProbe::eventCount(g, 0), 2u);
    EXPECT_EQ(RandomGeneratorProbe::eventCount(g, 1), 1u);

    // Another source's first event still goes to pool 0.
    g.AddEntropyEvent(200, 1);
    EXPECT_EQ(RandomGeneratorProbe::eventCount(g, 0), 3u);
    EXPECT_EQ(RandomGeneratorProbe::poolCursor(g, 200), 1);
    EXPECT_EQ(RandomGeneratorProbe::poolCursor(g, 9), 1);
}

// Pool i ripens after 2^i + 1 events: with exactly 2^i it is kept, one more and
// the next output folds (and clears) it.
TEST(RandomGenerator, PoolRipensAfterMoreThanTwoToTheIEvents) {
    for (int i = 0; i <= 7; ++i) {
        for (int extra = 0; extra <= 1; ++extra) {
            RandomGenerator g;
            const int events = (1 << i) + extra;
            // Sources walk independently, so `events` sources of i+1 events each
            // give every pool 0..i exactly `events` events.
            for (int s = 0; s < events; ++s)
                for (int k = 0; k <= i; ++k) g.AddEntropyEvent(static_cast<uint8_t>(s), static_cast<uint32_t>(s * 7 + k));
            ASSERT_EQ(RandomGeneratorProbe::eventCount(g, i), static_cast<uint32_t>(events));
            ASSERT_FALSE(IsZero(RandomGeneratorProbe::pool(g, i)));
            uint8_t out[16];
            g.GenerateRandomBlock(out);
            EXPECT_EQ(IsZero(RandomGeneratorProbe::pool(g, i)), extra == 1) << "pool " << i << " after " << events << " events";
            for (int j = 0; j < i; ++j) EXPECT_TRUE(IsZero(RandomGeneratorProbe::pool(g, j))) << "pool " << j << " is ripe as well";
            EXPECT_EQ(RandomGeneratorProbe::eventCount(g, i), static_cast<uint32_t>(events)) << "counts are never reset";
        }
    }
}

TEST(RandomGenerator, OutputThenBothKeysReplaced) {
    // From the all-zero state: output = E_k2(E_k1(counter 0)); the new keys are
    // the encryptions of counters 1 and 2.
    RandomGenerator g;
    Block out{};
    g.GenerateRandomBlock(out.data());
    const Block zero{};
    auto twice = [](const Block& k1, const Block& k2, Block b) { return Encrypt(k2, Encrypt(k1, b)); };
    EXPECT_EQ(out, twice(zero, zero, Block{0}));
    EXPECT_EQ(RandomGeneratorProbe::key1(g), twice(zero, zero, Block{1}));
    EXPECT_EQ(RandomGeneratorProbe::key2(g), twice(zero, zero, Block{2}));
    EXPECT_EQ(RandomGeneratorProbe::counter(g), Block{3});

    // A ripe pool is folded in first: its halves, zero-extended, are encrypted
    // under key1 and key2 to give the keys the output is made with.
    RandomGenerator h;
    h.AddEntropyEvent(0, 0x01020304);
    h.AddEntropyEvent(1, 0x05060708);  // pool 0 now has two events: ripe
    const Block pool = RandomGeneratorProbe::pool(h, 0);
    Block a{}, b{};
    std::copy(pool.begin(), pool.begin() + 8, a.begin());
    std::copy(pool.begin() + 8, pool.end(), b.begin());
    const Block k1 = Encrypt(zero, a);
    const Block k2 = Encrypt(zero, b);
    h.GenerateRandomBlock(out.data());
    EXPECT_EQ(out, twice(k1, k2, Block{0}));
    EXPECT_EQ(RandomGeneratorProbe::key1(h), twice(k1, k2, Block{1}));
    EXPECT_EQ(RandomGeneratorProbe::key2(h), twice(k1, k2, Block{2}));
}

// Several ripe pools are folded one after the other, pool 0 first: each fold
// encrypts under the keys the previous one left, so the order shows in the output.
TEST(RandomGenerator, RipePoolsAreFoldedFromPoolZeroUp) {
    struct Case {
        int sources;  // each feeds one event to every pool 0..lastPool
        int lastPool;
        std::vector<int> ripe;  // 2^i < sources
    };
    const Case cases[] = {
        {3, 1, {0, 1}},
        {3, 2, {0, 1}},  // pool 2 has 3 events, not more than 4: kept
        {5, 2, {0, 1, 2}},
        {9, 3, {0, 1, 2, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.sources) + " sources up to pool " + std::to_string(c.lastPool));
        RandomGenerator g;
        for (int src = 0; src < c.sources; ++src)
            for (int k = 0; k <= c.lastPool; ++k)
                g.AddEntropyEvent(static_cast<uint8_t>(src), static_cast<uint32_t>(0x1000 * src + k));
        Block k1{}, k2{};
        for (int i : c.ripe) {
            Block a{}, b{};
            std::copy(RandomGeneratorProbe::pool(g, i).begin(), RandomGeneratorProbe::pool(g, i).begin() + 8, a.begin());
            std::copy(RandomGeneratorProbe::pool(g, i).begin() + 8, RandomGeneratorProbe::pool(g, i).end(), b.begin());
            k1 = Encrypt(k1, a);
            k2 = Encrypt(k2, b);
        }
        Block out{};
        g.GenerateRandomBlock(out.data());
        EXPECT_EQ(out, Encrypt(k2, Encrypt(k1, Block{0})));
        EXPECT_EQ(RandomGeneratorProbe::key1(g), Encrypt(k2, Encrypt(k1, Block{1})));
        for (int i = 0; i <= c.lastPool; ++i) {
            const bool ripe = std::find(c.ripe.begin(), c.ripe.end(), i) != c.ripe.end();
            EXPECT_EQ(IsZero(RandomGeneratorProbe::pool(g, i)), ripe) << "pool " << i;
        }
    }
}

// The event count stops at 0xFFFFFFFF: wrapping to 0 would make pool 31,
// the slowest to ripen, unripe again for another two billion events.
TEST(RandomGenerator, EventCountStopsAtItsMaximum) {
    RandomGenerator g;
    for (uint8_t src : {uint8_t{7}, uint8_t{8}})
        for (int k = 0; k < 31; ++k) g.AddEntropyEvent(src, static_cast<uint32_t>(k));
    ASSERT_EQ(RandomGeneratorProbe::poolCursor(g, 7), 31);
    RandomGeneratorProbe::setEventCount(g, 31, 0xFFFFFFFEu);
    g.AddEntropyEvent(7, 1);
    EXPECT_EQ(RandomGeneratorProbe::eventCount(g, 31), 0xFFFFFFFFu);
    g.AddEntropyEvent(8, 2);
    EXPECT_EQ(RandomGeneratorProbe::eventCount(g, 31), 0xFFFFFFFFu);
    ASSERT_FALSE(IsZero(RandomGeneratorProbe::pool(g, 31)));
    uint8_t out[16];
    g.GenerateRandomBlock(out);
    EXPECT_TRUE(IsZero(RandomGeneratorProbe::pool(g, 31))) << "a pool at the maximum count is ripe";
}

TEST(RandomGenerator, CounterMovesOnByThreeAndWraps) {
    struct Case {
        Block before;
        Block after;
    };
    const Case cases[] = {
        {Block{0x00}, Block{0x03}},
        {Block{0xFE, 0xFF, 0xFF}, Block{0x01, 0x00, 0x00, 0x01}},
        {Block{0xFD, 0x12}, Block{0x00, 0x13}},
        {Block{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
         Block{0x02}},
    };
    for (const auto& c : cases) {
        RandomGenerator g;
        RandomGeneratorProbe::setCounter(g, c.before);
        uint8_t out[16];
        g.GenerateRandomBlock(out);
        EXPECT_EQ(RandomGeneratorProbe::counter(g), c.after);
    }
}

TEST(RandomGenerator, LoadSeedDecryptsAndMasks) {
    Seed seed{};
    for (size_t i = 0; i < 64; ++i) seed[i] = static_cast<uint8_t>(3 * i + 1);
    const Seed original = seed;
    RandomGenerator g;
    g.LoadGeneratorSeed(seed.data());
    Block seedKey{};
    std::copy(original.begin(), original.begin() + 16, seedKey.begin());
    const Block* fields[3] = {&RandomGeneratorProbe::key1(g), &RandomGeneratorProbe::key2(g), &RandomGeneratorProbe::counter(g)};
    for (int part = 1; part < 4; ++part) {
        Block expected{};
        std::copy(original.begin() + 16 * part, original.begin() + 16 * part + 16, expected.begin());
        AesDecryptBlock(seedKey.data(), expected.data());
        for (int k = 0; k < 16; ++k) expected[static_cast<size_t>(k)] ^= static_cast<uint8_t>(16 * part + k);
        EXPECT_EQ(*fields[part - 1], expected) << "part " << part;
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), seed.begin() + 16 * part)) << "changed in place";
    }

    // Make then Load does not give back the same state.
    Seed made{};
    g.MakeGeneratorSeed(made.data());
    const Block key1 = RandomGeneratorProbe::key1(g), key2 = RandomGeneratorProbe::key2(g), counter = RandomGeneratorProbe::counter(g);
    g.LoadGeneratorSeed(made.data());
    EXPECT_NE(RandomGeneratorProbe::key1(g), key1);
    EXPECT_NE(RandomGeneratorProbe::key2(g), key2);
    EXPECT_NE(RandomGeneratorProbe::counter(g), counter);
}

TEST(RandomGenerator, SeedFromOsGivesDifferentStreams) {
    RandomGenerator a, b;
    ASSERT_TRUE(a.SeedFromOs());
    ASSERT_TRUE(b.SeedFromOs());
    Block x{}, y{};
    a.GenerateRandomBlock(x.data());
    b.GenerateRandomBlock(y.data());
    EXPECT_NE(x, y);
}

// A stand-in for the operating system's random source that gives the same
// bytes every time, so a run's state depends on the seed file alone.
bool FixedOsRandom(void* buffer, size_t size) {
    auto* bytes = static_cast<uint8_t*>(buffer);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(0xA5 ^ (i * 13));
    return true;
}

class SeedFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "brevon-seed-XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        path_ = (dir_ / kSeedFileName).string();
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::vector<uint8_t> ReadFile() const {
        std::ifstream in(path_, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    void WriteFile(const std::vector<uint8_t>& bytes) const {
        std::ofstream out(path_, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    // One program run: start-up, then the first output drawn, then shutdown.
    struct Run {
        std::vector<uint8_t> afterStartup;
        Block firstOutput{};
        std::vector<uint8_t> afterShutdown;
    };
    Run RunOnce(OsRandomSource osRandom = nullptr) const {
        auto g = std::make_unique<RandomGenerator>();
        Seed buffer{};
        Run run;
        GeneratorStartup(*g, buffer, path_, osRandom);
        run.afterStartup = ReadFile();
        g->GenerateRandomBlock(run.firstOutput.data());
        GeneratorShutdown(*g, buffer, path_);
        run.afterShutdown = ReadFile();
        return run;
    }
    static std::vector<uint8_t> Pattern(size_t n) {
        std::vector<uint8_t> v(n);
        for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 37 + 11);
        return v;
    }

    fs::path dir_;
    std::string path_;
};

TEST_F(SeedFileTest, WrittenWith64BytesAtStartupAndShutdown) {
    const Run first = RunOnce();
    ASSERT_EQ(first.afterStartup.size(), 64u);
    ASSERT_EQ(first.afterShutdown.size(), 64u);
    EXPECT_NE(first.afterStartup, first.afterShutdown);
    const Run second = RunOnce();
    EXPECT_NE(second.afterStartup, first.afterShutdown) << "each run replaces the seed";
    EXPECT_NE(second.afterShutdown, first.afterShutdown);
}

// The seed file and the operating system's bytes together make the state:
// with both the same, the run is the same; a different file changes it.
TEST_F(SeedFileTest, SameSeedFileAndOsBytesGiveSameRun) {
    WriteFile(Pattern(64));
    const Run a = RunOnce(FixedOsRandom);
    WriteFile(Pattern(64));
    const Run b = RunOnce(FixedOsRandom);
    EXPECT_EQ(a.afterStartup, b.afterStartup);
    EXPECT_EQ(a.firstOutput, b.firstOutput);
    EXPECT_EQ(a.afterShutdown, b.afterShutdown);
    std::vector<uint8_t> other = Pattern(64);
    other[63] ^= 1;
    WriteFile(other);
    EXPECT_NE(RunOnce(FixedOsRandom).firstOutput, a.firstOutput) << "the seed file did not count";
}

// A seed file known to someone else (copied, shared) must not let them
// predict the run: the operating system's randomness goes in at every start.
TEST_F(SeedFileTest, SameSeedFileStillGivesDifferentRuns) {
    WriteFile(Pattern(64));
    const Run a = RunOnce();
    WriteFile(Pattern(64));
    const Run b = RunOnce();
    EXPECT_NE(a.firstOutput, b.firstOutput);
    EXPECT_NE(a.afterStartup, b.afterStartup);
}

// A seed file another user could have written is not read at all: the run
// starts as without one, and the debug log says why.
TEST_F(SeedFileTest, SeedFileOthersCouldWriteIsIgnored) {
    const Run without = RunOnce(FixedOsRandom);
    fs::remove(path_);
    WriteFile(Pattern(64));
    fs::permissions(path_, fs::perms(0644));
    const Run own = RunOnce(FixedOsRandom);
    ASSERT_NE(own.firstOutput, without.firstOutput);

    struct Case {
        const char* what;
        mode_t mode;
        bool foreignOwner;
        const char* logged;
    };
    const Case cases[] = {
        {"group-writable", 0664, false, "writable by group or others"},
        {"world-writable", 0646, false, "writable by group or others"},
        {"another user's", 0644, true, "not by this user"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.foreignOwner && geteuid() != 0) continue;  // only root can give a file away
        fs::remove(path_);
        WriteFile(Pattern(64));
        ASSERT_EQ(chmod(path_.c_str(), c.mode), 0);
        if (c.foreignOwner) {
            ASSERT_EQ(chown(path_.c_str(), 65534, 65534), 0);
        }

        // The debug log goes to stderr: catch it in a file for this run.
        const std::string logPath = (dir_ / "log").string();
        fflush(stderr);
        const int saved = dup(STDERR_FILENO);
        const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(log, 0);
        dup2(log, STDERR_FILENO);
        ::close(log);
        EnableDebugLog(true);
        auto g = std::make_unique<RandomGenerator>();
        Seed buffer{};
        GeneratorStartup(*g, buffer, path_, FixedOsRandom);
        Block out{};
        g->GenerateRandomBlock(out.data());
        EnableDebugLog(false);
        fflush(stderr);
        dup2(saved, STDERR_FILENO);
        ::close(saved);

        EXPECT_EQ(out, without.firstOutput) << "the file was read";
        std::ifstream in(logPath);
        const std::string logged(std::istreambuf_iterator<char>(in), {});
        EXPECT_NE(logged.find("seed file " + path_ + " ignored: "), std::string::npos) << logged;
        EXPECT_NE(logged.find(c.logged), std::string::npos) << logged;
        fs::remove(logPath);
    }
}

// Start-up writes fresh generator output, never the state it loaded: that
// state, in the file, would be the next run's keys and counter in the clear.
TEST_F(SeedFileTest, StartupWritesFreshOutputNotTheLoadedState) {
    const std::vector<uint8_t> pattern = Pattern(64);
    WriteFile(pattern);
    auto g = std::make_unique<RandomGenerator>();
    Seed buffer{};
    GeneratorStartup(*g, buffer, path_, FixedOsRandom);
    const std::vector<uint8_t> written = ReadFile();
    ASSERT_EQ(written.size(), 64u);

    // The file's state, then the operating system's bytes stirred in.
    RandomGenerator reference;
    Seed seed{};
    std::copy(pattern.begin(), pattern.end(), seed.begin());
    reference.LoadGeneratorSeed(seed.data());
    const Block loadedKey1 = RandomGeneratorProbe::key1(reference), loadedKey2 = RandomGeneratorProbe::key2(reference), loadedCounter = RandomGeneratorProbe::counter(reference);
    std::array<uint8_t, 48> fresh{};
    FixedOsRandom(fresh.data(), fresh.size());
    reference.StirIn(fresh.data());
    Seed made{};
    reference.MakeGeneratorSeed(made.data());
    EXPECT_EQ(written, std::vector<uint8_t>(made.begin(), made.end()));
    for (const Block* secret : {&loadedKey1, &loadedKey2, &loadedCounter})
        EXPECT_EQ(std::search(written.begin(), written.end(), secret->begin(), secret->end()), written.end())
            << "the loaded state is in the seed file";
}

TEST_F(SeedFileTest, LongFileReadsOnlyFirst64Bytes) {
    WriteFile(Pattern(64));
    const Run exact = RunOnce(FixedOsRandom);
    WriteFile(Pattern(100));
    const Run longer = RunOnce(FixedOsRandom);
    EXPECT_EQ(longer.afterStartup, exact.afterStartup);
    EXPECT_EQ(longer.afterStartup.size(), 64u);
}

// Regression: without a complete seed file the rest of the buffer comes from
// the operating system, so two first runs never start alike.
TEST_F(SeedFileTest, MissingOrShortFileIsFilledFromTheOs) {
    const Run noFile1 = RunOnce();
    fs::remove(path_);
    const Run noFile2 = RunOnce();
    EXPECT_NE(noFile1.afterStartup, noFile2.afterStartup);
    EXPECT_NE(noFile1.firstOutput, noFile2.firstOutput);

    WriteFile(Pattern(10));
    const Run short1 = RunOnce();
    WriteFile(Pattern(10));
    const Run short2 = RunOnce();
    EXPECT_EQ(short1.afterStartup.size(), 64u);
    EXPECT_NE(short1.afterStartup, short2.afterStartup);
}

TEST_F(SeedFileTest, LockedFileIsSkippedSilently) {
    const std::vector<uint8_t> held = Pattern(64);
    WriteFile(held);
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);

    auto g = std::make_unique<RandomGenerator>();
    Seed buffer{};
    GeneratorStartup(*g, buffer, path_, FixedOsRandom);
    const Seed startupSeed = buffer;
    EXPECT_EQ(ReadFile(), held) << "neither truncated nor rewritten while locked";
    GeneratorShutdown(*g, buffer, path_);
    EXPECT_EQ(ReadFile(), held);
    ::close(fd);

    // Not read either: a run that could read the same file starts elsewhere.
    WriteFile(held);
    const Run fromFile = RunOnce(FixedOsRandom);
    EXPECT_FALSE(std::equal(startupSeed.begin(), startupSeed.end(), fromFile.afterStartup.begin()));
}

TEST_F(SeedFileTest, UncreatableFileIsSkippedSilently) {
    // A directory in the seed file's place cannot be opened as a file.
    fs::create_directory(path_);
    auto g = std::make_unique<RandomGenerator>();
    Seed buffer{};
    GeneratorStartup(*g, buffer, path_);
    GeneratorShutdown(*g, buffer, path_);
    EXPECT_TRUE(fs::is_directory(path_));
    uint8_t out[16];
    g->GenerateRandomBlock(out);  // still usable
}

// Runs `body` in a child process and waits at most `seconds`; false if it
// hung (the child is then killed) or did not end with exit code 0.
bool FinishesInTime(const std::function<void()>& body, int seconds) {
    const pid_t child = fork();
    if (child == 0) {
        body();
        _exit(0);
    }
    for (int waited = 0; waited < seconds * 100; ++waited) {
        int status = 0;
        if (waitpid(child, &status, WNOHANG) == child) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        usleep(10000);
    }
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    return false;
}

TEST_F(SeedFileTest, CreatedReadableByTheOwnerOnly) {
    const mode_t old = umask(022);
    RunOnce();
    EXPECT_EQ(fs::status(path_).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    fs::remove(path_);
    WriteFile(Pattern(64));  // an older, world-readable seed file
    ASSERT_NE(fs::status(path_).permissions() & fs::perms::others_read, fs::perms::none);
    RunOnce();
    EXPECT_EQ(fs::status(path_).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    umask(old);
}

// The seed is replaced by a new file renamed over the old one, so the old one
// is never seen half written.
TEST_F(SeedFileTest, ReplacedWholeNeverRewrittenInPlace) {
    const std::vector<uint8_t> pattern = Pattern(64);
    WriteFile(pattern);
    const int old = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(old, 0);
    const Run run = RunOnce();
    std::vector<uint8_t> oldContents(64);
    EXPECT_EQ(pread(old, oldContents.data(), oldContents.size(), 0), 64);
    ::close(old);
    EXPECT_EQ(oldContents, pattern);
    EXPECT_EQ(run.afterShutdown.size(), 64u);
    EXPECT_NE(run.afterShutdown, pattern);
    // No temporary is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

// A symbolic link, a FIFO or a directory in the seed file's place is not
// used: nothing is read through it or written to it, and nothing blocks.
TEST_F(SeedFileTest, AnythingButARegularFileIsLeftAlone) {
    // A planted link: its target is neither truncated nor read as a seed.
    const std::string target = (dir_ / "unrelated").string();
    const std::vector<uint8_t> pattern = Pattern(64);
    {
        std::ofstream out(target, std::ios::binary);
        out.write(reinterpret_cast<const char*>(pattern.data()), 64);
    }
    WriteFile(pattern);
    const Run fromPattern = RunOnce(FixedOsRandom);
    fs::remove(path_);
    fs::create_symlink(target, path_);
    auto g = std::make_unique<RandomGenerator>();
    Seed buffer{};
    GeneratorStartup(*g, buffer, path_, FixedOsRandom);
    EXPECT_FALSE(std::equal(buffer.begin(), buffer.end(), fromPattern.afterStartup.begin()))
        << "the link's target seeded the generator";
    GeneratorShutdown(*g, buffer, path_);
    EXPECT_TRUE(fs::is_symlink(path_));
    std::ifstream in(target, std::ios::binary);
    EXPECT_EQ(std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {}), pattern);

    // A FIFO would block an open for reading until a writer comes.
    fs::remove(path_);
    ASSERT_EQ(mkfifo(path_.c_str(), 0600), 0);
    const std::string path = path_;
    EXPECT_TRUE(FinishesInTime(
        [path] {
            RandomGenerator generator;
            Seed seed{};
            GeneratorStartup(generator, seed, path);
            GeneratorShutdown(generator, seed, path);
        },
        5))
        << "start-up hung on a FIFO";
    EXPECT_TRUE(fs::is_fifo(path_));
}

// In a directory the user may not write, no temporary can be made: the seed
// file itself, if the user may write it, is rewritten in place.
TEST_F(SeedFileTest, ReadOnlyDirectoryRewritesAWritableFileInPlace) {
    const fs::path locked = dir_ / "locked";
    fs::create_directory(locked);
    const std::string path = (locked / kSeedFileName).string();
    const std::vector<uint8_t> pattern = Pattern(64);
    {
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(pattern.data()), 64);
    }
    // Root writes everywhere: the run goes to an ordinary user.
    const bool root = geteuid() == 0;
    constexpr uid_t kNobody = 65534;
    if (root) {
        ASSERT_EQ(chown(dir_.c_str(), kNobody, kNobody), 0);
        ASSERT_EQ(chown(locked.c_str(), kNobody, kNobody), 0);
        ASSERT_EQ(chown(path.c_str(), kNobody, kNobody), 0);
    }
    fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
    struct stat before {};
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    const bool finished = FinishesInTime(
        [&] {
            if (root && (setgid(kNobody) != 0 || setuid(kNobody) != 0)) _exit(2);
            RandomGenerator generator;
            Seed seed{};
            GeneratorStartup(generator, seed, path);
        },
        5);
    fs::permissions(locked, fs::perms::owner_all);
    EXPECT_TRUE(finished);
    struct stat after {};
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> now(std::istreambuf_iterator<char>(in), {});
    EXPECT_EQ(now.size(), 64u);
    EXPECT_NE(now, pattern) << "the seed was not kept";
}


// A seed file start-up refused to read (others could write it) is never
// rewritten in place where no own file can replace it: it stays as it was.
TEST_F(SeedFileTest, ARefusedSeedFileIsNotRewrittenInPlace) {
    const bool root = geteuid() == 0;
    constexpr uid_t kNobody = 65534;
    struct Case {
        const char* what;
        mode_t mode;
        bool foreignOwner;  // the file belongs to root, the run to nobody
    };
    const Case cases[] = {
        {"the user's own, world-writable", 0646, false},
        {"another user's, world-writable", 0666, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.foreignOwner && !root) continue;  // only root can give a file away
        const fs::path locked = dir_ / "locked";
        fs::create_directory(locked);
        const std::string path = (locked / kSeedFileName).string();
        const std::vector<uint8_t> pattern = Pattern(64);
        {
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(pattern.data()), 64);
        }
        if (root) {
            ASSERT_EQ(chown(dir_.c_str(), kNobody, kNobody), 0);
            ASSERT_EQ(chown(locked.c_str(), kNobody, kNobody), 0);
            ASSERT_EQ(chown(path.c_str(), c.foreignOwner ? 0 : kNobody, c.foreignOwner ? 0 : kNobody), 0);
        }
        ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
        fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
        const bool finished = FinishesInTime(
            [&] {
                if (root && (setgid(kNobody) != 0 || setuid(kNobody) != 0)) _exit(2);
                RandomGenerator generator;
                Seed seed{};
                GeneratorStartup(generator, seed, path);
                GeneratorShutdown(generator, seed, path);
            },
            5);
        fs::permissions(locked, fs::perms::owner_all);
        EXPECT_TRUE(finished);
        std::ifstream in(path, std::ios::binary);
        const std::vector<uint8_t> now(std::istreambuf_iterator<char>(in), {});
        EXPECT_EQ(now, pattern) << "a file start-up refused was rewritten";
        fs::remove_all(locked);
    }
}

}  // namespace
}  // namespace brevon
