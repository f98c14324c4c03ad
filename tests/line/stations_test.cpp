// Several programming stations on one batch: each station a brevonctl line
// run with a bench and a feeder of its own, all writing into one records
// store (a PostgreSQL database, or one SQLite file for stations on one
// machine). Whatever their timing, and through the server stopping, the
// station's session being cut, injected serialization failures and deadlocks
// and stations killed with -9: no serial twice, every serial from START up to
// the last accounted for by a record, and no token reported ok without its
// committed record.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "files/project_file.h"
#include "frame/protocol.h"
#include "line/records.h"
#include "reliability/scratch_dir.h"
#include "sim/bench.h"
#include "support/background.h"
#include "support/brevonctl_run.h"
#include "support/postgres_server.h"
#include "support/records_downgrade.h"
#include "token/random.h"

namespace brevon::test {
namespace {

// How long a feeder waits after the line's last exchange before it takes the
// token away. Under the sanitizers, with the whole suite beside it, a station
// can pause longer than that in the middle of a token; the feeder would then
// pull a token in work (the line records it failed, rightly, and the test
// counts it).
#if defined(__SANITIZE_ADDRESS__)
constexpr int kFeederIdleMs = 300;
#else
constexpr int kFeederIdleMs = 50;
#endif
// The feeders that follow a station's events take a token away after this
// long unused only when its station stopped in the middle of it.
constexpr int kStoppedStationIdleMs = 2000;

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
        p.setProperties(DefaultProperties(kId));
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
        sim::Bench b(bench(station));
        ASSERT_EQ(b.ensureReady().text(), "");
        ASSERT_EQ(b.remove("01020304").text(), "");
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
                  int idleMs = kStoppedStationIdleMs) {
        Station s;
        std::vector<std::string> all = {benchEnv(i)};
        all.insert(all.end(), env.begin(), env.end());
        // The feeder follows the station's events as its operator would; the idle time only takes away a
        // token whose station was killed or stopped in the middle of it.
        const std::string events = path("events-" + std::to_string(i) + ".jsonl");
        s.feeder = std::make_unique<Background>(
            std::vector<std::string>{"sim", "feed", std::to_string(count), "--events", events, "--idle",
                                     std::to_string(idleMs)},
            path("feed-" + std::to_string(i) + ".out"), path("feed-" + std::to_string(i) + ".err"), "/dev/null", all);
        s.run = std::make_unique<Background>(runWords(store, i, count, {"--events", events}),
                                             path("run-" + std::to_string(i) + ".out"),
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
                const auto t = b.load(name);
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

// Four stations of 250 tokens each, one batch: 1,000 serials, 1,000 ok records, 250 per station. Under the
// sanitizers, which look for memory faults rather than at the scale, 60 each keep the run inside its time.
TEST_P(StationsOn, FourStationsShareOneBatchWithoutASerialTwiceOrAGap) {
    constexpr int kStations = 4;
#if defined(__SANITIZE_ADDRESS__)
    constexpr int kPerStation = 60;
#else
    constexpr int kPerStation = 250;
#endif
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
// The operator swaps tokens while the station looks away (the next fresh
// token plugged in before the finished one is pulled, so the station never
// sees its place empty): the fresh token is taken, not waited on for removal.
TEST_P(StationsOn, AFreshTokenPluggedBeforeTheFinishedOneIsPulledIsTaken) {
    prepareBench(0);
    sim::Bench b(bench(0));
    ASSERT_EQ(b.save(sim::MakeFreshToken(kId)).text(), "");
    Background run(runWords(store_, 0, 2), path("run.out"), path("run.err"), "/dev/null", {benchEnv(0)});
    ASSERT_TRUE(WaitUntil([&] { return Count(run.out(), " ok ") == 1; }, 60s)) << run.err();
    sim::SimToken next = sim::MakeFreshToken(kId);
    next.name = "next";
    ASSERT_EQ(b.save(next).text(), "");
    ASSERT_EQ(b.remove(b.tokenNames().at(0) == "next" ? b.tokenNames().at(1) : b.tokenNames().at(0)).text(), "");
    const auto exit = run.wait(60s);
    ASSERT_TRUE(exit) << "the station still waits for the fresh token's removal: " << run.err();
    EXPECT_EQ(*exit, 0) << run.err();
    EXPECT_EQ(Count(run.out(), " ok "), 2u) << run.out();
    EXPECT_EQ(b.load("next")->state, sim::TokenState::Programmed);
}

TEST_P(StationsOn, AStationWithOtherOptionsIsRefusedTheBatch) {
    prepareBench(0);
    prepareBench(1);
    sim::Bench first(bench(0));
    ASSERT_EQ(first.save(sim::MakeFreshToken(kId)).text(), "");
    // The store from the environment, as a station's set-up gives it.
    const CliRun made = ctl(R"(line run ')" + path("p.bvp") +
                                "' --station a --batch order-7 --serial 1000:0:12 --count 1 --password-file '" +
                                path("pw") + "'",
                            benchEnv(0) + " BREVON_RECORDS='" + store_ + "'");
    ASSERT_EQ(made.exit, 0) << made.err;
    EXPECT_NE(made.err.find("of 'order-7' at station 'a' in "), std::string::npos) << made.err;
    sim::Bench second(bench(1));
    ASSERT_EQ(second.save(sim::MakeFreshToken(kId)).text(), "");
    const CliRun refused = ctl(R"(line run ')" + path("p.bvp") + "' --records '" + store_ +
                                   "' --station b --batch order-7 --serial 1000:1:12 --count 1 --password-file '" +
                                   path("pw") + "'",
                               benchEnv(1));
    EXPECT_EQ(refused.exit, 1);
    EXPECT_NE(refused.err.find(
                  "--batch: nie można dołączyć do serii (seria 'order-7' została rozpoczęta przez stanowisko 'a' "
                  "z opcjami 'formatowanie: nie, numer seryjny: 1000:0:12:4' (te: 'formatowanie: nie, numer seryjny: "
                  "1000:1:12:4')"),
              std::string::npos)
        << refused.err;
    EXPECT_EQ(second.load(second.tokenNames().at(0))->state, sim::TokenState::Fresh);
    EXPECT_EQ(report(store_).at("records").size(), 1u);
    // Names that cannot be a station's or a batch's are wrong options (exit 2), refused before the store.
    const struct {
        std::string option;
        std::string message;
    } names[] = {
        {"--station ''", "--station: niepoprawna nazwa stanowiska (nazwa stanowiska jest pusta)"},
        {"--station ' a'", "--station: niepoprawna nazwa stanowiska (nazwa stanowiska zaczyna się lub kończy odstępem)"},
        {"--batch 42", "--batch: niepoprawna nazwa serii (nazwa serii nie może być liczbą"},
        {"--batch \"$(printf 'a\\tb')\"",
         "--batch: niepoprawna nazwa serii (nazwa serii zawiera znak sterujący, kierunku tekstu lub niewidoczny (U+0009))"},
        {"--station \"$(printf 'a\\342\\200\\256b')\"", "nazwa stanowiska zawiera znak sterujący, kierunku tekstu lub "
                                                          "niewidoczny (U+202E)"},
        {"--station \"$(printf 'a\\302\\233b')\"", "niewidoczny (U+009B)"},
        {"--station \"$(printf 'a\\342\\200\\213b')\"", "niewidoczny (U+200B)"},
        {"--batch \"$(printf 'a\\342\\200\\250b')\"", "niewidoczny (U+2028)"},
        {"--station \"$(printf 'a\\377b')\"", "nazwa stanowiska nie jest tekstem UTF-8"},
    };
    for (const auto& n : names) {
        const CliRun bad = ctl(R"(line run ')" + path("p.bvp") + "' --records '" + store_ + "' " + n.option +
                                   " --count 1 --password-file '" + path("pw") + "'",
                               benchEnv(1));
        EXPECT_EQ(bad.exit, 2) << n.option << "\n" << bad.err;
        EXPECT_NE(bad.err.find(n.message), std::string::npos) << n.option << "\n" << bad.err;
    }
    EXPECT_EQ(second.load(second.tokenNames().at(0))->state, sim::TokenState::Fresh);
}

// Every "serial N ok" a station printed is an ok record of that station.
void ExpectPrintedOkRecorded(const std::string& out, const json& all, const std::string& station) {
    std::map<uint64_t, json> bySerial;
    for (const json& r : all.at("records"))
        if (!r.at("serial").is_null()) bySerial[r.at("serial").get<uint64_t>()] = r;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        const size_t at = line.find(" serial ");
        if (at == std::string::npos || line.find(" ok ") == std::string::npos) continue;
        const uint64_t serial = std::stoull(line.substr(at + 8));
        ASSERT_TRUE(bySerial.count(serial)) << line;
        EXPECT_EQ(bySerial[serial].at("status"), "ok") << line;
        EXPECT_EQ(bySerial[serial].at("station"), station) << line;
    }
}

// Faults on the server's side: a server of the test's own where it is stopped.
class StationFaults : public Stations {
protected:
    void SetUp() override {
        Stations::SetUp();
        if (::testing::Test::IsSkipped() || ::testing::Test::HasFatalFailure()) return;
        db_ = std::make_unique<PostgresDatabase>();
        BREVON_NEED_POSTGRES(*db_);
        store_ = db_->uri();
        const CliRun init = ctl("line init '" + store_ + "'");
        ASSERT_EQ(init.exit, 0) << init.err;
    }
    // A server for this test alone (it is stopped and started again).
    void privateServer() {
        const char* script = std::getenv("BREVON_POSTGRES_SERVER_SCRIPT");
        ASSERT_NE(script, nullptr);
        script_ = script;
        state_ = path("server.state");
        ASSERT_EQ(std::system(("'" + script_ + "' start '" + state_ + "'").c_str()), 0);
        PostgresServer own = PostgresServer::FromState(state_);
        ASSERT_EQ(own.unavailable, "");
        db_ = std::make_unique<PostgresDatabase>(own);
        ASSERT_TRUE(db_->ready()) << db_->why();
        store_ = db_->uri();
        const CliRun init = ctl("line init '" + store_ + "'");
        ASSERT_EQ(init.exit, 0) << init.err;
    }
    // Every station's run ends, and ends well.
    void expectAllEndWell(std::vector<Station>& stations) {
        for (size_t i = 0; i < stations.size(); ++i) {
            const auto exit = stations[i].run->wait(120s);
            ASSERT_TRUE(exit) << "station " << i << " still runs";
            EXPECT_EQ(*exit, 0) << stations[i].run->err();
        }
    }
    // The batch holds `records` records, every one ok and accounted for.
    void expectAllOk(size_t records, int stations) {
        const json all = report(store_);
        EXPECT_EQ(all.at("records").size(), records);
        for (const json& r : all.at("records")) EXPECT_EQ(r.at("status"), "ok") << r.dump();
        expectAccountedFor(all, stations);
    }
    void server(const char* command) {
        ASSERT_EQ(std::system(("'" + script_ + "' " + command + " '" + state_ + "'").c_str()), 0) << command;
    }
    void TearDown() override {
        if (!state_.empty()) {
            db_.reset();
            server("stop");
        }
    }
    std::unique_ptr<PostgresDatabase> db_;
    std::string store_;
    std::string script_;
    std::string state_;
};

// Two stations run through the server's stop and start: the token in work
// waits for its record, nothing is lost, nothing taken twice.
TEST_F(StationFaults, TheServerStoppedMidRunAndStartedAgain) {
    db_.reset();
    privateServer();
    for (int i = 0; i < 2; ++i) {
        prepareBench(i);
        ASSERT_EQ(ctl("sim latency 1", benchEnv(i)).exit, 0);
    }
    std::vector<Station> stations;
    for (int i = 0; i < 2; ++i) stations.push_back(start(store_, i, 30, {"BREVON_RECORDS_RETRY_SECONDS=60"}));
    ASSERT_TRUE(WaitUntil([&] { return Count(stations[0].run->out(), " ok ") >= 5; }, 60s)) << stations[0].run->err();
    // Back within a second: the feeders (an operator) wait 3 s for a line that sees no token before
    // they plug the next one anyway, which a line still waiting for the server would take for the old one.
    server("pause");
    std::this_thread::sleep_for(1000ms);
    server("resume");
    ASSERT_NO_FATAL_FAILURE(expectAllEndWell(stations));
    expectAllOk(60, 2);
}

// A TCP proxy in front of the server's socket that can stop forwarding, as
// a frozen network or a stopped middle box does: the connection stays up and
// nothing comes back.
class FreezingProxy {
public:
    explicit FreezingProxy(std::string socketPath) : socket_(std::move(socketPath)) {
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 16) != 0 ||
            ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &length) != 0)
            return;
        port_ = ntohs(a.sin_port);
        accept_ = std::thread([this] { acceptLoop(); });
    }
    ~FreezingProxy() {
        stop_ = true;
        if (accept_.joinable()) accept_.join();
        for (auto& t : pumps_) t.join();
        ::close(listen_);
    }
    int port() const { return port_; }
    void freeze(bool frozen) { frozen_ = frozen; }

private:
    void acceptLoop() {
        while (!stop_) {
            pollfd p{listen_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0 || frozen_) continue;  // frozen: even new connections wait
            const int client = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            const int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un u{};
            u.sun_family = AF_UNIX;
            std::snprintf(u.sun_path, sizeof u.sun_path, "%s", socket_.c_str());
            if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&u), sizeof u) != 0) {
                ::close(client);
                if (server >= 0) ::close(server);
                continue;
            }
            pumps_.emplace_back([this, client, server] { pump(client, server); });
        }
    }
    void pump(int a, int b) {
        char buffer[16384];
        while (!stop_) {
            if (frozen_) {
                std::this_thread::sleep_for(20ms);
                continue;
            }
            pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
            if (::poll(p, 2, 50) <= 0) continue;
            bool closed = false;
            for (int k = 0; k < 2 && !closed; ++k) {
                if ((p[k].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
                const ssize_t n = ::read(p[k].fd, buffer, sizeof buffer);
                // MSG_NOSIGNAL: a peer that has gone ends this pump, not the test with SIGPIPE.
                closed = n <= 0 || ::send(p[1 - k].fd, buffer, static_cast<size_t>(n), MSG_NOSIGNAL) != n;
            }
            if (closed) break;
        }
        ::close(a);
        ::close(b);
    }
    std::string socket_;
    int listen_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> frozen_{false};
    std::thread accept_;
    std::vector<std::thread> pumps_;  // added to by the accept loop alone, joined after it
};

// The connection freezes in the middle of the run (nothing forwarded, for
// far longer than the retry budget): the station stops within the budget and
// a bounded wait, with the reason, instead of waiting for ever.
TEST_F(StationFaults, AFrozenConnectionStopsTheStationWithinItsBudget) {
    db_.reset();
    privateServer();
    FreezingProxy proxy(PostgresServer::FromState(state_).host + "/.s.PGSQL.5432");
    ASSERT_NE(proxy.port(), 0);
    const std::string viaProxy =
        "postgresql://" + db_->server().user + "@127.0.0.1:" + std::to_string(proxy.port()) + "/" + db_->name();
    prepareBench(0);
    ASSERT_EQ(ctl("sim latency 3", benchEnv(0)).exit, 0);
    Station s = start(viaProxy, 0, 1000, {"BREVON_RECORDS_RETRY_SECONDS=4"});
    ASSERT_TRUE(WaitUntil([&] { return Count(s.run->out(), " ok ") >= 2; }, 60s)) << s.run->err();
    proxy.freeze(true);
    const auto frozenAt = std::chrono::steady_clock::now();
    const auto exit = s.run->wait(90s);
    const auto took = std::chrono::steady_clock::now() - frozenAt;
    proxy.freeze(false);
    s.feeder->signal(SIGTERM);
    s.feeder->wait(10s);
    ASSERT_TRUE(exit) << "the station still waits after 90 s: " << s.run->err();
    EXPECT_EQ(*exit, 1) << s.run->err();
    EXPECT_LT(took, 60s);
    // The freeze meets either a statement in flight or the reconnection after it: both are bounded and named.
    const std::string& err = s.run->err();
    EXPECT_TRUE(err.find("nie odpowiedział w ciągu") != std::string::npos ||
                err.find("timeout expired (ponawiano przez 4 s)") != std::string::npos)
        << err;
    // What the station printed as ok is ok on the server.
    ExpectPrintedOkRecorded(s.run->out(), report(store_), "station-0");
}

// "ok" and exit 0 mean on the server's disk: the server crashes (stopped
// at once) as soon as a one-token run has ended well, and its record is ok,
// round after round.
TEST_F(StationFaults, AServerCrashRightAfterTheRunLosesNotItsLastRecord) {
    db_.reset();
    privateServer();
    prepareBench(0);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        Station s = start(store_, 0, 1);
        const auto exit = s.run->wait(60s);
        ASSERT_TRUE(exit);
        ASSERT_EQ(*exit, 0) << s.run->err();
        server("crash");
        server("resume");
        s.feeder->signal(SIGTERM);
        s.feeder->wait(10s);
        const json all = report(store_);
        ASSERT_EQ(all.at("records").size(), static_cast<size_t>(round + 1)) << all.dump();
        for (const json& r : all.at("records")) EXPECT_EQ(r.at("status"), "ok") << r.dump();
        sim::Bench b(bench(0));
        for (const auto& name : b.tokenNames()) (void)b.remove(name);
    }
}

// Longer than the retry budget: the station stops with the reason, its
// record stays pending, and the station's next run marks it.
TEST_F(StationFaults, AStationThatCannotReachTheServerForLongStopsAndItsNextRunAccountsForIt) {
    db_.reset();
    privateServer();
    prepareBench(0);
    ASSERT_EQ(ctl("sim latency 3", benchEnv(0)).exit, 0);  // a token takes half a second
    Station s = start(store_, 0, 30, {"BREVON_RECORDS_RETRY_SECONDS=2"});
    ASSERT_TRUE(WaitUntil([&] { return Count(s.run->out(), " ok ") >= 2; }, 60s)) << s.run->err();
    // The server goes while a token is in work: its completion cannot be written.
    ASSERT_TRUE(WaitUntil(
        [&] {
            std::string n;
            return db_->exec("SELECT count(*) FROM tokens WHERE status = 'pending' AND token_id IS NOT NULL", &n) ==
                       "" &&
                   n == "1";
        },
        30s));
    server("pause");
    const auto exit = s.run->wait(60s);
    ASSERT_TRUE(exit);
    EXPECT_EQ(*exit, 1);
    EXPECT_NE(s.run->err().find("ponawiano przez 2 s"), std::string::npos) << s.run->err();
    const std::string firstOut = s.run->out();
    s.feeder->signal(SIGTERM);
    s.feeder->wait(10s);
    server("resume");
    json all = report(store_);
    ExpectPrintedOkRecorded(firstOut, all, "station-0");
    size_t pending = 0;
    for (const json& r : all.at("records")) pending += r.at("status") == "pending" ? 1 : 0;
    EXPECT_GE(pending, 1u) << all.dump();
    // The next run of the station marks what the stopped one left.
    sim::Bench b(bench(0));
    for (const auto& name : b.tokenNames()) (void)b.remove(name);
    Station next = start(store_, 0, 2, {"BREVON_RECORDS_RETRY_SECONDS=10"});
    const auto again = next.run->wait(60s);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, 0) << next.run->err();
    // The token in work when the server went is completed from the run's journal (unconfirmed, with
    // the reason), the record reserved ahead for the next one marked interrupted.
    EXPECT_NE(next.run->err().find("uzupełnione z jej dziennika wyników: 1."), std::string::npos) << next.run->err();
    all = report(store_);
    size_t unconfirmed = 0;
    for (const json& r : all.at("records")) {
        EXPECT_NE(r.at("status"), "pending") << r.dump();
        if (r.at("status") == "unconfirmed") {
            ++unconfirmed;
            EXPECT_NE(r.at("message").get<std::string>().find("ponawiano przez 2 s"), std::string::npos) << r.dump();
        }
    }
    EXPECT_EQ(unconfirmed, 1u) << all.dump();
    std::set<uint64_t> serials;
    for (const json& r : all.at("records")) EXPECT_TRUE(serials.insert(r.at("serial").get<uint64_t>()).second);
}

// The stations' sessions are cut again and again (pg_terminate_backend):
// each station connects again and goes on.
TEST_F(StationFaults, TheStationsSessionsAreCutAndTheyGoOn) {
    for (int i = 0; i < 2; ++i) {
        prepareBench(i);
        ASSERT_EQ(ctl("sim latency 1", benchEnv(i)).exit, 0);
    }
    std::vector<Station> stations;
    for (int i = 0; i < 2; ++i) stations.push_back(start(store_, i, 30, {"BREVON_RECORDS_RETRY_SECONDS=30"}));
    int cut = 0;
    for (int round = 0; round < 12 && stations[0].run->running(); ++round) {
        std::this_thread::sleep_for(150ms);
        std::string n;
        EXPECT_EQ(db_->exec("SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE application_name LIKE"
                            " 'brevon station-%'",
                            &n),
                  "");
        cut += n.empty() ? 0 : std::stoi(n);
    }
    EXPECT_GT(cut, 0);
    ASSERT_NO_FATAL_FAILURE(expectAllEndWell(stations));
    expectAllOk(60, 2);
}

// Every third write to the tokens fails as a serialization failure or a
// deadlock would: the stations run it again and nothing shows.
TEST_F(StationFaults, SerializationFailuresAndDeadlocksAreRunAgain) {
    ASSERT_EQ(db_->exec("CREATE SEQUENCE injected;"
                        "CREATE FUNCTION inject() RETURNS trigger LANGUAGE plpgsql AS $$ DECLARE n bigint; BEGIN"
                        "  n := nextval('injected');"
                        "  IF n % 3 = 1 THEN RAISE EXCEPTION 'injected conflict %', n USING ERRCODE ="
                        "    CASE WHEN n % 2 = 1 THEN '40001' ELSE '40P01' END; END IF;"
                        "  RETURN NEW; END $$;"
                        "CREATE TRIGGER inject BEFORE INSERT OR UPDATE ON tokens FOR EACH ROW EXECUTE FUNCTION inject();"),
              "");
    for (int i = 0; i < 3; ++i) prepareBench(i);
    std::vector<Station> stations;
    for (int i = 0; i < 3; ++i) stations.push_back(start(store_, i, 20));
    ASSERT_NO_FATAL_FAILURE(expectAllEndWell(stations));
    std::string injected;
    ASSERT_EQ(db_->exec("SELECT last_value FROM injected", &injected), "");
    EXPECT_GT(std::stoi(injected), 60);  // every write went through the trigger, a third of them failed
    expectAllOk(60, 3);
}

// A station killed with -9 at random points (BREVON_KILL_ROUNDS times, 3 by
// default; scripts/line_stations.sh does 20) while another goes on: every
// record accounted for after the killed station's next run or `line recover`.
TEST_F(StationFaults, AStationKilledAtRandomPointsLosesNothing) {
    const char* roundsText = std::getenv("BREVON_KILL_ROUNDS");
    const int rounds = roundsText != nullptr ? std::atoi(roundsText) : 3;
    for (int i = 0; i < 2; ++i) {
        prepareBench(i);
        ASSERT_EQ(ctl("sim latency 1", benchEnv(i)).exit, 0);
    }
    Station steady = start(store_, 1, 10 * (rounds + 2));
    auto feeder = std::make_unique<Background>(
        std::vector<std::string>{"sim", "feed", "100000", "--idle", std::to_string(kFeederIdleMs), "--keep"},
        path("feed-0.out"), path("feed-0.err"), "/dev/null", std::vector<std::string>{benchEnv(0)});
    std::mt19937 random(std::random_device{}());
    std::vector<std::string> outputs;
    // This station's record of a token it has found and not finished: a kill now lands inside that token.
    std::string lastSeen;
    const auto inToken = [&] {
        const CliRun r = ctl("line report '" + store_ + "' --json");
        lastSeen = r.out + r.err;
        if (r.exit != 0) return false;
        const json seen = json::parse(r.out);
        for (const json& t : seen.at("records"))
            if (t.at("station") == "station-0" && t.at("status") == "pending" && t.at("token_id") != "") return true;
        return false;
    };
    for (int round = 0; round < rounds; ++round) {
        // The first kill lands inside a token on purpose (slow exchanges, and
        // the kill only once the token's record names it); the others anywhere.
        const bool onPurpose = round == 0;
        if (onPurpose) {
            ASSERT_EQ(ctl("sim latency 20", benchEnv(0)).exit, 0);
        }
        Background run(runWords(store_, 0, 1000), path("kill.out"), path("kill.err"), "/dev/null", {benchEnv(0)});
        if (onPurpose) {
            ASSERT_TRUE(WaitUntil(inToken, 120s)) << run.err() << lastSeen;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(300 + random() % 1500));
        }
        run.signal(SIGKILL);
        if (onPurpose) {
            ASSERT_EQ(ctl("sim latency 1", benchEnv(0)).exit, 0);
        }
        ASSERT_TRUE(run.wait(10s));
        outputs.push_back(run.out());
        // `line recover` for every other round, the station's own next run for the rest.
        if (round % 2 == 1) {
            const CliRun recovered = ctl("line recover --station station-0 '" + store_ + "'");
            EXPECT_EQ(recovered.exit, 0) << recovered.err;
        }
    }
    feeder->signal(SIGTERM);
    feeder->wait(10s);
    const auto steadyExit = steady.run->wait(120s);
    ASSERT_TRUE(steadyExit);
    EXPECT_EQ(*steadyExit, 0) << steady.run->err();
    ASSERT_EQ(ctl("line recover --station station-0 '" + store_ + "'").exit, 0);
    const json all = report(store_);
    size_t interrupted = 0;
    for (const json& r : all.at("records")) {
        EXPECT_NE(r.at("status"), "pending") << r.dump();
        if (r.at("status") == "interrupted") ++interrupted;
    }
    EXPECT_GE(interrupted, 1u);
    for (const std::string& out : outputs) ExpectPrintedOkRecorded(out, all, "station-0");
    ExpectPrintedOkRecorded(steady.run->out(), all, "station-1");
    expectAccountedFor(all, 1);
}

// A migration role and a station role as the README makes them, on a database
// of their own.
struct ReadmeRoles {
    explicit ReadmeRoles(PostgresDatabase& database)
        : db(database), migrate(db.name() + "_migrate"), station(db.name() + "_station") {
        made = db.exec("CREATE ROLE " + migrate + " LOGIN; CREATE ROLE " + station + " LOGIN;"
                       "ALTER DATABASE " + db.name() + " OWNER TO " + migrate + ";"
                       "ALTER SCHEMA public OWNER TO " + migrate);
    }
    ~ReadmeRoles() {
        PgExec(db.server(), "postgres", "DROP DATABASE IF EXISTS " + db.name() + " WITH (FORCE)");
        PgExec(db.server(), "postgres", "DROP ROLE IF EXISTS " + station + "; DROP ROLE IF EXISTS " + migrate);
    }
    // SQL as the station role: the server's error, empty on success.
    std::string asStation(const std::string& sql) const {
        PGconn* c = PQconnectdb(db.uri(station).c_str());
        std::string error = PQstatus(c) == CONNECTION_OK ? "" : PQerrorMessage(c);
        if (error.empty()) {
            PGresult* r = PQexec(c, sql.c_str());
            const auto st = PQresultStatus(r);
            if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) error = PQresultErrorMessage(r);
            PQclear(r);
        }
        PQfinish(c);
        return error;
    }
    PostgresDatabase& db;
    std::string migrate, station, made;
};

// The roles of the README: a migration role makes the schema and names the
// station role, which runs the line with no DELETE and no DDL. A URI with a
// password is refused and the password never shown.
TEST_F(StationFaults, AStationNeedsNoDeleteNorDdlAndAUriWithAPasswordIsRefused) {
    PostgresDatabase fresh;
    ASSERT_TRUE(fresh.ready()) << fresh.why();
    ReadmeRoles roles(fresh);
    ASSERT_EQ(roles.made, "");
    const std::string &migrate = roles.migrate, &station = roles.station;
    // The station cannot make the schema.
    const CliRun notStation = ctl("line init '" + fresh.uri(station) + "'");
    EXPECT_EQ(notStation.exit, 1);
    EXPECT_NE(notStation.err.find("permission denied"), std::string::npos) << notStation.err;
    const CliRun init = ctl("line init '" + fresh.uri(migrate) + "' --station-role " + station);
    ASSERT_EQ(init.exit, 0) << init.err;
    // As with a file, init makes only a new store.
    const CliRun again = ctl("line init '" + fresh.uri(migrate) + "'");
    EXPECT_EQ(again.exit, 1);
    EXPECT_NE(again.err.find("baza danych ma już rejestr"), std::string::npos)
        << again.err;
    prepareBench(0);
    Station s = start(fresh.uri(station), 0, 5);
    const auto exit = s.run->wait(60s);
    ASSERT_TRUE(exit);
    EXPECT_EQ(*exit, 0) << s.run->err();
    EXPECT_EQ(report(fresh.uri(station)).at("records").size(), 5u);
    // Truly without DELETE.
    EXPECT_NE(roles.asStation("DELETE FROM tokens").find("permission denied"), std::string::npos);

    const CliRun withPassword = ctl("line report 'postgresql://" + station + ":s3cr3t-pw@localhost/" + fresh.name() + "'");
    EXPECT_EQ(withPassword.exit, 1);
    EXPECT_NE(withPassword.err.find("adres zawiera hasło"), std::string::npos) << withPassword.err;
    EXPECT_EQ(withPassword.err.find("s3cr3t-pw"), std::string::npos) << withPassword.err;
    // Nor when the URI does not even parse (libpq's own message quotes it whole).
    const CliRun malformed = ctl("line report 'postgresql://" + station + ":s3cr3t-pw@[db/" + fresh.name() + "'");
    EXPECT_EQ(malformed.exit, 1);
    EXPECT_NE(malformed.err.find("nie można użyć"), std::string::npos) << malformed.err;
    EXPECT_EQ(malformed.err.find("s3cr3t-pw"), std::string::npos) << malformed.err;
}

// A store left at version 3 by an earlier version, its station role granted
// as the README said then (every table): the station refuses it and names
// the upgrade; `line upgrade` as the migration role brings it up to date and
// gives the station role what a station needs, and no more.
TEST_F(StationFaults, TheMigrationRoleUpgradesAVersionThreeStoreAndItsStationsRunAgain) {
    PostgresDatabase fresh;
    ASSERT_TRUE(fresh.ready()) << fresh.why();
    ReadmeRoles roles(fresh);
    ASSERT_EQ(roles.made, "");
    const std::string migrateUri = fresh.uri(roles.migrate), stationUri = fresh.uri(roles.station);
    ASSERT_EQ(ctl("line init '" + migrateUri + "'").exit, 0);
    ASSERT_EQ(fresh.exec("SET ROLE " + roles.migrate + ";" + kPgDowngradeToVersionThree +
                         "; GRANT SELECT, INSERT, UPDATE ON ALL TABLES IN SCHEMA public TO " + roles.station +
                         "; GRANT USAGE ON ALL SEQUENCES IN SCHEMA public TO " + roles.station),
              "");
    prepareBench(0);
    sim::Bench b(bench(0));
    ASSERT_EQ(b.save(sim::MakeFreshToken(kId)).text(), "");
    const std::string run = "line run '" + path("p.bvp") + "' --records '" + stationUri +
                            "' --serial 1000:0:12 --count 1 --password-file '" + path("pw") + "'";
    const CliRun refused = ctl(run, benchEnv(0));
    EXPECT_EQ(refused.exit, 1);
    EXPECT_NE(refused.err.find(MessageText(MessageId::LineStoreNeedsMigrationRole)), std::string::npos)
        << refused.err;
    EXPECT_EQ(b.load(b.tokenNames().at(0))->state, sim::TokenState::Fresh);
    const CliRun init = ctl("line init '" + migrateUri + "'");
    EXPECT_EQ(init.exit, 1);
    EXPECT_NE(init.err.find("baza danych ma już rejestr"), std::string::npos) << init.err;

    const CliRun upgraded = ctl("line upgrade '" + migrateUri + "'");
    ASSERT_EQ(upgraded.exit, 0) << upgraded.err;
    EXPECT_NE(upgraded.err.find("is up to date (schema version"), std::string::npos) << upgraded.err;
    std::string version;
    ASSERT_EQ(fresh.exec("SELECT version FROM schema_version", &version), "");
    EXPECT_EQ(version, std::to_string(line::kSchemaVersion));
    const CliRun ran = ctl(run, benchEnv(0));
    ASSERT_EQ(ran.exit, 0) << ran.err;
    EXPECT_EQ(b.load(b.tokenNames().at(0))->state, sim::TokenState::Programmed);
    const CliRun listed = ctl("line report '" + stationUri + "' --json");
    ASSERT_EQ(listed.exit, 0) << listed.err;
    EXPECT_EQ(json::parse(listed.out).at("records").size(), 1u);
    // What the old grants allowed is gone.
    EXPECT_NE(roles.asStation("UPDATE key_protection SET iterations = 1").find("permission denied"), std::string::npos);
    EXPECT_NE(roles.asStation("UPDATE schema_version SET version = 99").find("permission denied"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Engines, StationsOn, ::testing::Values(Engine{"Postgres", true}, Engine{"Sqlite", false}),
                         [](const auto& engine) { return std::string(engine.param.name); });

}  // namespace
}  // namespace brevon::test
