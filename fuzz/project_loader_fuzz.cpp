// The project loader over an arbitrary decrypted record stream. The input is
// the file's content; it is sealed into a genuine project file by the file
// writer (right password, right hash), so no check has to be bypassed and
// the whole loader runs, from the file open to the last row.
// The outcome is compared with a plain reading of the records: which status,
// what the project holds afterwards, and that a loaded project saves and
// loads back the same.
#include <optional>
#include <string>
#include <vector>

#include "files/cp1250.h"
#include "files/record_file.h"
#include "files/project_file.h"
#include "fuzz_support.h"
#include "project_snapshot.h"

namespace {

using namespace brevon;
using namespace brevon::fuzz;

constexpr const char* kPassword = "Zażółć Gęślą";

// The data of the first record with the tag when it has the given length.
std::optional<std::vector<uint8_t>> Record(const std::vector<uint8_t>& content, uint32_t tag, uint32_t length) {
    uint64_t offset = 0;
    while (offset + 8 <= content.size()) {
        const uint32_t recordLength = GetU32BE(content.data() + offset + 4);
        if (offset + 8 + recordLength > content.size()) return std::nullopt;
        if (GetU32BE(content.data() + offset) == tag) {
            if (recordLength != length) return std::nullopt;
            return std::vector<uint8_t>(content.begin() + static_cast<long>(offset) + 8,
                                        content.begin() + static_cast<long>(offset) + 8 + length);
        }
        offset += 8 + recordLength;
    }
    return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> content(data, data + size);
    const std::string path = ScratchFile("project.bvp");
    CountingRandom random;
    {
        const auto password = Utf8ToCp1250(kPassword);
        FUZZ_CHECK(password.has_value());
        RecordFile writer(random);
        FUZZ_CHECK(writer.Create(path, *password).ok());
        FUZZ_CHECK(writer.Write(content.data(), content.size()).ok());
        FUZZ_CHECK(writer.Close().ok());
    }

    Project project;
    FillSample(project);
    const auto before = Snapshot(project);
    const Result result = LoadProjectFile(project, path, kPassword, random);

    // What the records say.
    TokenProperties props;
    bool haveProperties = true;
    for (uint32_t i = 0; i < 8 && haveProperties; ++i) {
        const auto value = Record(content, kTagProperty + i, 4);
        if (value) props[i] = GetU32BE(value->data());
        else haveProperties = false;
    }
    if (!haveProperties) {
        FUZZ_CHECK(result.code() == MessageId::FileReadError);
        FUZZ_CHECK(result.message() == "Błąd odczytu pliku.");
        FUZZ_CHECK(Snapshot(project) == before);
        return 0;
    }
    if (!CheckTableSizes(props)) {
        FUZZ_CHECK(result.code() == MessageId::TableTooLarge);
        FUZZ_CHECK(!result.message().empty());
        FUZZ_CHECK(Snapshot(project) == before);
        return 0;
    }
    FUZZ_CHECK(project.properties() == props);

    // Rows in file order until the first missing one, which stops the load.
    bool complete = true;
    for (uint32_t j = 0; j < props.NVMemorySize && complete; ++j) {
        const auto rec = Record(content, kTagMemory + j, 17);
        if (!rec) {
            complete = false;
            break;
        }
        uint8_t row[16];
        uint8_t locked = 0;
        project.GetMemRow(static_cast<uint8_t>(j), row, locked);
        FUZZ_CHECK(std::equal(row, row + 16, rec->begin()));
        FUZZ_CHECK(locked == ((*rec)[16] != 0 && j < props.ProtectMemorySize ? 1 : 0));
    }
    for (uint32_t k = 0; k < props.PasswordTableSize && complete; ++k) {
        const auto rec = Record(content, kTagPassword + k, 18);
        if (!rec) {
            complete = false;
            break;
        }
        uint8_t key[16];
        uint8_t c1 = 0, c2 = 0;
        project.GetPassRow(static_cast<uint8_t>(k), key, c1, c2);
        FUZZ_CHECK(std::equal(key, key + 16, rec->begin()));
        FUZZ_CHECK(c1 == (*rec)[16] && c2 == (*rec)[17]);
    }
    for (uint32_t l = 0; l < props.CounterTableSize && complete; ++l) {
        const auto rec = Record(content, kTagCounter + l, 4);
        if (!rec) {
            complete = false;
            break;
        }
        uint32_t value = 0;
        uint8_t c1 = 0, c2 = 0;
        project.GetCntRow(static_cast<uint8_t>(l), value, c1, c2);
        FUZZ_CHECK(value == (static_cast<uint32_t>((*rec)[0]) << 8 | (*rec)[1]));
        FUZZ_CHECK(c1 == (*rec)[2] && c2 == (*rec)[3]);
    }
    if (!complete) {
        FUZZ_CHECK(result.code() == MessageId::FileReadError);
        return 0;
    }
    FUZZ_CHECK(result.ok());
    FUZZ_CHECK(result.message().empty());

    // A loaded project saves and loads back the same.
    const std::string again = ScratchFile("again.bvp");
    FUZZ_CHECK(SaveProjectFile(project, again, kPassword, random).ok());
    Project copy;
    FUZZ_CHECK(LoadProjectFile(copy, again, kPassword, random).ok());
    FUZZ_CHECK(SameProject(copy, project));
    return 0;
}
