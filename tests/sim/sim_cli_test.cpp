// brevonctl sim, run as a separate process on a private bench; the faults it
// sets are hit by the library in this process, as a GUI would hit them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "sim/bench.h"
#include "support/sim_client.h"

namespace brevon::test {
namespace {

struct ToolRun {
    int exitCode = -1;
    std::string output;  // stdout and stderr
};

// With `seconds`, a run that would hang is ended then (exit code 124).
ToolRun Brevonctl(const std::string& arguments, int seconds = 0) {
    // brevonctl is built next to the test executables.
    const char* binDir = std::getenv("BREVON_BIN_DIR");
    const std::string dir =
        binDir != nullptr ? std::string(binDir) : std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
    const std::string tool = (seconds > 0 ? "timeout -k 2 " + std::to_string(seconds) + " " : std::string()) + dir + "/brevonctl";
    ToolRun run;
    FILE* pipe = popen((tool + " " + arguments + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return run;
    char buf[4096];
    size_t n = 0;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) run.output.append(buf, n);
    const int status = pclose(pipe);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

class SimCliTest : public ::testing::Test {
protected:
    void SetUp() override { SimLibrary::Get().reset(); }
    void TearDown() override {
        EXPECT_EQ(SimLibrary::Get().openHandleCount(), 0u);
        SimLibrary::Get().reset();
    }
    sim::SimToken get(const std::string& name) {
        auto t = sim::Bench(dir.path()).load(name);
        if (!t) throw std::runtime_error("no token " + name);
        return *t;
    }
    SimBenchDir dir;
};

TEST_F(SimCliTest, ListShowsTheDefaultTokenOfANewBench) {
    const ToolRun r = Brevonctl("sim list");
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(r.output, "01020304     01.02.03.04  plugged   fresh      faults=0\n");
}

// A FIFO named like a token file is a damaged token: listed as such and
// skipped by the library, never read (reading it blocked every process).
TEST_F(SimCliTest, AFifoNamedLikeATokenFileIsADamagedToken) {
    ASSERT_EQ(Brevonctl("sim list").exitCode, 0);  // the bench and its default token
    ASSERT_EQ(mkfifo((dir.path() + "/token-0A0B0C0D.txt").c_str(), 0600), 0);
    const auto start = std::chrono::steady_clock::now();
    ToolRun r = Brevonctl("sim list");
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(r.output, "01020304     01.02.03.04  plugged   fresh      faults=0\n"
                        "0A0B0C0D     damaged: cannot open " + dir.path() +
                            "/token-0A0B0C0D.txt: not a regular file (a FIFO)\n");
    // The library finds the good token as before (format reaches it and succeeds).
    r = Brevonctl("token format --id 01.02.03.04");
    EXPECT_EQ(r.exitCode, 0) << r.output;
    std::ofstream(dir.path() + "/pw") << "haslo\n";
    r = Brevonctl("project new --id 01.02.03.04 --from-token --out " + dir.path() + "/p.bvp --password-file " +
                  dir.path() + "/pw");
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

// A process that holds the bench (stuck, say) makes the others wait a few
// seconds and then say that the bench is busy, instead of blocking for ever.
TEST_F(SimCliTest, ABenchHeldElsewhereIsReportedBusyAfterABoundedWait) {
    ASSERT_EQ(Brevonctl("sim list").exitCode, 0);
    const int fd = ::open((dir.path() + "/.bench.lock").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    const auto start = std::chrono::steady_clock::now();
    const ToolRun r = Brevonctl("sim unplug 01020304");
    const auto waited = std::chrono::steady_clock::now() - start;
    ::close(fd);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.output, "the bench " + dir.path() + " is busy: another process has held it for 5 s\n");
    EXPECT_GE(waited, std::chrono::seconds(4));
    EXPECT_LT(waited, std::chrono::seconds(20));
    EXPECT_TRUE(get("01020304").plugged);
}

TEST_F(SimCliTest, AddShowRemoveAndTwoTokensWithOneId) {
    ToolRun r = Brevonctl("sim add --id 0a.0b.0c.0d --programmed --counters 2 --format-password 01.02.03.04.05");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(r.output, "0A0B0C0D\n");
    const sim::SimToken t = get("0A0B0C0D");
    EXPECT_EQ(t.state, sim::TokenState::Programmed);
    EXPECT_EQ(t.counterTableSize(), 2u);
    EXPECT_EQ(t.formatPassword, (std::array<uint8_t, 5>{1, 2, 3, 4, 5}));

    r = Brevonctl("sim add --id 0A.0B.0C.0D --unplugged");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(r.output, "0A0B0C0D-2\n");
    EXPECT_FALSE(get("0A0B0C0D-2").plugged);

    r = Brevonctl("sim show 0A.0B.0C.0D");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.output.find("More than one token"), std::string::npos) << r.output;
    r = Brevonctl("sim show 0A0B0C0D-2");
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_NE(r.output.find("plugged=no\n"), std::string::npos) << r.output;

    EXPECT_EQ(Brevonctl("sim remove 0A0B0C0D-2").exitCode, 0);
    EXPECT_EQ(Brevonctl("sim show 0A.0B.0C.0D").exitCode, 0);  // unique again
    EXPECT_EQ(Brevonctl("sim remove 0A0B0C0D-2").exitCode, 1);
}

// A behaviour by name or by its settings; the token file keeps what differs from the default.
TEST_F(SimCliTest, AddTakesABehaviourThatTheTokenFileKeeps) {
    ToolRun r = Brevonctl("sim add --id 0a.0b.0c.0d --behaviour strict");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(get("0A0B0C0D").behaviour, sim::ParseBehaviour("strict"));
    r = Brevonctl("sim show 0A0B0C0D");
    EXPECT_NE(r.output.find("behaviour=unused-slot:opens fresh-rights:none fresh-memory:refused "
                            "after-refusal:session-ends proposal:own refusals:not-allowed "
                            "leaves-fresh:first-password-write reply-counter:one\n"),
              std::string::npos)
        << r.output;

    r = Brevonctl("sim add --id 0a.0b.0c.0e --programmed --behaviour 'proposal:highest-other reply-counter:sequence'");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    const sim::SimToken t = get("0A0B0C0E");
    EXPECT_EQ(t.behaviour.proposal, sim::TokenBehaviour::Proposal::HighestOther);
    EXPECT_EQ(t.behaviour.replyCounter, sim::TokenBehaviour::ReplyCounter::Sequence);
    EXPECT_EQ(sim::BehaviourText(t.behaviour), "proposal:highest-other reply-counter:sequence");
    r = Brevonctl("sim show 0A0B0C0E --json");
    EXPECT_NE(r.output.find("\"behaviour\": \"proposal:highest-other reply-counter:sequence\""), std::string::npos)
        << r.output;
    // The default says nothing in the file.
    EXPECT_EQ(Brevonctl("sim show 01020304").output.find("behaviour="), std::string::npos);
}

TEST_F(SimCliTest, PlugAndUnplugAreSeenByTheLibrary) {
    ASSERT_EQ(Brevonctl("sim unplug --id 01.02.03.04").exitCode, 0);
    SimClient c;
    EXPECT_EQ(c.find(0x01020304), 0x600u);
    ASSERT_EQ(Brevonctl("sim plug 01020304").exitCode, 0);
    EXPECT_EQ(c.find(0x01020304), 0u);
}

TEST_F(SimCliTest, FaultSetByTheToolIsHitByTheLibrary) {
    ToolRun r = Brevonctl("sim fault --id 01.02.03.04 --at 2 --talk-status 0x500");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    r = Brevonctl("sim fault 01020304 --on start --at 2 --status 0x700 --sticky");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(get("01020304").faults.size(), 2u);
    {
        SimClient c;
        ASSERT_EQ(c.find(0x01020304), 0u);
        ASSERT_EQ(c.start(), 0u);
        EXPECT_EQ(c.openProgramming().status, 0u);
        EXPECT_EQ(c.exchange(0x11, 0).status, 0x500u);
        c.close();
        ASSERT_EQ(c.find(0x01020304), 0u);
        EXPECT_EQ(c.start(), 0x700u);
        EXPECT_EQ(c.start(), 0x700u);  // sticky
    }
    ASSERT_EQ(Brevonctl("sim fault 01020304 --clear").exitCode, 0);
    EXPECT_TRUE(get("01020304").faults.empty());

    const std::pair<const char*, sim::FaultKind> kinds[] = {
        {"--bad-check", sim::FaultKind::BadCheck},        {"--zero-counter", sim::FaultKind::ReplyCounter},
        {"--status-byte 0x13", sim::FaultKind::StatusByte}, {"--unplug", sim::FaultKind::Unplug},
        {"--proposal 3", sim::FaultKind::Proposal},
    };
    for (const auto& [option, kind] : kinds) {
        ASSERT_EQ(Brevonctl(std::string("sim fault 01020304 ") + option).exitCode, 0) << option;
        const auto faults = get("01020304").faults;
        ASSERT_FALSE(faults.empty());
        EXPECT_EQ(faults.back().kind, kind) << option;
        EXPECT_EQ(faults.back().call, sim::FaultCall::Talk) << option;
        EXPECT_EQ(faults.back().at, 1u) << option;
    }
}

TEST_F(SimCliTest, UsageErrorsExitTwoAndFailuresOne) {
    const std::pair<const char*, int> cases[] = {
        {"sim", 2},
        {"sim bogus", 2},
        {"sim add", 2},
        {"sim add --id 01.02.03", 2},
        {"sim add --id 01.02.03.05 --memory 300", 2},
        {"sim add --id 01.02.03.05 --fresh --programmed", 2},
        {"sim add --id 01.02.03.05 --format-password 12.34", 2},
        {"sim add --id 01.02.03.05 --behaviour lenient", 2},
        {"sim add --id 01.02.03.05 --behaviour 'unused-slot:maybe'", 2},
        {"sim add --id 01.02.03.05 --behaviour 'refusals:distinct refusals:not-allowed'", 2},
        {"sim fault 01020304", 2},
        {"sim fault 01020304 --bad-check --unplug", 2},
        {"sim fault 01020304 --bad-check --on find", 2},
        {"sim fault 01020304 --at 0 --unplug", 2},
        {"sim fault 01020304 --status-byte 0x100", 2},
        {"sim fault 01020304 --clear --unplug", 2},
        {"sim show", 2},
        {"sim show 01020304 extra", 2},
        {"sim show 99.99.99.99", 1},
        {"sim unplug nosuchtoken", 1},
        {"sim --help", 0},
        {"sim fault --help", 0},
    };
    for (const auto& [args, code] : cases) {
        const ToolRun r = Brevonctl(args);
        EXPECT_EQ(r.exitCode, code) << args << "\n" << r.output;
    }
    EXPECT_EQ(get("01020304").faults.size(), 0u);  // no refused command changed anything
    EXPECT_EQ(sim::Bench(dir.path()).tokenNames().size(), 1u);
}

std::string FileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool IsRegularFile(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The bench's own files (the latency, the empty-search mark) follow the
// token files' rules: nothing in their place blocks a process or is written
// through, and what they say is range-checked.
TEST_F(SimCliTest, BenchFilesNeverBlockAndAreNotWrittenThrough) {
    ASSERT_EQ(Brevonctl("sim list").exitCode, 0);
    const sim::Bench bench(dir.path());
    std::ofstream(dir.path() + "/pw") << "haslo\n";

    // A FIFO as the latency file: the exchanges go on without latency.
    ASSERT_EQ(mkfifo(bench.latencyPath().c_str(), 0600), 0);
    ToolRun r = Brevonctl("token format --id 01.02.03.04", 20);
    EXPECT_EQ(r.exitCode, 0) << "124: hung on the FIFO\n" << r.output;
    EXPECT_EQ(bench.latencyMicros(), 0u);
    ASSERT_EQ(::unlink(bench.latencyPath().c_str()), 0);

    // A FIFO as the empty-search mark: a search that finds nothing ends and
    // leaves a real mark for the feeder.
    ASSERT_EQ(mkfifo(bench.emptySearchPath().c_str(), 0600), 0);
    ASSERT_EQ(Brevonctl("sim unplug 01020304").exitCode, 0);
    r = Brevonctl("project new --id 01.02.03.04 --from-token --out " + dir.path() + "/p.bvp --password-file " +
                      dir.path() + "/pw",
                  20);
    EXPECT_EQ(r.exitCode, 1) << "124: hung on the FIFO\n" << r.output;
    EXPECT_TRUE(IsRegularFile(bench.emptySearchPath()));

    // A link planted as the latency file's temporary (the old fixed name, and
    // this process's own) is replaced, not written through.
    const std::string victim = dir.path() + "/victim.txt";
    std::ofstream(victim) << "keep me\n";
    ASSERT_EQ(::symlink(victim.c_str(), (bench.latencyPath() + ".tmp").c_str()), 0);
    r = Brevonctl("sim latency 5");
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(bench.latencyMicros(), 5000u);
    ASSERT_EQ(::symlink(victim.c_str(), (bench.latencyPath() + ".tmp." + std::to_string(::getpid())).c_str()), 0);
    EXPECT_EQ(bench.setLatencyMicros(7000).text(), "");
    EXPECT_EQ(bench.latencyMicros(), 7000u);
    EXPECT_EQ(FileText(victim), "keep me\n") << "written through a planted link";
    EXPECT_TRUE(IsRegularFile(bench.latencyPath()));

    // What the latency file says is checked on reading.
    struct Case {
        const char* what;
        std::string text;
        uint32_t micros;
    };
    const Case cases[] = {
        {"in range", "latency-us=2500\n", 2500},
        {"past the cap of sim latency", "latency-us=4294967295\n", sim::kMaxLatencyMicros},
        {"past 32 bits", "latency-us=4294967296\n", 0},
        {"not a number", "latency-us=soon\n", 0},
        {"larger than any latency file", "latency-us=2500\n" + std::string(1 << 20, '#'), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::ofstream(bench.latencyPath(), std::ios::trunc) << c.text;
        EXPECT_EQ(bench.latencyMicros(), c.micros);
    }
    // Through a link the latency file is not read.
    std::ofstream(victim, std::ios::trunc) << "latency-us=2500\n";
    ASSERT_EQ(::unlink(bench.latencyPath().c_str()), 0);
    ASSERT_EQ(::symlink(victim.c_str(), bench.latencyPath().c_str()), 0);
    EXPECT_EQ(bench.latencyMicros(), 0u);
}

// A token file whose name is not UTF-8 cannot go into JSON as it stands: the
// list leaves it out with a warning, show escapes its stray bytes.
TEST_F(SimCliTest, JsonOfATokenWhoseNameIsNotUtf8) {
    ASSERT_EQ(Brevonctl("sim list").exitCode, 0);
    sim::SimToken odd = sim::MakeFreshToken(0x0A0B0C0D);
    odd.name = "0A0B0C0D-\xFF\xFE";
    ASSERT_EQ(sim::Bench(dir.path()).save(odd).text(), "");

    // Output and warnings come in one stream here: the warning line, then the JSON.
    ToolRun r = Brevonctl("sim list --json");
    EXPECT_EQ(r.exitCode, 0) << r.output;
    const std::string warning =
        "brevonctl sim list: the token file \"0A0B0C0D-\\xFF\\xFE\" is left out of the list: its name is not UTF-8\n";
    ASSERT_EQ(r.output.rfind(warning, 0), 0u) << r.output;
    const std::string list = r.output.substr(warning.size());
    EXPECT_EQ(list.rfind("{\n  \"tokens\": [\n", 0), 0u) << list;
    EXPECT_NE(list.find("\"name\": \"01020304\""), std::string::npos) << list;
    EXPECT_EQ(list.find("0A0B0C0D"), std::string::npos) << list;

    r = Brevonctl("sim show '0A0B0C0D-\xFF\xFE' --json");
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_NE(r.output.find("\"name\": \"0A0B0C0D-\\\\xFF\\\\xFE\""), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("is not UTF-8"), std::string::npos) << r.output;
}

}  // namespace
}  // namespace brevon::test
