// What brevonctl's memory holds when it ends: the show paths (project show,
// line show --keys) and the line's key path (line run --random-keys) run
// under gdb, stopped at the exit system call, their whole image saved with
// gcore and searched for the secrets they handled: the file password (as
// typed, in Windows-1250, as the decoded characters), the records password,
// the project's keys and the per-token random keys (raw and as hex text).
// Zero copies: everything that held one was wiped before it was released.
// (The line run's random keys are left out of its own image: the simulator
// in that process keeps them, as the token does.) The line's paths run with
// the records on each engine: a SQLite file and the tests' PostgreSQL server.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "files/project_file.h"
#include "platform/text_codec.h"
#include "reliability/scratch_dir.h"
#include "support/background.h"
#include "support/brevonctl_run.h"
#include "support/postgres_server.h"
#include "support/sim_bench_fixture.h"
#include "token/random.h"

namespace brevon::test {
namespace {

using namespace std::chrono_literals;

const std::string kFilePassword = "Zażółć gęślą jaźń 7Q";  // non-ASCII: through the Windows-1250 conversion
const std::string kFilePasswordCp1250 = "Za\xBF\xF3\xB3\xE6 g\xEA\x9Cl\xB9 ja\x9F\xF1 7Q";
const std::string kRecordsPassword = "Rekordy-Tajne-91x";
const std::array<uint8_t, 16> kKey0 = {0xC3, 0xA1, 0xE9, 0xF0, 0x5B, 0x7D, 0x24, 0x68,
                                       0xAC, 0xE1, 0x35, 0x79, 0xBD, 0xF0, 0x24, 0x68};
const std::array<uint8_t, 16> kKey3 = {0x5F, 0x3C, 0x9A, 0x7E, 0x1B, 0x2D, 0x4C, 0x6E,
                                       0x8F, 0x0A, 0x1B, 0x3C, 0x5D, 0x7E, 0x9F, 0x10};

std::string HexOf(const uint8_t* d, size_t n) { return HexEncode({d, n}); }

std::string Raw(const std::array<uint8_t, 16>& key) { return std::string(key.begin(), key.end()); }

// One secret and the forms a copy of it may take in memory.
struct Secret {
    std::string name;
    std::vector<std::string> forms;
};

Secret KeySecret(const std::string& name, const std::string& raw) {
    const std::string hex = HexOf(reinterpret_cast<const uint8_t*>(raw.data()), raw.size());
    // Half a key (a line cut by a buffer boundary) is already a leak.
    return {name, {raw, hex, hex.substr(0, 16), hex.substr(16)}};
}

// The password decoded to code points, as the conversion holds them: each a
// char32_t at the start of a 24-byte record (value, byte span in the input).
// Searched as any four characters in a row at that stride (a freed block's
// first record is overwritten by the allocator's own pointers).
bool HoldsCodePoints(const std::string& image, const std::u32string& text) {
    constexpr size_t kStride = 24;
    constexpr size_t kRun = 4;
    for (size_t first = 0; first + kRun <= text.size(); ++first) {
        char32_t lead = text[first];
        std::string leadBytes(reinterpret_cast<const char*>(&lead), sizeof lead);
        for (size_t at = image.find(leadBytes); at != std::string::npos; at = image.find(leadBytes, at + 1)) {
            if (at + kStride * kRun > image.size()) break;
            bool all = true;
            for (size_t i = 1; i < kRun && all; ++i) {
                char32_t c;
                std::memcpy(&c, image.data() + at + i * kStride, sizeof c);
                all = c == text[first + i];
            }
            if (all) return true;
        }
    }
    return false;
}

size_t Occurrences(const std::string& image, const std::string& what) {
    size_t n = 0;
    for (size_t p = image.find(what); p != std::string::npos; p = image.find(what, p + 1)) ++n;
    return n;
}

bool HaveGdb() { return std::system("command -v gdb >/dev/null 2>&1") == 0; }

class MemoryScanTest : public SimBenchFixture {
protected:
    void SetUp() override {
        SimBenchFixture::SetUp();
#if defined(__SANITIZE_ADDRESS__)
        // A sanitized process maps terabytes of shadow memory and keeps freed
        // blocks in quarantine: its image is neither small enough to save nor
        // what a user's process holds. The normal build runs the scan.
        GTEST_SKIP() << "the memory scan runs in the normal build, not under AddressSanitizer";
#endif
        if (!HaveGdb()) GTEST_SKIP() << "gdb is needed to save the process image (scripts/setup.sh installs it)";
        Project project;
        project.setProperties(DefaultProperties(sim::kDefaultTokenId));  // the feeder's tokens
        project.RebuildTables();
        project.SetPassRow(0, kKey0.data(), 0x7E, 0x3F);
        project.SetPassRow(3, kKey3.data(), 0x01, 0);
        RandomGenerator random;
        ASSERT_TRUE(random.SeedFromOs());
        ASSERT_TRUE(SaveProjectFile(project, path("p.bvp"), kFilePassword, random).ok());
        std::ofstream(path("pw")) << kFilePassword << "\n";
        std::ofstream(path("rpw")) << kRecordsPassword << "\n";
    }

    std::string path(const std::string& name) const { return work_.file(name); }

    // Runs brevonctl with `args` (shell words) under gdb; at its exit system
    // call the image is saved. Returns the image; the run's output is in *run.
    std::string runAndSaveImage(const std::string& args, const std::string& tag, CliRun* run) {
        const std::string core = path(tag + ".core");
        const std::string out = path(tag + ".out");
        const std::string err = path(tag + ".err");
        const std::string command =
            "timeout -s KILL 120 gdb -q -batch -nx -iex 'set debuginfod enabled off' "
            "-ex 'catch syscall exit_group' "
            "-ex \"run " + args + " </dev/null >'" + out + "' 2>'" + err + "'\" "
            "-ex 'gcore " + core + "' -ex 'info registers rip' -ex kill '" +
            (BinDir() / "brevonctl").string() + "' >'" + path(tag + ".gdb") + "' 2>&1";
        EXPECT_EQ(std::system(command.c_str()), 0) << ReadFileText(path(tag + ".gdb"));
        run->out = ReadFileText(out);
        run->err = ReadFileText(err);
        std::string image = ReadFileText(core);
        EXPECT_GT(image.size(), 100000u) << "no process image saved:\n" << ReadFileText(path(tag + ".gdb"));
        std::filesystem::remove(core);
        return image;
    }

    // Every form of every secret: zero copies.
    void expectNoCopies(const std::string& image, const std::vector<Secret>& secrets, const std::string& what) {
        for (const Secret& s : secrets)
            for (const std::string& form : s.forms)
                EXPECT_EQ(Occurrences(image, form), 0u) << what << ": " << s.name << " left in memory as "
                                                        << HexOf(reinterpret_cast<const uint8_t*>(form.data()),
                                                                 form.size());
        EXPECT_FALSE(HoldsCodePoints(image, U"Zażółć gęślą jaźń 7Q")) << what << ": the password's code points";
    }

    std::vector<Secret> passwords() const {
        return {{"file password", {kFilePassword, kFilePasswordCp1250}}, {"records password", {kRecordsPassword}}};
    }

    ScratchDir work_;
};

TEST_F(MemoryScanTest, ProjectShowLeavesNoPasswordOrKeyInMemory) {
    CliRun show;
    const std::string image = runAndSaveImage("project show '" + path("p.bvp") + "' --password-file '" + path("pw") + "'",
                                              "show", &show);
    // The keys went through: they are on the output, and only there.
    ASSERT_NE(show.out.find(HexOf(kKey0.data(), 16)), std::string::npos) << show.out << show.err;
    ASSERT_NE(show.out.find(HexOf(kKey3.data(), 16)), std::string::npos) << show.out;
    std::vector<Secret> secrets = passwords();
    secrets.push_back(KeySecret("key 0", Raw(kKey0)));
    secrets.push_back(KeySecret("key 3", Raw(kKey3)));
    expectNoCopies(image, secrets, "project show");
}

// The line's paths with the records on each engine.
class MemoryScanOn : public MemoryScanTest, public ::testing::WithParamInterface<const char*> {
protected:
    void SetUp() override {
        MemoryScanTest::SetUp();
        if (std::string(GetParam()) == "Postgres") {
            db_ = std::make_unique<PostgresDatabase>();
            BREVON_NEED_POSTGRES(*db_);
        }
    }
    std::string store() const { return db_ ? db_->uri() : path("r.db"); }
    std::unique_ptr<PostgresDatabase> db_;
};

TEST_P(MemoryScanOn, LineRunAndShowLeaveNoRandomKeyInMemory) {
    Background feeder({"sim", "feed", "2", "--events", path("events"), "--keep"}, path("feed.out"), path("feed.err"));
    CliRun run;
    const std::string runImage =
        runAndSaveImage("line run '" + path("p.bvp") + "' --records '" + store() + "' --create-records --password-file '" +
                            path("pw") + "' --events '" + path("events") + "' --count 2 --random-keys 0,3 --records-password-file '" + path("rpw") + "'",
                        "run", &run);
    ASSERT_NE(run.out.find(" ok "), std::string::npos) << run.out << run.err;
    ASSERT_TRUE(feeder.wait(30s).has_value());

    CliRun show;
    const std::string showImage = runAndSaveImage("line show '" + store() + "' 01.02.03.04 --keys --records-password-file '" +
                                                      path("rpw") + "'",
                                                  "lineshow", &show);
    ASSERT_EQ(show.err, "");
    // The random keys, as line show printed them: two tokens, two keys each.
    std::vector<Secret> secrets = passwords();
    std::set<std::string> keys;
    for (size_t p = show.out.find("key "); p != std::string::npos; p = show.out.find("key ", p + 1)) {
        const size_t colon = show.out.find(':', p);
        const std::string hex = show.out.substr(show.out.find_first_not_of(' ', colon + 1), 32);
        std::string raw;
        for (size_t i = 0; i < 32; i += 2) raw.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        keys.insert(hex);
        secrets.push_back(KeySecret("random key " + hex.substr(0, 4) + "…", raw));
    }
    ASSERT_EQ(keys.size(), 4u) << show.out;
    ASSERT_EQ(keys.count(HexOf(kKey0.data(), 16)), 0u);  // fresh keys, not the project's
    expectNoCopies(showImage, secrets, "line show --keys");
    // The run's image holds the simulator too (libbrevon.so, in the same
    // process): like the token it stands in for, it keeps the keys it was
    // given, and its bench files hold them as hex. So the run is held to the
    // passwords here; its random keys are followed through freed memory by
    // tests/line/line_keys_wipe_test.cpp.
    expectNoCopies(runImage, passwords(), "line run");
}

// The keys of a batch pass through the export in the clear (unsealed, then
// sealed for the customer): none of them, nor the records password, is left
// in the process's memory when it ends.
TEST_P(MemoryScanOn, LineExportLeavesNoRandomKeyInMemory) {
    Background feeder({"sim", "feed", "2", "--events", path("events"), "--keep"}, path("feed.out"), path("feed.err"));
    const CliRun run = RunBrevonctl("line run '" + path("p.bvp") + "' --records '" + store() +
                                        "' --create-records --password-file '" + path("pw") +
                                        "' --count 2 --random-keys 0,3 --records-password-file '" + path("rpw") +
                                        "' --events '" + path("events") + "'",
                                    path("run.err"), "timeout -s KILL 120");
    ASSERT_EQ(run.exit, 0) << run.out << run.err;
    ASSERT_TRUE(feeder.wait(30s).has_value());
    const CliRun show = RunBrevonctl("line show '" + store() + "' 01.02.03.04 --keys --records-password-file '" +
                                         path("rpw") + "'",
                                     path("show.err"), "timeout -s KILL 120");
    ASSERT_EQ(show.exit, 0) << show.err;
    ASSERT_EQ(std::system(("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=Customer -days 30 -keyout '" +
                           path("c.key") + "' -out '" + path("c.pem") + "' >/dev/null 2>&1")
                              .c_str()),
              0);

    CliRun exported;
    const std::string image = runAndSaveImage("line export '" + store() + "' --batch 1 --to '" + path("c.pem") +
                                                  "' --out '" + path("k.der") + "' --records-password-file '" +
                                                  path("rpw") + "'",
                                              "export", &exported);
    ASSERT_NE(exported.err.find("exported the keys of 2 tokens"), std::string::npos) << exported.err;
    std::vector<Secret> secrets = passwords();
    std::set<std::string> keys;
    for (size_t p = show.out.find("key "); p != std::string::npos; p = show.out.find("key ", p + 1)) {
        const std::string hex = show.out.substr(show.out.find_first_not_of(' ', show.out.find(':', p) + 1), 32);
        std::string raw;
        for (size_t i = 0; i < 32; i += 2) raw.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        keys.insert(hex);
        secrets.push_back(KeySecret("random key " + hex.substr(0, 4) + "…", raw));
    }
    ASSERT_EQ(keys.size(), 4u) << show.out;
    expectNoCopies(image, secrets, "line export");
}

INSTANTIATE_TEST_SUITE_P(Engines, MemoryScanOn, ::testing::Values("Sqlite", "Postgres"),
                         [](const auto& engine) { return std::string(engine.param); });

}  // namespace
}  // namespace brevon::test
