// Saving and loading a project with 255 entries in every table (the largest
// the codecs address), and rebuilding such tables. Save includes the
// temporary file, fsync and rename.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "files/project_file.h"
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

struct Fixture {
    Fixture() {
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
    state.counters["bytes"] = static_cast<double>(std::filesystem::file_size(f.file));
}

void BM_LoadProject(benchmark::State& state) {
    Fixture f;
    if (!SaveProjectFile(f.project, f.file, "zażółć gęślą jaźń", f.random).ok()) state.SkipWithError("save failed");
    Project loaded;
    for (auto _ : state) {
        const auto r = LoadProjectFile(loaded, f.file, "zażółć gęślą jaźń", f.random);
        if (!r.ok()) state.SkipWithError(r.message().c_str());
    }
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
BENCHMARK(BM_RebuildTables)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
