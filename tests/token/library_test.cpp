// The token library seam: status texts, the start-up version check, and the
// dlopen binding run in a fresh process against stand-in libraries.
#include "token/library.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace brevon {
namespace {

struct StatusCase {
    uint32_t status;
    const char* text;  // null: not an error
};

TEST(TokenStatusText, ClassFirstThenLowByte) {
    const StatusCase cases[] = {
        {0x100, nullptr},
        {0x113, nullptr},  // class 0x100 hides any low byte
        {0x1FF, nullptr},
        {0x400, "Za dużo Brevonów"},
        {0x500, "Nie znaleziono portów USB"},
        {0x600, "Brevon nie podłączony"},
        {0x611, "Brevon nie podłączony"},  // the class wins over the low byte
        {0x700, nullptr},
        {0x800, nullptr},
        {0x933, nullptr},
        {0x11, nullptr},
        {0x12, nullptr},
        {0x13, "Brevon uszkodzony"},
        {0x313, "Brevon uszkodzony"},
        {0x21, "Operacja nie obsługiwana"},
        {0x22, "Element poza zakresem"},
        {0x23, "Nie można ustanowić blokady zapisu"},
        {0x33, "Przekroczono dopuszczalną liczbę operacji"},
        {0x233, "Przekroczono dopuszczalną liczbę operacji"},
        {0x00, "Nie znany kod błędu"},
        {0xFF00, "Nie znany kod błędu"},
        {0x05, "Nie znany kod błędu"},
        {0x1000, "Nie znany kod błędu"},
    };
    for (const auto& c : cases) {
        const std::optional<std::string> text = TokenStatusText(c.status);
        if (c.text == nullptr) {
            EXPECT_FALSE(text) << std::hex << c.status;
        } else {
            ASSERT_TRUE(text) << std::hex << c.status;
            EXPECT_EQ(*text, c.text) << std::hex << c.status;
        }
    }
}

// A version entry point driven by its table's context, for the start-up check.
struct VersionAnswer {
    uint32_t status = 0;
    uint32_t third = 2;
};
uint32_t FakeGetVersion(void* context, uint32_t* a, uint32_t* b, uint32_t* c) {
    const auto& answer = *static_cast<const VersionAnswer*>(context);
    *a = 0xDEAD;
    *b = 0xBEEF;
    *c = answer.third;
    return answer.status;
}

TEST(CheckTokenLibrary, StatusThenThirdOutput) {
    struct Case {
        uint32_t status;
        uint32_t third;
        const char* message;
    };
    const Case cases[] = {
        {0, 2, ""},
        {0, 1, "Niepoprawna wersja biblioteki \"libbrevon.so\"!"},
        {0, 3, "Niepoprawna wersja biblioteki \"libbrevon.so\"!"},
        {0, 0x102, "Niepoprawna wersja biblioteki \"libbrevon.so\"!"},
        {kStatusNotBound, 2, "Błąd otwarcia biblioteki \"libbrevon.so\"!"},
        {1, 2, "Błąd otwarcia biblioteki \"libbrevon.so\"!"},
        {0x700, 3, "Błąd otwarcia biblioteki \"libbrevon.so\"!"},  // the status is looked at first
    };
    for (const auto& c : cases) {
        VersionAnswer answer{c.status, c.third};
        TokenLibraryTable table{};
        table.context = &answer;
        table.getVersion = FakeGetVersion;
        const Result checked = CheckTokenLibrary(table);
        EXPECT_EQ(checked ? std::string() : checked.message(), c.message) << std::hex << c.status << " " << c.third;
    }
}

// The binding is process-wide and the library search reads LD_LIBRARY_PATH at
// process start, so each library is tried by a probe process of its own.
std::string RunProbe(const std::string& libraryDir) {
    const std::string root = BREVON_TEST_LIBS;
    const std::string command = "LD_LIBRARY_PATH='" + libraryDir + "' '" + root + "/token_library_probe' 2>&1";
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return "popen failed";
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
    const int rc = pclose(pipe);
    if (rc != 0) output += "exit " + std::to_string(rc) + "\n";
    return output;
}

struct BindingCase {
    const char* variant;
    const char* expected;
};

class Binding : public ::testing::TestWithParam<BindingCase> {};

TEST_P(Binding, ProbeSeesTheDocumentedOutcome) {
    const std::string dir = std::string(BREVON_TEST_LIBS) + "/" + GetParam().variant;
    EXPECT_EQ(RunProbe(dir), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Libraries, Binding,
    ::testing::Values(
        // Every name present, third version output 2: usable, every slot in the library.
        BindingCase{"good", "check=ok\nbind=0000\nslots=LLLLLL\nfree=0041\ntalk=0043\nend=0044\n"},
        // Nothing to load: every entry answers 0xFF00.
        BindingCase{"empty",
                    "check=Błąd otwarcia biblioteki \"libbrevon.so\"!\nbind=FF00\nslots=BBBBBB\n"
                    "free=FF00\ntalk=FF00\nend=FF00\n"},
        // Last name missing: binding fails, the five found before it stay bound.
        BindingCase{"no_end_session",
                    "check=Błąd otwarcia biblioteki \"libbrevon.so\"!\nbind=FF00\nslots=LLLLLB\n"
                    "free=0041\ntalk=0043\nend=FF00\n"},
        // Second name missing: only the first slot was stored.
        BindingCase{"no_find_token",
                    "check=Błąd otwarcia biblioteki \"libbrevon.so\"!\nbind=FF00\nslots=LBBBBB\n"
                    "free=FF00\ntalk=FF00\nend=FF00\n"},
        BindingCase{"version1",
                    "check=Niepoprawna wersja biblioteki \"libbrevon.so\"!\nbind=0000\nslots=LLLLLL\n"
                    "free=0041\ntalk=0043\nend=0044\n"},
        BindingCase{"version3",
                    "check=Niepoprawna wersja biblioteki \"libbrevon.so\"!\nbind=0000\nslots=LLLLLL\n"
                    "free=0041\ntalk=0043\nend=0044\n"}),
    [](const auto& p) { return std::string(p.param.variant); });

TEST(Binding, SimulatorPassesTheStartUpCheck) {
    const char* libDir = std::getenv("BREVON_LIB_DIR");
    const std::string dir = libDir != nullptr ? libDir : std::string(BREVON_TEST_LIBS) + "/../lib";
    const std::string out = RunProbe(dir);
    EXPECT_EQ(out.substr(0, out.find("free=")), "check=ok\nbind=0000\nslots=LLLLLL\n");
}

}  // namespace
}  // namespace brevon
