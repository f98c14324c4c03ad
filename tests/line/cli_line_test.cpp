// brevonctl line run / report / show against the simulator, with the feeder
// playing the operator: whole runs, kill -9 and resume, Ctrl-C between
// tokens, bad input refused before any token is touched, and faults at the
// library calls (nothing reported ok that is not on the token).
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <openssl/evp.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <map>
#include <set>
#include <sstream>

#include "files/project_file.h"
#include "files/record_file.h"
#include "line/plan.h"
#include "line/records.h"
#include "reliability/scratch_dir.h"
#include "sim/bench.h"
#include "support/background.h"
#include "support/brevonctl_run.h"
#include "support/line_fixture.h"
#include "support/sim_bench_fixture.h"
#include "support/sim_client.h"
#include "token/commands.h"
#include "token/random.h"

namespace brevon::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The bench names this token 01020304 and the reports print it as 01.02.03.04. The tests spell out
// both forms, so those literals must change together with this constant.
constexpr uint32_t kId = sim::kDefaultTokenId;

// The search goes on one character after each hit, so overlapping matches count too. Callers look
// for " ok " with both spaces, which matches a token's result line but not a summary such as
// "line: 0 ok, 1 not verified".
size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

class LineCliTest : public LineFixture {
protected:
    std::vector<std::string> runWords(std::vector<std::string> extra) const {
        std::vector<std::string> w = {"line",          "run",        path("p.bvp"), "--records", path("r.db"),
                                      "--create-records", "--password-file", path("pw")};
        w.insert(w.end(), extra.begin(), extra.end());
        return w;
    }

    // The token on the bench replaced by a fresh one, and a run for it.
    CliRun runOnAFreshToken(const std::string& records = "r.db") {
        EXPECT_EQ(bench().remove("01020304").text(), "");
        put(sim::MakeFreshToken(kId));
        return ctl(runArgs("--count 1 --serial 1:0:12", records));
    }

    json report() {
        const CliRun r = ctl("line report '" + path("r.db") + "' --json");
        EXPECT_EQ(r.exit, 0) << r.err;
        return json::parse(r.out).at("records");
    }

    // Pending records; `inWork`: only those whose token has been found (mid-token).
    int64_t pendingRecords(bool inWork = false, const std::string& records = "r.db") {
        sqlite3* db = nullptr;
        int64_t n = -1;
        if (sqlite3_open_v2(path(records).c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            sqlite3_stmt* s = nullptr;
            const char* sql = inWork ? "SELECT count(*) FROM tokens WHERE status = 'pending' AND token_id IS NOT NULL"
                                     : "SELECT count(*) FROM tokens WHERE status = 'pending'";
            if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) == SQLITE_OK &&
                sqlite3_step(s) == SQLITE_ROW)
                n = sqlite3_column_int64(s, 0);
            sqlite3_finalize(s);
        }
        sqlite3_close(db);
        return n;
    }

    size_t pluggedTokens() {
        size_t n = 0;
        for (const auto& name : bench().tokenNames()) {
            const auto t = bench().load(name);
            if (t && t->plugged) ++n;
        }
        return n;
    }

    // The token holds the project with its serial in sector 0, bytes 12-15.
    void expectProgrammed(const sim::SimToken& t, uint32_t serial) {
        // Checks the token itself rather than what the run said about it. The serial is written
        // big-endian: 500 is 0x01F4, so sector 0 ends in 00 00 01 F4 while bytes 0 to 11 keep the
        // project's values. This matches runs started with --serial N:0:12.
        EXPECT_EQ(t.state, sim::TokenState::Programmed);
        auto expected = Block16(0x00);
        expected[12] = static_cast<uint8_t>(serial >> 24);
        expected[13] = static_cast<uint8_t>(serial >> 16);
        expected[14] = static_cast<uint8_t>(serial >> 8);
        expected[15] = static_cast<uint8_t>(serial);
        EXPECT_EQ(t.memory.at(0).data, expected);
        EXPECT_TRUE(t.memory.at(0).locked);
        for (uint8_t i = 3; i < 16; ++i) EXPECT_EQ(t.memory.at(i).data, Block16(static_cast<uint8_t>(0x10 * i)));
        EXPECT_EQ(t.passwords.at(0).key, Block16(0xA0));
        EXPECT_EQ(t.counters.at(5).value, 105);
    }
};

TEST_F(LineCliTest, TwentyTokensWithSerialsDataAndRandomKeysEndVerifiedAndRecorded) {
    std::ofstream csv(path("data.csv"));
    csv << "label,memory[2],counter[1]\n";
    for (int i = 0; i < 20; ++i) {
        const auto data = Block16(static_cast<uint8_t>(i * 7));
        csv << "\"klient " << i << ", Kraków\"," << Hex(data.data(), 16) << "," << 1000 + i << "\n";
    }
    csv.close();
    Background feeder({"sim", "feed", "20", "--events", path("events"), "--keep"}, path("feed.out"), path("feed.err"));
    const CliRun run = ctl(runArgs("--events '" + path("events") + "' --serial 7000:0:12 --data '" + path("data.csv") +
                                   "' --random-keys 0,3 --records-password-file '" + path("rpw") + "'"));
    ASSERT_EQ(run.exit, 0) << run.out << run.err;
    EXPECT_EQ(Count(run.out, " ok "), 20u) << run.out;
    EXPECT_NE(run.out.find("token 01.02.03.04 serial 7019 ok "), std::string::npos) << run.out;
    EXPECT_NE(run.err.find("progress: 20 done, 0 failed"), std::string::npos) << run.err;

    const json records = report();
    ASSERT_EQ(records.size(), 20u);
    for (size_t i = 0; i < 20; ++i) {
        const json& r = records[i];
        EXPECT_EQ(r["batch"], 1);
        EXPECT_EQ(r["token_id"], "01.02.03.04");
        EXPECT_EQ(r["serial"], 7000 + i);
        EXPECT_EQ(r["label"], "klient " + std::to_string(i) + ", Kraków");
        EXPECT_EQ(r["status"], "ok");
        EXPECT_EQ(r["step"], "");
        EXPECT_GT(r["duration_ms"].get<int>(), 0);
        EXPECT_EQ(r["time"].get<std::string>().back(), 'Z');
    }
    const CliRun text = ctl("line report '" + path("r.db") + "'");
    EXPECT_EQ(Count(text.out, "01.02.03.04"), 20u) << text.out;
    // A report that cannot be written (a full disk) is a failure, not a cut-off success.
    for (const char* format : {"", " --csv", " --json"}) {
        const CliRun lost = ctl("line report '" + path("r.db") + "'" + format + " >/dev/full");
        EXPECT_EQ(lost.exit, 1) << format << "\n" << lost.err;
        EXPECT_NE(lost.err.find("Cannot write to standard output"), std::string::npos) << format << "\n" << lost.err;
    }

    // Every token on the bench carries its own row, serial and keys; the keys are the recorded ones.
    const auto names = bench().tokenNames();
    ASSERT_EQ(names.size(), 20u);
    std::set<uint32_t> serials;
    std::set<std::string> keys;
    for (const auto& name : names) {
        const sim::SimToken t = get(name);
        const auto& s0 = t.memory.at(0).data;
        const uint32_t serial = (uint32_t{s0[12]} << 24) | (uint32_t{s0[13]} << 16) | (uint32_t{s0[14]} << 8) | s0[15];
        ASSERT_GE(serial, 7000u);
        ASSERT_LT(serial, 7020u);
        serials.insert(serial);
        const int i = static_cast<int>(serial - 7000);
        EXPECT_EQ(t.memory.at(2).data, Block16(static_cast<uint8_t>(i * 7))) << name;
        EXPECT_EQ(t.counters.at(1).value, 1000 + i) << name;
        EXPECT_EQ(t.memory.at(0).locked, true);
        EXPECT_NE(t.passwords.at(0).key, Block16(0xA0));  // a fresh key, not the project's
        keys.insert(Hex(t.passwords.at(0).key.data(), 16));
        keys.insert(Hex(t.passwords.at(3).key.data(), 16));
        EXPECT_EQ(t.passwords.at(3).config1, BRVNPC0_MEM_READ);
        if (i % 7 == 0) {
            const CliRun show = ctl("line show '" + path("r.db") + "' " + std::to_string(serial) +
                                    " --keys --records-password-file '" + path("rpw") + "'");
            ASSERT_EQ(show.exit, 0) << show.err;
            EXPECT_NE(show.out.find("key 0:    " + Hex(t.passwords.at(0).key.data(), 16)), std::string::npos) << show.out;
            EXPECT_NE(show.out.find("key 3:    " + Hex(t.passwords.at(3).key.data(), 16)), std::string::npos) << show.out;
            const CliRun noKeys = ctl("line show '" + path("r.db") + "' " + std::to_string(serial));
            EXPECT_EQ(noKeys.out.find("key "), std::string::npos) << noKeys.out;
            // --json: the record as line report --json gives it, with its keys when asked for.
            for (const bool withKeys : {false, true}) {
                const CliRun j = ctl("line show '" + path("r.db") + "' " + std::to_string(serial) + " --json" +
                                     (withKeys ? " --keys --records-password-file '" + path("rpw") + "'" : ""));
                ASSERT_EQ(j.exit, 0) << j.err;
                const json shown = json::parse(j.out);
                ASSERT_EQ(shown.at("records").size(), 1u) << j.out;
                const json& r = shown["records"][0];
                EXPECT_EQ(r["serial"], serial);
                EXPECT_EQ(r["status"], "ok");
                EXPECT_EQ(r["label"], "klient " + std::to_string(i) + ", Kraków");
                EXPECT_GT(r["record"].get<int64_t>(), 0);
                EXPECT_EQ(r.contains("keys"), withKeys) << j.out;
                if (withKeys) {
                    ASSERT_EQ(r["keys"].size(), 2u) << j.out;
                    EXPECT_EQ(r["keys"][0]["password"], 0);
                    EXPECT_EQ(r["keys"][0]["key"], Hex(t.passwords.at(0).key.data(), 16));
                    EXPECT_EQ(r["keys"][1]["password"], 3);
                    EXPECT_EQ(r["keys"][1]["key"], Hex(t.passwords.at(3).key.data(), 16));
                }
            }
        }
    }
    EXPECT_EQ(serials.size(), 20u);
    EXPECT_EQ(keys.size(), 40u);  // no key twice
    const auto feederExit = feeder.wait(15s);
    ASSERT_TRUE(feederExit) << feeder.out();
    EXPECT_EQ(*feederExit, 0);
}

// Serials taken by another station on the way are said once, then counted:
// with stations sharing a batch the line would come for almost every token.
TEST_F(LineCliTest, TakenSerialsAreSaidOnceAndThenCounted) {
    ASSERT_EQ(ctl("line init '" + path("r.db") + "'").exit, 0);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path("r.db").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "INSERT INTO batches(project_hash, options, started, station, pid, boot_id, process_start)"
                           " VALUES('other', '', '2027-01-01T00:00:00Z', 'other', 1, 'b', 0);"
                           "INSERT INTO tokens(batch, serial, time, station, status) VALUES"
                           " (1, 1001, 't', 'other', 'ok'), (1, 1003, 't', 'other', 'ok'),"
                           " (1, 1005, 't', 'other', 'ok'), (1, 1007, 't', 'other', 'ok')",
                           nullptr, nullptr, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(db);
    sqlite3_close(db);
    Background feeder({"sim", "feed", "5", "--idle", "100", "--keep"}, path("feed.out"), path("feed.err"));
    const CliRun run = ctl(runArgs("--count 5 --serial 1000:0:12"));
    ASSERT_EQ(run.exit, 0) << run.err;
    for (const char* serial : {"serial 1000 ok", "serial 1002 ok", "serial 1004 ok", "serial 1006 ok", "serial 1008 ok"})
        EXPECT_NE(run.out.find(serial), std::string::npos) << serial << "\n" << run.out;
    EXPECT_EQ(Count(run.err, "jest już zapisany w rejestrze"), 1u) << run.err;
    EXPECT_NE(run.err.find("Numer seryjny 1001 jest już zapisany w rejestrze; seria zaczyna od 1002."), std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("Następny numer seryjny był już zapisany w rejestrze jeszcze 3 razy"), std::string::npos)
        << run.err;
}

// A server's URI is a records store, not a file; what libpq says of it is one line.
TEST_F(LineCliTest, AServerThatCannotBeUsedIsCalledARecordsStoreInOneLine) {
    put(sim::MakeFreshToken(kId));
    const CliRun run = ctl("line run '" + path("p.bvp") + "' --records 'postgresql://st@127.0.0.1:1/brevon' --count 1"
                           " --password-file '" + path("pw") + "'");
    EXPECT_EQ(run.exit, 1);
    EXPECT_NE(run.err.find("nie można użyć rejestru postgresql://st@127.0.0.1:1/brevon"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("pliku"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find('\t'), std::string::npos) << run.err;
}

TEST_F(LineCliTest, KillNineMidTokenThenASecondRunMarksItAndResumesWithoutReusingASerial) {
    ASSERT_EQ(ctl("sim latency 3").exit, 0);  // a token takes a few hundred ms
    Background feeder({"sim", "feed", "30", "--events", path("events"), "--idle", "2000", "--keep"}, path("feed.out"), path("feed.err"));
    {
        Background line(runWords({"--events", path("events"), "--count", "10", "--serial", "1:0:12"}), path("run1.out"), path("run1.err"));
        ASSERT_TRUE(WaitUntil([&] { return Count(line.out(), " ok ") >= 2; }, 60s)) << line.out() << line.err();
        ASSERT_TRUE(WaitUntil([&] { return pendingRecords(true) == 1; }, 20s));
        std::this_thread::sleep_for(50ms);  // well inside the token's exchanges
        line.signal(SIGKILL);
        ASSERT_TRUE(line.wait(5s));
    }
    json before = report();
    ASSERT_GE(before.size(), 3u);
    EXPECT_EQ(before.back()["status"], "pending");
    const uint64_t killedSerial = before.back()["serial"];
    ASSERT_EQ(ctl("sim latency 0").exit, 0);
    // The half-made token goes out of the way before the second run.
    ASSERT_TRUE(WaitUntil([&] { return pluggedTokens() == 0; }, 10s));

    const CliRun second = ctl(runArgs("--events '" + path("events") + "' --count 3 --serial 1:0:12"));
    ASSERT_EQ(second.exit, 0) << second.out << second.err;
    EXPECT_NE(second.err.find("Rekordy przerwanej serii oznaczone jako przerwane: 1."), std::string::npos) << second.err;
    EXPECT_NE(second.err.find("Numer seryjny 1 jest już zapisany w rejestrze; seria zaczyna od " +
                              std::to_string(killedSerial + 1) + "."),
              std::string::npos)
        << second.err;
    const json after = report();
    ASSERT_EQ(after.size(), before.size() + 3);
    std::set<uint64_t> serials;
    for (const auto& r : after) EXPECT_TRUE(serials.insert(r["serial"].get<uint64_t>()).second) << r.dump();
    EXPECT_EQ(after[before.size() - 1]["status"], "interrupted");
    EXPECT_EQ(after[before.size() - 1]["serial"], killedSerial);
    for (size_t i = before.size(); i < after.size(); ++i) {
        EXPECT_EQ(after[i]["status"], "ok");
        EXPECT_EQ(after[i]["serial"], killedSerial + 1 + (i - before.size()));
        EXPECT_EQ(after[i]["batch"], 2);
    }
    feeder.signal(SIGTERM);
}

TEST_F(LineCliTest, CtrlCEndsTheRunAfterTheCurrentTokenNotInIt) {
    ASSERT_EQ(ctl("sim latency 2").exit, 0);
    Background feeder({"sim", "feed", "30", "--events", path("events"), "--keep"}, path("feed.out"), path("feed.err"));
    Background line(runWords({"--events", path("events"), "--serial", "1:0:12"}), path("run.out"), path("run.err"));
    ASSERT_TRUE(WaitUntil([&] { return Count(line.out(), " ok ") >= 1; }, 60s)) << line.err();
    ASSERT_TRUE(WaitUntil([&] { return pendingRecords(true) == 1; }, 20s));
    line.signal(SIGINT);
    const auto exit = line.wait(30s);
    ASSERT_TRUE(exit) << line.err();
    EXPECT_EQ(*exit, 0) << line.err();
    EXPECT_EQ(pendingRecords(), 0);  // the token in work was finished and recorded, nothing left reserved
    const json records = report();
    EXPECT_EQ(Count(line.out(), " ok "), records.size());
    for (const auto& r : records) EXPECT_EQ(r["status"], "ok");
    EXPECT_NE(line.err().find("(stopped)"), std::string::npos);
    feeder.signal(SIGTERM);
}

TEST_F(LineCliTest, TheRecordReservedAheadGoesWhenTheRunEndsBeforeItsToken) {
    // The feeder never takes the token away: the run waits for its removal,
    // with the next record already reserved, until Ctrl-C.
    Background feeder({"sim", "feed", "5", "--idle", "10000"}, path("feed.out"), path("feed.err"));
    Background line(runWords({"--serial", "1:0:12"}), path("run.out"), path("run.err"));
    ASSERT_TRUE(WaitUntil([&] { return Count(line.out(), " ok ") == 1 && pendingRecords() == 1; }, 60s)) << line.err();
    EXPECT_EQ(pendingRecords(true), 0);  // reserved, no token yet
    line.signal(SIGINT);
    const auto exit = line.wait(30s);
    ASSERT_TRUE(exit);
    EXPECT_EQ(*exit, 0) << line.err();
    const json records = report();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["serial"], 1);
    // The report explains the gap: serial 2 was reserved and given back.
    const CliRun asJson = ctl("line report '" + path("r.db") + "' --json");
    const json full = json::parse(asJson.out);
    ASSERT_EQ(full.at("given_back").size(), 1u) << asJson.out;
    EXPECT_EQ(full.at("given_back")[0].at("status"), "discarded");
    EXPECT_NE(full.at("given_back")[0].at("message").get<std::string>().find("serial 2"), std::string::npos);
    EXPECT_EQ(full.at("summary").at("given_back").at("discarded"), 1);
    const CliRun table = ctl("line report '" + path("r.db") + "'");
    EXPECT_NE(table.out.find("discarded"), std::string::npos) << table.out;
    EXPECT_NE(table.out.find("reserved ahead for serial 2"), std::string::npos) << table.out;
    EXPECT_NE(table.out.find("given back (reserved, no token carries them; the serials are free again): 1 discarded"),
              std::string::npos)
        << table.out;
    EXPECT_NE(ctl("line report '" + path("r.db") + "' --csv").out.find(",discarded,"), std::string::npos);
    // Serial 2 never reached a token, so it is free again.
    ASSERT_EQ(bench().remove(bench().tokenNames().at(0)).text(), "");
    put(sim::MakeFreshToken(kId));
    const CliRun next = ctl(runArgs("--count 1 --serial 1:0:12"));
    ASSERT_EQ(next.exit, 0) << next.err;
    EXPECT_NE(next.out.find("serial 2 ok"), std::string::npos) << next.out;
    feeder.signal(SIGTERM);
}

TEST_F(LineCliTest, ReportShowAndRecoverTakeTheStoreFromTheEnvironmentWhenNoneIsGiven) {
    Background feeder({"sim", "feed", "2", "--events", path("events"), "--keep"}, path("feed.out"), path("feed.err"));
    const CliRun run = ctl(runArgs("--events '" + path("events") + "' --count 2 --serial 1:0:12"));
    ASSERT_EQ(run.exit, 0) << run.err;
    feeder.signal(SIGTERM);
    const std::string db = "'" + path("r.db") + "'";
    const auto withEnvironment = [&](const std::string& store, const std::string& args) {
        return RunBrevonctl(args, path("ctl.err"), "env BREVON_RECORDS='" + store + "' timeout -s KILL 120");
    };
    struct Case {
        const char* what;
        std::string viaEnvironment;
        std::string explicitly;
    };
    const Case cases[] = {
        {"report", "line report --json", "line report " + db + " --json"},
        {"show by serial", "line show 1", "line show " + db + " 1"},
        {"show by token ID", "line show 01.02.03.04", "line show " + db + " 01.02.03.04"},
        {"recover", "line recover --station nobody-here", "line recover --station nobody-here " + db},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const CliRun given = ctl(c.explicitly);
        ASSERT_EQ(given.exit, 0) << given.err;
        const CliRun fromEnvironment = withEnvironment(path("r.db"), c.viaEnvironment);
        EXPECT_EQ(fromEnvironment.exit, 0) << fromEnvironment.err;
        EXPECT_EQ(fromEnvironment.out, given.out);
        // A store named on the command line wins over the environment's.
        const CliRun both = withEnvironment(path("elsewhere.db"), c.explicitly);
        EXPECT_EQ(both.exit, 0) << both.err;
        EXPECT_EQ(both.out, given.out);
    }
    EXPECT_FALSE(std::filesystem::exists(path("elsewhere.db")));
    // Neither given: the command's own usage error.
    const CliRun none = ctl("line show 1");
    EXPECT_EQ(none.exit, 2) << none.err;
    EXPECT_NE(none.err.find("missing SERIAL or TOKENID"), std::string::npos) << none.err;
}

// Two runs on the same token. The first fails at the format step, and its record shows the ID the
// token had before formatting and uses up serial 1. The second formats it, gives it the project's
// ID and writes serial 2.
TEST_F(LineCliTest, FormatMakesAProgrammedTokenNewAndAWrongFormatPasswordIsItsFailedStep) {
    put(sim::MakeProgrammedToken(0x010203AA));  // another lowest ID byte: the format gives it the project's
    // Already in place when the run starts: formatted only on the operator's word (--format-present).
    const CliRun wrong = ctl(runArgs("--count 1 --serial 1:0:12 --format --format-present --format-password 00.00.00.00.01"));
    EXPECT_EQ(wrong.exit, 1);
    const CliRun right = ctl(runArgs("--count 1 --serial 1:0:12 --format --format-present"));
    ASSERT_EQ(right.exit, 0) << right.out << right.err;
    const json records = report();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0]["status"], "failed");
    EXPECT_EQ(records[0]["step"], "format");
    EXPECT_NE(records[0]["message"].get<std::string>().find("niepoprawne hasło formatowania"), std::string::npos);
    EXPECT_EQ(records[0]["token_id"], "01.02.03.AA");
    EXPECT_EQ(records[1]["status"], "ok");
    EXPECT_EQ(records[1]["serial"], 2);
    // The bench still lists the token under the name it was put in with, even though formatting
    // changed its ID. That is why it is fetched as 010203AA and then has kId.
    const sim::SimToken t = get("010203AA");
    EXPECT_EQ(t.id(), kId);
    expectProgrammed(t, 2);
}

TEST_F(LineCliTest, BadInputIsRefusedBeforeAnyTokenIsTouched) {
    put(sim::MakeFreshToken(kId));
    {
        std::ofstream csv(path("late-error.csv"));
        csv << "label,counter[0]\n";
        for (int i = 0; i < 20; ++i) csv << "t" << i << "," << i << "\n";
        csv << "t20,70000\n";
    }
    std::ofstream(path("not-a-db")) << "SQLite format 2? no: a note about tokens\n";
    std::filesystem::create_directory(path("a-directory"));
    ASSERT_EQ(mkfifo(path("a-fifo").c_str(), 0600), 0) << std::strerror(errno);
    struct Case {
        std::string args;
        int exit;
        std::string message;
    };
    const std::vector<Case> cases = {
        // The line's own checks: the Seria window's texts, naming brevonctl's options.
        {"--serial 1:0:13", 2, "--serial: 4 bajtów od przesunięcia 13 wychodzi poza 16 bajtów sektora"},
        {"--serial 4294967295:0:12 --count 2", 2, "--serial: 2 numerów od 4294967295 nie mieści się w 4 bajtach"},
        {"--serial 1:16:0", 2, "--serial: sektor 16 jest poza projektem (sektorów: 16)"},
        {"--count 0", 2, "--count: co najmniej 1"},
        {"--random-keys 0,9", 2, "--random-keys: hasło 9 jest poza projektem (haseł: 8)"},
        {"--random-keys ''", 2, "--random-keys: the list of passwords is empty"},
        {"--format-password 1234567890", 2, "--format-password needs --format"},
        {"--format-password-file '" + path("fpw") + "'", 2, "--format-password-file needs --format"},
        {"--format --format-password 12345", 2, "--format-password: oczekiwano 10 cyfr szesnastkowych"},
        {"--format --format-password 1234567890 --format-password-file '" + path("fpw") + "'", 2, "not both"},
        // The file's text is a secret: the message does not quote it.
        {"--format --format-password-file '" + path("fpw-bad") + "'", 2,
         "--format-password: oczekiwano 10 cyfr szesnastkowych"},
        {"--records-password-file '" + path("rpw") + "'", 2, "only with --random-keys"},
        {"--data '" + path("late-error.csv") + "'", 2, "--data: plik " + path("late-error.csv") +
                                                          ": wiersz 22: counter[0]: '70000' nie mieści się"},
        // A data file that cannot be read is bad input like one that does not parse (2, as the README says).
        {"--data '" + path("missing.csv") + "'", 2, "--data: nie można odczytać pliku " + path("missing.csv")},
        // Only a regular file is read: a directory is refused, a FIFO would never end.
        {"--data '" + path("a-directory") + "'", 2, "--data: nie można odczytać pliku"},
        {"--data '" + path("a-fifo") + "'", 2, "to nie jest zwykły plik"},
        // An empty records password is the records password's fault, not the project file's.
        {"--random-keys 3 --records-password-file '" + path("empty") + "'", 1,
         "--records-password-file: hasło rejestru jest puste"},
    };
    std::ofstream(path("fpw")) << "12.34.56.78.9A\n";
    std::ofstream(path("fpw-bad")) << "tajne-haslo-formatowania\n";
    std::ofstream(path("empty")) << "\n";
    for (const Case& c : cases) {
        const CliRun r = ctl(runArgs(c.args));
        EXPECT_EQ(r.exit, c.exit) << c.args << "\n" << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << "\n" << r.err;
        EXPECT_EQ(r.err.find("tajne-haslo"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("file password"), std::string::npos) << r.err;
    }
    const CliRun notDb = ctl(runArgs("--count 1", "not-a-db"));
    EXPECT_EQ(notDb.exit, 1);
    EXPECT_NE(notDb.err.find("nie jest bazą danych"), std::string::npos) << notDb.err;

    // A store locked by another writer: the run gives up before the token.
    const CliRun first = ctl(runArgs("--count 1 --serial 1:0:12", "locked.db"));
    ASSERT_EQ(first.exit, 0) << first.out << first.err;
    ASSERT_EQ(bench().remove("01020304").text(), "");
    put(sim::MakeFreshToken(0x01020305));
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path("locked.db").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    const CliRun locked = ctl(runArgs("--count 1", "locked.db"));
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    EXPECT_EQ(locked.exit, 1);
    EXPECT_NE(locked.err.find("locked"), std::string::npos) << locked.err;

    // None of this touched the second token: still fresh, never in a session.
    const auto t = bench().load("01020305");
    ASSERT_TRUE(t);
    EXPECT_EQ(t->state, sim::TokenState::Fresh);
    EXPECT_FALSE(std::filesystem::exists(bench().lockPath("01020305")));
    EXPECT_FALSE(std::filesystem::exists(path("r.db")));
}

// A records store on a disk that fills up: the next token's record cannot be
// written, so the token is never touched, and the store keeps what it had
// (on a small memory file system mounted for the test where the machine allows it).
TEST_F(LineCliTest, AFullRecordsDiskStopsTheRunBeforeTheTokenAndKeepsTheStore) {
    const std::string mountPoint = path("small");
    std::filesystem::create_directory(mountPoint);
    if (mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=512k") != 0)
        GTEST_SKIP() << "cannot mount a small tmpfs here: " << std::strerror(errno);
    struct Unmount {
        std::string at;
        ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
    } unmount{mountPoint};

    put(sim::MakeFreshToken(kId));
    const CliRun first = ctl(runArgs("--count 1 --serial 1:0:12", "small/r.db"));
    ASSERT_EQ(first.exit, 0) << first.out << first.err;
    ASSERT_EQ(bench().remove("01020304").text(), "");
    put(sim::MakeFreshToken(0x01020305));

    {
        std::ofstream fill(mountPoint + "/filler", std::ios::binary);
        const std::string chunk(4096, 'x');
        while (fill.write(chunk.data(), static_cast<std::streamsize>(chunk.size()))) {
        }
    }
    const CliRun full = ctl(runArgs("--count 1 --serial 1:0:12", "small/r.db"));
    EXPECT_EQ(full.exit, 1) << full.out << full.err;
    EXPECT_EQ(full.out.find(" ok "), std::string::npos) << full.out;
    EXPECT_NE(full.err.find("No space left on device"), std::string::npos) << full.err;
    const auto t = bench().load("01020305");
    ASSERT_TRUE(t);
    EXPECT_EQ(t->state, sim::TokenState::Fresh);

    // With room again the store opens whole: the first token's record is
    // there and the next run goes on with the next serial.
    std::filesystem::remove(mountPoint + "/filler");
    const CliRun again = ctl(runArgs("--count 1 --serial 1:0:12", "small/r.db"));
    ASSERT_EQ(again.exit, 0) << again.out << again.err;
    const CliRun listed = ctl("line report '" + path("small/r.db") + "' --json");
    ASSERT_EQ(listed.exit, 0) << listed.err;
    std::set<int64_t> okSerials;
    const json listedJson = json::parse(listed.out);
    for (const auto& r : listedJson.at("records"))
        if (r.at("status") == "ok") okSerials.insert(r.at("serial").get<int64_t>());
    EXPECT_EQ(okSerials, (std::set<int64_t>{1, 2})) << listed.out;
    expectProgrammed(get("01020305"), 2);
}

// SHA-256 of what a project file holds once decrypted, taken with the record
// file itself rather than the line's own code.
std::string DecryptedSha256(const std::string& file, const std::string& password) {
    // Opens the file with its password and hashes the plain content, so the same project saved
    // twice could be compared whatever the encrypted bytes look like. Failures are noted with
    // EXPECT because the function returns a value.
    RandomGenerator random;
    EXPECT_TRUE(random.SeedFromOs());
    RecordFile f(random);
    EXPECT_TRUE(f.Open(file, password).ok()) << file;
    uint8_t digest[32];
    unsigned n = 0;
    EVP_Digest(f.content(), f.contentSize(), digest, &n, EVP_sha256(), nullptr);
    (void)f.Close();
    std::string hex;
    // Two lower-case digits for each byte, with a leading zero where needed, so 0x0A becomes "0a".
    // The result is 64 characters and is compared as text with the hash stored for the batch. The
    // buffer has room for the two digits and the terminator.
    for (uint8_t b : digest) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", b);
        hex += two;
    }
    return hex;
}

std::string BatchHash(const std::string& db, int64_t batch) {
    auto store = line::OpenRecordsStore(db, line::OpenMode::MustExist);
    EXPECT_TRUE(store) << store.result().text();
    if (!store) return {};
    const auto b = (*store)->batch(batch);
    EXPECT_TRUE(b) << b.result().text();
    return b ? b->projectHash : std::string();
}

// Whether the process waits in a read of its standard input (the records password).
bool ReadingStdin(pid_t pid) {
    // For a blocked process Linux shows the number of the system call followed by its arguments in
    // hexadecimal. On x86-64, number 0 is read, and its first argument 0x0 is standard input. A
    // process that is not blocked shows "running" instead, and one that is gone leaves both
    // strings empty, so either gives false.
    std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
    std::string number, fd;
    in >> number >> fd;
    return number == "0" && fd == "0x0";
}

// The batch names the project that was programmed: the file is read once, so
// another file put in its place while the run waits for the records password
// changes neither the tokens nor the batch's hash.
TEST_F(LineCliTest, TheBatchHashIsThatOfTheLoadedProjectEvenWhenTheFileIsReplacedAtThePrompt) {
    put(sim::MakeFreshToken(kId));
    Project other = project_;
    other.SetMemRow(5, Block16(0xEE).data(), 0);
    RandomGenerator random;
    ASSERT_TRUE(random.SeedFromOs());
    ASSERT_TRUE(SaveProjectFile(other, path("q.bvp"), "project pw", random).ok());
    const std::string loadedHash = DecryptedSha256(path("p.bvp"), "project pw");
    const std::string otherHash = DecryptedSha256(path("q.bvp"), "project pw");
    ASSERT_NE(loadedHash, otherHash);

    ASSERT_EQ(mkfifo(path("stdin").c_str(), 0600), 0) << std::strerror(errno);
    Background run(runWords({"--count", "1", "--serial", "1:0:12", "--random-keys", "3"}), path("run.out"),
                   path("run.err"), path("stdin"));
    const int writer = open(path("stdin").c_str(), O_WRONLY);  // lets the child's open of its stdin through
    ASSERT_GE(writer, 0) << std::strerror(errno);
    ASSERT_TRUE(WaitUntil([&] { return ReadingStdin(run.pid()); }, 30s)) << run.err();
    std::filesystem::rename(path("q.bvp"), path("p.bvp"));
    ASSERT_EQ(write(writer, "records pw\n", 11), 11);
    close(writer);
    const auto exit = run.wait(60s);
    ASSERT_TRUE(exit);
    ASSERT_EQ(*exit, 0) << run.out() << run.err();

    EXPECT_EQ(BatchHash(path("r.db"), 1), loadedHash);
    expectProgrammed(get("01020304"), 1);  // the first project, sector 5 included
    // A later run of the replacing file records that file's project.
    ASSERT_EQ(runOnAFreshToken().exit, 0);
    EXPECT_EQ(BatchHash(path("r.db"), 2), otherHash);
}

// A project whose rights let nothing be read back or exercised: the run warns
// before the first token, and the token is neither ok nor failed.
TEST_F(LineCliTest, ATokenWhoseCheckProvedNothingIsNotVerifiedNotOk) {
    saveProject(blindProject());
    put(sim::MakeFreshToken(kId));
    const CliRun r = ctl(runArgs("--count 1 --serial 1:0:12"));
    EXPECT_EQ(r.exit, 1) << r.out << r.err;
    const size_t warning = r.err.find("Projektu nie można sprawdzić po zaprogramowaniu");
    ASSERT_NE(warning, std::string::npos) << r.err;
    EXPECT_LT(warning, r.err.find("batch 1 in")) << r.err;  // before the first token
    EXPECT_EQ(r.out.find(" ok "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("token 01.02.03.04 serial 1 not verified "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Sprawdzenie po zaprogramowaniu niczego nie potwierdziło: Brevon nie został sprawdzony"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.err.find("line: 0 ok, 1 not verified, 0 failed"), std::string::npos) << r.err;
    const json records = report();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["status"], "not-verified");
    EXPECT_EQ(records[0]["step"], "verify");
    const CliRun text = ctl("line report '" + path("r.db") + "'");
    EXPECT_NE(text.out.find("not-verified"), std::string::npos) << text.out;
    EXPECT_EQ(get("01020304").state, sim::TokenState::Programmed);  // it was programmed all the same

    // A project that can be checked gets no warning.
    saveProject(project_);
    const CliRun checked = runOnAFreshToken();
    EXPECT_EQ(checked.exit, 0) << checked.err;
    EXPECT_EQ(checked.err.find("Projektu nie można sprawdzić"), std::string::npos) << checked.err;
}

// The same two outcomes as with the password on the command line: a wrong one is recorded as a
// failed format step and uses up serial 1, the right one then formats the token and writes serial
// 2.
TEST_F(LineCliTest, TheFormatPasswordComesFromAFileAndTheHelpWarnsOfTheCommandLine) {
    put(sim::MakeProgrammedToken(kId));
    std::ofstream(path("wrong-fpw")) << "00.00.00.00.01\n";
    std::ofstream(path("right-fpw")) << "12.34.56.78.9A\n";  // the default format password
    const CliRun wrong = ctl(runArgs("--count 1 --serial 1:0:12 --format --format-present --format-password-file '" + path("wrong-fpw") + "'"));
    EXPECT_EQ(wrong.exit, 1) << wrong.out << wrong.err;
    const CliRun right = ctl(runArgs("--count 1 --serial 1:0:12 --format --format-present --format-password-file '" + path("right-fpw") + "'"));
    ASSERT_EQ(right.exit, 0) << right.out << right.err;
    const json records = report();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0]["step"], "format");
    EXPECT_EQ(records[1]["status"], "ok");
    expectProgrammed(get("01020304"), 2);

    const CliRun help = ctl("line --help");
    EXPECT_NE(help.out.find("--format-password-file"), std::string::npos) << help.out;
    // The expected text contains the line break of the help output, so rewrapping that paragraph
    // means changing this string as well.
    EXPECT_NE(help.out.find("every user\nof the machine can read it (ps, /proc)"), std::string::npos) << help.out;
}

TEST_F(LineCliTest, AProjectSavedWithAnEmptyPasswordGoesOnTheLineWithEmptyPassword) {
    RandomGenerator random;
    ASSERT_TRUE(random.SeedFromOs());
    ASSERT_TRUE(SaveProjectFile(project_, path("p.bvp"), "", random).ok());
    std::ofstream(path("pw")) << "\n";
    put(sim::MakeFreshToken(kId));
    const CliRun refused = ctl(runArgs("--count 1 --serial 1:0:12"));
    EXPECT_EQ(refused.exit, 1);
    EXPECT_NE(refused.err.find("--empty-password"), std::string::npos) << refused.err;
    const CliRun run = ctl(runArgs("--count 1 --serial 1:0:12 --empty-password --random-keys 3 "
                                   "--records-password-file '" + path("rpw") + "'"));
    ASSERT_EQ(run.exit, 0) << run.out << run.err;
    expectProgrammed(get("01020304"), 1);
    // line show reads no project file: it has no --empty-password, and says which password is empty or wrong.
    const CliRun refusedOption =
        ctl("line show '" + path("r.db") + "' 1 --keys --empty-password --records-password-file '" + path("rpw") + "'");
    EXPECT_EQ(refusedOption.exit, 2);
    EXPECT_NE(refusedOption.err.find("unexpected argument '--empty-password'"), std::string::npos) << refusedOption.err;
    const CliRun shown = ctl("line show '" + path("r.db") + "' 1 --keys --records-password-file '" + path("rpw") + "'");
    EXPECT_EQ(shown.exit, 0) << shown.err;
    EXPECT_NE(shown.out.find("key 3:"), std::string::npos) << shown.out;
    struct Case {
        std::string content;
        std::string message;
    };
    for (const Case& c : {Case{"\n", "--records-password-file: hasło rejestru jest puste"},
                          Case{"inne\n", "--records-password-file: błędne hasło rejestru"}}) {
        std::ofstream(path("rpw2")) << c.content;
        const CliRun bad = ctl("line show '" + path("r.db") + "' 1 --keys --records-password-file '" + path("rpw2") + "'");
        EXPECT_EQ(bad.exit, 1);
        EXPECT_NE(bad.err.find(c.message), std::string::npos) << bad.err;
        EXPECT_EQ(bad.err.find("file password"), std::string::npos) << bad.err;
        EXPECT_EQ(bad.out.find("key 3:"), std::string::npos) << bad.out;
    }
}

// Bytes of every file in a directory, by name: what a read-only command must leave as it was.
std::map<std::string, std::string> DirectoryBytes(const std::string& dir) {
    // Maps compare by name and content, so a changed byte, a deleted file and a new one such as a
    // journal left by SQLite all make two snapshots differ.
    std::map<std::string, std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        // A FIFO is entered by name with a fixed text. Reading it would block, as nobody writes to
        // it.
        if (!e.is_regular_file()) {
            files[e.path().filename().string()] = "(not a regular file)";
            continue;
        }
        files[e.path().filename().string()] = ReadFileText(e.path());
    }
    return files;
}

// A line break at the end of the text does not add an empty last entry, so the table below has
// exactly one entry for the header and one for each record.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// A CSV run stopped before its end (by --count here, by kill -9 below) and run
// again with the same file goes on at its first row without an ok record: no
// row is programmed twice unless --data-restart asks for it.
TEST_F(LineCliTest, ARerunWithTheSameCsvResumesAtItsFirstRowNotDone) {
    {
        // With a byte-order mark as spreadsheets write it, and labels of Polish and of too many letters.
        std::ofstream csv(path("rows.csv"));
        csv << "\xEF\xBB\xBFlabel,counter[1]\n";
        for (int i = 1; i <= 6; ++i) csv << (i == 2 ? "Zażółć gęślą jaźń i więcej" : "klient " + std::to_string(i)) << "," << 1000 + i << "\n";
    }
    const std::string data = "--data '" + path("rows.csv") + "' --serial 1:0:12";
    {
        Background firstFeeder({"sim", "feed", "2", "--events", path("events"), "--keep"}, path("feed1.out"),
                               path("feed1.err"));
        const CliRun first = ctl(runArgs("--events '" + path("events") + "' --count 2 " + data));
        ASSERT_EQ(first.exit, 0) << first.out << first.err;
        ASSERT_TRUE(firstFeeder.wait(30s).has_value());
    }
    // A token the first run programmed is plugged in again: the second run begins with it in place, gives it
    // back (not a new token), and goes on with fresh ones once it is out.
    const std::string again0 = bench().tokenNames().at(0);
    ASSERT_EQ(ctl("sim plug '" + again0 + "'").exit, 0);
    const auto removals = [&] { return Count(ReadFileText(path("events")), "\"waiting_for_removal\""); };
    const size_t removalsBefore = removals();
    Background secondRun(runWords({"--events", path("events"), "--data", path("rows.csv"), "--serial", "1:0:12"}),
                         path("run2.out"), path("run2.err"));
    ASSERT_TRUE(WaitUntil([&] { return removals() > removalsBefore; }, 60s)) << secondRun.err();
    ASSERT_EQ(ctl("sim unplug '" + again0 + "'").exit, 0);
    Background feeder({"sim", "feed", "20", "--events", path("events"), "--keep"}, path("feed.out"), path("feed.err"));
    const auto secondExit = secondRun.wait(120s);
    ASSERT_TRUE(secondExit) << secondRun.err();
    const CliRun second{*secondExit, secondRun.out(), secondRun.err()};
    ASSERT_EQ(second.exit, 0) << second.out << second.err;
    EXPECT_NE(second.err.find("Wiersze pliku '" + path("rows.csv") +
                              "' z rekordem ok: 2 z 6; nie są programowane ponownie, seria zaczyna od wiersza 3 "
                              "(linia 4). --data-restart programuje wszystkie wiersze od nowa."),
              std::string::npos)
        << second.err;
    EXPECT_EQ(Count(second.out, " ok "), 4u) << second.out;
    // Nothing is left: the run says so and touches no token.
    const CliRun third = ctl(runArgs("--events '" + path("events") + "' " + data));
    EXPECT_EQ(third.exit, 1) << third.out << third.err;
    EXPECT_NE(third.err.find("Każdy wiersz pliku '" + path("rows.csv") + "' ma już rekord ok"), std::string::npos)
        << third.err;
    EXPECT_EQ(third.out.find(" ok "), std::string::npos);

    json records = report();
    ASSERT_EQ(records.size(), 6u);
    std::set<std::string> hashes;
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(records[i]["status"], "ok");
        EXPECT_EQ(records[i]["data_row"], i + 1) << records[i].dump();
        EXPECT_EQ(records[i]["serial"], i + 1);
        hashes.insert(records[i]["data_hash"].get<std::string>());
    }
    ASSERT_EQ(hashes.size(), 1u);
    EXPECT_EQ(hashes.begin()->size(), 64u);
    EXPECT_EQ(records[1]["label"], "Zażółć gęślą jaźń i więcej");
    // Each row is on exactly one token.
    std::multiset<uint16_t> values;
    for (const auto& name : bench().tokenNames()) {
        const sim::SimToken t = get(name);
        if (t.state == sim::TokenState::Programmed) values.insert(t.counters.at(1).value);
    }
    EXPECT_EQ(values, (std::multiset<uint16_t>{1001, 1002, 1003, 1004, 1005, 1006}));

    // The table is laid out by display width: every row's status starts in the same column, long labels end in "…".
    const CliRun table = ctl("line report '" + path("r.db") + "'");
    ASSERT_EQ(table.exit, 0) << table.err;
    const auto lines = Lines(table.out);
    // The heading, six records and the one given back (the programmed token in place when the second run
    // began, not taken as new), then a blank line, the station's counts, the total and what was given back.
    ASSERT_EQ(lines.size(), 12u) << table.out;
    EXPECT_EQ(lines[9].rfind("station ", 0), 0u) << lines[9];
    EXPECT_NE(lines[9].find(": 6 tokens, 6 ok, "), std::string::npos) << lines[9];
    EXPECT_EQ(lines[10].rfind("total: 6 tokens, 6 ok, ", 0), 0u) << lines[10];
    EXPECT_NE(lines[11].find(": 1 withdrawn"), std::string::npos) << lines[11];
    const auto statusAt = [](const std::string& l) {
        const size_t ok = l.find(" ok ");
        return line::DisplayWidth(l.substr(0, ok != std::string::npos ? ok : l.find(" withdrawn ")));
    };
    for (size_t i = 1; i < 8; ++i) EXPECT_EQ(statusAt(lines[i]), statusAt(lines[1])) << lines[i];
    EXPECT_NE(lines[2].find("Zażółć gęślą jaźń i…"), std::string::npos) << lines[2];

    // --data-restart takes row 1 again, on purpose.
    const CliRun again = ctl(runArgs("--events '" + path("events") + "' --count 1 --data-restart " + data));
    ASSERT_EQ(again.exit, 0) << again.out << again.err;
    records = report();
    ASSERT_EQ(records.size(), 7u);
    EXPECT_EQ(records[6]["data_row"], 1);
    EXPECT_EQ(records[6]["label"], "klient 1");
    feeder.signal(SIGTERM);
}

TEST_F(LineCliTest, KillNineMidTokenAndResumeWithACsvProgramsEachRowOnce) {
    {
        std::ofstream csv(path("rows.csv"));
        csv << "label,counter[1]\n";
        for (int i = 1; i <= 8; ++i) csv << "r" << i << "," << 2000 + i << "\n";
    }
    ASSERT_EQ(ctl("sim latency 3").exit, 0);
    Background feeder({"sim", "feed", "30", "--events", path("events"), "--idle", "2000", "--keep"}, path("feed.out"), path("feed.err"));
    {
        Background line(runWords({"--events", path("events"), "--serial", "1:0:12", "--data", path("rows.csv")}), path("run1.out"), path("run1.err"));
        ASSERT_TRUE(WaitUntil([&] { return Count(line.out(), " ok ") >= 2; }, 60s)) << line.out() << line.err();
        ASSERT_TRUE(WaitUntil([&] { return pendingRecords(true) == 1; }, 20s));
        std::this_thread::sleep_for(50ms);
        line.signal(SIGKILL);
        ASSERT_TRUE(line.wait(5s));
    }
    ASSERT_EQ(ctl("sim latency 0").exit, 0);
    ASSERT_TRUE(WaitUntil([&] { return pluggedTokens() == 0; }, 10s));
    const CliRun second = ctl(runArgs("--events '" + path("events") + "' --serial 1:0:12 --data '" + path("rows.csv") + "'"));
    ASSERT_EQ(second.exit, 0) << second.out << second.err;
    std::map<int64_t, int> okPerRow;
    int interrupted = 0;
    for (const auto& r : report()) {
        if (r["status"] == "ok") ++okPerRow[r["data_row"].get<int64_t>()];
        if (r["status"] == "interrupted") ++interrupted;
    }
    EXPECT_EQ(interrupted, 1);
    ASSERT_EQ(okPerRow.size(), 8u);
    for (const auto& [row, n] : okPerRow) EXPECT_EQ(n, 1) << "row " << row;
    feeder.signal(SIGTERM);
}

// The last run's good token still in the socket is not the next run's first
// token: it is not programmed over, not formatted unasked, and leaves no
// record and no used serial.
TEST_F(LineCliTest, AProgrammedTokenInPlaceAtTheStartIsNotTakenAsANewToken) {
    struct Case {
        std::string options;
        std::string notice;
    };
    const std::vector<Case> cases = {
        {"", "Brevon 01.02.03.04 jest już zaprogramowany, więc nie jest brany jako nowy i nic nie zostaje dla niego "
             "zapisane: wyjmij go."},
        {"--format", "Brevon 01.02.03.04 był już włożony przy starcie serii i jest zaprogramowany; nie jest "
                     "formatowany bez --format-present: wyjmij go."},
    };
    uint64_t serial = 1;
    for (const Case& c : cases) {
        put(sim::MakeProgrammedToken(kId));
        const std::string before = sim::SerializeToken(get("01020304"));
        std::vector<std::string> words = {"--count", "1", "--serial", "1:0:12"};
        if (!c.options.empty()) words.push_back(c.options);
        Background line(runWords(words), path("run.out"), path("run.err"));
        ASSERT_TRUE(WaitUntil([&] { return line.err().find(c.notice) != std::string::npos; }, 30s)) << line.err();
        EXPECT_EQ(pendingRecords(), 0) << c.options;
        EXPECT_EQ(report().size(), serial - 1) << c.options;
        EXPECT_EQ(sim::SerializeToken(get("01020304")), before) << c.options;  // untouched
        ASSERT_EQ(bench().remove("01020304").text(), "");
        std::this_thread::sleep_for(200ms);
        put(sim::MakeFreshToken(kId));
        const auto exit = line.wait(60s);
        ASSERT_TRUE(exit) << line.err();
        EXPECT_EQ(*exit, 0) << line.err();
        EXPECT_NE(line.out().find("serial " + std::to_string(serial) + " ok"), std::string::npos) << line.out();
        ASSERT_EQ(bench().remove("01020304").text(), "");
        ++serial;
    }
    const json records = report();
    ASSERT_EQ(records.size(), 2u);
    for (const auto& r : records) EXPECT_EQ(r["status"], "ok");
}

TEST_F(LineCliTest, AStoreDeletedDuringTheRunStopsItBeforeAnotherToken) {
    ASSERT_EQ(ctl("sim latency 2").exit, 0);
    Background feeder({"sim", "feed", "20", "--events", path("events"), "--keep"}, path("feed.out"), path("feed.err"));
    Background line(runWords({"--events", path("events"), "--serial", "1:0:12"}), path("run.out"), path("run.err"));
    ASSERT_TRUE(WaitUntil([&] { return Count(line.out(), " ok ") >= 1; }, 60s)) << line.err();
    std::filesystem::remove(path("r.db"));
    const size_t okWhenDeleted = Count(line.out(), " ok ");
    const auto exit = line.wait(60s);
    ASSERT_TRUE(exit) << line.out() << line.err();
    EXPECT_EQ(*exit, 1) << line.out() << line.err();
    EXPECT_NE(line.err().find("została usunięta, przeniesiona lub zastąpiona w trakcie pracy"), std::string::npos) << line.err();
    // At most the token in work when the file went was finished; none was started after.
    EXPECT_LE(Count(line.out(), " ok "), okWhenDeleted + 1) << line.out();
    size_t programmed = 0;
    for (const auto& name : bench().tokenNames())
        if (get(name).state == sim::TokenState::Programmed) ++programmed;
    EXPECT_LE(programmed, okWhenDeleted + 1);
    feeder.signal(SIGTERM);
}

// A store comes into being only when asked for: line init, or --create-records.
TEST_F(LineCliTest, AStoreIsMadeOnlyOnPurpose) {
    put(sim::MakeFreshToken(kId));
    const std::string noCreate = "line run '" + path("p.bvp") + "' --password-file '" + path("pw") + "' --count 1 ";
    const CliRun typo = ctl(noCreate + "--records '" + path("S.db") + "'");
    EXPECT_EQ(typo.exit, 1);
    EXPECT_NE(typo.err.find("--records: rejestr " + path("S.db") + " nie istnieje (nowy tworzy 'brevonctl line init' lub "
                            "--create-records)"),
              std::string::npos)
        << typo.err;
    EXPECT_FALSE(std::filesystem::exists(path("S.db")));
    EXPECT_EQ(get("01020304").state, sim::TokenState::Fresh);
    EXPECT_FALSE(std::filesystem::exists(bench().lockPath("01020304")));

    const CliRun init = ctl("line init '" + path("s.db") + "'");
    ASSERT_EQ(init.exit, 0) << init.err;
    EXPECT_NE(init.err.find("created"), std::string::npos) << init.err;
    const CliRun twice = ctl("line init '" + path("s.db") + "'");
    EXPECT_EQ(twice.exit, 1);
    EXPECT_NE(twice.err.find("już istnieje"), std::string::npos) << twice.err;
    const CliRun run = ctl(noCreate + "--serial 1:0:12 --records '" + path("s.db") + "'");
    ASSERT_EQ(run.exit, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("serial 1 ok"), std::string::npos) << run.out;
}

// line report and line show read and never write: every file in the
// directory keeps its bytes, and no file appears beside them.
TEST_F(LineCliTest, ReportAndShowLeaveEveryFileAsItWas) {
    put(sim::MakeFreshToken(kId));
    const std::string roDir = path("ro");
    std::filesystem::create_directory(roDir);
    ASSERT_EQ(ctl(runArgs("--count 1 --serial 1:0:12", "ro/store.db")).exit, 0);
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((roDir + "/other.db").c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE t(x); INSERT INTO t VALUES(1)", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
        std::ofstream(roDir + "/empty.txt").close();
    }
    ASSERT_EQ(mkfifo((roDir + "/fifo").c_str(), 0600), 0);
    struct Case {
        std::string file;
        int exit;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"store.db", 0, ""},
        {"other.db", 1, "to baza danych, ale nie rejestr"},
        {"empty.txt", 1, "plik jest pusty, to nie rejestr"},
        {"fifo", 1, "to nie jest zwykły plik"},
        {"missing.db", 1, "Nie ma bazy rejestru"},
    };
    for (const bool readOnlyDir : {false, true}) {
        if (readOnlyDir) {
            ASSERT_EQ(chmod(roDir.c_str(), 0555), 0);
        }
        const auto before = DirectoryBytes(roDir);
        for (const Case& c : cases) {
            const std::string db = "'" + roDir + "/" + c.file + "'";
            for (const std::string& command :
                 {"line report " + db, "line report " + db + " --json", "line show " + db + " 1",
                  "line show " + db + " 1 --keys --records-password-file '" + path("rpw") + "'"}) {
                const CliRun r = ctl(command);
                const bool keysOfAStoreWithout = c.exit == 0 && command.find("--keys") != std::string::npos;
                EXPECT_EQ(r.exit, keysOfAStoreWithout ? 1 : c.exit) << command << "\n" << r.err;
                if (keysOfAStoreWithout)
                    EXPECT_NE(r.err.find(MessageText(MessageId::LineStoreNoKeys)), std::string::npos) << r.err;
                else
                    EXPECT_NE(r.err.find(c.message), std::string::npos) << command << "\n" << r.err;
                EXPECT_EQ(DirectoryBytes(roDir), before) << command << (readOnlyDir ? " (read-only directory)" : "");
            }
        }
        // Keys are shown only with --keys, as the help says.
        const CliRun noKeys = ctl("line show '" + roDir + "/store.db' 1 --records-password-file '" + path("rpw") + "'");
        EXPECT_EQ(noKeys.exit, 2) << noKeys.err;
        EXPECT_NE(noKeys.err.find("needed only with --keys"), std::string::npos) << noKeys.err;
    }
    chmod(roDir.c_str(), 0755);
}

// Labels, stations and messages come from any writer of the store: the text
// outputs show control, direction and invisible characters escaped, CSV
// cells a spreadsheet would run as formulas start with a quote, and JSON
// keeps every text exact in its own escapes.
TEST_F(LineCliTest, WhatAWriterOfTheStorePlantedIsShownEscapedAndNeverRunAsAFormula) {
    put(sim::MakeFreshToken(kId));
    ASSERT_EQ(ctl(runArgs("--count 1 --serial 1:0:12")).exit, 0);
    ASSERT_EQ(runOnAFreshToken().exit, 0);
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(path("r.db").c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db,
                               "DROP TRIGGER tokens_guard;"  // a writer of the file is not held by it
                               "UPDATE tokens SET label = char(27) || '[2J', message = char(27) || ']0;owned' ||"
                               " char(7) || char(8232), station = 'a' || char(8238) || 'b' WHERE serial = 1;"
                               "UPDATE tokens SET label = '=HYPERLINK(\"x\")', message = '@SUM(1)', station = '+st'"
                               " WHERE serial = 2;",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
    }
    const std::string db = "'" + path("r.db") + "'";
    const CliRun table = ctl("line report " + db);
    const CliRun shown = ctl("line show " + db + " 1");
    const CliRun csv = ctl("line report " + db + " --csv");
    const CliRun asJson = ctl("line report " + db + " --json");
    for (const CliRun* r : {&table, &shown, &csv, &asJson}) {
        EXPECT_EQ(r->exit, 0) << r->err;
        for (const std::string raw : {"\x1b", "\x07", "\xe2\x80\xae", "\xe2\x80\xa8"})
            EXPECT_EQ(r->out.find(raw), std::string::npos) << r->out;
    }
    EXPECT_NE(table.out.find("\\x1B[2J"), std::string::npos) << table.out;
    EXPECT_NE(table.out.find("\\x1B]0;owned\\x07\\u2028"), std::string::npos) << table.out;
    EXPECT_NE(table.out.find("station a\\u202Eb: "), std::string::npos) << table.out;
    EXPECT_NE(shown.out.find("label:    \\x1B[2J\n"), std::string::npos) << shown.out;
    EXPECT_NE(shown.out.find("station:  a\\u202Eb\n"), std::string::npos) << shown.out;
    EXPECT_NE(csv.out.find(",\"'=HYPERLINK(\"\"x\"\")\",ok,,'@SUM(1),'+st,"), std::string::npos) << csv.out;
    EXPECT_NE(csv.out.find(",\\x1B[2J,ok,"), std::string::npos) << csv.out;
    const json records = json::parse(asJson.out).at("records");
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].at("label"), "\x1b[2J");
    EXPECT_EQ(records[0].at("station"), "a\xe2\x80\xae" "b");
    EXPECT_EQ(records[1].at("label"), "=HYPERLINK(\"x\")");
    // The help says what the CSV does to such cells.
    const CliRun help = ctl("line report --help");
    EXPECT_NE(help.out.find("a spreadsheet takes it as text, not a formula"), std::string::npos) << help.out;
}

// No outcome journal can be kept (the state directory cannot be made): the
// run is refused before it writes a batch or marks a record, the token untouched.
TEST_F(LineCliTest, ARunThatCanKeepNoJournalIsRefusedBeforeItWritesAnything) {
    put(sim::MakeFreshToken(kId));
    ASSERT_EQ(ctl(runArgs("--count 1 --serial 1:0:12")).exit, 0);
    {
        // A dead run's pending record, for a run to mark.
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(path("r.db").c_str(), &db), SQLITE_OK);
        // (past the guard that keeps a finished record final, as a writer of the file can)
        ASSERT_EQ(sqlite3_exec(db,
                               "DROP TRIGGER tokens_guard; UPDATE batches SET pid = 999999999;"
                               " UPDATE tokens SET status = 'pending'",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
    }
    ASSERT_EQ(bench().remove("01020304").text(), "");
    put(sim::MakeFreshToken(0x01020305));
    std::ofstream(path("not-a-directory")) << "x";
    const auto before = ReadFileText(path("r.db"));
    const CliRun refused = RunBrevonctl(runArgs("--count 1 --serial 1:0:12"), path("ctl.err"),
                                        "XDG_STATE_HOME='" + path("not-a-directory") + "/state' timeout -s KILL 120");
    EXPECT_EQ(refused.exit, 1) << refused.out << refused.err;
    EXPECT_NE(refused.err.find("Nie można użyć dziennika wyników serii: nie można utworzyć katalogu " +
                               path("not-a-directory") + "/state/brevonedit/line-journals: "),
              std::string::npos)
        << refused.err;
    EXPECT_EQ(ReadFileText(path("r.db")), before) << "no batch begun, nothing marked";
    EXPECT_EQ(get("01020305").state, sim::TokenState::Fresh);
}

// A station has the store open with records committed; a reader shows them
// all, in a directory it may write (and leaves no file there) and through a
// read-only mount of it, never an empty store.
TEST_F(LineCliTest, AReaderShowsEveryCommittedRecordWhileAStationHasTheStoreOpen) {
    const std::string storeDir = path("store");
    const std::string view = path("view");
    std::filesystem::create_directory(storeDir);
    std::filesystem::create_directory(view);
    auto opened = line::OpenRecordsStore(storeDir + "/r.db", line::OpenMode::Create);
    ASSERT_TRUE(opened) << opened.result().text();
    auto station = std::move(opened).value();
    const auto batch = station->beginBatch("h", "o");
    ASSERT_TRUE(batch);
    for (int i = 0; i < 2; ++i) {
        const auto r = station->reserve(*batch, 5000, 0xFFFFFFFF, kId, "t", {});
        ASSERT_TRUE(r) << r.result().text();
        ASSERT_TRUE(station->complete(r->record, line::RecordStatus::Ok, "", "", 1));
    }
    const bool mounted = mount(storeDir.c_str(), view.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
                         mount(nullptr, view.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
    struct Unmount {
        std::string at;
        bool mounted;
        ~Unmount() {
            if (mounted) umount2(at.c_str(), MNT_DETACH);
        }
    } unmount{view, mounted};
    std::vector<std::string> places = {storeDir};
    if (mounted) places.push_back(view);
    else ADD_FAILURE() << "no read-only mount here: " << std::strerror(errno);
    for (const std::string& at : places) {
        SCOPED_TRACE(at);
        const auto before = DirectoryBytes(storeDir);
        const CliRun listed = ctl("line report '" + at + "/r.db' --json");
        ASSERT_EQ(listed.exit, 0) << listed.err;
        std::set<int64_t> ok;
        const json listedJson = json::parse(listed.out);
        for (const auto& r : listedJson.at("records"))
            if (r.at("status") == "ok") ok.insert(r.at("serial").get<int64_t>());
        EXPECT_EQ(ok, (std::set<int64_t>{5000, 5001})) << listed.out;
        const CliRun shown = ctl("line show '" + at + "/r.db' 5001");
        EXPECT_EQ(shown.exit, 0) << shown.err;
        EXPECT_NE(shown.out.find("ok"), std::string::npos) << shown.out;
        EXPECT_EQ(DirectoryBytes(storeDir), before);
    }
}

// The completion of a verified token cannot be written when due (another
// process holds the store's lock past the wait): the record says what
// happened, 'unconfirmed' with the reason, not a later run's "interrupted".
TEST_F(LineCliTest, ACompletionThatCannotBeWrittenIsRecordedUnconfirmedWithItsReason) {
    put(sim::MakeFreshToken(kId));
    ASSERT_EQ(ctl("sim latency 3").exit, 0);
    Background line(runWords({"--count", "1", "--serial", "1:0:12"}), path("run.out"), path("run.err"));
    ASSERT_TRUE(WaitUntil([&] { return pendingRecords(true) == 1; }, 30s)) << line.err();
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path("r.db").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    // Held until the run has given up on the completion and said so.
    const bool said = WaitUntil([&] { return line.out().find("failed") != std::string::npos; }, 60s);
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    ASSERT_TRUE(said) << line.out() << line.err();
    const auto exit = line.wait(30s);
    ASSERT_TRUE(exit);
    EXPECT_EQ(*exit, 1);
    EXPECT_NE(line.out().find("(record): nie można zakończyć rekordu: "), std::string::npos)
        << line.out();
    const json records = report();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["status"], "unconfirmed");
    EXPECT_EQ(records[0]["step"], "record");
    EXPECT_NE(records[0]["message"].get<std::string>().find("locked"), std::string::npos) << records[0].dump();
    expectProgrammed(get("01020304"), 1);
    // The next run does not rewrite that history.
    ASSERT_EQ(ctl("sim latency 0").exit, 0);
    const CliRun next = runOnAFreshToken();
    ASSERT_EQ(next.exit, 0) << next.err;
    EXPECT_EQ(next.err.find("oznaczone jako przerwane"), std::string::npos) << next.err;
    EXPECT_EQ(report()[0]["status"], "unconfirmed");
}

// The completion and every retry refused (the store locked to the run's end,
// as a full disk would keep it): the store alone would show the record
// pending, and the next run would call it interrupted. The run's journal
// kept the outcome; the next run completes the record from it, whether the
// run ended by itself or was killed after the refusal.
TEST_F(LineCliTest, ACompletionRefusedToTheEndIsCompletedFromTheJournalNotCalledInterrupted) {
    for (const bool killed : {false, true}) {
        SCOPED_TRACE(killed ? "killed after the refusal" : "ended by itself");
        for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path(std::string("r.db") + suffix));
        (void)bench().remove("01020304");  // the last case's token
        put(sim::MakeFreshToken(kId));
        ASSERT_EQ(ctl("sim latency 3").exit, 0);
        Background line(runWords({"--count", "1", "--serial", "1:0:12"}), path("run.out"), path("run.err"));
        ASSERT_TRUE(WaitUntil([&] { return pendingRecords(true) == 1; }, 30s)) << line.err();
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(path("r.db").c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
        // Held until the run is gone: none of its completions gets through.
        const bool refused = WaitUntil([&] { return line.out().find("failed") != std::string::npos; }, 60s);
        if (killed) line.signal(SIGKILL);
        const auto exit = line.wait(60s);
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(db);
        ASSERT_TRUE(refused) << line.out() << line.err();
        ASSERT_TRUE(exit);
        if (!killed) {
            EXPECT_EQ(*exit, 1);
            EXPECT_NE(line.err().find("pozostaje oczekujący"), std::string::npos) << line.err();
        }
        EXPECT_EQ(pendingRecords(), 1) << "the store itself holds no completion";
        expectProgrammed(get("01020304"), 1);

        ASSERT_EQ(ctl("sim latency 0").exit, 0);
        const CliRun next = runOnAFreshToken();
        ASSERT_EQ(next.exit, 0) << next.err;
        EXPECT_EQ(next.err.find("oznaczone jako przerwane"), std::string::npos) << next.err;
        EXPECT_NE(next.err.find("Rekordy poprzedniej serii uzupełnione z jej dziennika wyników: 1."), std::string::npos)
            << next.err;
        const json records = report();
        ASSERT_EQ(records.size(), 2u);
        EXPECT_EQ(records[0]["serial"], 1);
        EXPECT_EQ(records[0]["status"], "unconfirmed") << records[0].dump();
        EXPECT_EQ(records[0]["step"], "record");
        EXPECT_NE(records[0]["message"].get<std::string>().find("locked"), std::string::npos) << records[0].dump();
        EXPECT_EQ(records[1]["status"], "ok");
        EXPECT_EQ(records[1]["serial"], 2);
        // Done with: a third run finds nothing more to complete.
        const CliRun third = runOnAFreshToken();
        ASSERT_EQ(third.exit, 0) << third.err;
        EXPECT_EQ(third.err.find("dziennika wyników"), std::string::npos) << third.err;
    }
}

// The state the line keeps beside a run (its outcome journals) is private:
// every directory it makes under a fresh home is 0700, whatever the umask.
TEST_F(LineCliTest, TheStateDirectoriesItMakesAreTheUsersAlone) {
    const std::string home = path("home");
    std::filesystem::create_directory(home);
    put(sim::MakeFreshToken(kId));
    const CliRun run = RunBrevonctl(runArgs("--count 1 --serial 1:0:12"), path("ctl.err"),
                                    "umask 022; HOME='" + home + "' timeout -s KILL 120 env -u XDG_STATE_HOME");
    ASSERT_EQ(run.exit, 0) << run.err;
    for (const char* made : {"/.local", "/.local/state", "/.local/state/brevonedit",
                             "/.local/state/brevonedit/line-journals"}) {
        struct stat st {};
        ASSERT_EQ(stat((home + made).c_str(), &st), 0) << made;
        EXPECT_EQ(st.st_mode & 07777, 0700u) << made;
    }
}

// The same with a real full disk, the store and the journals on it: the
// completion and its retries find no space, the journal was allocated at the
// start and takes the outcome in place, and with room again the next run
// completes the record from it.
TEST_F(LineCliTest, ACompletionRefusedByAFullDiskIsCompletedFromTheJournalOnTheSameDisk) {
    const std::string mountPoint = path("small");
    std::filesystem::create_directory(mountPoint);
    if (mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=512k") != 0)
        GTEST_SKIP() << "cannot mount a small tmpfs here: " << std::strerror(errno);
    struct Restore {
        std::string at;
        std::optional<std::string> state;
        ~Restore() {
            if (state) setenv("XDG_STATE_HOME", state->c_str(), 1);
            else unsetenv("XDG_STATE_HOME");
            umount2(at.c_str(), MNT_DETACH);
        }
    } restore{mountPoint, std::getenv("XDG_STATE_HOME") ? std::optional<std::string>(std::getenv("XDG_STATE_HOME"))
                                                        : std::nullopt};
    setenv("XDG_STATE_HOME", (mountPoint + "/state").c_str(), 1);  // inherited by every brevonctl below

    put(sim::MakeFreshToken(kId));
    ASSERT_EQ(ctl("sim latency 3").exit, 0);
    Background line({"line", "run", path("p.bvp"), "--records", path("small/r.db"), "--create-records", "--password-file",
                     path("pw"), "--count", "1", "--serial", "1:0:12"},
                    path("run.out"), path("run.err"));
    ASSERT_TRUE(WaitUntil([&] { return pendingRecords(true, "small/r.db") == 1; }, 30s)) << line.err();
    {
        std::ofstream fill(mountPoint + "/filler", std::ios::binary);
        const std::string chunk(4096, 'x');
        while (fill.write(chunk.data(), static_cast<std::streamsize>(chunk.size()))) {
        }
    }
    const auto exit = line.wait(60s);
    ASSERT_TRUE(exit);
    EXPECT_EQ(*exit, 1) << line.out() << line.err();
    EXPECT_NE(line.out().find("failed"), std::string::npos) << line.out();
    EXPECT_NE(line.err().find("pozostaje oczekujący"), std::string::npos) << line.err();
    EXPECT_EQ(pendingRecords(false, "small/r.db"), 1) << "the store itself holds no completion";
    expectProgrammed(get("01020304"), 1);

    std::filesystem::remove(mountPoint + "/filler");
    ASSERT_EQ(ctl("sim latency 0").exit, 0);
    const CliRun next = runOnAFreshToken("small/r.db");
    ASSERT_EQ(next.exit, 0) << next.err;
    EXPECT_EQ(next.err.find("oznaczone jako przerwane"), std::string::npos) << next.err;
    EXPECT_NE(next.err.find("Rekordy poprzedniej serii uzupełnione z jej dziennika wyników: 1."), std::string::npos)
        << next.err;
    const CliRun listed = ctl("line report '" + path("small/r.db") + "' --json");
    ASSERT_EQ(listed.exit, 0) << listed.err;
    const json records = json::parse(listed.out).at("records");
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0]["status"], "unconfirmed") << records[0].dump();
    EXPECT_EQ(records[0]["step"], "record");
    const std::string why = records[0]["message"];
    EXPECT_TRUE(why.find("full") != std::string::npos || why.find("No space") != std::string::npos) << why;
    EXPECT_EQ(records[1]["status"], "ok");
}

// One fault injected into the simulated token and the outcome it must lead to. When ok is true the
// test does not look at step.
struct FaultCase {
    const char* name;
    const char* fault;  // brevonctl sim fault options
    bool ok;            // the run still ends verified
    const char* step;   // else the step recorded
};

// WithParamInterface adds GetParam to the existing fixture, so these cases share its project,
// paths and helpers.
class LineFaults : public LineCliTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(LineFaults, TheRecordSaysWhatHappenedAndOkMeansVerified) {
    put(sim::MakeFreshToken(kId));
    // The fault is set for the token by its ID, so the token must be on the bench first.
    ASSERT_EQ(ctl(std::string("sim fault 01020304 ") + GetParam().fault).exit, 0);
    const CliRun r = ctl(runArgs("--count 1 --serial 500:0:12"));
    const json records = report();
    ASSERT_EQ(records.size(), 1u) << r.err;
    const json& rec = records[0];
    // The serial is recorded for a failed token as well, which keeps it from being given to
    // another one.
    EXPECT_EQ(rec["serial"], 500);
    if (GetParam().ok) {
        EXPECT_EQ(r.exit, 0) << r.out << r.err;
        EXPECT_EQ(rec["status"], "ok");
    } else {
        EXPECT_EQ(r.exit, 1) << r.out;
        EXPECT_EQ(rec["status"], "failed");
        EXPECT_EQ(rec["step"], GetParam().step) << rec.dump();
        EXPECT_FALSE(rec["message"].get<std::string>().empty());
        EXPECT_NE(r.out.find("failed"), std::string::npos) << r.out;
        // The operator's output and the stored record must give the same reason, not two
        // separately worded ones.
        EXPECT_NE(r.out.find(rec["message"].get<std::string>()), std::string::npos) << r.out;
    }
    // Whatever the fault: ok only when the token really holds the project.
    if (rec["status"] == "ok") expectProgrammed(get("01020304"), 500);
}

// The --at positions depend on how many exchanges programming takes: an unplug at 69 is recorded
// as program, one at 72 as verify. Adding or removing an exchange means choosing these numbers
// again. The one case that ends ok is a single failed find. The names become part of the test
// names, so they must be unique and consist of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Calls, LineFaults,
    ::testing::Values(FaultCase{"FindFailsOnce", "--on find --status 0x500", true, ""},
                      FaultCase{"StartRefused", "--on start --status 0x700", false, "program"},
                      FaultCase{"EndFails", "--on end --at 2 --status 0x500", false, "program"},
                      FaultCase{"OpenHardware", "--talk-status 0x500", false, "program"},
                      FaultCase{"BadCheckInMemory", "--at 8 --bad-check", false, "program"},
                      FaultCase{"ZeroCounterInCounters", "--at 35 --zero-counter", false, "program"},
                      FaultCase{"DamagedInPasswords", "--at 62 --status-byte 0x13", false, "program"},
                      FaultCase{"UnplugAtFirstTalk", "--unplug", false, "program"},
                      FaultCase{"UnplugInMemory", "--at 12 --unplug", false, "program"},
                      FaultCase{"UnplugInCounters", "--at 45 --unplug", false, "program"},
                      FaultCase{"UnplugAtLastTalk", "--at 69 --unplug", false, "program"},
                      FaultCase{"UnplugInVerify", "--at 72 --unplug", false, "verify"},
                      FaultCase{"BadCheckInVerify", "--at 80 --bad-check", false, "verify"},
                      FaultCase{"UnplugAtStart", "--on start --at 3 --unplug", false, "program"}),
    [](const auto& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace brevon::test
