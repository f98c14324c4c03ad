// The main window's whole-table operations on a simulated token with 255
// sectors and 255 counters, per exchange, split into the time inside the token
// library (the simulator with its token files) and ours (frame, check field,
// keystream, row codecs). Our side alone is also measured against a null
// library that hands back one valid reply without doing any work.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>

#include "frame/frame.h"
#include "frame/settings.h"
#include "project/project_passwords.h"
#include "project/token_operations.h"
#include "sim/bench.h"
#include "timing_library.h"
#include "token/commands.h"
#include "token/library.h"
#include "token/random.h"

namespace {

using namespace brevon;
using namespace brevon::benchsupport;

constexpr uint32_t kId = 0x0B0E0E02;
constexpr uint32_t kEntries = 255;

// --- our side: a library that costs nothing -------------------------------------

struct NullReply {
    // The key the reply is encrypted with. The benchmark copies it into its session, so both sides
    // use the same one.
    uint8_t key[16];
    uint32_t counter = 0x00345678;
    uint8_t data[16];
    uint8_t control[16];
};
NullReply gNull;

// A reply as the token would send it: check field made, keystream applied.
void PrepareNullReply() {
    for (int i = 0; i < 16; ++i) {
        gNull.key[i] = static_cast<uint8_t>(0x40 + i);
        gNull.data[i] = static_cast<uint8_t>(i * 11);
        gNull.control[i] = 0;
    }
    // The check field is made over the plain blocks, so this has to come before the keystream. The
    // two calls below differ in their fourth argument, 0 for data and 1 for control, and use the
    // same counter that NullTalk hands back.
    MakeCheckField(gNull.data, gNull.control, Settings().checkFieldFill);
    ApplyKeystream(gNull.data, gNull.counter, gNull.key, 0, 1);
    ApplyKeystream(gNull.control, gNull.counter, gNull.key, 1, 1);
}

// Fits the talk slot of the library table. It ignores the command and copies out the same prepared
// reply each time, so the loop pays for little more than two 16-byte copies here.
uint32_t NullTalk(void*, void*, uint32_t, uint32_t, const uint8_t*, const uint8_t*, uint32_t* counter, uint8_t data[16],
                  uint8_t control[16]) {
    *counter = gNull.counter;
    std::memcpy(data, gNull.data, 16);
    std::memcpy(control, gNull.control, 16);
    return 0;
}

class NullUi final : public UserInterface {
public:
    void showMessage(const Message&) override { ++messages; }
    bool askYesNo(const Message&) override { return false; }
    void beep() override {}
    int messages = 0;
};

// The table size is 0, so there is no row to give and GetPassRow leaves its outputs untouched.
class NoPasswords final : public PasswordTableView {
public:
    uint32_t OwnerID() const override { return kId; }
    uint32_t PasswordTableSize() const override { return 0; }
    void GetPassRow(uint8_t, uint8_t*, uint8_t&, uint8_t&) const override {}
};

// One command built and exchanged: what TokenExchange adds to every row.
void BM_OurSideOfOneExchange(benchmark::State& state) {
    PrepareNullReply();
    // Only talk is assigned. The session is therefore filled in by hand below instead of being
    // opened through the library.
    TokenLibraryTable lib{};
    lib.talk = NullTalk;
    RandomGenerator random;
    random.SeedFromOs();
    NoPasswords passwords;
    SessionContext ctx{lib, random, passwords, {}};
    TokenSession session;
    // Must be the key PrepareNullReply used; with another one the reply would not decrypt to
    // blocks that match their check field.
    std::memcpy(session.sessionKey, gNull.key, 16);
    session.sequenceNumber = 0x0001EF00;
    const uint8_t payload[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    for (auto _ : state) {
        // Built anew in every iteration, so the figure covers building the command as well as
        // exchanging it.
        BuildCommand(session, Opcode::MemWrite, 7, payload);
        if (!TokenExchange(ctx, session).ok()) state.SkipWithError("exchange failed");
        benchmark::DoNotOptimize(session.replyData);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OurSideOfOneExchange);

// One iteration is a make followed by a verify of the same blocks, so the figure is the cost of
// the pair. Handing the result to DoNotOptimize keeps the verify from being dropped.
void BM_CheckFieldMakeAndVerify(benchmark::State& state) {
    uint8_t data[16] = {};
    uint8_t control[16] = {0x11, 0x05};
    for (auto _ : state) {
        MakeCheckField(data, control, Settings().checkFieldFill);
        benchmark::DoNotOptimize(VerifyCheckField(data, control, Settings().checkFieldFill));
    }
}
BENCHMARK(BM_CheckFieldMakeAndVerify);

void BM_KeystreamOneBlock(benchmark::State& state) {
    uint8_t key[16] = {1, 2, 3};
    uint8_t block[16] = {};
    uint32_t counter = 1;
    for (auto _ : state) {
        // The counter changes before each call and the block is fed its own previous output, so no
        // iteration repeats the one before.
        ApplyKeystream(block, ++counter, key, 0, 0);
        benchmark::DoNotOptimize(block);
    }
}
BENCHMARK(BM_KeystreamOneBlock);

// --- through the simulator --------------------------------------------------------

// A private bench with one programmed token of 255 entries per table, and the
// matching project (every password the token's, with the programmed rights).
struct SimSetup {
    std::string dir;
    Project project;
    // Stays false on every early return and is set only by the library check at the end, so a
    // half-built setup makes the benchmark skip.
    bool ok = false;

    SimSetup() {
        std::string pattern = (std::filesystem::temp_directory_path() / "brevon-session-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) return;
        // Set only once the directory exists; the destructor takes an empty dir to mean that there
        // is nothing to remove.
        dir = pattern;
        setenv("BREVON_SIM_DIR", dir.c_str(), 1);
        sim::Properties props{kId, kEntries, 1, kEntries, kEntries, 15, kEntries, 10};
        const sim::SimToken token = sim::MakeProgrammedToken(kId, props);
        sim::Bench bench(dir);
        if (!bench.ensureReady() || !bench.save(token)) return;

        project.setProperties(DefaultProperties(kId));
        {
            // The properties are changed on a copy and set back as a whole, so the project gets
            // the same eight values the token was made with.
            TokenProperties edited = project.properties();
            for (size_t i = 0; i < 8; ++i) edited[i] = props[i];
            project.setProperties(edited);
        }
        // Comes after the table sizes are set and before the rows are filled in.
        project.RebuildTables();
        for (uint32_t i = 0; i < kEntries; ++i) {
            const auto row = static_cast<uint8_t>(i);
            project.SetPassRow(row, token.passwords[i].key.data(), token.passwords[i].config1,
                               token.passwords[i].config2);
            uint8_t block[16];
            // k * 29 passes 255 from k = 9 on, and the cast keeps the low byte: in row 2, 2 ^ 261
            // is 263, stored as 0x07.
            for (int k = 0; k < 16; ++k) block[k] = static_cast<uint8_t>(i ^ (k * 29));
            project.SetMemRow(row, block, 0);
            project.SetCntRow(row, static_cast<uint16_t>(i * 257), 0x1F, 0x80);
        }
        gTiming.real = DefaultTokenLibrary();
        ok = CheckTokenLibrary(gTiming.real).ok();
        gTiming.real = DefaultTokenLibrary();  // the slots now point into the library
    }
    ~SimSetup() {
        std::error_code ec;
        if (!dir.empty()) std::filesystem::remove_all(dir, ec);
    }
};

// Built on the first call and removed at exit. The null library benchmarks never call it, so they
// run without a simulator. All four table operations share this one project and token, so each
// starts from what the earlier ones left.
SimSetup& Setup() {
    static SimSetup setup;
    return setup;
}

class NoProgress final : public ProgressSink {
public:
    void begin(uint32_t) override {}
    void setPosition(uint32_t) override {}
    void end() override {}
};

// The order is part of the benchmark's interface: the values 0 to 3 come in as the op argument and
// are cast to this type.
enum class TableOp { ReadMemory, WriteMemory, ReadCounters, WriteCounters };

// Runs one operation over the whole table per iteration, with the timing table between the
// operation and the simulator. A failed operation ends the loop with an error.
void BM_WholeTableThroughSimulator(benchmark::State& state) {
    SimSetup& setup = Setup();
    if (!setup.ok) {
        state.SkipWithError("simulator not usable");
        return;
    }
    const auto op = static_cast<TableOp>(state.range(0));
    TokenLibraryTable lib = TimingTable();
    RandomGenerator random;
    random.SeedFromOs();
    NullUi ui;
    NoProgress progress;
    TokenOperationContext ctx{lib, random, ui, {}};
    // gTiming is shared by all four operations, so each starts by clearing what the one before it
    // added.
    gTiming.inside = {};
    gTiming.talks = 0;
    Clock::duration total{};
    for (auto _ : state) {
        const auto t0 = Clock::now();
        OperationOutcome r;
        switch (op) {
            case TableOp::ReadMemory: r = ReadAllMemory(ctx, setup.project, progress); break;
            case TableOp::WriteMemory: r = WriteAllMemory(ctx, setup.project, progress); break;
            case TableOp::ReadCounters: r = ReadAllCounters(ctx, setup.project, progress); break;
            case TableOp::WriteCounters: r = WriteAllCounters(ctx, setup.project, progress); break;
        }
        total += Clock::now() - t0;
        if (!r.done()) {
            state.SkipWithError("operation failed");
            break;
        }
    }
    // The divisor for the per-exchange figures. With 9000 us in total, 6000 us of it inside the
    // library and 300 talks, they come out as 30, 20 and 10 us.
    const double talks = static_cast<double>(gTiming.talks);
    const double totalUs = std::chrono::duration<double, std::micro>(total).count();
    const double insideUs = std::chrono::duration<double, std::micro>(gTiming.inside).count();
    state.counters["exchanges"] = talks / static_cast<double>(state.iterations());
    state.counters["us_per_exchange"] = totalUs / talks;
    state.counters["library_us_per_exchange"] = insideUs / talks;  // includes find/start/end/free, spread over talks
    state.counters["ours_us_per_exchange"] = (totalUs - insideUs) / talks;
}
// The iteration count is fixed, so each operation passes over its table three times however long
// that takes.
BENCHMARK(BM_WholeTableThroughSimulator)
    ->ArgName("op")  // 0 read memory, 1 write memory, 2 read counters, 3 write counters
    ->DenseRange(0, 3)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace

// The stock main is enough here because Setup() prepares the directory and the library when a
// benchmark first asks for them.
BENCHMARK_MAIN();
