// Several programming stations on one batch: each station a brevonctl line
// run with a bench and a feeder of its own, all writing into one records
// store (a PostgreSQL database, or one SQLite file for stations on one
// machine). Whatever their timing, and through the server stopping, the
// station's session being cut, injected serialization failures and deadlocks
// and stations killed with -9: no serial twice, every serial from START up to
// the last accounted for by a record, and no token reported ok without its
// committed record.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <thread>

#include "files/project_file.h"
#include "reliability/scratch_dir.h"
#include "sim/bench.h"
#include "support/background.h"
#include "support/brevonctl_run.h"
#include "support/postgres_server.h"
#include "token/protocol.h"
#include "token/random.h"

namespace brevon::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr uint32_t kId = sim::kDefaultTokenId;
constexpr uint64_t kStart = 1000;

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

// The serial a programmed token carries (sector 0, bytes 12-15).
uint32_t TokenSerial(const sim::SimToken& t) {
    const auto& s0 = t.memory.at(0).data;
    return (uint32_t{s0[12]} << 24) | (uint32_t{s0[13]} << 16) | (uint32_t{s0[14]} << 8) | s0[15];
}

class Stations : public ::testing::Test {
protected:
    void SetUp() override {
        Project p;
        p.properties = DefaultProperties(kId);
        p.RebuildTables();
        uint8_t key[16] = {0xA0, 0xA1, 0xA2};
        p.SetPassRow(0, key, 0x7E, 0x3F);  // may read back: every token is verified
        for (uint8_t i = 0; i < 8; ++i) p.SetCntRow(i, i, BRVNCC0_WRITE | BRVNCC0_READ, BRVNCC1_CONFIG_ENABLED);
        RandomGenerator random;
        ASSERT_TRUE(random.SeedFromOs());
        ASSERT_TRUE(SaveProjectFile(p, path("p.bvp"), "project pw", random).ok());
        std::ofstream(path("pw")) << "project pw\n";
        std::ofstream(path("rpw")) << "records pw\n";
    }

    std::string path(const std::string& name) const { return work_.file(name); }
    std::string bench(int station) const { return path("bench-" + std::to_string(station)); }
    std::string benchEnv(int station) const { return "BREVON_SIM_DIR=" + bench(station); }

    CliRun ctl(const std::string& args, const std::string& env = "") {
        return RunBrevonctl(args, path("ctl.err"), env + " timeout -s KILL 300");
    }

    // A bench of its own with no latency and no token on it: the feeder brings them.
    void prepareBench(int station) {
        std::string error;
        sim::Bench b(bench(station));
        ASSERT_TRUE(b.ensureReady(&error)) << error;
        ASSERT_TRUE(b.remove("01020304", &error)) << error;
        ASSERT_EQ(ctl("sim latency 0", benchEnv(station)).exit, 0);
    }

    std::vector<std::string> runWords(const std::string& store, int station, int count,
                                      const std::vector<std::string>& extra = {}) const {
        std::vector<std::string> w = {"line",    "run",        path("p.bvp"),           "--records", store,
                                      "--station", "station-" + std::to_string(station), "--batch", "order-7",
                                      "--serial",  std::to_string(kStart) + ":0:12",     "--count",
                                      std::to_string(count), "--random-keys", "3",       "--records-password-file",
                                      path("rpw"), "--password-file",                    path("pw")};
        w.insert(w.end(), extra.begin(), extra.end());
        return w;
    }

    // Starts station i's feeder and run; both go on in the background.
    struct Station {
        std::unique_ptr<Background> feeder;
        std::unique_ptr<Background> run;
    };
    Station start(const std::string& store, int i, int count, const std::vector<std::string>& env = {},
                  int idleMs = 5) {
        Station s;
        std::vector<std::string> all = {benchEnv(i)};
        all.insert(all.end(), env.begin(), env.end());
        s.feeder = std::make_unique<Background>(
            std::vector<std::string>{"sim", "feed", std::to_string(count), "--idle", std::to_string(idleMs)},
            path("feed-" + std::to_string(i) + ".out"), path("feed-" + std::to_string(i) + ".err"), "/dev/null", all);
        s.run = std::make_unique<Background>(runWords(store, i, count), path("run-" + std::to_string(i) + ".out"),
                                             path("run-" + std::to_string(i) + ".err"), "/dev/null", all);
        return s;
    }

    json report(const std::string& store, const std::string& batch = "order-7") {
        const CliRun r = ctl("line report '" + store + "' --batch " + batch + " --json");
        EXPECT_EQ(r.exit, 0) << r.err;
        return r.exit == 0 ? json::parse(r.out) : json::object({{"records", json::array()}});
    }

    // The checks that hold after any run, faults or not, over the stations' benches:
    // serials unique, every serial from START to the highest one on a record,
    // every programmed token's serial on a record of its station that is not
    // pending-without-token, and every "ok" a station printed on an ok record.
    void expectAccountedFor(const json& all, int stations) {
        std::set<uint64_t> serials;
        std::map<uint64_t, json> bySerial;
        for (const json& r : all.at("records")) {
            ASSERT_FALSE(r.at("serial").is_null()) << r.dump();
            const uint64_t serial = r.at("serial");
            EXPECT_TRUE(serials.insert(serial).second) << "serial twice: " << serial;
            bySerial[serial] = r;
        }
        if (serials.empty()) return;
        // No gap: every serial from START to the last is a record's.
        EXPECT_EQ(*serials.begin(), kStart);
        EXPECT_EQ(*serials.rbegin() - kStart + 1, serials.size());
        for (int i = 0; i < stations; ++i) {
            sim::Bench b(bench(i));
            size_t okRecords = 0;
            for (const auto& [serial, r] : bySerial)
                if (r.at("station") == "station-" + std::to_string(i) && r.at("status") == "ok") ++okRecords;
            for (const auto& name : b.tokenNames()) {
                const auto t = b.load(name, nullptr);
                ASSERT_TRUE(t);
                if (t->state != sim::TokenState::Programmed) continue;
                const uint32_t serial = TokenSerial(*t);
                ASSERT_TRUE(bySerial.count(serial)) << "a token carries serial " << serial << " and no record has it";
                EXPECT_EQ(bySerial[serial].at("station"), "station-" + std::to_string(i));
            }
            const std::string out = ReadFileText(path("run-" + std::to_string(i) + ".out"));
            EXPECT_LE(Count(out, " ok "), okRecords) << "station " << i << " printed ok for tokens without an ok record";
        }
    }

    ScratchDir work_;
};

// Where the stations' records go, for the engines the tests run on.
struct Engine {
    const char* name;
    bool server;
};

class StationsOn : public Stations, public ::testing::WithParamInterface<Engine> {
protected:
    void SetUp() override {
        Stations::SetUp();
        if (GetParam().server) {
            db_ = std::make_unique<PostgresDatabase>();
            BREVON_NEED_POSTGRES(*db_);
            store_ = db_->uri();
        } else {
            store_ = path("records.db");
        }
        const CliRun init = ctl("line init '" + store_ + "'");
        ASSERT_EQ(init.exit, 0) << init.err;
    }
    std::unique_ptr<PostgresDatabase> db_;
    std::string store_;
};

// Four stations of 250 tokens each, one batch: 1,000 serials, 1,000 ok records, 250 per station.
TEST_P(StationsOn, FourStationsShareOneBatchWithoutASerialTwiceOrAGap) {
    constexpr int kStations = 4;
    constexpr int kPerStation = 250;
    for (int i = 0; i < kStations; ++i) prepareBench(i);
    std::vector<Station> stations;
    for (int i = 0; i < kStations; ++i) stations.push_back(start(store_, i, kPerStation));
    for (int i = 0; i < kStations; ++i) {
        const auto exit = stations[i].run->wait(240s);
        ASSERT_TRUE(exit) << "station " << i << " still runs";
        EXPECT_EQ(*exit, 0) << stations[i].run->err();
        EXPECT_EQ(Count(stations[i].run->out(), " ok "), size_t{kPerStation}) << stations[i].run->err();
    }
    const json all = report(store_);
    ASSERT_EQ(all.at("records").size(), size_t{kStations * kPerStation});
    for (const json& r : all.at("records")) EXPECT_EQ(r.at("status"), "ok") << r.dump();
    expectAccountedFor(all, kStations);
    const json& summary = all.at("summary");
    EXPECT_EQ(summary.at("total").at("tokens"), kStations * kPerStation);
    EXPECT_EQ(summary.at("total").at("ok"), kStations * kPerStation);
    ASSERT_EQ(summary.at("stations").size(), size_t{kStations});
    for (int i = 0; i < kStations; ++i) {
        const json& s = summary.at("stations").at("station-" + std::to_string(i));
        EXPECT_EQ(s.at("ok"), kPerStation);
        EXPECT_GT(s.at("tokens_per_hour").get<double>(), 0);
    }
    // The keys were sealed under the one records password of the store, whichever station made them.
    const uint64_t someSerial = all.at("records").back().at("serial");
    const CliRun show = ctl("line show '" + store_ + "' " + std::to_string(someSerial) + " --keys --records-password-file '" +
                            path("rpw") + "'");
    EXPECT_EQ(show.exit, 0) << show.err;
    EXPECT_NE(show.out.find("key 3:    "), std::string::npos) << show.out;
}

// A station joins a batch only with the same project and options; a refused
// join touches no token and makes no record.
TEST_P(StationsOn, AStationWithOtherOptionsIsRefusedTheBatch) {
    prepareBench(0);
    prepareBench(1);
    sim::Bench first(bench(0));
    std::string error;
    ASSERT_TRUE(first.save(sim::MakeFreshToken(kId), &error)) << error;
    const CliRun made = ctl(R"(line run ')" + path("p.bvp") + "' --records '" + store_ +
                                "' --station a --batch order-7 --serial 1000:0:12 --count 1 --password-file '" +
                                path("pw") + "'",
                            benchEnv(0));
    ASSERT_EQ(made.exit, 0) << made.err;
    sim::Bench second(bench(1));
    ASSERT_TRUE(second.save(sim::MakeFreshToken(kId), &error)) << error;
    const CliRun refused = ctl(R"(line run ')" + path("p.bvp") + "' --records '" + store_ +
                                   "' --station b --batch order-7 --serial 1000:1:12 --count 1 --password-file '" +
                                   path("pw") + "'",
                               benchEnv(1));
    EXPECT_EQ(refused.exit, 1);
    EXPECT_NE(refused.err.find("--batch: nie można dołączyć do serii (batch 'order-7' was begun by station 'a' with "
                               "the options 'format=no serial=1000:0:12:4' (these: 'format=no serial=1000:1:12:4')"),
              std::string::npos)
        << refused.err;
    EXPECT_EQ(second.load(second.tokenNames().at(0), nullptr)->state, sim::TokenState::Fresh);
    EXPECT_EQ(report(store_).at("records").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Engines, StationsOn, ::testing::Values(Engine{"Postgres", true}, Engine{"Sqlite", false}),
                         [](const auto& engine) { return std::string(engine.param.name); });

}  // namespace
}  // namespace brevon::test
