// Saving and loading a project with 255 entries in every table (the largest
// the codecs address), and rebuilding such tables. Save includes the
// temporary file, fsync and rename.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "files/project_file.h"
#include "project/project_document.h"
#include "token/random.h"

namespace {

using namespace brevon;

void FillLargest(Project& project) {
    TokenProperties props = DefaultProperties(0x01020304);
    props.NVMemorySize = 255;
    props.ProtectMemorySize = 255;
    props.PasswordTableSize = 255;
    props.CounterTableSize = 255;
    project.setProperties(props);
    project.RebuildTables();
    for (uint32_t i = 0; i < 255; ++i) {
        uint8_t block[16];
        for (uint32_t b = 0; b < 16; ++b) block[b] = static_cast<uint8_t>(i * 16 + b);
        const auto index = static_cast<uint8_t>(i);
        project.SetMemRow(index, block, static_cast<uint8_t>(i & 1));
        project.SetPassRow(index, block, index, static_cast<uint8_t>(~i));
        project.SetCntRow(index, static_cast<uint16_t>(i * 257), index, static_cast<uint8_t>(i >> 1));
    }
}

// Constructed before the timed loop, so filling the project and making the directory stay out of
// the figures.
struct Fixture {
    Fixture() {
        // mkdtemp writes the final name over the X's, so it needs this writable string, not a
        // literal.
        std::string tmpl = (std::filesystem::temp_directory_path() / "brevon-bench-XXXXXX").string();
        if (mkdtemp(tmpl.data()) == nullptr) std::abort();
        dir = tmpl;
        file = (dir / "largest.bvp").string();
        random.SeedFromOs();
        FillLargest(project);
    }
    ~Fixture() { std::filesystem::remove_all(dir); }
    std::filesystem::path dir;
    std::string file;
    RandomGenerator random;
    Project project;
};

void BM_SaveProject(benchmark::State& state) {
    Fixture f;
    for (auto _ : state) {
        const auto r = SaveProjectFile(f.project, f.file, "zażółć gęślą jaźń", f.random);
        if (!r.ok()) state.SkipWithError(r.message().c_str());
    }
    // Every save goes to the same path, so this is the size of the last one.
    state.counters["bytes"] = static_cast<double>(std::filesystem::file_size(f.file));
}

void BM_LoadProject(benchmark::State& state) {
    Fixture f;
    if (!SaveProjectFile(f.project, f.file, "zażółć gęślą jaźń", f.random).ok()) state.SkipWithError("save failed");
    Project loaded;
    for (auto _ : state) {
        // The target is reused, so from the second pass on a load meets tables already at full
        // size.
        const auto r = LoadProjectFile(loaded, f.file, "zażółć gęślą jaźń", f.random);
        if (!r.ok()) state.SkipWithError(r.message().c_str());
    }
}

// A load as the main window does it: the file into a copy, the copy into
// the document, whose observers (here counting what they are told) hear of
// it once per table rather than once per row.
void BM_LoadIntoDocument(benchmark::State& state) {
    Fixture f;
    if (!SaveProjectFile(f.project, f.file, "zażółć gęślą jaźń", f.random).ok()) state.SkipWithError("save failed");
    ProjectDocument document;
    struct Counting final : ProjectObserver {
        void tableChanged(Table, int) override { ++notices; }
        void rowSelectionRefresh(Table) override { ++notices; }
        void contentChanged() override { ++notices; }
        uint64_t notices = 0;
    } observer;
    document.model().addObserver(observer);
    // As the window does: the modified check runs once after the burst.
    document.onDirty = [] {};
    for (auto _ : state) {
        Project loaded = document.project();
        const auto r = LoadProjectFile(loaded, f.file, "zażółć gęślą jaźń", f.random);
        if (!r.ok()) state.SkipWithError(r.message().c_str());
        document.replaceProject(std::move(loaded));
        document.settle();
    }
    state.counters["notices"] = benchmark::Counter(static_cast<double>(observer.notices), benchmark::Counter::kAvgIterations);
    document.model().removeObserver(observer);
}

// The largest tables rebuilt in their empty-entry forms (what New, Domyślne
// and every load do before the rows are filled).
void BM_RebuildTables(benchmark::State& state) {
    Project project;
    project.setProperties(DefaultProperties(0x01020304));
    {
        TokenProperties edited = project.properties();
        edited.NVMemorySize = 255;
        edited.ProtectMemorySize = 128;
        edited.PasswordTableSize = 255;
        edited.CounterTableSize = 255;
        project.setProperties(edited);
    }
    for (auto _ : state) {
        project.RebuildTables();
        benchmark::ClobberMemory();
    }
}

BENCHMARK(BM_SaveProject)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LoadProject)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LoadIntoDocument)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RebuildTables)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
