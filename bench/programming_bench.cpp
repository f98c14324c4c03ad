// Programming a fresh simulated token with a project of 255 entries in every
// table: the whole eight-step run, without and with the read-back check that
// follows it (verify:0 / verify:1; the difference is what the check costs),
// and per exchange, split into the time spent
// inside the token library (the simulator, with its token files) and ours
// (frames, keystream, check fields, reading rows from the project).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "programming/programming.h"
#include "sim/bench.h"
#include "support/sized_project.h"
#include "timing_library.h"
#include "token/library.h"
#include "token/random.h"

namespace {

using namespace brevon;
using namespace brevon::benchsupport;

constexpr uint32_t kId = 0x0B0E0E01;
constexpr uint32_t kEntries = 255;

Project FullProject() {
    Project p = test::SizedProject(kId, kEntries, kEntries, kEntries);
    for (uint32_t i = 0; i < kEntries; ++i) {
        const auto b = static_cast<uint8_t>(i);
        uint8_t block[16];
        // k * 17 repeats the hex digit k in both halves of the byte, so row 3 starts 03, 12, 21,
        // 30. Byte 0 is the row number itself, so no two rows are alike.
        for (int k = 0; k < 16; ++k) block[k] = static_cast<uint8_t>(b ^ (k * 17));
        p.SetMemRow(b, block, i % 2);
        p.SetPassRow(b, block, 0x7E, 0x3F);
        // Both bytes of the value equal the row number: row 1 gives 0x0101, and the last row, 254,
        // gives 0xFEFE, which still fits 16 bits.
        p.SetCntRow(b, static_cast<uint16_t>(i * 257), 0x03, 0x80);
    }
    return p;
}

class NullObserver final : public ProgrammingObserver {
public:
    void stepSucceeded(int) override {}
    void requestDone() override {}
    void finished() override {}
};

// Answers yes so that no question stops a run, and keeps the last message for the error text of a
// failed one.
class SilentUi final : public UserInterface {
public:
    std::string last;
    void showMessage(const Message& m) override { last = m.text; }
    bool askYesNo(const Message&) override { return true; }
    void beep() override {}
};

void BM_ProgramFullProject(benchmark::State& state) {
    const sim::Bench bench = sim::Bench::Default();
    sim::Properties props{kId, kEntries, 1, kEntries, kEntries, 15, kEntries, 10};
    const Project project = FullProject();
    RandomGenerator random;
    random.SeedFromOs();
    SilentUi ui;
    NullObserver observer;
    // Calls go on to gTiming.real, which main has to fill before the benchmarks run.
    const TokenLibraryTable table = TimingTable();
    ProgrammingContext ctx{table, random, ui, observer, {}};
    ctx.verify = state.range(0) != 0;

    // total starts at zero on each call, but gTiming is global and this function is called more
    // than once, at least for verify 0 and 1, so what an earlier call added must be cleared.
    Clock::duration total{};
    gTiming.inside = {};
    gTiming.talks = 0;
    for (auto _ : state) {
        // Each run needs a token that is not yet programmed; writing its file is kept out of the
        // measured time.
        state.PauseTiming();
        const bool saved = bench.save(sim::MakeFreshToken(kId, props)).ok();
        state.ResumeTiming();
        if (!saved) {
            state.SkipWithError("cannot write the token file");
            break;
        }
        // Read from the same clock as gTiming.inside, so that one can be subtracted from the other
        // below.
        const auto t0 = Clock::now();
        const ProgrammingResult r = ProgramToken(ctx, project, kId);
        total += Clock::now() - t0;
        if (!r.ok()) {
            state.SkipWithError(("programming failed: " + ui.last).c_str());
            break;
        }
    }
    const double runs = static_cast<double>(state.iterations());
    const auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
    const double talksPerRun = static_cast<double>(gTiming.talks) / runs;
    state.counters["exchanges"] = talksPerRun;
    state.counters["total_ms"] = ms(total) / runs;
    state.counters["library_ms"] = ms(gTiming.inside) / runs;
    state.counters["ours_ms"] = ms(total - gTiming.inside) / runs;
    // A total_ms of 50 with 1000 exchanges per run gives 50 microseconds. Library calls other than
    // talk add to the time but not to the count.
    state.counters["per_exchange_us"] = ms(total) * 1000.0 / runs / talksPerRun;
    state.counters["ours_per_exchange_us"] = ms(total - gTiming.inside) * 1000.0 / runs / talksPerRun;
}
BENCHMARK(BM_ProgramFullProject)->ArgName("verify")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
    // A bench of our own, never the user's tokens.
    std::string dir = (std::filesystem::temp_directory_path() / "brevon-programming-bench-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so dir holds the real path from here on.
    if (mkdtemp(dir.data()) == nullptr) return 1;
    setenv("BREVON_SIM_DIR", dir.c_str(), 1);
    if (const Result ready = sim::Bench(dir).ensureReady(); !ready) {
        std::fprintf(stderr, "%s\n", ready.text().c_str());
        return 1;
    }
    if (BindTokenLibrary() != 0) {
        std::fprintf(stderr, "cannot bind libbrevon.so\n");
        return 1;
    }
    // Copied only after binding has succeeded, because TimingTable forwards every call through
    // this copy.
    gTiming.real = DefaultTokenLibrary();

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // With an error code, a failed removal is ignored instead of throwing.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 0;
}
