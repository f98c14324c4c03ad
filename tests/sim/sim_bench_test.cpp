// The token bench: file format, directory choice, token locks across
// processes, damaged and vanished files, and every kind of injected fault.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <iterator>

#include <fstream>

#include "sim/bench.h"
#include "support/sim_bench_fixture.h"
#include "support/sim_client.h"

namespace brevon::test {
namespace {

using sim::Bench;
using sim::Fault;
using sim::FaultCall;
using sim::FaultKind;
using sim::SimToken;

constexpr uint32_t kId = 0x41424344;

class SimBenchTest : public SimBenchFixture {
protected:
    void SetUp() override {
        SimBenchFixture::SetUp();
        if (HasFatalFailure()) return;
        put(sim::MakeFreshToken(kId));
    }

    SimToken get(const std::string& name = "41424344") const { return SimBenchFixture::get(name); }
    void addFault(Fault f) {
        SimToken t = get();
        t.faults.push_back(f);
        put(t);
    }
};

TEST(SimBenchFile, SerializeAndParseRoundTripEverything) {
    sim::Properties p{0xDEADBEEF, 3, 7, 2, 2, 15, 2, 10};
    SimToken t = sim::MakeFreshToken(0xDEADBEEF, p);
    t.name = "DEADBEEF-2";
    t.plugged = false;
    t.state = sim::TokenState::Programmed;
    t.formatPassword = {1, 2, 3, 4, 5};
    t.passwords[1] = {MakeBlock(9), 0x81, 0x42};
    t.memory[2] = {MakeBlock(0xF0), true};
    t.counters[1] = {0xBEEF, 0x21, 0x80};
    t.faults.push_back({FaultCall::Talk, FaultKind::ReplyCounter, 0x12345678, 3, 1, true});
    t.faults.push_back({FaultCall::Find, FaultKind::Unplug, 0, 1, 0, false});
    t.faults.push_back({FaultCall::End, FaultKind::Status, 0x900, 2, 0, false});
    t.faults.push_back({FaultCall::Talk, FaultKind::StatusByte, 0x13, 1, 0, false});
    t.faults.push_back({FaultCall::Talk, FaultKind::Proposal, 7, 1, 0, false});
    t.faults.push_back({FaultCall::Talk, FaultKind::BadCheck, 0, 4, 0, false});
    const std::string text = sim::SerializeToken(t);
    std::string error;
    const auto back = sim::ParseToken(text, "DEADBEEF-2");
    ASSERT_TRUE(back) << error;
    EXPECT_EQ(sim::SerializeToken(*back), text);
    EXPECT_EQ(back->properties, t.properties);
    EXPECT_EQ(back->counters[1].value, 0xBEEF);
    EXPECT_TRUE(back->memory[2].locked);
    EXPECT_EQ(back->faults.size(), 6u);
    EXPECT_NE(text.find("counter.1=BEEF config=21.80"), std::string::npos);
    EXPECT_NE(text.find("fault=talk at=3 seen=1 reply-counter=0x12345678 sticky"), std::string::npos);
}

TEST(SimBenchFile, MissingEntriesReadAsZeroAndCommentsAreSkipped) {
    const std::string text =
        "# hand-written\n"
        "id=0A0B0C0D\nplugged=yes\nstate=fresh\nformat-password=1122334455\n"
        "nv-memory-size=2\nram-size=1\nprotect-memory-size=2\npassword-table-size=1\n"
        "bits-per-password=15\ncounter-table-size=1\nbits-per-counter=10\n"
        "  memory.1 = 000102030405060708090A0B0C0D0E0F lock=yes  \n";
    std::string error;
    const auto t = sim::ParseToken(text, "x");
    ASSERT_TRUE(t) << error;
    EXPECT_EQ(t->id(), 0x0A0B0C0Du);
    EXPECT_EQ(t->memory[0].data, Block{});
    EXPECT_EQ(t->memory[1].data, MakeBlock(0));
    EXPECT_TRUE(t->memory[1].locked);
    EXPECT_EQ(t->passwords.size(), 1u);
}

TEST(SimBenchFile, DamagedFilesAreRefusedWithTheLine) {
    const std::string good = sim::SerializeToken(sim::MakeFreshToken(0x01020304));
    auto replace = [&](const std::string& from, const std::string& to) {
        std::string s = good;
        const size_t at = s.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return s.replace(at, from.size(), to);
    };
    // The number of the line that holds text in the good file; the one after its last line.
    const auto lineOf = [&](const std::string& text) {
        return 1 + static_cast<int>(std::count(good.begin(), good.begin() + good.find(text), '\n'));
    };
    const int appended = 1 + static_cast<int>(std::count(good.begin(), good.end(), '\n'));
    struct Case {
        const char* what;
        std::string text;
        MessageId code;  // the entry of the fault
        int line;        // the line the message names; 0: none (a setting that is missing)
    };
    const Case cases[] = {
        {"unknown key", good + "colour=blue\n", MessageId::SimUnknownSetting, appended},
        {"key twice", good + "plugged=yes\n", MessageId::SimSettingTwice, appended},
        {"no equals sign", good + "plugged\n", MessageId::SimLineNoEquals, appended},
        {"entry outside the table", good + "memory.16=00000000000000000000000000000000 lock=no\n",
         MessageId::SimEntryOutside, appended},
        {"short key", replace("password.0=F0E1D2C3B4A5968778695A4B3C2D1E0F", "password.0=F0E1"),
         MessageId::SimBadEntry, lineOf("password.0=")},
        {"bad lock word",
         replace("memory.3=00000000000000000000000000000000 lock=no",
                 "memory.3=00000000000000000000000000000000 lock=maybe"),
         MessageId::SimBadEntry, lineOf("memory.3=")},
        {"table above 256", replace("nv-memory-size=16", "nv-memory-size=257"), MessageId::SimPropertyTooLarge,
         lineOf("nv-memory-size=")},
        {"missing id", replace("id=01.02.03.04\n", ""), MessageId::SimBadSetting, 0},
        {"bad state", replace("state=fresh", "state=new"), MessageId::SimBadState, lineOf("state=")},
        {"bad format password", replace("format-password=12.34.56.78.9A", "format-password=12.34"),
         MessageId::SimBadSetting, lineOf("format-password=")},
        {"fault without action", good + "fault=talk at=1 seen=0\n", MessageId::SimBadFault, appended},
        {"fault at zero", good + "fault=talk at=0 seen=0 bad-check\n", MessageId::SimBadFault, appended},
        {"talk-only fault on find", good + "fault=find at=1 seen=0 bad-check\n", MessageId::SimBadFault, appended},
        {"status byte above 0xFF", good + "fault=talk at=1 seen=0 status-byte=0x100\n", MessageId::SimBadFault, appended},
        {"two actions", good + "fault=talk at=1 seen=0 unplug bad-check\n", MessageId::SimBadFault, appended},
    };
    for (const Case& c : cases) {
        const auto parsed = sim::ParseToken(c.text, "x");
        EXPECT_FALSE(parsed) << c.what;
        EXPECT_EQ(parsed.code(), c.code) << c.what << ": " << parsed.message();
        if (c.line == 0)
            EXPECT_EQ(parsed.message().find("line "), std::string::npos) << c.what << ": " << parsed.message();
        else
            EXPECT_EQ(parsed.message().rfind("line " + std::to_string(c.line) + ":", 0), 0u)
                << c.what << ": " << parsed.message();
    }
    EXPECT_TRUE(sim::ParseToken(good, "x"));
}

TEST(SimBenchDirectory, EnvironmentChoosesTheBench) {
    SimBenchDir scoped;  // restores BREVON_SIM_DIR afterwards
    const char* oldXdg = std::getenv("XDG_STATE_HOME");
    const std::string savedXdg = oldXdg != nullptr ? oldXdg : "";
    EXPECT_EQ(Bench::DefaultDirectory(), scoped.path());
    unsetenv("BREVON_SIM_DIR");
    setenv("XDG_STATE_HOME", "/var/tmp/state", 1);
    EXPECT_EQ(Bench::DefaultDirectory(), "/var/tmp/state/brevon-sim");
    setenv("XDG_STATE_HOME", "relative/ignored", 1);
    setenv("HOME", std::getenv("HOME") != nullptr ? std::getenv("HOME") : "/root", 1);
    EXPECT_EQ(Bench::DefaultDirectory(), std::string(std::getenv("HOME")) + "/.local/state/brevon-sim");
    if (oldXdg != nullptr) setenv("XDG_STATE_HOME", savedXdg.c_str(), 1);
    else unsetenv("XDG_STATE_HOME");
}

TEST_F(SimBenchTest, SameIdGetsItsOwnFileAndBothAreFound) {
    const std::string second = bench().freeNameFor(kId);
    EXPECT_EQ(second, "41424344-2");
    SimToken twin = sim::MakeFreshToken(kId);
    twin.name = second;
    put(twin);
    SimClient a, b;
    EXPECT_EQ(a.find(kId, 0xFF, 1), 0u);  // the program's second-token probe
    EXPECT_EQ(b.find(kId, 0xFF, 2), 0x600u);
}

TEST_F(SimBenchTest, TooManyPluggedTokens) {
    for (uint32_t i = 0; i < 64; ++i) put(sim::MakeFreshToken(0x50000000 + i));
    SimClient c;
    EXPECT_EQ(c.find(kId), 0x400u);
    SimToken t = get("50000000");
    t.plugged = false;
    put(t);
    EXPECT_EQ(c.find(kId), 0u);
}

TEST_F(SimBenchTest, DamagedOrVanishedTokenFiles) {
    SimClient c;
    ASSERT_EQ(c.find(kId), 0u);
    ASSERT_EQ(c.start(), 0u);
    std::ofstream(bench().tokenPath("41424344")) << "id=41424344\n";
    EXPECT_EQ(c.openProgramming().status, 0x500u);
    SimClient other;
    EXPECT_EQ(other.find(kId), 0x600u);  // a damaged token does not enumerate
    ASSERT_TRUE(bench().remove("41424344"));
    EXPECT_EQ(c.openProgramming().status, 0x600u);
    c.end();
    c.release();
}

// A FIFO in a token file's place is a damaged token: never opened for
// reading (that blocked the process while it held the bench).
TEST_F(SimBenchTest, AFifoInPlaceOfATokenFileIsDamagedNotRead) {
    SimClient c;
    ASSERT_EQ(c.find(kId), 0u);
    ASSERT_EQ(c.start(), 0u);
    ASSERT_EQ(::unlink(bench().tokenPath("41424344").c_str()), 0);
    ASSERT_EQ(mkfifo(bench().tokenPath("41424344").c_str(), 0600), 0);
    EXPECT_EQ(c.openProgramming().status, 0x500u);
    SimClient other;
    EXPECT_EQ(other.find(kId), 0x600u);
    const auto loaded = bench().load("41424344");
    EXPECT_EQ(loaded.code(), MessageId::SimTokenDamaged);
    EXPECT_EQ(loaded.message(), "cannot open " + bench().tokenPath("41424344") + ": not a regular file (a FIFO)");
    c.end();
    c.release();
}

// A bench held by another process is waited for a bounded time, then busy.
TEST_F(SimBenchTest, ABenchHeldElsewhereMakesTheLibraryBusyNotStuck) {
    const int fd = ::open((dir.path() + "/.bench.lock").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    SimClient c;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(c.find(kId), 0x800u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    ::close(fd);
    EXPECT_EQ(c.find(kId), 0u);
    c.release();
}

// Every refusal of the bench is a Result: the Sim… entry as its code, the
// text brevonctl sim prints, and the system's number where it gave one.
TEST_F(SimBenchTest, RefusalsCarryTheirEntryTextAndNumber) {
    const int held = ::open((dir.path() + "/.bench.lock").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    const sim::Bench::IoLock busy(bench(), 50);
    ::close(held);
    const std::string plain = dir.path() + "/plain-file";  // where a bench directory cannot be made
    std::ofstream(plain) << "not a directory\n";
    struct Case {
        const char* name;
        Result result;
        MessageId code;
        std::string text;
        int systemError;
    };
    const Case cases[] = {
        {"bench held elsewhere", busy.failure(), MessageId::SimBenchBusy,
         "the bench " + dir.path() + " is busy: another process has held it for 0 s", 0},
        {"no such token", bench().load("0BADF00D").result(), MessageId::SimNoToken, "no token 0BADF00D", 0},
        {"removing no token", bench().remove("0BADF00D"), MessageId::SimCannotRemoveToken,
         std::string("cannot remove token 0BADF00D: ") + std::strerror(ENOENT), ENOENT},
        {"latency too long", bench().setLatencyMicros(sim::kMaxLatencyMicros + 1), MessageId::SimLatencyTooLarge,
         "latency above 10000 ms", 0},
        {"table too large", sim::ValidProperties({1, 257, 1, 16, 8, 15, 8, 10}), MessageId::SimPropertyTooLarge,
         "nv-memory-size above 256", 0},
        {"no bench directory", sim::Bench(plain + "/x").ensureReady(), MessageId::SimBenchDirectory,
         "cannot create the bench directory " + plain + "/x: " + std::strerror(ENOTDIR), ENOTDIR},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(c.result.ok()) << c.name;
        EXPECT_EQ(c.result.code(), c.code) << c.name;
        EXPECT_EQ(c.result.text(), c.text) << c.name;
        EXPECT_EQ(c.result.systemError(), c.systemError) << c.name;
    }
    ::unlink(plain.c_str());
}

// A link planted under the name of the bench's temporary is not followed.
TEST_F(SimBenchTest, ALinkAtTheTemporaryNameIsNotFollowed) {
    const std::string outside = dir.path() + "/outside.txt";
    std::ofstream(outside) << "keep me\n";
    const std::string temp = dir.path() + "/.token-41424344.tmp." + std::to_string(::getpid());
    ASSERT_EQ(::symlink(outside.c_str(), temp.c_str()), 0);
    SimToken t = get();
    t.plugged = false;
    ASSERT_EQ(bench().save(t).text(), "");
    std::ifstream in(outside);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "keep me\n");
    EXPECT_FALSE(get().plugged);
    struct stat st {};
    ASSERT_EQ(::lstat(bench().tokenPath("41424344").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST_F(SimBenchTest, SecondHandleOnAHeldTokenIsBusyUntilReleased) {
    SimClient a, b;
    ASSERT_EQ(a.find(kId), 0u);
    ASSERT_EQ(b.find(kId), 0u);
    ASSERT_EQ(a.start(), 0u);
    ASSERT_EQ(a.openProgramming().status, 0u);
    EXPECT_EQ(b.start(), 0u);
    EXPECT_EQ(b.openProgramming().status, 0x800u);
    a.close();
    EXPECT_EQ(b.openProgramming().status, 0u);  // the lock is tried again
    b.close();
}

TEST_F(SimBenchTest, AnotherProcessHoldingTheTokenGetsBusyAtTheOpen) {
    int toChild[2], toParent[2];
    ASSERT_EQ(pipe(toChild), 0);
    ASSERT_EQ(pipe(toParent), 0);
    SimLibrary& lib = SimLibrary::Get();
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Child: hold the token in a session until told to let go.
        void* h = nullptr;
        char go = 0;
        const bool ok = lib.findToken(&h, 10, kId, 0xFF, 0, nullptr, nullptr) == 0 && lib.startSession(h, 1) == 0;
        char ready = ok ? 'R' : 'X';
        if (write(toParent[1], &ready, 1) != 1 || read(toChild[0], &go, 1) != 1) _exit(3);
        lib.endSession(h);
        lib.freeToken(h);
        ready = 'D';
        _exit(write(toParent[1], &ready, 1) == 1 ? 0 : 4);
    }
    char state = 0;
    ASSERT_EQ(read(toParent[0], &state, 1), 1);
    ASSERT_EQ(state, 'R');
    {
        SimClient c;
        ASSERT_EQ(c.find(kId), 0u);
        EXPECT_EQ(c.start(), 0u);
        EXPECT_EQ(c.openProgramming().status, 0x800u);
        const char go = 'G';
        ASSERT_EQ(write(toChild[1], &go, 1), 1);
        ASSERT_EQ(read(toParent[0], &state, 1), 1);
        EXPECT_EQ(state, 'D');
        EXPECT_EQ(c.openProgramming().status, 0u);  // free once the other process ended its session
        c.close();
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    for (int fd : {toChild[0], toChild[1], toParent[0], toParent[1]}) close(fd);
}

// One exchange after a fault: open (talk 1), a memory write (talk 2), and
// what the write left on the token.
struct FaultOutcome {
    SimReply open;
    SimReply write;
    bool written = false;
};

class SimFaultTest : public SimBenchTest {
protected:
    FaultOutcome openAndWrite() {
        FaultOutcome o;
        SimClient c;
        EXPECT_EQ(c.find(kId), 0u);
        EXPECT_EQ(c.start(), 0u);
        o.open = c.openProgramming();
        o.write = c.exchange(0x12, 2, MakeBlock(0x66));
        c.close();
        o.written = get().memory[2].data == MakeBlock(0x66);
        SimToken t = get();
        t.memory[2].data = Block{};
        t.plugged = true;
        put(t);
        return o;
    }
};

TEST_F(SimFaultTest, TalkFaultsActAtTheirExchangeOnly) {
    struct Case {
        const char* what;
        Fault fault;
        uint32_t openStatus, writeStatus;
        bool openCounterZero, writeCounterZero;
        bool writeDamaged;
        uint8_t writeStatusByte;
        bool written;
    };
    const Case cases[] = {
        {"hardware at the open", {FaultCall::Talk, FaultKind::Status, 0x500, 1}, 0x500, 0, true, true, false, 0, false},
        {"busy at the open", {FaultCall::Talk, FaultKind::Status, 0x800, 1}, 0x800, 0, true, true, false, 0, false},
        {"access at the request", {FaultCall::Talk, FaultKind::Status, 0x700, 2}, 0, 0x700, true, true, false, 0, false},
        {"odd status at the request", {FaultCall::Talk, FaultKind::Status, 0x123, 2}, 0, 0x123, true, true, false, 0,
         false},
        {"broken check field", {FaultCall::Talk, FaultKind::BadCheck, 0, 2}, 0, 0, true, false, true, 0, true},
        {"zero reply counter", {FaultCall::Talk, FaultKind::ReplyCounter, 0, 2}, 0, 0, true, true, false, 0, true},
        {"damaged token status byte", {FaultCall::Talk, FaultKind::StatusByte, 0x13, 2}, 0, 0, true, false, false,
         0x13, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        addFault(c.fault);
        const FaultOutcome o = openAndWrite();
        EXPECT_EQ(o.open.status, c.openStatus);
        EXPECT_EQ(o.write.status, c.writeStatus);
        EXPECT_EQ(o.open.counter == 0, c.openCounterZero);
        EXPECT_EQ(o.write.counter == 0, c.writeCounterZero);
        if (!c.writeCounterZero) {
            EXPECT_EQ(o.write.damaged, c.writeDamaged);
            EXPECT_EQ(o.write.statusByte, c.writeStatusByte);
        }
        EXPECT_EQ(o.written, c.written);
        EXPECT_TRUE(get().faults.empty());  // one-shot
        // The next run is clean again.
        const FaultOutcome clean = openAndWrite();
        EXPECT_EQ(clean.write.statusByte, 0);
        EXPECT_FALSE(clean.write.damaged);
        EXPECT_TRUE(clean.written);
    }
}

TEST_F(SimFaultTest, OpenFaults) {
    addFault({FaultCall::Talk, FaultKind::ReplyCounter, 5, 1});
    EXPECT_EQ(openAndWrite().open.counter, 5u);
    addFault({FaultCall::Talk, FaultKind::Proposal, 9, 1});
    EXPECT_EQ(openAndWrite().open.second, 9);
    addFault({FaultCall::Talk, FaultKind::StatusByte, 0x13, 1});
    const FaultOutcome refused = openAndWrite();
    EXPECT_EQ(refused.open.statusByte, 0x13);
    EXPECT_FALSE(refused.open.damaged);
    EXPECT_EQ(refused.write.counter, 0u);  // nothing was opened
    addFault({FaultCall::Talk, FaultKind::BadCheck, 0, 1});
    EXPECT_TRUE(openAndWrite().open.damaged);
}

TEST_F(SimFaultTest, UnplugAtAnExchange) {
    addFault({FaultCall::Talk, FaultKind::Unplug, 0, 2});
    SimClient c;
    ASSERT_EQ(c.find(kId), 0u);
    ASSERT_EQ(c.start(), 0u);
    EXPECT_EQ(c.openProgramming().status, 0u);
    EXPECT_EQ(c.exchange(0x11, 0).status, 0x600u);
    EXPECT_EQ(c.exchange(0x11, 0).status, 0x600u);  // stays out
    c.close();
    EXPECT_FALSE(get().plugged);
    EXPECT_EQ(c.find(kId), 0x600u);
}

TEST_F(SimFaultTest, StickyFaultFiresFromItsCallOnAndCountsFromWhenSet) {
    // Talks before the fault is set do not count.
    openAndWrite();
    addFault({FaultCall::Talk, FaultKind::Status, 0x500, 3, 0, true});
    SimClient c;
    ASSERT_EQ(c.find(kId), 0u);
    ASSERT_EQ(c.start(), 0u);
    EXPECT_EQ(c.openProgramming().status, 0u);
    EXPECT_EQ(c.exchange(0x11, 0).status, 0u);
    EXPECT_EQ(c.exchange(0x11, 0).status, 0x500u);
    EXPECT_EQ(c.exchange(0x11, 0).status, 0x500u);
    c.close();
    ASSERT_EQ(get().faults.size(), 1u);
    EXPECT_EQ(get().faults[0].seen, 5u);  // the close counted too
}

TEST_F(SimFaultTest, FaultsOnFindStartAndEnd) {
    SimClient c;
    addFault({FaultCall::Find, FaultKind::Status, 0x500, 2});
    EXPECT_EQ(c.find(kId, 0xFF, 1), 0x600u);  // first search: no second token
    EXPECT_EQ(c.find(kId), 0x500u);          // second search hits the fault
    EXPECT_EQ(c.handle, nullptr);
    ASSERT_EQ(c.find(kId), 0u);
    addFault({FaultCall::Start, FaultKind::Status, 0x700, 1});
    EXPECT_EQ(c.start(), 0x700u);
    EXPECT_EQ(SimLibrary::Get().startedSessionCount(), 0u);
    ASSERT_EQ(c.start(), 0u);
    addFault({FaultCall::End, FaultKind::Status, 0x555, 1});
    EXPECT_EQ(c.end(), 0x555u);
    EXPECT_EQ(SimLibrary::Get().startedSessionCount(), 0u);  // released anyway
    c.release();
    addFault({FaultCall::Find, FaultKind::Unplug, 0, 1});
    EXPECT_EQ(c.find(kId), 0x600u);
    EXPECT_FALSE(get().plugged);
}

TEST_F(SimBenchTest, FreeingWithAStartedSessionReleasesTheToken) {
    SimClient a, b;
    ASSERT_EQ(a.find(kId), 0u);
    ASSERT_EQ(a.start(), 0u);
    ASSERT_EQ(a.openProgramming().status, 0u);
    a.release();  // no close, no end
    EXPECT_EQ(SimLibrary::Get().startedSessionCount(), 0u);
    ASSERT_EQ(b.find(kId), 0u);
    ASSERT_EQ(b.start(), 0u);
    EXPECT_EQ(b.openProgramming().status, 0u);
    b.close();
    // Freeing twice is refused, not a crash.
    ASSERT_EQ(b.find(kId), 0u);
    void* stale = b.handle;
    b.release();
    EXPECT_EQ(SimLibrary::Get().freeToken(stale), 0x900u);
}

}  // namespace
}  // namespace brevon::test
