// The production line's own cost per token: a line run over fresh simulated
// tokens (serial, a CSV row, two random keys, committed records in a SQLite
// store), each token split into the time spent inside the token library (the
// simulator with its per-exchange latency) and ours (the line, programming,
// verification, records). Args: the latency per exchange in µs,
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

// Plays the operator and the stopwatch: each token is timed from the search
// that finds it to its completed record; when the line has finished with it,
// the token is pulled at once and a fresh one is plugged as soon as the line
// looks for the next. What the line does between (reserving the next record,
// synced) is timed apart: at a real station it overlaps the operator's swap.
class Operator final : public line::LineObserver {
public:
    explicit Operator(const sim::Bench& bench) : bench_(bench) {}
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
        bench_.save(t, nullptr);
        name_ = name;
        start_ = Clock::now();
        inside_ = gTiming.inside;
    }
    void tokenFinished(const line::TokenResult& r) override {
        tokenWall += Clock::now() - start_;
        tokenLibrary += gTiming.inside - inside_;
        ++tokens;
        if (!r.ok) failure = r.step + ": " + r.message;
        bench_.remove(name_, nullptr);
        finished_ = Clock::now();
    }

private:
    const sim::Bench& bench_;
    std::string name_;
    Clock::time_point start_;
    Clock::time_point finished_;
    Clock::duration inside_{};
};

void BM_LineRun(benchmark::State& state) {
    const uint32_t latency = static_cast<uint32_t>(state.range(0));
    const bool onDisk = state.range(1) != 0;
    const uint32_t tokens = latency > 0 ? 40 : 200;
    const sim::Bench bench(gDir);
    std::string error;
    if (!bench.setLatencyMicros(latency, &error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    const std::string db = (onDisk ? gDir : gShm) + "/records-" + std::to_string(latency) + ".db";
    auto opened = line::OpenRecordsStore(db, line::OpenMode::CreateIfMissing);
    const Result unlocked = opened ? (*opened)->unlockKeys("bench records password") : opened.result();
    if (!unlocked) {
        state.SkipWithError(("records: " + unlocked.text()).c_str());
        return;
    }
    std::unique_ptr<line::RecordsStore> store = std::move(opened).value();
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
    Operator op(bench);
    std::atomic<bool> stop{false};
    const TokenLibraryTable table = TimingTable();
    line::LineContext ctx{table, random, ui, op, stop, "bench", std::chrono::milliseconds(1), {}};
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
}
BENCHMARK(BM_LineRun)->Args({1000, 1})->Args({1000, 0})->Args({0, 1})->Args({0, 0})->Unit(benchmark::kMillisecond)->Iterations(1);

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
