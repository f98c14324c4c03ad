#include "cli/sim_json.h"

#include <nlohmann/json.hpp>

#include "cli/cli_common.h"

namespace brevon::cli {

namespace {

using Json = nlohmann::ordered_json;

// TokenProperties order, as in the project JSON.
constexpr const char* kPropertyNames[8] = {"OwnerID",           "NVMemorySize",      "RamSize",
                                           "ProtectMemorySize", "PasswordTableSize", "BitsPerPassword",
                                           "CounterTableSize",  "BitsPerCounter"};

Json Properties(const sim::Properties& p) {
    Json j = Json::object();
    for (size_t i = 0; i < 8; ++i) j[kPropertyNames[i]] = p[i];
    return j;
}

std::string Text(const Json& j) { return j.dump(2) + "\n"; }

}  // namespace

std::string SimTokenJson(const sim::SimToken& t, const std::string& file) {
    Json j;
    j["name"] = t.name;
    j["file"] = file;
    j["plugged"] = t.plugged;
    j["state"] = t.state == sim::TokenState::Fresh ? "fresh" : "programmed";
    j["formatPassword"] = HexUpper(t.formatPassword.data(), t.formatPassword.size());
    j["properties"] = Properties(t.properties);
    Json& passwords = j["passwords"] = Json::array();
    for (const auto& p : t.passwords)
        passwords.push_back(
            {{"key", HexUpper(p.key.data(), p.key.size())}, {"config1", p.config1}, {"config2", p.config2}});
    Json& memory = j["memory"] = Json::array();
    for (const auto& m : t.memory)
        memory.push_back({{"data", HexUpper(m.data.data(), m.data.size())}, {"locked", m.locked}});
    Json& counters = j["counters"] = Json::array();
    for (const auto& c : t.counters)
        counters.push_back({{"value", c.value}, {"config1", c.config1}, {"config2", c.config2}});
    Json& faults = j["faults"] = Json::array();
    for (const auto& f : t.faults) faults.push_back(sim::FaultToText(f));
    return Text(j);
}

std::string SimListJson(const std::vector<SimListEntry>& entries) {
    Json list = Json::array();
    for (const auto& e : entries) {
        if (!e.token) {
            list.push_back({{"name", e.name}, {"damaged", e.damaged}});
            continue;
        }
        const sim::SimToken& t = *e.token;
        Json j;
        j["name"] = e.name;
        j["properties"] = Properties(t.properties);
        j["plugged"] = t.plugged;
        j["state"] = t.state == sim::TokenState::Fresh ? "fresh" : "programmed";
        j["faults"] = t.faults.size();
        list.push_back(std::move(j));
    }
    return Text(list);
}

}  // namespace brevon::cli
