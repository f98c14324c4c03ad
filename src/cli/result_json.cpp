#include "cli/result_json.h"

#include <nlohmann/json.hpp>

#include "cli/output.h"
#include "cli/text_parse.h"

namespace brevon::cli {

namespace {

using Json = nlohmann::ordered_json;

std::string Text(const Json& j) { return j.dump(2) + "\n"; }

// Rows from `row` alone, or all of the table's `size` rows the codecs reach.
template <typename Fn>
Json Rows(std::optional<uint32_t> row, uint32_t size, Fn entry) {
    Json rows = Json::array();
    const uint32_t reach = size < kMaxTableEntries ? size : kMaxTableEntries;
    if (row) {
        // A row at or past the end gives an empty array, not an error. The check also comes before
        // the cast, which would otherwise wrap 256 to row 0.
        if (*row < reach) rows.push_back(entry(static_cast<uint8_t>(*row)));
    } else {
        for (uint32_t i = 0; i < reach; ++i) rows.push_back(entry(static_cast<uint8_t>(i)));
    }
    return rows;
}

}  // namespace

std::string MemoryResultJson(const Project& project, std::optional<uint32_t> row) {
    Json root;
    root["memory"] = Rows(row, project.properties().NVMemorySize, [&](uint8_t i) {
        uint8_t data[16];
        uint8_t locked = 0;
        project.GetMemRow(i, data, locked);
        Json e;
        e["sector"] = i;
        e["data"] = HexUpper(data, 16);
        return e;
    });
    return Text(root);
}

std::string CounterResultJson(const Project& project, std::optional<uint32_t> row) {
    Json root;
    root["counters"] = Rows(row, project.properties().CounterTableSize, [&](uint8_t i) {
        uint32_t value = 0;
        uint8_t c1 = 0, c2 = 0;
        project.GetCntRow(i, value, c1, c2);
        Json e;
        e["counter"] = i;
        e["value"] = value;
        return e;
    });
    return Text(root);
}

std::string CounterResultJson(uint32_t counter, uint32_t value) {
    Json root;
    // The inner braces are two name and value pairs, which the library reads as an object;
    // Json::array around it makes a list of one.
    root["counters"] = Json::array({Json{{"counter", counter}, {"value", value}}});
    return Text(root);
}

std::string BlockResultJson(std::optional<uint32_t> counter, uint32_t password, const uint8_t data[16]) {
    Json root;
    if (counter) root["counter"] = *counter;
    root["password"] = password;
    root["data"] = HexUpper(data, 16);
    return Text(root);
}

}  // namespace brevon::cli
