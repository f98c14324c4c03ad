// The production line's own cost per token: a line run over fresh simulated
// tokens (serial, a CSV row, two random keys, committed records in a SQLite
// store), each token split into the time spent inside the token library (the
// simulator with its per-exchange latency) and ours (the line, programming,
// verification, records). Args: the latency per exchange in µs,
// and where the records live: 1 on the disk beside the bench (every
// reservation waits for its sync), 0 on /dev/shm (no real sync: the line's
// work alone), 2 a PostgreSQL server of the bench's own on the same disk
// (scripts/postgres-test-server.sh, syncing as a real one does), reached
// through its Unix socket, 3 the same server over TCP (127.0.0.1), as
// stations on other machines reach it. The store's own time is measured
// apart (records_ms per token in all, records_in_token_ms inside the token's time).
// BM_SerialAllocations: serial reservations per second, 16 stations (threads,
// each with its own connection) on one store, no latency.
// BM_FirstReservation: a run's first reservation on a store of 1,000,000
// records (the first run after they were made, and the next run).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "line/line.h"
#include "line/plan.h"
#include "line/records.h"
#include "sim/bench.h"
#include "timing_library.h"
#include "token/library.h"
#include "token/random.h"

namespace {

using namespace brevon;
using namespace brevon::benchsupport;

constexpr uint32_t kId = sim::kDefaultTokenId;
std::string gDir;
std::string gShm;
std::string gPostgresState;  // the bench's own server, empty without one
std::string gPostgresHost;
std::string gPostgresPort;
int gPostgresDatabases = 0;

// SQL as the server's superuser (psql); false on failure.
bool PostgresAdmin(const std::string& db, const std::string& sql) {
    const std::string command = "psql -q -v ON_ERROR_STOP=1 -h '" + gPostgresHost + "' -p " + gPostgresPort +
                                " -U brevon_admin -d " + db + " -c \"" + sql + "\" >/dev/null";
    return std::system(command.c_str()) == 0;
}

// A fresh database on the bench's server, over its socket or TCP; empty when there is no server.
std::string PostgresStore(bool tcp, std::string* name = nullptr) {
    if (gPostgresHost.empty()) return {};
    const std::string db = "bench_" + std::to_string(++gPostgresDatabases);
    if (!PostgresAdmin("postgres", "CREATE DATABASE " + db)) return {};
    if (name != nullptr) *name = db;
    if (tcp) return "postgresql://brevon_admin@127.0.0.1:" + gPostgresPort + "/" + db + "?sslmode=disable";
    return "postgresql:///" + db + "?host=" + gPostgresHost + "&port=" + gPostgresPort + "&user=brevon_admin";
}

// Where a store goes: 0 /dev/shm, 1 the disk, 2 the server's socket, 3 the server over TCP.
std::string StoreFor(int where, const std::string& name) {
    if (where >= 2) return PostgresStore(where == 3);
    return (where == 1 ? gDir : gShm) + "/" + name + ".db";
}

const char* WhereLabel(int where) {
    switch (where) {
        case 0: return "sqlite shm";
        case 1: return "sqlite disk";
        case 2: return "postgresql socket";
        default: return "postgresql tcp";
    }
}

// Makes the store at db (StoreFor) and closes it; false, with the bench
// skipped, when there is no server or it cannot be made.
bool MakeStore(benchmark::State& state, const std::string& db) {
    if (db.empty()) {
        state.SkipWithError("no PostgreSQL server for the bench");
        return false;
    }
    auto made = line::OpenRecordsStore(db, line::OpenMode::CreateIfMissing);
    if (!made) {
        state.SkipWithError(made.result().text().c_str());
        return false;
    }
    return true;
}

// Forwards to a store and keeps the time spent in it.
class TimedStore final : public line::RecordsStore {
    template <class F>
    auto timed(F&& f) -> decltype(f()) {
        const auto start = Clock::now();
        auto r = f();
        const auto d = Clock::now() - start;
        spent += d;
        if (inToken) spentInToken += d;
        return r;
    }

public:
    explicit TimedStore(line::RecordsStore& inner) : inner_(inner) {}
    Clock::duration spent{};
    bool inToken = false;
    Clock::duration spentInToken{};

    const std::string& where() const override { return inner_.where(); }
    ResultOr<int> markInterrupted() override { return timed([&] { return inner_.markInterrupted(); }); }
    ResultOr<int> recoverStation(const std::string& s) override { return timed([&] { return inner_.recoverStation(s); }); }
    ResultOr<int64_t> beginBatch(const std::string& h, const std::string& o, const std::string& st,
                                 const std::string& n, const std::string& so) override {
        return timed([&] { return inner_.beginBatch(h, o, st, n, so); });
    }
    const std::string& runId() const override { return inner_.runId(); }
    Result unlockKeys(std::string_view p) override { return inner_.unlockKeys(p); }
    bool keysUnlocked() const override { return inner_.keysUnlocked(); }
    ResultOr<line::Reservation> reserve(int64_t b, std::optional<uint64_t> f, uint64_t m, std::optional<uint32_t> t,
                                        const std::string& l, const std::vector<line::TokenKey>& k,
                                        const std::optional<line::DataOrigin>& d) override {
        return timed([&] { return inner_.reserve(b, f, m, t, l, k, d); });
    }
    Result claim(int64_t r, uint32_t t) override { return timed([&] { return inner_.claim(r, t); }); }
    Result discard(int64_t r) override { return timed([&] { return inner_.discard(r); }); }
    Result withdraw(int64_t r) override { return timed([&] { return inner_.withdraw(r); }); }
    Result complete(int64_t r, line::RecordStatus s, const std::string& st, const std::string& m, int64_t d) override {
        return timed([&] { return inner_.complete(r, s, st, m, d); });
    }
    Result flush() override { return timed([&] { return inner_.flush(); }); }
    ResultOr<std::vector<int64_t>> doneDataRows(const std::string& h) override {
        return timed([&] { return inner_.doneDataRows(h); });
    }
    ResultOr<std::vector<line::TokenRecord>> records(std::optional<int64_t> b) override { return inner_.records(b); }
    ResultOr<std::vector<line::TokenRecord>> givenBack(std::optional<int64_t> b) override {
        return inner_.givenBack(b);
    }
    ResultOr<std::vector<line::TokenRecord>> recordsBySerial(uint64_t s) override { return inner_.recordsBySerial(s); }
    ResultOr<std::vector<line::TokenRecord>> recordsByTokenId(uint32_t t) override { return inner_.recordsByTokenId(t); }
    ResultOr<line::BatchRecord> batch(int64_t id) override { return inner_.batch(id); }
    ResultOr<std::vector<line::BatchRecord>> batches() override { return inner_.batches(); }
    ResultOr<std::vector<line::TokenKey>> keys(int64_t r) override { return inner_.keys(r); }
    Result recordExport(const line::ExportRecord& e) override { return inner_.recordExport(e); }
    ResultOr<std::vector<line::ExportRecord>> exports() override { return inner_.exports(); }

private:
    line::RecordsStore& inner_;
};

Project LineProject() {
    Project p;
    p.setProperties(DefaultProperties(kId));
    p.RebuildTables();
    for (uint8_t i = 0; i < 16; ++i) {
        uint8_t block[16];
        for (int k = 0; k < 16; ++k) block[k] = static_cast<uint8_t>(i * 16 + k);
        p.SetMemRow(i, block, i < 2);
    }
    for (uint8_t i = 0; i < 8; ++i) p.SetCntRow(i, static_cast<uint16_t>(i), 0x03, 0x80);
    const uint8_t key[16] = {0xA0, 0xA1};
    p.SetPassRow(0, key, 0x7E, 0x3F);
    p.SetPassRow(3, key, 0x02, 0x00);
    return p;
}

class SilentUi final : public UserInterface {
public:
    void showMessage(const Message&) override {}
    bool askYesNo(const Message&) override { return true; }
    void beep() override {}
};

// Plays the operator and the stopwatch: each token is timed from the search
// that finds it to its completed record; when the line has finished with it,
// the token is pulled at once and a fresh one is plugged as soon as the line
// looks for the next. What the line does between (reserving the next record,
// synced) is timed apart: at a real station it overlaps the operator's swap.
class Operator final : public line::LineObserver {
public:
    explicit Operator(const sim::Bench& bench, TimedStore* store = nullptr) : bench_(bench), store_(store) {}
    std::string failure;
    int tokens = 0;
    Clock::duration tokenWall{};
    Clock::duration tokenLibrary{};
    Clock::duration between{};
    void notice(const std::string&) override {}
    void waitingForToken() override {
        if (tokens > 0) between += Clock::now() - finished_;
        std::string name = "01020304-" + std::to_string(tokens + 1);
        sim::SimToken t = sim::MakeFreshToken(kId);
        t.name = name;
        if (const Result saved = bench_.save(t); !saved) failure = saved.text();
        name_ = name;
        start_ = Clock::now();
        inside_ = gTiming.inside;
        if (store_ != nullptr) store_->inToken = true;
    }
    void tokenFinished(const line::TokenResult& r) override {
        tokenWall += Clock::now() - start_;
        tokenLibrary += gTiming.inside - inside_;
        if (store_ != nullptr) store_->inToken = false;
        ++tokens;
        if (!r.ok) failure = r.step + ": " + r.message;
        if (const Result removed = bench_.remove(name_); !removed && failure.empty()) failure = removed.text();
        finished_ = Clock::now();
    }

private:
    const sim::Bench& bench_;
    TimedStore* store_;
    std::string name_;
    Clock::time_point start_;
    Clock::time_point finished_;
    Clock::duration inside_{};
};

void BM_LineRun(benchmark::State& state) {
    const uint32_t latency = static_cast<uint32_t>(state.range(0));
    const int where = static_cast<int>(state.range(1));
    const uint32_t tokens = latency > 0 ? 40 : 200;
    const sim::Bench bench(gDir);
    if (const Result set = bench.setLatencyMicros(latency); !set) {
        state.SkipWithError(set.text().c_str());
        return;
    }
    const std::string db = StoreFor(where, "records-" + std::to_string(latency));
    if (db.empty()) {
        state.SkipWithError("no PostgreSQL server for the bench");
        return;
    }
    auto opened = line::OpenRecordsStore(db, line::OpenMode::CreateIfMissing);
    const Result unlocked = opened ? (*opened)->unlockKeys("bench records password") : opened.result();
    if (!unlocked) {
        state.SkipWithError(("records: " + unlocked.text()).c_str());
        return;
    }
    std::unique_ptr<line::RecordsStore> inner = std::move(opened).value();
    TimedStore timed(*inner);
    line::RecordsStore* store = &timed;
    const Project project = LineProject();
    line::LinePlan plan;
    plan.count = tokens;
    line::SerialPlacement serial;
    serial.sector = 2;
    serial.offset = 12;
    plan.serial = serial;
    plan.haveData = true;
    plan.rows.resize(tokens);
    for (auto& row : plan.rows) {
        row.label = "bench";
        row.memory.push_back({5, {0x55}});
        row.counters.push_back({1, 4242});
    }
    plan.randomKeys = {0, 3};

    RandomGenerator random;
    random.SeedFromOs();
    SilentUi ui;
    Operator op(bench, &timed);
    std::atomic<bool> stop{false};
    const TokenLibraryTable table = TimingTable();
    line::LineContext ctx{table, random, ui, op, stop, "bench", std::chrono::milliseconds(1), {}, {}};
    gTiming.inside = {};
    gTiming.talks = 0;
    for (auto _ : state) {
        const auto batch = store->beginBatch("bench", plan.describe());
        const line::LineSummary s = line::RunLine(ctx, project, plan, *store, *batch);
        if (s.ok != tokens) {
            state.SkipWithError(("token failed: " + op.failure + s.abortMessage).c_str());
            break;
        }
        plan.serial->start += tokens;
    }
    const double n = op.tokens;
    const auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
    const Clock::duration ours = op.tokenWall - op.tokenLibrary;
    state.counters["tokens"] = n;
    state.counters["exchanges"] = static_cast<double>(gTiming.talks) / n;
    state.counters["token_ms"] = ms(op.tokenWall) / n;
    state.counters["library_ms"] = ms(op.tokenLibrary) / n;
    state.counters["ours_ms"] = ms(ours) / n;
    state.counters["ours_pct"] = 100.0 * ms(ours) / ms(op.tokenLibrary);
    state.counters["between_ms"] = ms(op.between) / (n - 1);
    state.counters["records_ms"] = ms(timed.spent) / n;
    state.counters["records_in_token_ms"] = ms(timed.spentInToken) / n;
    state.SetLabel(WhereLabel(where));
}
BENCHMARK(BM_LineRun)
    ->Args({1000, 1})
    ->Args({1000, 0})
    ->Args({1000, 2})
    ->Args({1000, 3})
    ->Args({0, 1})
    ->Args({0, 0})
    ->Args({0, 2})
    ->Args({0, 3})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// 16 stations reserve serials from one START on one store at once, each
// with its own connection, no token and no latency: reservations per second
// (and none taken twice). Arg: where the store is (StoreFor).
void BM_SerialAllocations(benchmark::State& state) {
    constexpr int kStations = 16;
    constexpr int kEach = 150;
    const int where = static_cast<int>(state.range(0));
    const std::string db = StoreFor(where, "allocations");
    if (!MakeStore(state, db)) return;
    double perSecond = 0;
    size_t distinct = 0;
    for (auto _ : state) {
        std::vector<std::unique_ptr<line::RecordsStore>> stores;
        std::vector<int64_t> batches;
        for (int i = 0; i < kStations; ++i) {
            auto opened = line::OpenRecordsStore(db, line::OpenMode::MustExist);
            if (!opened) {
                state.SkipWithError(opened.result().text().c_str());
                return;
            }
            stores.push_back(std::move(opened).value());
            const auto b = stores.back()->beginBatch("bench", "alloc", "station-" + std::to_string(i), "allocations", "x");
            batches.push_back(b ? *b : 0);
        }
        std::mutex m;
        std::set<uint64_t> serials;
        std::atomic<int> failures{0};
        std::string why;
        const auto start = Clock::now();
        std::vector<std::thread> threads;
        for (int i = 0; i < kStations; ++i)
            threads.emplace_back([&, i] {
                std::vector<uint64_t> mine;
                for (int k = 0; k < kEach; ++k) {
                    const auto r = stores[i]->reserve(batches[i], 1, 0xFFFFFFFF, kId, "", {});
                    if (!r) {
                        if (failures++ == 0) {
                            std::lock_guard<std::mutex> lock(m);
                            why = r.result().text();
                        }
                        return;
                    }
                    mine.push_back(*r->serial);
                }
                std::lock_guard<std::mutex> lock(m);
                serials.insert(mine.begin(), mine.end());
            });
        for (auto& t : threads) t.join();
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (failures > 0) {
            state.SkipWithError(("a reservation failed: " + why).c_str());
            return;
        }
        perSecond = kStations * kEach / seconds;
        distinct = serials.size();
    }
    state.counters["allocations_per_s"] = perSecond;
    state.counters["distinct_of_2400"] = static_cast<double>(distinct);
    state.SetLabel(WhereLabel(where));
}
BENCHMARK(BM_SerialAllocations)->Arg(1)->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// A store of 1,000,000 ok records, serials 1 to 1,000,000 of one earlier
// run, made in bulk; then two runs, one after the other, each timed for its
// first reservation (from serial 1: the first unused is 1,000,001). Arg: StoreFor.
void BM_FirstReservation(benchmark::State& state) {
    constexpr int64_t kRecords = 1'000'000;
    const int where = static_cast<int>(state.range(0));
    std::string db, name;
    if (where >= 2) db = PostgresStore(where == 3, &name);
    else db = StoreFor(where, "million");
    if (!MakeStore(state, db)) return;
    const std::string batch =
        "INSERT INTO batches(project_hash, options, started, station, pid, boot_id, process_start)"
        " VALUES('bench', 'format=no serial=1:2:12:4', '2027-01-01T00:00:00Z', 'bench', 0, '', 0)";
    const std::string rows = std::to_string(kRecords);
    const bool filled =
        where >= 2 ? PostgresAdmin(name, batch + "; INSERT INTO tokens(batch, token_id, serial, time, station, status)"
                                                 " SELECT 1, 16909060, g, 't', 'bench', 'ok' FROM generate_series(1, " +
                                                 rows + ") g")
                   : std::system(("sqlite3 '" + db + "' \"" + batch +
                                  "; WITH RECURSIVE g(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM g WHERE n < " + rows +
                                  ") INSERT INTO tokens(batch, token_id, serial, time, station, status) SELECT 1,"
                                  " 16909060, n, 't', 'bench', 'ok' FROM g\"")
                                     .c_str()) == 0;
    if (!filled) {
        state.SkipWithError("cannot fill the store");
        return;
    }
    double firstMs = 0, nextMs = 0;
    for (auto _ : state) {
        for (double* ms : {&firstMs, &nextMs}) {
            auto opened = line::OpenRecordsStore(db, line::OpenMode::MustExist);
            if (!opened) {
                state.SkipWithError(opened.result().text().c_str());
                return;
            }
            auto& store = **opened;
            const auto b = store.beginBatch("bench", "format=no serial=1:2:12:4");
            const auto start = Clock::now();
            const auto r = b ? store.reserve(*b, 1, 0xFFFFFFFF, kId, "", {}) : b.result();
            *ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            if (!r || r->serial != static_cast<uint64_t>(kRecords) + (ms == &firstMs ? 1 : 2)) {
                state.SkipWithError(r ? "an unexpected serial" : r.result().text().c_str());
                return;
            }
        }
    }
    state.counters["first_run_first_ms"] = firstMs;
    state.counters["next_run_first_ms"] = nextMs;
    state.SetLabel(WhereLabel(where));
}
BENCHMARK(BM_FirstReservation)->Arg(1)->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// The records alone: reserve (serial, two encrypted keys; synced) and complete (carried by the next sync).
void BM_RecordPerToken(benchmark::State& state) {
    auto opened = line::OpenRecordsStore(gDir + "/records-only.db", line::OpenMode::CreateIfMissing);
    const Result unlocked = opened ? (*opened)->unlockKeys("bench records password") : opened.result();
    if (!unlocked) {
        state.SkipWithError(unlocked.text().c_str());
        return;
    }
    std::unique_ptr<line::RecordsStore> store = std::move(opened).value();
    const auto batch = store->beginBatch("bench", "records only");
    std::vector<line::TokenKey> keys(2);
    keys[1].password = 3;
    uint64_t serial = 1;
    for (auto _ : state) {
        const auto r = store->reserve(*batch, serial, 0xFFFFFFFF, kId, "bench", keys);
        const Result done = r ? store->complete(r->record, line::RecordStatus::Ok, "", "", 1) : r.result();
        if (!done) {
            state.SkipWithError(done.text().c_str());
            break;
        }
        serial = *r->serial + 1;
    }
}
BENCHMARK(BM_RecordPerToken)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
    // A bench of our own, never the user's tokens; records beside it on the same disk.
    std::string dir = (std::filesystem::temp_directory_path() / "brevon-line-bench-XXXXXX").string();
    if (mkdtemp(dir.data()) == nullptr) return 1;
    gDir = dir;
    std::string shm = "/dev/shm/brevon-line-bench-XXXXXX";
    if (mkdtemp(shm.data()) == nullptr) return 1;
    gShm = shm;
    setenv("BREVON_SIM_DIR", dir.c_str(), 1);
    Result ready = sim::Bench(dir).ensureReady();
    if (ready) ready = sim::Bench(dir).remove("01020304");
    if (!ready) {
        std::fprintf(stderr, "%s\n", ready.text().c_str());
        return 1;
    }
    if (BindTokenLibrary() != 0) {
        std::fprintf(stderr, "cannot bind libbrevon.so\n");
        return 1;
    }
    gTiming.real = DefaultTokenLibrary();

    // A PostgreSQL server of the bench's own, syncing like a real one, on the same disk as the SQLite store.
    gPostgresState = dir + "/postgres.state";
    const std::string script = BREVON_POSTGRES_SERVER_SCRIPT;
    if (std::system(("BREVON_PG_FSYNC=on BREVON_PG_TCP=1 '" + script + "' start '" + gPostgresState + "'").c_str()) ==
        0) {
        std::ifstream in(gPostgresState);
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("host=", 0) == 0) gPostgresHost = line.substr(5);
            if (line.rfind("port=", 0) == 0) gPostgresPort = line.substr(5);
        }
        if (gPostgresPort.empty()) gPostgresHost.clear();
    }

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::system(("'" + script + "' stop '" + gPostgresState + "'").c_str());
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    std::filesystem::remove_all(shm, ec);
    return 0;
}
