#include "cli/sim_json.h"

#include <nlohmann/json.hpp>

#include "cli/output.h"
#include "cli/text_parse.h"
#include "platform/text_codec.h"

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

// Names and paths come from the file system, where any bytes but '/' and NUL
// may stand; JSON text is UTF-8. Anything still not UTF-8 is replaced rather
// than thrown on.
std::string Text(const Json& j) { return j.dump(2, ' ', false, Json::error_handler_t::replace) + "\n"; }

}  // namespace

std::string EscapeNonUtf8(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size();) {
        const size_t n = Utf8SequenceAt(text, i);
        if (n == 0) {
            out += "\\x";
            AppendHex(out, static_cast<uint8_t>(text[i]));
            ++i;
            continue;
        }
        out.append(text, i, n);
        i += n;
    }
    return out;
}

std::string SimTokenJson(const sim::SimToken& t, const std::string& file) {
    Json j;
    if (!IsUtf8(t.name) || !IsUtf8(file))
        PrintError("brevonctl sim show: the token's name or file name is not UTF-8; its other bytes are shown as \\xNN");
    j["name"] = EscapeNonUtf8(t.name);
    j["file"] = EscapeNonUtf8(file);
    j["plugged"] = t.plugged;
    j["state"] = t.state == sim::TokenState::Fresh ? "fresh" : "programmed";
    j["formatPassword"] = HexUpper(t.formatPassword.data(), t.formatPassword.size());
    j["behaviour"] = sim::BehaviourText(t.behaviour);  // "" for the default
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
        // A name that is not UTF-8 cannot be written in JSON, nor given back
        // to `sim show` from a JSON reader: the token is left out, with a word.
        if (!IsUtf8(e.name)) {
            PrintError("brevonctl sim list: the token file \"" + EscapeNonUtf8(e.name) +
                       "\" is left out of the list: its name is not UTF-8");
            continue;
        }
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
    // One object, as every other command prints: room for more than the list.
    Json result;
    result["tokens"] = std::move(list);
    return Text(result);
}

}  // namespace brevon::cli
