#include "cli/sim_json.h"

#include <nlohmann/json.hpp>

#include "cli/output.h"
#include "cli/text_parse.h"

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

// Length of the valid UTF-8 sequence at text[i], 0 if there is none.
size_t Utf8SequenceAt(const std::string& text, size_t i) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char c = byte(i);
    if (c < 0x80) return 1;
    size_t length = 0;
    uint32_t value = 0;
    if (c >= 0xC2 && c <= 0xDF) {
        length = 2;
        value = c & 0x1Fu;
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3;
        value = c & 0x0Fu;
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4;
        value = c & 0x07u;
    } else {
        return 0;
    }
    if (i + length > text.size()) return 0;
    for (size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0u) != 0x80u) return 0;
        value = (value << 6) | (byte(i + k) & 0x3Fu);
    }
    // Overlong forms, UTF-16 surrogates and values past U+10FFFF are not UTF-8.
    static constexpr uint32_t kLeast[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (value < kLeast[length] || (value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF) return 0;
    return length;
}

}  // namespace

bool IsUtf8(const std::string& text) {
    for (size_t i = 0; i < text.size();) {
        const size_t n = Utf8SequenceAt(text, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string EscapeNonUtf8(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size();) {
        const size_t n = Utf8SequenceAt(text, i);
        if (n == 0) {
            static constexpr char kDigits[] = "0123456789ABCDEF";
            const auto c = static_cast<unsigned char>(text[i]);
            out += "\\x";
            out += kDigits[c >> 4];
            out += kDigits[c & 15];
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
    return Text(list);
}

}  // namespace brevon::cli
