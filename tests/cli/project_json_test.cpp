// The JSON form of a project: exact round trip, canonical output, and a clear
// message naming the field for every kind of bad input.
#include "cli/project_json.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "project/cell_format.h"

namespace brevon::cli {
namespace {

using Json = nlohmann::json;

// Checks that a project written as JSON and read back is the same project, and that faulty
// documents are refused without touching the target. SampleProject builds projects with differing
// rows, ProjectToJson gives the text, and ProjectFromJson fills a second project, compared by
// properties, text and grid cells. The refusal cases break Base in one place or use raw text, then
// compare the project's JSON before and after. The last test proves that Base itself is accepted,
// which those cases depend on.
Project SampleProject(uint32_t memSize, uint32_t passSize, uint32_t cntSize, uint32_t protect) {
    Project p;
    // The values are positional: owner, memory size, RAM size, protected size, password table
    // size, bits per password, counter table size, bits per counter. They go in before
    // RebuildTables, whose tables the loops below fill.
    p.setProperties({0x0A1B2C3D, memSize, 3, protect, passSize, 15, cntSize, 10});
    p.RebuildTables();
    for (uint32_t i = 0; i < passSize; ++i) {
        uint8_t key[16];
        // Sums above 255 wrap to a byte: row 0 starts at 0xA0 and its last byte is 255 + 160 =
        // 415, stored as 0x9F, so the hex text has both letters and digits.
        for (int b = 0; b < 16; ++b) key[b] = static_cast<uint8_t>(i * 31 + b * 17 + 0xA0);
        p.SetPassRow(static_cast<uint8_t>(i), key, static_cast<uint8_t>(i * 3), static_cast<uint8_t>(255 - i));
    }
    for (uint32_t i = 0; i < memSize; ++i) {
        uint8_t data[16];
        for (int b = 0; b < 16; ++b) data[b] = static_cast<uint8_t>(i * 7 + b * 29);
        // Every third row asks for a lock, also beyond the protected sectors, where it does not
        // stick. With size 8 and protect 4, rows 0 and 3 end up locked and row 6 does not.
        p.SetMemRow(static_cast<uint8_t>(i), data, static_cast<uint8_t>(i % 3 == 0));
    }
    for (uint32_t i = 0; i < cntSize; ++i)
        p.SetCntRow(static_cast<uint8_t>(i), static_cast<uint16_t>(0xFFFF - i * 250), static_cast<uint8_t>(i),
                    static_cast<uint8_t>(0x80 | i));
    return p;
}

TEST(ProjectJson, RoundTripsExactlyUpToTheLargestTables) {
    // Size 0 gives empty tables. With 255 the last row index is 254, which still fits the uint8_t
    // casts. Half of the sectors, rounded down, are protected, so size 1 has none.
    for (uint32_t size : {0u, 1u, 8u, 255u}) {
        const Project original = SampleProject(size, size, size, size / 2);
        const std::string json(ProjectToJson(original).view());
        Project copy;
        const Result imported = ProjectFromJson(json, copy);
        ASSERT_TRUE(imported.ok()) << imported.message();
        EXPECT_EQ(copy.properties(), original.properties());
        // Exporting the copy must give the same characters, which also catches differences in key
        // order or spacing that a parsed comparison would miss.
        EXPECT_EQ(ProjectToJson(copy).view(), json);
        // The same cell texts, not merely the same decoded values.
        for (uint32_t r = 1; r <= size; ++r) {
            // Grid rows are counted from 1 here, so row r shows entry r - 1, and size 0 skips the
            // loop.
            for (int c = 0; c < 4; ++c) {
                ASSERT_EQ(CellText(copy, Table::Passwords, c, static_cast<int>(r)), CellText(original, Table::Passwords, c, static_cast<int>(r)));
                ASSERT_EQ(CellText(copy, Table::Counters, c, static_cast<int>(r)), CellText(original, Table::Counters, c, static_cast<int>(r)));
            }
            for (int c = 0; c < 3; ++c)
                ASSERT_EQ(CellText(copy, Table::Memory, c, static_cast<int>(r)), CellText(original, Table::Memory, c, static_cast<int>(r)));
        }
    }
}

TEST(ProjectJson, OutputHasTheAgreedKeysOrderAndUpperCaseHex) {
    Project p;
    p.setProperties({16909060, 1, 1, 1, 1, 15, 1, 10});
    p.RebuildTables();
    const uint8_t key[16] = {0xAB, 0xCD, 0xEF, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x01, 0x23, 0x45, 0x67, 0x89};
    p.SetPassRow(0, key, 5, 255);
    p.SetMemRow(0, key, 1);
    p.SetCntRow(0, 4660, 3, 128);
    const Json expected = Json::parse(R"({
      "properties":{"OwnerID":16909060,"NVMemorySize":1,"RamSize":1,"ProtectMemorySize":1,"PasswordTableSize":1,
                    "BitsPerPassword":15,"CounterTableSize":1,"BitsPerCounter":10},
      "passwords":[{"key":"ABCDEF0123456789ABCDEF0123456789","config1":5,"config2":255}],
      "memory":[{"data":"ABCDEF0123456789ABCDEF0123456789","locked":true}],
      "counters":[{"value":4660,"config1":3,"config2":128}]})");
    const std::string text(ProjectToJson(p).view());
    // nlohmann::json objects compare without regard to key order, so this proves names and values;
    // the order is checked on the raw text below.
    EXPECT_EQ(Json::parse(text), expected);
    // Keys appear in the documented order.
    size_t last = 0;
    for (const char* k : {"\"properties\"", "\"OwnerID\"", "\"NVMemorySize\"", "\"RamSize\"", "\"ProtectMemorySize\"",
                          "\"PasswordTableSize\"", "\"BitsPerPassword\"", "\"CounterTableSize\"", "\"BitsPerCounter\"",
                          "\"passwords\"", "\"memory\"", "\"counters\""}) {
        const size_t at = text.find(k);
        // A missing key yields npos, which is greater than any position and would pass the order
        // check, so it has to be ruled out first.
        ASSERT_NE(at, std::string::npos) << k;
        EXPECT_GT(at, last) << k;
        last = at;
    }
}

TEST(ProjectJson, HexInputIsReadInEitherCase) {
    const std::string json = R"({"properties":{"OwnerID":1,"NVMemorySize":1,"RamSize":0,"ProtectMemorySize":0,
      "PasswordTableSize":1,"BitsPerPassword":0,"CounterTableSize":0,"BitsPerCounter":0},
      "passwords":[{"key":"abcdef0123456789AbCdEf0123456789","config1":0,"config2":0}],
      "memory":[{"data":"ffffffffffffffffffffffffffffffff","locked":false}],"counters":[]})";
    Project p;
    const Result r = ProjectFromJson(json, p);
    ASSERT_TRUE(r.ok()) << r.message();
    const Json out = Json::parse(ProjectToJson(p).view());
    EXPECT_EQ(out["passwords"][0]["key"], "ABCDEF0123456789ABCDEF0123456789");
    EXPECT_EQ(out["memory"][0]["data"], "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF");
    // A table of size 0 is written as an empty array, not left out.
    EXPECT_EQ(out["counters"], Json::array());
}

// A small valid document (two sectors, the first protected) that each case breaks in one place.
Json Base() {
    // With ProtectMemorySize 1 only sector 0 may be locked, which leaves sector 1 for the case
    // that asks for a lock outside the area. Parsing anew on each call gives every caller its own
    // copy to change.
    return Json::parse(R"({"properties":{"OwnerID":16909060,"NVMemorySize":2,"RamSize":1,"ProtectMemorySize":1,
      "PasswordTableSize":1,"BitsPerPassword":15,"CounterTableSize":1,"BitsPerCounter":10},
      "passwords":[{"key":"00CF3BA3E3CC6CC2887CA4115725F521","config1":5,"config2":255}],
      "memory":[{"data":"00000000000000000000000000000000","locked":true},
                {"data":"11111111111111111111111111111111","locked":false}],
      "counters":[{"value":4660,"config1":3,"config2":128}]})");
}

TEST(ProjectJson, BadInputIsRefusedNamingTheFieldAndLeavesTheProjectAlone) {
    struct Case {
        const char* what;
        std::string json;
        // Every listed text must occur in the message. The list may not be empty, since its first
        // element also decides which code is expected.
        std::vector<std::string> mentions;
    };
    // Applies one change to a fresh Base and returns the text. Faults that a Json value cannot
    // hold, such as a duplicate key or broken syntax, are written as raw strings instead.
    auto edit = [](auto change) {
        Json j = Base();
        change(j);
        return j.dump();
    };
    const std::string base = Base().dump();
    // Some inputs are right in all but one respect. The key with separators has 11 pairs and 10
    // spaces, 32 characters, so its length is correct and the spaces must get it refused. In the
    // non-hex key the G is at index 19, reported as character 20. The 100000 closed brackets are
    // well-formed JSON and are refused for their depth.
    const Case cases[] = {
        {"not JSON", "project", {"invalid JSON", "line 1"}},
        {"truncated", base.substr(0, base.size() - 5), {"invalid JSON"}},
        {"trailing garbage", base + " x", {"invalid JSON"}},
        {"not an object", "[1,2]", {"document", "object"}},
        {"runaway nesting", std::string(100000, '[') + std::string(100000, ']'), {"invalid JSON", "nested"}},
        {"unclosed nesting", std::string(100000, '['), {"invalid JSON"}},
        {"deep value", edit([](Json& j) { j["counters"][0]["value"] = Json::parse(std::string(20, '[') + "1" + std::string(20, ']')); }),
         {"invalid JSON", "nested"}},
        {"duplicate key", R"({"properties":{"OwnerID":1,"OwnerID":2}})", {"invalid JSON", "duplicate key \"OwnerID\""}},
        {"missing table", edit([](Json& j) { j.erase("counters"); }), {"counters: missing"}},
        {"unknown key", edit([](Json& j) { j["extra"] = 1; }), {"extra: unknown key"}},
        {"missing property", edit([](Json& j) { j["properties"].erase("RamSize"); }), {"properties.RamSize: missing"}},
        {"properties not an object", edit([](Json& j) { j["properties"] = 5; }), {"properties: must be an object"}},
        {"unknown entry key", edit([](Json& j) { j["memory"][1]["foo"] = 1; }), {"memory[1].foo: unknown key"}},
        {"short key", edit([](Json& j) { j["passwords"][0]["key"] = "001E38F911E8A7F933C5248693016D"; }),
         {"passwords[0].key", "32 hex digits", "30"}},
        {"long data", edit([](Json& j) { j["memory"][1]["data"] = std::string(34, '1'); }), {"memory[1].data", "34"}},
        {"non-hex key", edit([](Json& j) { j["passwords"][0]["key"] = "0071445974785333095N7Q5B9R3P9P7R"; }),
         {"passwords[0].key", "character 20", "not a hex digit"}},
        {"separators in key", edit([](Json& j) { j["passwords"][0]["key"] = "00 01 02 03 04 05 06 07 08 09 0A"; }),
         {"passwords[0].key"}},
        {"key not a string", edit([](Json& j) { j["passwords"][0]["key"] = 7; }), {"passwords[0].key", "string"}},
        {"config 256", edit([](Json& j) { j["passwords"][0]["config1"] = 256; }), {"passwords[0].config1", "256", "255"}},
        {"config negative", edit([](Json& j) { j["counters"][0]["config2"] = -1; }), {"counters[0].config2", "negative"}},
        {"config as text", edit([](Json& j) { j["passwords"][0]["config2"] = "5"; }), {"passwords[0].config2", "string"}},
        {"config fraction", edit([](Json& j) { j["passwords"][0]["config1"] = 5.5; }), {"passwords[0].config1"}},
        {"counter 0x10000", edit([](Json& j) { j["counters"][0]["value"] = 0x10000; }), {"counters[0].value", "65536", "65535"}},
        {"size 256", edit([](Json& j) { j["properties"]["NVMemorySize"] = 256; }), {"properties.NVMemorySize", "256", "255"}},
        {"password size 256", edit([](Json& j) { j["properties"]["PasswordTableSize"] = 256; }), {"properties.PasswordTableSize"}},
        {"counter size 1000", edit([](Json& j) { j["properties"]["CounterTableSize"] = 1000; }), {"properties.CounterTableSize"}},
        {"owner above 32 bits", edit([](Json& j) { j["properties"]["OwnerID"] = 4294967296ull; }), {"properties.OwnerID"}},
        {"huge number", R"({"properties":{"OwnerID":1e400}})", {"invalid JSON"}},
        {"array shorter than size", edit([](Json& j) { j["memory"].erase(1); }), {"memory", "1 entries", "NVMemorySize is 2"}},
        {"array longer than size", edit([](Json& j) { j["passwords"].push_back(j["passwords"][0]); }),
         {"passwords", "PasswordTableSize is 1"}},
        {"table not an array", edit([](Json& j) { j["counters"] = Json::object(); }), {"counters: must be an array"}},
        {"lock outside protected area", edit([](Json& j) { j["memory"][1]["locked"] = true; }),
         {"memory[1].locked", "protected"}},
        {"lock not a boolean", edit([](Json& j) { j["memory"][0]["locked"] = 1; }), {"memory[0].locked", "true or false"}},
        {"invalid UTF-8", std::string("{\"properties\":\"\xC3\x28\"}"), {"invalid JSON"}},
    };
    for (const auto& c : cases) {
        // A filled project is made for each case, so a partial import would show and no case
        // inherits the outcome of another.
        Project p = SampleProject(3, 2, 1, 3);
        const std::string before(ProjectToJson(p).view());
        const Result r = ProjectFromJson(c.json, p);
        EXPECT_FALSE(r.ok()) << c.what;
        const std::string& error = r.message();
        for (const auto& m : c.mentions) EXPECT_NE(error.find(m), std::string::npos) << c.what << ": " << error;
        // Text the parser refused is one kind of failure, a field of a well-formed document the other.
        const bool parseError = c.mentions.front() == "invalid JSON";
        EXPECT_EQ(r.code(), parseError ? MessageId::JsonInvalid : MessageId::JsonFieldInvalid) << c.what << ": " << error;
        EXPECT_EQ(ProjectToJson(p).view(), before) << c.what;
    }
}

// Were Base refused, the edited cases could fail for a reason other than their own edit and prove
// nothing.
TEST(ProjectJson, TheBaseDocumentOfTheBadInputCasesIsValid) {
    Project p;
    const Result r = ProjectFromJson(Base().dump(), p);
    ASSERT_TRUE(r.ok()) << r.message();
    uint8_t data[16];
    uint8_t locked = 0;
    p.GetMemRow(0, data, locked);
    EXPECT_EQ(locked, 1);
    // Grid row 2 is sector 1, which is neither locked nor protected; its cell in column 1 is five
    // spaces.
    EXPECT_EQ(CellText(p, Table::Memory, 1, 2), "     ");
}

}  // namespace
}  // namespace brevon::cli
