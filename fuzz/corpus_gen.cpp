// Writes the seed corpora of the fuzz harnesses with the project's own code:
//   fuzz_corpus_gen fuzz/corpus
// Everything is repeatable (fixed random source), so running it again gives
// the same files. Each seed is a small, valid example of what its harness
// reads, plus a few near misses; the fuzzer takes it from there.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/project_json.h"
#include "files/record_file.h"
#include "files/project_file.h"
#include "fuzz_support.h"
#include "project_snapshot.h"
#include "sim/bench.h"

namespace {

using namespace brevon;
using namespace brevon::fuzz;
namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

fs::path gRoot;

void Put(const std::string& target, const std::string& name, const Bytes& bytes) {
    const fs::path dir = gRoot / target;
    fs::create_directories(dir);
    WriteFile((dir / name).string(), bytes.data(), bytes.size());
}

void Put(const std::string& target, const std::string& name, const std::string& text) {
    Put(target, name, Bytes(text.begin(), text.end()));
}

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes Record(uint32_t tag, const Bytes& data) {
    Bytes out(8);
    PutU32BE(out.data(), tag);
    PutU32BE(out.data() + 4, static_cast<uint32_t>(data.size()));
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

Project Sample(uint32_t memory, uint32_t passwords, uint32_t counters) {
    Project p;
    FillSample(p, memory, passwords, counters);
    return p;
}

// A project file as SaveProjectFile writes it (ASCII password, so the bytes
// are the password as the record file sees it).
Bytes ProjectFile(const Project& p, const std::string& password) {
    CountingRandom random;
    const std::string path = ScratchFile("seed.bvp");
    if (!SaveProjectFile(p, path, password, random).ok()) std::abort();
    return ReadFile(path);
}

// The decrypted content of a project file: the records.
Bytes Content(const Project& p) {
    CountingRandom random;
    const std::string path = ScratchFile("content.bvp");
    if (!SaveProjectFile(p, path, "x", random).ok()) std::abort();
    RecordFile f(random);
    if (!f.Open(path, "x")) std::abort();
    return Bytes(f.content(), f.content() + f.contentSize());
}

Bytes WithLengthBlock(const Bytes& content) {
    Bytes plain = content;
    plain.resize((plain.size() + 15) / 16 * 16, 0);
    Bytes length(16, 0);
    PutU32BE(length.data(), static_cast<uint32_t>(content.size()));
    return Cat({plain, length});
}

void CryptfileSeeds() {
    // Mode byte: mode % 3 picks raw / sealed / written, (mode >> 2) & 3 the password ("", "fuzz", 16, 17 chars).
    const Bytes typical = Content(Sample(3, 2, 2));
    const Bytes small = Content(Sample(1, 1, 1));
    Put("record_file", "raw-typical", Cat({{6}, ProjectFile(Sample(3, 2, 2), "fuzz")}));
    Put("record_file", "raw-empty-project", Cat({{6}, ProjectFile(Project(), "fuzz")}));
    Put("record_file", "raw-wrong-password", Cat({{0}, ProjectFile(Sample(1, 1, 1), "fuzz")}));
    Bytes truncated = ProjectFile(Sample(1, 1, 1), "fuzz");
    truncated.resize(truncated.size() - 16);
    Put("record_file", "raw-truncated", Cat({{6}, truncated}));
    Put("record_file", "raw-87-bytes", Cat({{6}, Bytes(87, 0xA5)}));
    Put("record_file", "sealed-typical", Cat({{4}, WithLengthBlock(typical)}));
    Put("record_file", "sealed-empty", Cat({{1}, WithLengthBlock({})}));
    Bytes tooLong = WithLengthBlock(small);
    PutU32BE(tooLong.data() + tooLong.size() - 16, 0xFFFFFFF0u);
    Put("record_file", "sealed-length-too-large", Cat({{13}, tooLong}));
    Bytes overrun = Cat({Record(0x10000100, {0, 0, 0, 1}), Record(0x10000101, Bytes(4, 2))});
    PutU32BE(overrun.data() + 16, 0xFFFFFFFCu);  // the second record's length runs past the end
    Put("record_file", "sealed-record-overrun", Cat({{10}, WithLengthBlock(overrun)}));
    Put("record_file", "written-small", Cat({{5}, small}));
    Put("record_file", "written-16", Cat({{14}, Bytes(16, 0x42)}));
    Put("record_file", "written-empty", Bytes{8});
}

void ProjectLoaderSeeds() {
    Put("project_loader", "empty-project", Content(Project()));
    Put("project_loader", "typical", Content(Sample(3, 2, 2)));
    Put("project_loader", "one-each", Content(Sample(1, 1, 1)));
    Put("project_loader", "twenty-each", Content(Sample(20, 20, 20)));
    // A row missing: the last counter record cut off.
    Bytes missing = Content(Sample(2, 2, 2));
    missing.resize(missing.size() - 12);
    Put("project_loader", "missing-counter", missing);
    // A property missing: the records from the second property on.
    const Bytes full = Content(Sample(1, 1, 1));
    Put("project_loader", "missing-property", Bytes(full.begin() + 12, full.end()));
    // Records in another order and foreign records in between.
    Put("project_loader", "reordered",
        Cat({Bytes(full.begin() + 96, full.end()), Record(0x7777, {1, 2, 3}), Bytes(full.begin(), full.begin() + 96)}));
    // A table size of 256.
    Bytes big = full;
    PutU32BE(big.data() + 4 * 12 + 8, 256);  // property 4, PasswordTableSize
    Put("project_loader", "table-256", big);
    // A row record of another length.
    Put("project_loader", "short-row",
        Cat({Bytes(full.begin(), full.begin() + 96), Record(0x10000200, Bytes(16, 1)),
             Bytes(full.begin() + 96 + 25, full.end())}));
}

void JsonSeeds() {
    Put("json_import", "empty-project", std::string(cli::ProjectToJson(Project()).view()));
    Put("json_import", "typical", std::string(cli::ProjectToJson(Sample(3, 2, 2)).view()));
    Project defaults;
    defaults.setProperties(DefaultProperties(0x01020304));
    defaults.RebuildTables();
    Put("json_import", "defaults", std::string(cli::ProjectToJson(defaults).view()));
    Put("json_import", "wrong-size",
        std::string(R"({"properties":{"OwnerID":1,"NVMemorySize":1,"RamSize":1,"ProtectMemorySize":1,)"
                    R"("PasswordTableSize":0,"BitsPerPassword":15,"CounterTableSize":0,"BitsPerCounter":10},)"
                    R"("passwords":[],"memory":[],"counters":[]})"));
    Put("json_import", "lower-case-hex",
        std::string(R"({"properties":{"OwnerID":16909060,"NVMemorySize":1,"RamSize":1,"ProtectMemorySize":1,)"
                    R"("PasswordTableSize":1,"BitsPerPassword":15,"CounterTableSize":1,"BitsPerCounter":10},)"
                    R"("passwords":[{"key":"00112233445566778899aabbccddeeff","config1":5,"config2":255}],)"
                    R"("memory":[{"data":"0123456789abcdef0123456789abcdef","locked":true}],)"
                    R"("counters":[{"value":4660,"config1":3,"config2":128}]})"));
    Put("json_import", "duplicate-key", std::string(R"({"properties":{},"properties":{}})"));
    Put("json_import", "not-json", std::string("{\"properties\": [1, 2, "));
}

// Session harness: what, password count, memory and counter sizes, the two
// configuration bytes of each password; then the replies' perturbations
// (an exhausted input answers every call correctly).
void SessionSeeds() {
    const Bytes allRights = {0xFE, 0xFF, 0xFE, 0xFF};
    for (uint8_t op = 0; op < 15; ++op)
        Put("session", "main-op" + std::to_string(op), Bytes{static_cast<uint8_t>(op << 2), 0, 3, 2, 0xFE, 0xFF});
    Put("session", "programming", Cat({{3, 1, 2, 2}, allRights}));
    Put("session", "format", Cat({{6, 0, 0, 0, 0xFF, 0xFF}, {4, 3, 2, 1, 0xFF, 0x12, 0x34, 0x56, 0x78, 0x9A}}));
    Put("session", "new-project", Cat({{10, 0, 0, 0, 0xFF, 0xFF}, {1, 0, 0, 0}}));
    // Memory read whose open reply comes with a broken check field.
    // (row byte and block, two searches and the start, then the open's random
    // block, proposal and perturbation: 0xA0 breaks the check field).
    Put("session", "main-broken-open",
        Cat({{0, 0, 2, 0, 0xFF, 0xFF}, Bytes(17, 0), {0, 0, 0}, Bytes(16, 0), {0, 0xA0, 0x07}}));
    // Programming whose first request is refused with status byte 0x31
    // (searches, start, open with its random block, the request's data, 0xF2 2).
    Put("session", "programming-status",
        Cat({{3, 0, 1, 0, 0xFF, 0xFF, 0, 0, 0}, Bytes(16, 0), {0}, Bytes(16, 0), {0xF2, 2}}));
}

// Simulator scripts; see the step kinds in sim_request_fuzz.cpp.
Bytes Find(uint8_t which) { return {0, which, 1, 0, 8, 1}; }
Bytes Start() { return {1, 1, 0}; }
Bytes Open(uint8_t password) { return Cat({{2}, Bytes(16, 0x37), {password, 0}}); }
Bytes Command(uint8_t opcode, uint8_t index, uint8_t arg = 0) {
    return Cat({{3}, Bytes(16, 0x11), {opcode, index, arg, 0, 0}});
}
Bytes Close() { return {6}; }
Bytes End() { return {7, 1}; }
Bytes Free() { return {8, 0, 0}; }

void SimSeeds() {
    Put("sim_request", "fresh-program",
        Cat({Find(0), Start(), Open(0), Command(0x43, 0), Command(0x12, 0), Command(0x37, 1), Command(0x34, 1),
             Command(0x41, 1), Command(0x42, 1), Close(), End(), Free()}));
    Put("sim_request", "programmed-commands",
        Cat({Find(1), Start(), Open(1), Command(0x11, 0), Command(0x12, 1), Command(0x13, 1), Command(0x21, 2),
             Command(0x22, 2), Command(0x31, 0), Command(0x32, 0), Command(0x33, 0), Command(0x35, 0, 1),
             Command(0x36, 2), Close(), End(), Free()}));
    Put("sim_request", "format-right", Cat({Find(1), Start(), {5, 1, 0x42, 0}, End(), Free()}));
    Put("sim_request", "format-wrong", Cat({Find(0), Start(), {5, 0, 1, 2, 3, 4, 5, 0x04, 0}, End(), Free()}));
    Put("sim_request", "raw-frame", Cat({Find(1), Start(), Open(0), {4}, Bytes(36, 0x5A), Close(), Free()}));
    Put("sim_request", "replay", Cat({Find(1), Start(), Open(0), Command(0x11, 0), {3}, Bytes(16, 0), {0x11, 0, 0, 0, 1, 1}}));
    // A fault set on the programmed token, then a session that meets it.
    Put("sim_request", "fault-bad-check",
        Cat({{9, 0, 2, 2, 1, 0, 1, 0}, Find(1), Start(), Open(0), Command(0x11, 0), Close(), End(), Free()}));
    Put("sim_request", "fault-status",
        Cat({{9, 0, 1, 0, 0, 0x00, 0x07, 0, 0, 0, 0}, Find(1), Start(), Open(0), Free()}));
    const std::string tokenText = sim::SerializeToken(sim::MakeProgrammedToken(0x05060708, {0x05060708, 2, 1, 1, 2, 15, 1, 10}));
    Bytes parser = {10, static_cast<uint8_t>(std::min<size_t>(255, (tokenText.size() + 3) / 4))};
    parser.insert(parser.end(), tokenText.begin(), tokenText.end());
    Put("sim_request", "token-file", parser);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: fuzz_corpus_gen CORPUS_DIR\n");
        return 2;
    }
    gRoot = argv[1];
    CryptfileSeeds();
    ProjectLoaderSeeds();
    JsonSeeds();
    SessionSeeds();
    SimSeeds();
    std::printf("seed corpora written under %s\n", gRoot.c_str());
    return 0;
}
