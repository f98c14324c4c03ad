// The production line's own cost per token: one line run per iteration over a
// fresh simulated token (serial, a CSV row, two random keys, committed record
// in a SQLite store on disk), split into the time spent inside the token
// library (the simulator with its per-exchange latency) and ours (the line,
// programming, verification, records). Args: the latency per exchange in µs,
// and where the records live: 1 on the disk beside the bench (every
// reservation waits for its sync), 0 on /dev/shm (no real sync: the line's
// work alone).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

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

Project LineProject() {
    Project p;
    p.properties = DefaultProperties(kId);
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

// Times each token from the search that finds it to its completed record,
// leaving out the run's own start (the interrupted-records check).
class Outcome final : public line::LineObserver {
public:
    std::string failure;
    Clock::duration tokenWall{};
    Clock::duration tokenLibrary{};
    void notice(const std::string&) override {}
    void waitingForToken() override {
        start_ = Clock::now();
        inside_ = gTiming.inside;
    }
    void tokenFinished(const line::TokenResult& r) override {
        tokenWall += Clock::now() - start_;
        tokenLibrary += gTiming.inside - inside_;
        if (!r.ok) failure = r.step + ": " + r.message;
    }

private:
    Clock::time_point start_;
    Clock::duration inside_{};
};

void BM_LineToken(benchmark::State& state) {
    const uint32_t latency = static_cast<uint32_t>(state.range(0));
    const bool onDisk = state.range(1) != 0;
    const sim::Bench bench(gDir);
    std::string error;
    if (!bench.setLatencyMicros(latency, &error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    const std::string db = (onDisk ? gDir : gShm) + "/records-" + std::to_string(latency) + ".db";
    auto store = line::RecordsStore::Open(db, line::RecordsStore::OpenMode::CreateIfMissing, error);
    if (!store || !store->unlockKeys("bench records password")) {
        state.SkipWithError(("records: " + error).c_str());
        return;
    }
    const Project project = LineProject();
    line::LinePlan plan;
    plan.count = 1;
    line::SerialSpec serial;
    serial.sector = 2;
    serial.offset = 12;
    plan.serial = serial;
    plan.haveData = true;
    plan.rows.resize(1);
    plan.rows[0].label = "bench";
    plan.rows[0].memory.push_back({5, {0x55}});
    plan.rows[0].counters.push_back({1, 4242});
    plan.randomKeys = {0, 3};
    const auto batch = store->beginBatch("bench", plan.describe());

    RandomGenerator random;
    random.SeedFromOs();
    SilentUi ui;
    Outcome outcome;
    std::atomic<bool> stop{false};
    const TokenLibraryTable table = TimingTable();
    line::LineContext ctx{table, random, ui, outcome, stop, "bench", std::chrono::milliseconds(1), {}};

    gTiming.inside = {};
    gTiming.talks = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const bool saved = bench.save(sim::MakeFreshToken(kId), nullptr);
        plan.serial->start = static_cast<uint64_t>(state.iterations()) + 1;
        state.ResumeTiming();
        if (!saved) {
            state.SkipWithError("cannot write the token file");
            break;
        }
        const line::LineSummary s = line::RunLine(ctx, project, plan, *store, *batch);
        if (s.ok != 1) {
            state.SkipWithError(("token failed: " + outcome.failure + s.abortMessage).c_str());
            break;
        }
    }
    const double runs = static_cast<double>(state.iterations());
    const auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
    const Clock::duration ours = outcome.tokenWall - outcome.tokenLibrary;
    state.counters["exchanges"] = static_cast<double>(gTiming.talks) / runs;
    state.counters["token_ms"] = ms(outcome.tokenWall) / runs;
    state.counters["library_ms"] = ms(outcome.tokenLibrary) / runs;
    state.counters["ours_ms"] = ms(ours) / runs;
    state.counters["ours_pct"] = 100.0 * ms(ours) / ms(outcome.tokenLibrary);
}
BENCHMARK(BM_LineToken)->Args({1000, 1})->Args({1000, 0})->Args({0, 1})->Args({0, 0})->Unit(benchmark::kMillisecond)->MinTime(3.0);

// The records alone: reserve (serial, two encrypted keys; synced) and complete (carried by the next sync).
void BM_RecordPerToken(benchmark::State& state) {
    std::string error;
    auto store = line::RecordsStore::Open(gDir + "/records-only.db", line::RecordsStore::OpenMode::CreateIfMissing, error);
    if (!store || !store->unlockKeys("bench records password")) {
        state.SkipWithError(error.c_str());
        return;
    }
    const auto batch = store->beginBatch("bench", "records only");
    std::vector<line::TokenKey> keys(2);
    keys[1].password = 3;
    uint64_t serial = 1;
    for (auto _ : state) {
        const auto r = store->reserve(*batch, serial, 0xFFFFFFFF, kId, "bench", keys, nullptr);
        if (!r || !store->complete(r->record, line::RecordStatus::Ok, "", "", 1)) {
            state.SkipWithError(store->lastError().c_str());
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
    std::string error;
    if (!sim::Bench(dir).ensureReady(&error) || !sim::Bench(dir).remove("01020304", &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    if (BindTokenLibrary() != 0) {
        std::fprintf(stderr, "cannot bind libbrevon.so\n");
        return 1;
    }
    gTiming.real = DefaultTokenLibrary();

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    std::filesystem::remove_all(shm, ec);
    return 0;
}
