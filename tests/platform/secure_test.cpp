// The secure types leave no copy of a secret in memory they release: every
// heap block freed while a secret grows, moves or goes is searched for it;
// the block's own storage is searched after it goes. The readers and the
// writer of secrets keep nothing of what they refused or wrote.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/secure.h"
#include "support/freed_memory_watch.h"

BREVON_FREED_MEMORY_WATCH_OPERATORS();

namespace brevon::platform {
namespace {

// Eight bytes of it are enough to be a leak: a growing buffer leaves prefixes behind.
const std::string kSecret = "Tajne-Haslo-01234567-KLUCZ";

// Runs `work` with the watch on; the count of freed blocks that held the secret's first `watched` bytes.
int FreedCopies(const std::function<void()>& work, size_t watched = 8) {
    using test::FreedMemoryWatch;
    FreedMemoryWatch::clear();
    FreedMemoryWatch::watchFor(kSecret.data(), watched);
    FreedMemoryWatch::start();
    work();
    FreedMemoryWatch::stop();
    return FreedMemoryWatch::found();
}

struct GrowCase {
    const char* what;
    std::function<void()> work;
};

TEST(SecureTypes, NothingReleasedWhileGrowingMovingOrGoingHoldsTheSecret) {
    const GrowCase cases[] = {
        {"text grown a character at a time",
         [] {
             SecureString s;
             for (int round = 0; round < 8; ++round) s.append(kSecret);  // past the first buffer, several times
         }},
        {"text copied, moved and assigned",
         [] {
             SecureString a(kSecret);
             SecureString b = a;
             SecureString c = std::move(b);
             a = c;
             c = SecureString("other");
         }},
        {"bytes grown a byte at a time",
         [] {
             SecureBytes v;
             for (int round = 0; round < 8; ++round)
                 for (char ch : kSecret) v.push_back(static_cast<uint8_t>(ch));
         }},
        {"blocks in a growing vector",
         [] {
             std::vector<SecureBlock> keys;
             for (int i = 0; i < 20; ++i) {
                 SecureBlock k;
                 k.assign(reinterpret_cast<const uint8_t*>(kSecret.data()));
                 keys.push_back(k);
             }
         }},
    };
    for (const GrowCase& c : cases) EXPECT_EQ(FreedCopies(c.work), 0) << c.what;
}

// The watch sees what it must: an ordinary string grown the same way leaves copies.
TEST(SecureTypes, TheWatchFindsAnOrdinaryStringsCopies) {
    EXPECT_GT(FreedCopies([] {
                  std::string s;
                  for (int round = 0; round < 8; ++round) s.append(kSecret);
              }),
              0);
}

// Storage of the objects themselves (on the stack, inside other objects): a
// short secret never sits in a string's in-object buffer, and a block is
// wiped where it lies.
// Reading an object's storage after it is destroyed is the point here.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
TEST(SecureTypes, TheObjectsOwnStorageHoldsNothingOnceGone) {
    const std::string shortSecret = kSecret.substr(0, 10);  // would fit a string's in-object buffer
    {
        alignas(SecureString) unsigned char storage[sizeof(SecureString)] = {};
        alignas(SecureString) unsigned char movedTo[sizeof(SecureString)] = {};
        auto* s = new (storage) SecureString(shortSecret);
        EXPECT_EQ(memmem(storage, sizeof storage, shortSecret.data(), shortSecret.size()), nullptr)
            << "short text kept inside the object";
        auto* t = new (movedTo) SecureString(std::move(*s));
        s->~SecureString();
        t->~SecureString();
        EXPECT_EQ(memmem(storage, sizeof storage, shortSecret.data(), 8), nullptr);
        EXPECT_EQ(memmem(movedTo, sizeof movedTo, shortSecret.data(), 8), nullptr);
    }
    {
        alignas(SecureBlock) unsigned char storage[sizeof(SecureBlock)] = {};
        auto* b = new (storage) SecureBlock;
        b->assign(reinterpret_cast<const uint8_t*>(kSecret.data()));
        b->~SecureBlock();
        EXPECT_EQ(memmem(storage, sizeof storage, kSecret.data(), 8), nullptr) << "block not wiped where it lay";
    }
}

class SecretFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "brevon-secure-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string write(const std::string& name, const std::string& text) {
        const std::string p = (dir_ / name).string();
        std::ofstream(p, std::ios::binary) << text;
        return p;
    }
    std::filesystem::path dir_;
};

TEST_F(SecretFileTest, ReadsAFileWholeAndRefusesALongerOneKeepingNothing) {
    const std::string fits = write("fits", kSecret + "\n");
    const std::string tooLong = write("long", kSecret + kSecret);
    SecureString got;
    Result read;
    ASSERT_EQ(FreedCopies([&] { read = ReadSecretFile(fits, kSecret.size() + 1, got); }), 0);
    ASSERT_TRUE(read.ok()) << read.message();
    EXPECT_EQ(got.view(), kSecret + "\n");
    got = std::string_view("x");
    EXPECT_EQ(FreedCopies([&] { read = ReadSecretFile(tooLong, kSecret.size() + 1, got); }), 0);
    EXPECT_FALSE(read.ok());
    EXPECT_EQ(FaultOf(read), FileFault::TooLarge) << read.message();
    EXPECT_TRUE(got.empty());
    // A file growing past the cap after it was opened is refused by the read itself.
    const int fd = ::open(tooLong.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(FreedCopies([&] { read = ReadSecretFromDescriptor(fd, kSecret.size(), got, "the input"); }), 0);
    ::close(fd);
    EXPECT_FALSE(read.ok());
    EXPECT_EQ(read.message(), "the input: too large (more than " + std::to_string(kSecret.size()) + " bytes, at most " +
                                  std::to_string(kSecret.size()) + ")");
}

TEST(SecureOutput, WritesEverythingStraightToTheDescriptor) {
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    const SecureString text(kSecret);
    ASSERT_TRUE(WriteAll(pipeFds[1], text.data(), text.size(), "the pipe").ok());
    ::close(pipeFds[1]);
    char buffer[128] = {};
    const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
    ::close(pipeFds[0]);
    EXPECT_EQ(std::string(buffer, static_cast<size_t>(n)), kSecret);
    // A closed reader is a failure the caller sees (SIGPIPE ignored here, as by the CLI).
    ASSERT_EQ(pipe(pipeFds), 0);
    ::close(pipeFds[0]);
    signal(SIGPIPE, SIG_IGN);
    const Result written = WriteAll(pipeFds[1], text.data(), text.size(), "the pipe");
    EXPECT_FALSE(written.ok());
    EXPECT_EQ(written.systemError(), EPIPE);
    EXPECT_EQ(written.message(), std::string("cannot write the pipe: ") + std::strerror(EPIPE));
    ::close(pipeFds[1]);
    signal(SIGPIPE, SIG_DFL);
}

}  // namespace
}  // namespace brevon::platform
