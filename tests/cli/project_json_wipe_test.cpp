// The JSON import leaves no key behind in freed memory: every heap block
// released while a project is imported (accepted or refused halfway) is
// searched for the keys, as raw bytes and as the hex text of the document.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "cli/project_json.h"
#include "platform/platform.h"
#include "support/freed_memory_watch.h"

BREVON_FREED_MEMORY_WATCH_OPERATORS();

namespace brevon::cli {
namespace {

using test::FreedMemoryWatch;

constexpr size_t kKeys = 2;
const char* kKeyHex[kKeys] = {"C3A1E9F05B7D2468ACE13579BDF02468", "5F3C9A7E1B2D4C6E8F0A1B3C5D7E9F10"};

std::string Document(const std::string& counterValue) {
    return std::string(R"({"properties":{"OwnerID":16909060,"NVMemorySize":1,"RamSize":1,"ProtectMemorySize":1,
      "PasswordTableSize":2,"BitsPerPassword":15,"CounterTableSize":1,"BitsPerCounter":10},
      "passwords":[{"key":")") +
           kKeyHex[0] + R"(","config1":126,"config2":63},
                   {"key":")" +
           kKeyHex[1] + R"(","config1":255,"config2":255}],
      "memory":[{"data":"000102030405060708090A0B0C0D0E0F","locked":false}],
      "counters":[{"value":)" +
           counterValue + R"(,"config1":31,"config2":128}]})";
}

// Each key as raw bytes and as the document's hex text.
void WatchForTheKeys() {
    FreedMemoryWatch::clear();
    for (size_t k = 0; k < kKeys; ++k) {
        unsigned char raw[16];
        for (size_t i = 0; i < 16; ++i) {
            const char byte[3] = {kKeyHex[k][2 * i], kKeyHex[k][2 * i + 1], 0};
            raw[i] = static_cast<unsigned char>(std::strtoul(byte, nullptr, 16));
        }
        FreedMemoryWatch::watchFor(raw, sizeof raw);
        FreedMemoryWatch::watchFor(kKeyHex[k], 32);
    }
}

TEST(ProjectJsonWipe, NoFreedBlockHoldsAKey) {
    WatchForTheKeys();
    struct Case {
        const char* what;
        std::string counterValue;
        bool accepted;
    };
    const Case cases[] = {
        {"accepted", "17", true},
        {"refused after the passwords were decoded", "70000", false},
        {"refused while parsing", "17,", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string json = Document(c.counterValue);
        Project project;
        FreedMemoryWatch::start();
        const Result r = ProjectFromJson(json, project);
        FreedMemoryWatch::stop();
        EXPECT_EQ(r.ok(), c.accepted) << r.message();
        EXPECT_EQ(FreedMemoryWatch::found(), 0) << "freed blocks still holding a key";
    }
}

// Showing a project builds the document with the keys as text; what it frees
// on the way, and the shown text when it goes, hold none.
TEST(ProjectJsonWipe, ShowingAProjectLeavesNoKeyInFreedMemory) {
    WatchForTheKeys();
    Project project;
    ASSERT_TRUE(ProjectFromJson(Document("17"), project).ok());
    FreedMemoryWatch::start();
    {
        const platform::SecureString shown = ProjectToJson(project);
        const bool holdsBoth =
            shown.view().find(kKeyHex[0]) != std::string::npos && shown.view().find(kKeyHex[1]) != std::string::npos;
        EXPECT_TRUE(holdsBoth);
    }
    FreedMemoryWatch::stop();
    EXPECT_EQ(FreedMemoryWatch::found(), 0) << "freed blocks still holding a key";
}

}  // namespace
}  // namespace brevon::cli
