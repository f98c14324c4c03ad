// Damaged project files, generated from three reference files that the
// program writes itself (empty tables, a typical project, 255 entries in
// every table): every truncation, every single-bit flip, appended bytes and
// seeded random multi-byte edits. Each must be refused with the format's
// message ("Błędne hasło." when the salt, verifier or verifier check changed,
// "Błędny formast pliku." otherwise), the file must be left as it was and
// the project in memory untouched.
//
// BREVON_CORRUPT_STRIDE=N runs every N-th bit flip and random edit only (the
// sanitizer build sets it; the normal build runs them all).
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "files/project_file.h"
#include "reliability/project_state.h"
#include "reliability/scratch_dir.h"
#include "support/file_fixtures.h"

namespace brevon {
namespace {

using Bytes = std::vector<uint8_t>;
using test::CountingRandom;
using test::ReadBytes;
using test::ScratchDir;
using test::WriteBytes;

constexpr const char* kPassword = "Tajne Hasło";
constexpr size_t kPasswordDependentBytes = 40;  // salt, verifier and verifier check
constexpr size_t kMinimumFileSize = 88;

size_t Stride() {
    const char* text = std::getenv("BREVON_CORRUPT_STRIDE");
    const long n = text != nullptr ? std::strtol(text, nullptr, 10) : 1;
    return n > 1 ? static_cast<size_t>(n) : 1;
}

// What the reader must say about a file that differs from the intact one:
// the size test comes first, then the verifier, then the hash.
MessageId Expected(const Bytes& intact, const Bytes& damaged) {
    const size_t size = damaged.size();
    if (size < kMinimumFileSize || (size - kMinimumFileSize) % 16 != 0) return MessageId::FileFormatError;
    for (size_t i = 0; i < kPasswordDependentBytes && i < intact.size(); ++i)
        if (damaged[i] != intact[i]) return MessageId::WrongPassword;
    return MessageId::FileFormatError;
}

const char* MessageOf(MessageId code) {
    return code == MessageId::WrongPassword ? "Błędne hasło." : "Błędny formast pliku.";
}

struct Reference {
    const char* name;
    TokenProperties props;
};

void PrintTo(const Reference& r, std::ostream* os) { *os << r.name; }

class CorruptFileTest : public ::testing::TestWithParam<Reference> {
protected:
    void SetUp() override {
        Project source;
        test::FillProject(source, GetParam().props, 0x21);
        path = dir.file("reference.bvp");
        ASSERT_TRUE(SaveProjectFile(source, path, kPassword, random).ok());
        intact = ReadBytes(path);
        // The reference itself loads, and into a project that differs from it.
        Project check;
        ASSERT_TRUE(LoadProjectFile(check, path, kPassword, random).ok());
        ASSERT_EQ(test::ProjectState(check), test::ProjectState(source));

        test::FillProject(current, test::TableSizes(0x0A0B0C0D, 3, 2, 2), 0x77);
        before = test::ProjectState(current);
    }

    // Writes the damaged file, opens it and judges the outcome; returns
    // whether everything held, reporting the first few failures in full.
    bool Check(const std::string& what, const Bytes& damaged) {
        ++cases;
        WriteBytes(path, damaged);
        const MessageId want = Expected(intact, damaged);
        const Result got = LoadProjectFile(current, path, kPassword, random);
        std::string problem;
        if (got.code() != want) problem = "code " + std::to_string(static_cast<int>(got.code()));
        else if (got.message() != MessageOf(want)) problem = "message \"" + got.message() + "\"";
        else if (ReadBytes(path) != damaged) problem = "the file changed on opening";
        else if (test::ProjectState(current) != before) problem = "the project in memory changed";
        if (problem.empty()) return true;
        if (++failures <= 10)
            ADD_FAILURE() << GetParam().name << ", " << what << ": expected " << MessageOf(want) << ", got "
                          << problem;
        return false;
    }

    ScratchDir dir;
    CountingRandom random;
    std::string path;
    Bytes intact;
    Project current;
    std::vector<std::string> before;
    size_t cases = 0;
    size_t failures = 0;
};

TEST_P(CorruptFileTest, EveryDamageIsRefusedAndChangesNothing) {
    const auto start = std::chrono::steady_clock::now();
    const size_t stride = Stride();

    for (size_t length = 0; length < intact.size(); ++length)
        Check("truncated to " + std::to_string(length), Bytes(intact.begin(), intact.begin() + length));

    Bytes work = intact;
    size_t step = 0;
    for (size_t i = 0; i < intact.size(); ++i) {
        for (int bit = 0; bit < 8; ++bit) {
            if (step++ % stride != 0) continue;
            work[i] ^= static_cast<uint8_t>(1u << bit);
            Check("bit " + std::to_string(bit) + " of byte " + std::to_string(i) + " flipped", work);
            work[i] = intact[i];
        }
    }

    std::mt19937 rng(20240611);
    for (size_t extra : {1, 15, 16, 17, 4096}) {
        Bytes zeros = intact;
        zeros.resize(intact.size() + extra, 0);
        Check(std::to_string(extra) + " zero bytes appended", zeros);
        Bytes noise = intact;
        for (size_t k = 0; k < extra; ++k) noise.push_back(static_cast<uint8_t>(rng()));
        Check(std::to_string(extra) + " random bytes appended", noise);
    }

    // Multi-byte edits: a few scattered bytes, or one run, with values that
    // differ from what was there.
    constexpr int kRandomEdits = 3000;
    for (int n = 0; n < kRandomEdits; ++n) {
        Bytes edited = intact;
        const bool run = rng() % 2 == 0;
        const size_t count = 2 + rng() % 15;
        size_t at = rng() % intact.size();
        for (size_t k = 0; k < count; ++k) {
            const size_t i = run ? (at + k) % intact.size() : rng() % intact.size();
            edited[i] = static_cast<uint8_t>(intact[i] ^ (1 + rng() % 255));
        }
        if (static_cast<size_t>(n) % stride != 0) continue;
        Check("random edit " + std::to_string(n) + (run ? " (run)" : " (scattered)"), edited);
    }

    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    RecordProperty("cases", static_cast<int>(cases));
    std::printf("%s: %zu-byte reference, %zu damaged files checked in %.1f s (stride %zu)\n", GetParam().name,
                intact.size(), cases, seconds, stride);
    EXPECT_EQ(failures, 0u) << "of " << cases << " damaged files";
}

INSTANTIATE_TEST_SUITE_P(
    References, CorruptFileTest,
    ::testing::Values(Reference{"empty tables", test::TableSizes(0x01020304, 0, 0, 0)},
                      Reference{"typical project", DefaultProperties(0x01020304)},
                      Reference{"255 entries in every table", test::TableSizes(0x01020304, 255, 255, 255)}),
    [](const ::testing::TestParamInfo<Reference>& param) {
        std::string name = param.param.name;
        for (char& c : name)
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        return name;
    });

}  // namespace
}  // namespace brevon
