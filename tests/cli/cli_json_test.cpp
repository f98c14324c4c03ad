// brevonctl's --json results, --version and "help TOPIC", run as a user would:
// the built brevonctl against the simulator on a private bench. The JSON
// results must use the project JSON's field names, so each is checked against
// what `project show` and `sim show` say about the same rows.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "cipher/aes.h"
#include "common/version.h"
#include "files/project_file.h"
#include "frame/settings.h"
#include "project/project.h"
#include "support/brevonctl_run.h"
#include "support/sim_client.h"

namespace brevon {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr const char* kPassword = "hasło pliku";

class FixedRandom final : public RandomSource {
public:
    void GenerateRandomBlock(uint8_t out[16]) override {
        for (int i = 0; i < 16; ++i) out[i] = static_cast<uint8_t>(++n_ * 29);
    }

private:
    uint8_t n_ = 0;
};

std::string Hex(const uint8_t* b, size_t n) {
    static const char* d = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < n; ++i) s += {d[b[i] >> 4], d[b[i] & 0xF]};
    return s;
}

Json Parse(const std::string& text) {
    Json j = Json::parse(text, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << text;
    return j;
}

// Key set of an object, for comparing entries with the project JSON's.
std::set<std::string> Keys(const Json& j) {
    std::set<std::string> keys;
    for (const auto& item : j.items()) keys.insert(item.key());
    return keys;
}

class CliJson : public ::testing::Test {
protected:
    void SetUp() override {
        work = fs::path(bench.path()) / "work";
        fs::create_directories(work);
        passwordFile = work / "password.txt";
        std::ofstream(passwordFile) << kPassword << "\n";
        ASSERT_EQ(Run("sim add --id 0A.0B.0C.0D --programmed").exit, 0);

        // A project matching the programmed token, with memory and counters
        // worth reading back, written to the token.
        Project p;
        p.setProperties(DefaultProperties(0x0A0B0C0D));
        p.RebuildTables();
        for (uint8_t i = 0; i < 8; ++i) p.SetPassRow(i, Settings().formattedTokenPassword.data(), 0x7E, 0x3F);
        for (uint8_t i = 0; i < 16; ++i) p.SetMemRow(i, test::MakeBlock(static_cast<uint8_t>(0x10 * i + 1)).data(), 0);
        for (uint8_t i = 0; i < 8; ++i) p.SetCntRow(i, static_cast<uint16_t>(0x0203 * (i + 1)), 0x1F, 0x80);
        written = work / "written.bvp";
        FixedRandom random;
        ASSERT_TRUE(SaveProjectFile(p, written.string(), kPassword, random).ok());
        for (const char* command : {"write-memory", "write-counters"}) ASSERT_EQ(Run(Token(command, written)).exit, 0);

        // The project the reads go into: same passwords, empty tables.
        for (uint8_t i = 0; i < 16; ++i) p.SetMemRow(i, test::Block{}.data(), 0);
        for (uint8_t i = 0; i < 8; ++i) p.SetCntRow(i, 0, 0x1F, 0x80);
        target = work / "target.bvp";
        ASSERT_TRUE(SaveProjectFile(p, target.string(), kPassword, random).ok());
    }

    test::CliRun Run(const std::string& args) { return test::RunBrevonctl(args, work / "stderr.txt"); }

    std::string Token(const std::string& command, const fs::path& file, const std::string& rest = "") {
        return "token " + command + " '" + file.string() + "' --password-file '" + passwordFile.string() + "' " + rest;
    }

    Json ProjectShow(const fs::path& file) {
        const test::CliRun r =
            Run("project show '" + file.string() + "' --password-file '" + passwordFile.string() + "'");
        EXPECT_EQ(r.exit, 0) << r.err;
        return Parse(r.out);
    }

    test::SimBenchDir bench;
    fs::path work, passwordFile, written, target;
};

// Every row a --json read prints is the row the project file holds afterwards,
// under the project JSON's own field names.
TEST_F(CliJson, ReadsPrintTheRowsTheProjectFileHolds) {
    test::CliRun r = Run(Token("read-memory", target, "--json"));
    ASSERT_EQ(r.exit, 0) << r.err;
    const Json memory = Parse(r.out);
    r = Run(Token("read-counters", target, "--json"));
    ASSERT_EQ(r.exit, 0) << r.err;
    const Json counters = Parse(r.out);

    const Json project = ProjectShow(target);
    ASSERT_EQ(memory["memory"].size(), 16u);
    for (size_t i = 0; i < 16; ++i) {
        const Json& e = memory["memory"][i];
        EXPECT_EQ(e["sector"], i);
        EXPECT_EQ(e["data"], project["memory"][i]["data"]) << i;
        EXPECT_EQ(e["data"], Hex(test::MakeBlock(static_cast<uint8_t>(0x10 * i + 1)).data(), 16)) << i;
    }
    ASSERT_EQ(counters["counters"].size(), 8u);
    for (size_t i = 0; i < 8; ++i) {
        const Json& e = counters["counters"][i];
        EXPECT_EQ(e["counter"], i);
        EXPECT_EQ(e["value"], project["counters"][i]["value"]) << i;
        EXPECT_EQ(e["value"], 0x0203 * (i + 1)) << i;
    }

    // One row: an array of one, naming its row.
    r = Run(Token("read-memory", target, "--sector 5 --json"));
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(Parse(r.out),
              Json::parse(R"({"memory":[{"sector":5,"data":")" + Hex(test::MakeBlock(0x51).data(), 16) + "\"}]}"));
    r = Run(Token("increment", target, "--counter 3 --json"));
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(Parse(r.out),
              Json::parse(R"({"counters":[{"counter":3,"value":)" + std::to_string(0x0203 * 4 + 1) + "}]}"));
    EXPECT_EQ(ProjectShow(target)["counters"][3]["value"], 0x0203 * 4 + 1);
}

TEST_F(CliJson, CipherResultsAreTheTokensBlock) {
    const std::string data = "00112233445566778899AABBCCDDEEFF";
    std::array<uint8_t, 16> expected{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                     0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
    AesEncryptBlock(Settings().formattedTokenPassword.data(), expected.data());
    test::CliRun r = Run(Token("encrypt", target, "--with-password 2 --data " + data + " --json"));
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(Parse(r.out), Json({{"password", 2}, {"data", Hex(expected.data(), 16)}}));
    r = Run(Token("decrypt", target, "--with-password 4 --data " + Hex(expected.data(), 16) + " --json"));
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(Parse(r.out), Json({{"password", 4}, {"data", data}}));

    // The encrypted counter read: the same 16 bytes the text form prints.
    r = Run(Token("read-encrypted", target, "--counter 1 --with-password 3 --json"));
    ASSERT_EQ(r.exit, 0) << r.err;
    const Json j = Parse(r.out);
    EXPECT_EQ(Keys(j), (std::set<std::string>{"counter", "password", "data"}));
    EXPECT_EQ(j["counter"], 1);
    EXPECT_EQ(j["password"], 3);
    // Decrypted with the password's key it holds the counter's new value (low byte first) and its number.
    std::array<uint8_t, 16> block{};
    const std::string hex = j["data"];
    ASSERT_EQ(hex.size(), 32u);
    for (size_t i = 0; i < 16; ++i) block[i] = static_cast<uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
    AesDecryptBlock(Settings().formattedTokenPassword.data(), block.data());
    EXPECT_EQ(block[0] | (block[1] << 8), 0x0203 * 2 + 1);
    EXPECT_EQ(block[2], 1);
}

TEST_F(CliJson, JsonIsRefusedWhereNothingIsPrinted) {
    for (const char* command : {"write-memory", "write-counters", "write-counter-config"}) {
        const test::CliRun r = Run(Token(command, written, "--json"));
        EXPECT_EQ(r.exit, 2) << command;
        EXPECT_NE(r.err.find("--json"), std::string::npos) << r.err;
    }
}

// A read that fails half-way prints no JSON at all: a script never gets a
// partial table that looks like a result.
TEST_F(CliJson, AFailedReadPrintsNothing) {
    ASSERT_EQ(Run("sim fault 0A0B0C0D --at 5 --status 0x500").exit, 0);
    const test::CliRun r = Run(Token("read-memory", target, "--json"));
    EXPECT_EQ(r.exit, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err, "");
}

// sim show --json describes the token's tables with the project JSON's entry
// fields, and its rows are what the token holds.
TEST_F(CliJson, SimListAndShow) {
    test::CliRun r = Run("sim list --json");
    ASSERT_EQ(r.exit, 0) << r.err;
    // One object, as every command's --json, its tokens a list.
    const Json printed = Parse(r.out);
    ASSERT_TRUE(printed.is_object()) << r.out;
    const Json list = printed["tokens"];
    ASSERT_TRUE(list.is_array());
    const Json* found = nullptr;
    for (const auto& e : list)
        if (e["name"] == "0A0B0C0D") found = &e;
    ASSERT_NE(found, nullptr) << r.out;
    EXPECT_EQ((*found)["properties"]["OwnerID"], 0x0A0B0C0Du);
    EXPECT_EQ((*found)["plugged"], true);
    EXPECT_EQ((*found)["state"], "programmed");
    EXPECT_EQ((*found)["faults"], 0);

    ASSERT_EQ(Run("sim fault 0A0B0C0D --at 7 --status 0x500").exit, 0);
    r = Run("sim show 0A.0B.0C.0D --json");
    ASSERT_EQ(r.exit, 0) << r.err;
    const Json token = Parse(r.out);
    const Json project = ProjectShow(written);
    EXPECT_EQ(token["properties"], project["properties"]);
    for (const char* table : {"passwords", "memory", "counters"}) {
        ASSERT_EQ(token[table].size(), project[table].size()) << table;
        EXPECT_EQ(Keys(token[table][0]), Keys(project[table][0])) << table;
    }
    EXPECT_EQ(token["memory"], project["memory"]);
    for (size_t i = 0; i < 8; ++i) EXPECT_EQ(token["counters"][i]["value"], project["counters"][i]["value"]) << i;
    EXPECT_EQ(token["passwords"][0]["key"], Hex(Settings().formattedTokenPassword.data(), 16));
    EXPECT_EQ(token["formatPassword"], Hex(Settings().defaultFormatPassword.data(), 5));
    ASSERT_EQ(token["faults"].size(), 1u);
    EXPECT_NE(token["faults"][0].get<std::string>().find("at=7"), std::string::npos) << token["faults"];
    EXPECT_EQ(fs::path(token["file"].get<std::string>()).filename(), "token-0A0B0C0D.txt");

    // A damaged token file is listed with its reason instead of ending the list.
    std::ofstream(fs::path(bench.path()) / "token-0F0F0F0F.txt") << "id=zz\n";
    r = Run("sim list --json");
    ASSERT_EQ(r.exit, 0) << r.err;
    bool damaged = false;
    const Json withDamaged = Parse(r.out);
    for (const auto& e : withDamaged["tokens"])
        if (e["name"] == "0F0F0F0F") damaged = e.contains("damaged") && !e["damaged"].get<std::string>().empty();
    EXPECT_TRUE(damaged) << r.out;
}

// format and program report what they did as one object: the outcome, and
// for programming the steps done; a failure the same, with its stop.
TEST_F(CliJson, FormatAndProgramReportTheirOutcome) {
    test::CliRun r = Run("token format --id 0A.0B.0C.0D --json");
    ASSERT_EQ(r.exit, 0) << r.err;
    Json j = Parse(r.out);
    EXPECT_EQ(j["id"], "0A.0B.0C.0D");
    EXPECT_EQ(j["formatted"], true);
    EXPECT_EQ(j["outcome"], "formatted");
    ASSERT_EQ(j["messages"].size(), 1u) << r.out;
    EXPECT_EQ(j["messages"][0].get<std::string>().rfind("Formatowanie Brevonu zakończone bez błędu", 0), 0u) << r.out;

    r = Run(Token("program", written, "--json"));
    ASSERT_EQ(r.exit, 0) << r.err;
    j = Parse(r.out);
    EXPECT_EQ(j["programmed"], true);
    ASSERT_EQ(j["steps"].size(), 8u) << r.out;
    for (int step = 1; step <= 8; ++step) EXPECT_EQ(j["steps"][step - 1]["step"], step);
    EXPECT_EQ(j["failedStep"], 0);
    EXPECT_EQ(j["stop"], "");

    // Programmed already: refused, as JSON too, with the steps done before.
    r = Run(Token("program", written, "--json"));
    EXPECT_EQ(r.exit, 1);
    j = Parse(r.out);
    EXPECT_EQ(j["programmed"], false);
    ASSERT_GE(j["failedStep"].get<int>(), 1) << r.out;
    EXPECT_EQ(j["steps"].size(), j["failedStep"].get<size_t>() - 1) << r.out;
    EXPECT_NE(j["stop"], "");
    EXPECT_NE(j["message"].get<std::string>(), "");

    r = Run("token format --id 0E.0E.0E.0E --json");
    EXPECT_EQ(r.exit, 4) << r.err;
    j = Parse(r.out);
    EXPECT_EQ(j["formatted"], false);
    EXPECT_EQ(j["outcome"], "not-found");
}

TEST(CliConventions, VersionNamesTheProgramAndTheLibraryItLoaded) {
    test::SimBenchDir bench;
    const fs::path err = fs::path(bench.path()) / "stderr.txt";
    const test::CliRun r = test::RunBrevonctl("--version", err);
    EXPECT_EQ(r.exit, 0) << r.err;
    const std::string firstLine = std::string("brevonctl ") + kBrevonVersion + "\n";
    ASSERT_EQ(r.out.substr(0, firstLine.size()), firstLine);
    // The build's RUNPATH finds the simulator next to the program.
    const std::string library = fs::canonical(test::BinDir() / ".." / "lib" / "libbrevon.so").string();
    EXPECT_EQ(r.out.substr(firstLine.size()), "token library libbrevon.so 1.0.2 (" + library + ")\n");

    // No library anywhere: still exit 0, and it says so. (A directory without
    // the library first in the search does not hide the RUNPATH, so use a
    // stand-in that cannot be loaded.)
    const fs::path bogus = fs::path(bench.path()) / "bogus";
    fs::create_directories(bogus);
    std::ofstream(bogus / "libbrevon.so") << "not a library";
    const test::CliRun none = test::RunBrevonctl("--version", err, "LD_LIBRARY_PATH='" + bogus.string() + "'");
    EXPECT_EQ(none.exit, 0);
    // With the dynamic linker's reason: the file it tried and why it is no library.
    const std::string nonePrefix = firstLine + "token library libbrevon.so: none found by the dynamic linker (" +
                                    (bogus / "libbrevon.so").string() + ": ";
    EXPECT_EQ(none.out.substr(0, nonePrefix.size()), nonePrefix) << none.out;
    EXPECT_EQ(none.out.substr(none.out.size() - 2), ")\n") << none.out;
}

TEST(CliConventions, HelpTopicIsTheTopicsHelp) {
    test::SimBenchDir bench;
    const fs::path err = fs::path(bench.path()) / "stderr.txt";
    const struct {
        const char* alias;
        const char* direct;
    } cases[] = {
        {"help", "--help"},
        {"help token", "token --help"},
        {"help token format", "token format --help"},
        {"help token read-memory", "token read-memory --help"},
        {"help project", "project --help"},
        {"help project new", "project new --help"},
        {"help sim", "sim --help"},
        {"help sim fault", "sim fault --help"},
    };
    for (const auto& c : cases) {
        const test::CliRun alias = test::RunBrevonctl(c.alias, err);
        const test::CliRun direct = test::RunBrevonctl(c.direct, err);
        EXPECT_EQ(alias.exit, 0) << c.alias << ": " << alias.err;
        EXPECT_EQ(direct.exit, 0) << c.direct;
        EXPECT_FALSE(alias.out.empty()) << c.alias;
        EXPECT_EQ(alias.out, direct.out) << c.alias;
    }
    EXPECT_EQ(test::RunBrevonctl("help nosuchgroup", err).exit, 2);
}

}  // namespace
}  // namespace brevon
