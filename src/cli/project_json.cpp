#include "cli/project_json.h"

#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/text_codec.h"

namespace brevon::cli {

namespace {

// The imported document holds the keys as text: every string of it, and the
// parser's own token buffer, lives in memory that is wiped when released, on
// every path (a document refused halfway through parsing included). The
// library builds its strings with the standard string's constructors, so it
// gets the base of the secure text; a key's 32 digits never fit the string's
// small in-object buffer.
using WipedString = platform::SecureStringBase;
using Json = nlohmann::basic_json<std::map, std::vector, WipedString>;
// The shown document holds the keys as text too, and is wiped the same way.
using OrderedJson = nlohmann::basic_json<nlohmann::ordered_map, std::vector, WipedString>;

// The eight properties, in TokenProperties order.
constexpr std::array<const char*, 8> kPropertyNames = {
    "OwnerID",           "NVMemorySize",    "RamSize",          "ProtectMemorySize",
    "PasswordTableSize", "BitsPerPassword", "CounterTableSize", "BitsPerCounter",
};
constexpr size_t kMemorySizeIndex = 1;
constexpr size_t kPasswordSizeIndex = 4;
constexpr size_t kCounterSizeIndex = 6;

// Our documents are three levels deep; anything far deeper is refused while
// parsing instead of being built in memory.
constexpr int kMaxDepth = 16;

struct MemoryEntry {
    uint8_t data[16];
    bool locked;
};

struct ProjectData {
    TokenProperties properties;
    std::vector<PasswordEntry> passwords;
    std::vector<MemoryEntry> memory;
    std::vector<CounterEntry> counters;
};

WipedString HexText(const uint8_t bytes[16]) {
    const platform::SecureString hex = platform::SecureHex(bytes, 16);
    return WipedString(hex.data(), hex.size());
}

// A field of the document that is wrong: its name and what is wrong with it.
Result Fail(const std::string& field, const std::string& problem) {
    return Result::Fail(MessageId::JsonFieldInvalid,
                        FormatMessage(MessageId::JsonFieldInvalid, field.c_str(), problem.c_str()));
}

std::string TypeName(const Json& j) {
    if (j.is_number_integer() && !j.is_number_unsigned()) return "a negative number";
    if (j.is_number_float()) return "a number with a fraction or exponent";
    return std::string("a ") + j.type_name();
}

// The object must hold exactly `keys`.
Result ExpectKeys(const Json& j, const std::string& field, std::initializer_list<const char*> keys) {
    const std::string where = field.empty() ? "document" : field;
    if (!j.is_object()) return Fail(where, "must be an object, not " + TypeName(j));
    for (const char* k : keys)
        if (!j.contains(k)) return Fail(field.empty() ? k : field + "." + k, "missing");
    for (const auto& item : j.items()) {
        bool known = false;
        for (const char* k : keys) known = known || item.key() == k;
        if (!known) {
            const std::string name(item.key().begin(), item.key().end());
            return Fail(field.empty() ? name : field + "." + name, "unknown key");
        }
    }
    return {};
}

ResultOr<uint64_t> Unsigned(const Json& j, const std::string& field, uint64_t maximum) {
    if (!j.is_number_unsigned()) return Fail(field, "must be an unsigned integer, not " + TypeName(j));
    const uint64_t v = j.get<uint64_t>();
    if (v > maximum) return Fail(field, std::to_string(v) + " is above the maximum " + std::to_string(maximum));
    return v;
}

// A configuration byte into `out`.
Result Byte(const Json& j, const std::string& field, uint8_t& out) {
    const ResultOr<uint64_t> v = Unsigned(j, field, 0xFF);
    if (!v) return v.result();
    out = static_cast<uint8_t>(*v);
    return {};
}

Result Block(const Json& j, const std::string& field, uint8_t out[16]) {
    if (!j.is_string()) return Fail(field, "must be a string of 32 hex digits, not " + TypeName(j));
    const WipedString& s = j.get_ref<const WipedString&>();
    if (s.size() != 32)
        return Fail(field, "must be exactly 32 hex digits, got " + std::to_string(s.size()) + " characters");
    if (const size_t bad = FindNonHexDigit(s); bad != std::string_view::npos)
        return Fail(field, "character " + std::to_string(bad + 1) + " is not a hex digit");
    HexDecode(s, std::span(out, 16));
    return {};
}

// The array `name` of the root, `size` entries long as properties.`sizeName` says.
ResultOr<const Json*> Table(const Json& root, const char* name, uint32_t size, const char* sizeName) {
    const Json& j = root.at(name);
    if (!j.is_array()) return Fail(name, "must be an array, not " + TypeName(j));
    if (j.size() != size)
        return Fail(name, "has " + std::to_string(j.size()) + " entries, but properties." + sizeName + " is " +
                              std::to_string(size));
    return &j;
}

Result DecodeProperties(const Json& root, TokenProperties& properties) {
    const Json& props = root.at("properties");
    if (Result r = ExpectKeys(props, "properties",
                              {kPropertyNames[0], kPropertyNames[1], kPropertyNames[2], kPropertyNames[3],
                               kPropertyNames[4], kPropertyNames[5], kPropertyNames[6], kPropertyNames[7]});
        !r)
        return r;
    for (size_t i = 0; i < 8; ++i) {
        const std::string field = std::string("properties.") + kPropertyNames[i];
        const bool tableSize = i == kMemorySizeIndex || i == kPasswordSizeIndex || i == kCounterSizeIndex;
        // Table sizes stop where the row codecs' 8-bit index does.
        const ResultOr<uint64_t> v =
            Unsigned(props.at(kPropertyNames[i]), field, tableSize ? kMaxTableEntries : 0xFFFFFFFFu);
        if (!v) return v.result();
        properties[i] = static_cast<uint32_t>(*v);
    }
    return {};
}

Result DecodePasswords(const Json& root, ProjectData& d) {
    const auto table = Table(root, "passwords", d.properties.PasswordTableSize, "PasswordTableSize");
    if (!table) return table.result();
    const Json& passwords = **table;
    // Sized once: a growing vector would leave copies of the keys behind.
    d.passwords.reserve(passwords.size());
    for (size_t i = 0; i < passwords.size(); ++i) {
        const std::string field = "passwords[" + std::to_string(i) + "]";
        const Json& e = passwords[i];
        PasswordEntry p;  // wiped when it goes
        Result r = ExpectKeys(e, field, {"key", "config1", "config2"});
        if (r) r = Block(e.at("key"), field + ".key", p.key.data());
        if (r) r = Byte(e.at("config1"), field + ".config1", p.config1);
        if (r) r = Byte(e.at("config2"), field + ".config2", p.config2);
        if (!r) return r;
        d.passwords.push_back(p);
    }
    return {};
}

Result DecodeMemory(const Json& root, ProjectData& d) {
    const auto table = Table(root, "memory", d.properties.NVMemorySize, "NVMemorySize");
    if (!table) return table.result();
    const Json& memory = **table;
    for (size_t i = 0; i < memory.size(); ++i) {
        const std::string field = "memory[" + std::to_string(i) + "]";
        const Json& e = memory[i];
        MemoryEntry m{};
        Result r = ExpectKeys(e, field, {"data", "locked"});
        if (r) r = Block(e.at("data"), field + ".data", m.data);
        if (!r) return r;
        const Json& locked = e.at("locked");
        if (!locked.is_boolean()) return Fail(field + ".locked", "must be true or false, not " + TypeName(locked));
        m.locked = locked.get<bool>();
        // The table cannot hold a lock there; dropping it silently would change the project.
        if (m.locked && i >= d.properties.ProtectMemorySize)
            return Fail(field + ".locked", "sector " + std::to_string(i) +
                                               " lies outside the protected area (properties.ProtectMemorySize is " +
                                               std::to_string(d.properties.ProtectMemorySize) +
                                               ") and cannot be locked");
        d.memory.push_back(m);
    }
    return {};
}

Result DecodeCounters(const Json& root, ProjectData& d) {
    const auto table = Table(root, "counters", d.properties.CounterTableSize, "CounterTableSize");
    if (!table) return table.result();
    const Json& counters = **table;
    for (size_t i = 0; i < counters.size(); ++i) {
        const std::string field = "counters[" + std::to_string(i) + "]";
        const Json& e = counters[i];
        CounterEntry c;
        if (Result r = ExpectKeys(e, field, {"value", "config1", "config2"}); !r) return r;
        const ResultOr<uint64_t> value = Unsigned(e.at("value"), field + ".value", 0xFFFF);
        if (!value) return value.result();
        c.value = static_cast<uint16_t>(*value);
        Result r = Byte(e.at("config1"), field + ".config1", c.config1);
        if (r) r = Byte(e.at("config2"), field + ".config2", c.config2);
        if (!r) return r;
        d.counters.push_back(c);
    }
    return {};
}

// Fills `d`, which the caller wipes also when this stops halfway.
Result Decode(const Json& root, ProjectData& d) {
    Result r = ExpectKeys(root, "", {"properties", "passwords", "memory", "counters"});
    if (r) r = DecodeProperties(root, d.properties);
    if (r) r = DecodePasswords(root, d);
    if (r) r = DecodeMemory(root, d);
    if (r) r = DecodeCounters(root, d);
    return r;
}

// An object key (a field name, never a secret) as a plain string.
std::string Plain(const Json& name) {
    const WipedString& s = name.get_ref<const WipedString&>();
    return std::string(s.begin(), s.end());
}

Result Invalid(const std::string& why) {
    return Result::Fail(MessageId::JsonInvalid, FormatMessage(MessageId::JsonInvalid, why.c_str()));
}

// Parses strictly: a repeated key in one object or a runaway nesting is an
// error rather than something resolved silently.
Result Parse(std::string_view text, Json& out) {
    std::vector<std::set<std::string>> keys;  // the keys seen in each open object
    std::string problem;
    auto guard = [&](int depth, Json::parse_event_t event, Json& parsed) -> bool {
        if (!problem.empty()) return false;  // drop everything after the first problem
        switch (event) {
            case Json::parse_event_t::object_start:
            case Json::parse_event_t::array_start:
                if (depth >= kMaxDepth) {
                    problem = "JSON nested deeper than " + std::to_string(kMaxDepth) + " levels";
                    return false;
                }
                if (event == Json::parse_event_t::object_start) keys.emplace_back();
                break;
            case Json::parse_event_t::object_end:
                if (!keys.empty()) keys.pop_back();
                break;
            case Json::parse_event_t::key:
                if (!keys.empty() && !keys.back().insert(Plain(parsed)).second) {
                    problem = "duplicate key \"" + Plain(parsed) + "\"";
                    return false;
                }
                break;
            default:
                break;
        }
        return true;
    };
    try {
        out = Json::parse(text.begin(), text.end(), guard);
    } catch (const Json::exception& e) {  // syntax errors, and numbers out of range (1e400)
        std::string what = e.what();
        // Keep the position and reason, drop the library's internal error id.
        const size_t bracket = what.find("] ");
        if (what.rfind("[json.exception.", 0) == 0 && bracket != std::string::npos) what = what.substr(bracket + 2);
        // The parser quotes the text it stopped in, which may be part of a key:
        // position and reason are enough, and keys stay off the terminal.
        if (const size_t quoted = what.find("; last read:"); quoted != std::string::npos) what.erase(quoted);
        return Invalid(what);
    }
    if (!problem.empty() || out.is_discarded()) return Invalid(problem.empty() ? "document rejected" : problem);
    return Result::Ok();
}

}  // namespace

platform::SecureString ProjectToJson(const Project& project) {
    const TokenProperties& props = project.properties();
    OrderedJson root;
    OrderedJson& p = root["properties"] = OrderedJson::object();
    for (size_t i = 0; i < 8; ++i) p[kPropertyNames[i]] = props[i];

    // A loaded project never exceeds the codecs' reach; stay inside it regardless.
    auto entries = [](uint32_t size) { return size < kMaxTableEntries ? size : kMaxTableEntries; };

    OrderedJson& passwords = root["passwords"] = OrderedJson::array();
    for (uint32_t i = 0; i < entries(props.PasswordTableSize); ++i) {
        uint8_t key[16];
        uint8_t c1 = 0, c2 = 0;
        project.GetPassRow(static_cast<uint8_t>(i), key, c1, c2);
        OrderedJson e;
        e["key"] = HexText(key);
        platform::SecureWipe(key, sizeof key);
        e["config1"] = c1;
        e["config2"] = c2;
        passwords.push_back(std::move(e));
    }
    OrderedJson& memory = root["memory"] = OrderedJson::array();
    for (uint32_t i = 0; i < entries(props.NVMemorySize); ++i) {
        uint8_t data[16];
        uint8_t locked = 0;
        project.GetMemRow(static_cast<uint8_t>(i), data, locked);
        OrderedJson e;
        e["data"] = HexText(data);
        e["locked"] = locked != 0;
        memory.push_back(std::move(e));
    }
    OrderedJson& counters = root["counters"] = OrderedJson::array();
    for (uint32_t i = 0; i < entries(props.CounterTableSize); ++i) {
        uint32_t value = 0;
        uint8_t c1 = 0, c2 = 0;
        project.GetCntRow(static_cast<uint8_t>(i), value, c1, c2);
        OrderedJson e;
        e["value"] = value;
        e["config1"] = c1;
        e["config2"] = c2;
        counters.push_back(std::move(e));
    }
    const WipedString text = root.dump(2);
    platform::SecureString out;
    out.reserve(text.size() + 1);
    out.append(text.data(), text.size());
    out.push_back('\n');
    return out;
}

namespace {

// The decoded tables hold the keys (each PasswordEntry wipes its own when it
// goes); the document's text is wiped by its strings' allocator.
struct KeyTables {
    Json root;
    ProjectData d;
};

}  // namespace

Result ProjectFromJson(std::string_view json, Project& project) {
    KeyTables tables;
    Json& root = tables.root;
    if (Result parsed = Parse(json, root); !parsed) return parsed;
    ProjectData& d = tables.d;
    try {
        if (Result decoded = Decode(root, d); !decoded) return decoded;
    } catch (const Json::exception& e) {  // the library's own, from a lookup it refuses
        return Invalid(e.what());
    }
    project.setProperties(d.properties);
    project.RebuildTables();
    for (size_t i = 0; i < d.passwords.size(); ++i)
        project.SetPassRow(static_cast<uint8_t>(i), d.passwords[i].key.data(), d.passwords[i].config1, d.passwords[i].config2);
    for (size_t i = 0; i < d.memory.size(); ++i)
        project.SetMemRow(static_cast<uint8_t>(i), d.memory[i].data, d.memory[i].locked ? 1 : 0);
    for (size_t i = 0; i < d.counters.size(); ++i)
        project.SetCntRow(static_cast<uint8_t>(i), d.counters[i].value, d.counters[i].config1, d.counters[i].config2);
    return Result::Ok();
}

}  // namespace brevon::cli
