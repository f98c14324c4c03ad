#include "sim/token_text.h"

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <sstream>
#include <vector>

#include "platform/text_codec.h"

namespace brevon::sim {

namespace {

// Exactly n bytes of hex; dots are allowed as separators.
bool ParseHex(const std::string& text, uint8_t* out, size_t n) { return HexDecode(text, {out, n}, "."); }

// Decimal, or hexadecimal with 0x; the whole text, at most 32 bits.
bool ParseNumber(const std::string& text, uint32_t& out) {
    const auto v = ParseUnsigned(text, 0xFFFFFFFFu, NumberBase::DecimalOrHex, kAnyDigits);
    if (v) out = static_cast<uint32_t>(*v);
    return v.has_value();
}

std::string Trim(const std::string& s) { return brevon::Trim(s, " \t\r"); }

std::vector<std::string> Words(const std::string& s) {
    std::vector<std::string> words;
    std::istringstream in(s);
    std::string w;
    while (in >> w) words.push_back(w);
    return words;
}

const char* CallName(FaultCall c) {
    switch (c) {
        case FaultCall::Find:
            return "find";
        case FaultCall::Start:
            return "start";
        case FaultCall::Talk:
            return "talk";
        case FaultCall::End:
            return "end";
    }
    return "talk";
}

bool ParseFault(const std::string& text, Fault& f) {
    const auto words = Words(text);
    if (words.empty()) return false;
    const std::map<std::string, FaultCall> calls{
        {"find", FaultCall::Find}, {"start", FaultCall::Start}, {"talk", FaultCall::Talk}, {"end", FaultCall::End}};
    const auto call = calls.find(words[0]);
    if (call == calls.end()) return false;
    f = Fault{};
    f.call = call->second;
    bool haveKind = false;
    for (size_t i = 1; i < words.size(); ++i) {
        const std::string& w = words[i];
        const size_t eq = w.find('=');
        const std::string key = w.substr(0, eq);
        const std::string value = eq == std::string::npos ? std::string() : w.substr(eq + 1);
        uint32_t n = 0;
        if (key == "sticky" && eq == std::string::npos) {
            f.sticky = true;
            continue;
        }
        if (key == "at" || key == "seen") {
            if (!ParseNumber(value, n)) return false;
            (key == "at" ? f.at : f.seen) = n;
            continue;
        }
        const std::map<std::string, FaultKind> valued{{"status", FaultKind::Status},
                                                      {"reply-counter", FaultKind::ReplyCounter},
                                                      {"status-byte", FaultKind::StatusByte},
                                                      {"proposal", FaultKind::Proposal}};
        const std::map<std::string, FaultKind> bare{{"unplug", FaultKind::Unplug}, {"bad-check", FaultKind::BadCheck}};
        if (haveKind) return false;
        if (const auto k = valued.find(key); k != valued.end()) {
            if (!ParseNumber(value, n)) return false;
            if ((k->second == FaultKind::StatusByte || k->second == FaultKind::Proposal) && n > 0xFF) return false;
            f.kind = k->second;
            f.value = n;
        } else if (const auto b = bare.find(key); b != bare.end() && eq == std::string::npos) {
            f.kind = b->second;
        } else {
            return false;
        }
        haveKind = true;
    }
    if (!haveKind || f.at == 0) return false;
    const bool talkOnly = f.kind != FaultKind::Status && f.kind != FaultKind::Unplug;
    return !(talkOnly && f.call != FaultCall::Talk);
}

}  // namespace


std::string FaultToText(const Fault& f) {
    std::string s = CallName(f.call);
    s += " at=" + std::to_string(f.at) + " seen=" + std::to_string(f.seen) + " ";
    switch (f.kind) {
        case FaultKind::Status:
            s += "status=" + brevon::HexNumber(f.value, 3);
            break;
        case FaultKind::Unplug:
            s += "unplug";
            break;
        case FaultKind::BadCheck:
            s += "bad-check";
            break;
        case FaultKind::ReplyCounter:
            s += "reply-counter=" + brevon::HexNumber(f.value, 8);
            break;
        case FaultKind::StatusByte:
            s += "status-byte=" + brevon::HexNumber(f.value, 2);
            break;
        case FaultKind::Proposal:
            s += "proposal=" + std::to_string(f.value);
            break;
    }
    if (f.sticky) s += " sticky";
    return s;
}

namespace {
// Appenders for the serializer, which runs after every changing request.
// Written in place: a character at a time through push_back costs this hot
// path a fifth of the simulator's time.
void PutHex(std::string& out, const uint8_t* data, size_t n, char separator = 0) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    if (n == 0) return;
    const size_t at = out.size();
    out.resize(at + 2 * n + (separator != 0 ? n - 1 : 0));
    char* p = out.data() + at;
    for (size_t i = 0; i < n; ++i) {
        if (i > 0 && separator != 0) *p++ = separator;
        *p++ = kDigits[data[i] >> 4];
        *p++ = kDigits[data[i] & 0x0F];
    }
}

void PutNumber(std::string& out, uint32_t v) {
    char buf[10];
    const auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
    out.append(buf, end);
}

void PutEntryKey(std::string& out, const char* table, size_t index) {
    out += table;
    PutNumber(out, static_cast<uint32_t>(index));
    out.push_back('=');
}

void PutConfig(std::string& out, uint8_t c1, uint8_t c2) {
    const uint8_t c[2] = {c1, c2};
    out += " config=";
    PutHex(out, c, 2, '.');
    out.push_back('\n');
}
}  // namespace

std::string SerializeToken(const SimToken& t) {
    std::string out;
    out.reserve(512 + 56 * (t.passwords.size() + t.memory.size() + t.counters.size()) + 64 * t.faults.size());
    out += "# Simulated Brevon token of the BrevonEdit bench; edit with brevonctl sim, or by hand with care.\n";
    out += "id=" + IdText(t.id()) + "\n";
    out += t.plugged ? "plugged=yes\n" : "plugged=no\n";
    out += t.state == TokenState::Fresh ? "state=fresh\n" : "state=programmed\n";
    out += "format-password=";
    PutHex(out, t.formatPassword.data(), 5, '.');
    out.push_back('\n');
    // Only a token that decides something differently from the default says so.
    if (const std::string behaviour = BehaviourText(t.behaviour); !behaviour.empty())
        out += "behaviour=" + behaviour + "\n";
    for (size_t i = 1; i < 8; ++i) {
        out += kPropertyKeys[i];
        out.push_back('=');
        PutNumber(out, t.properties[i]);
        out.push_back('\n');
    }
    for (size_t i = 0; i < t.passwords.size(); ++i) {
        const auto& p = t.passwords[i];
        PutEntryKey(out, "password.", i);
        PutHex(out, p.key.data(), 16);
        PutConfig(out, p.config1, p.config2);
    }
    for (size_t i = 0; i < t.memory.size(); ++i) {
        const auto& m = t.memory[i];
        PutEntryKey(out, "memory.", i);
        PutHex(out, m.data.data(), 16);
        out += m.locked ? " lock=yes\n" : " lock=no\n";
    }
    for (size_t i = 0; i < t.counters.size(); ++i) {
        const auto& c = t.counters[i];
        const uint8_t v[2] = {static_cast<uint8_t>(c.value >> 8), static_cast<uint8_t>(c.value)};
        PutEntryKey(out, "counter.", i);
        PutHex(out, v, 2);
        PutConfig(out, c.config1, c.config2);
    }
    for (const auto& f : t.faults) out += "fault=" + FaultToText(f) + "\n";
    return out;
}

namespace {

// A token file's lines, read once: its settings and table entries, each with
// the number of its line for the message about it.
struct TokenLines {
    std::map<std::string, std::pair<std::string, int>> settings;
    struct Entry {
        std::string key, value;
        int line;
    };
    std::vector<Entry> entries;  // read once the tables' sizes are known
};

// The line in front of what is wrong with it; the code stays the fault's own.
Result AtLine(int line, const Result& why) {
    return Result::Fail(why.code(), FormatMessage(MessageId::SimTokenLine, line, why.message().c_str()));
}

Result Quoted(FormatId<const char*> id, const std::string& what) {
    return Result::Fail(id.id(), FormatMessage(id, what.c_str()));
}

// Every line sorted: faults into the token, table entries and settings kept.
Result ReadTokenLines(const std::string& text, SimToken& t, TokenLines& lines) {
    std::istringstream in(text);
    std::string raw;
    int lineNo = 0;
    while (std::getline(in, raw)) {
        ++lineNo;
        const std::string line = Trim(raw);
        if (line.empty() || line[0] == '#') continue;
        const size_t eq = line.find('=');
        if (eq == std::string::npos) return AtLine(lineNo, Result::Fail(MessageId::SimLineNoEquals));
        const std::string key = Trim(line.substr(0, eq));
        const std::string value = Trim(line.substr(eq + 1));
        if (key == "fault") {
            Fault f;
            if (!ParseFault(value, f)) return AtLine(lineNo, Quoted(MessageId::SimBadFault, value));
            t.faults.push_back(f);
        } else if (key.rfind("password.", 0) == 0 || key.rfind("memory.", 0) == 0 || key.rfind("counter.", 0) == 0) {
            lines.entries.push_back({key, value, lineNo});
        } else if (!lines.settings.emplace(key, std::make_pair(value, lineNo)).second) {
            return AtLine(lineNo, Quoted(MessageId::SimSettingTwice, key));
        }
    }
    return Result::Ok();
}

// The settings into the token: ID and properties, plug state, state, format
// password, behaviour; any other setting is refused.
Result TakeSettings(TokenLines& lines, SimToken& t) {
    int lineNo = 0;
    // A setting's value, its line in lineNo; a setting that is missing has no
    // line, and its message none (lineNo 0).
    auto take = [&](const std::string& key) -> std::optional<std::string> {
        const auto it = lines.settings.find(key);
        lineNo = 0;
        if (it == lines.settings.end()) return std::nullopt;
        std::string v = it->second.first;
        lineNo = it->second.second;
        lines.settings.erase(it);
        return v;
    };
    const auto bad = [&lineNo](const Result& why) { return lineNo == 0 ? why : AtLine(lineNo, why); };
    const auto id = take("id");
    uint8_t idBytes[4];
    if (!id || !ParseHex(*id, idBytes, 4)) return bad(Quoted(MessageId::SimBadSetting, "id"));
    t.properties[0] =
        (uint32_t{idBytes[0]} << 24) | (uint32_t{idBytes[1]} << 16) | (uint32_t{idBytes[2]} << 8) | idBytes[3];
    for (size_t i = 1; i < 8; ++i) {
        const auto v = take(kPropertyKeys[i]);
        if (!v || !ParseNumber(*v, t.properties[i])) return bad(Quoted(MessageId::SimBadSetting, kPropertyKeys[i]));
        // Checked as each is read (the ones before it passed), so a size too large is told at its line.
        if (Result valid = ValidProperties(t.properties); !valid) return bad(valid);
    }
    const auto plugged = take("plugged");
    if (!plugged || (*plugged != "yes" && *plugged != "no")) return bad(Result::Fail(MessageId::SimBadPlugged));
    t.plugged = *plugged == "yes";
    const auto state = take("state");
    if (!state || (*state != "fresh" && *state != "programmed")) return bad(Result::Fail(MessageId::SimBadState));
    t.state = *state == "fresh" ? TokenState::Fresh : TokenState::Programmed;
    const auto fp = take("format-password");
    if (!fp || !ParseHex(*fp, t.formatPassword.data(), 5))
        return bad(Quoted(MessageId::SimBadSetting, "format-password"));
    if (const auto behaviour = take("behaviour")) {
        const auto parsed = ParseBehaviour(*behaviour);
        if (!parsed) return bad(Quoted(MessageId::SimBadSetting, "behaviour"));
        t.behaviour = *parsed;
    }
    if (!lines.settings.empty()) {
        // The first unknown one in the file.
        const auto first =
            std::min_element(lines.settings.begin(), lines.settings.end(),
                             [](const auto& a, const auto& b) { return a.second.second < b.second.second; });
        return AtLine(first->second.second, Quoted(MessageId::SimUnknownSetting, first->first));
    }
    return Result::Ok();
}

bool ConfigOf(const std::string& word, uint8_t& c1, uint8_t& c2) {
    uint8_t c[2];
    if (word.rfind("config=", 0) != 0 || !ParseHex(word.substr(7), c, 2)) return false;
    c1 = c[0];
    c2 = c[1];
    return true;
}

// One table entry into the sized tables.
Result ReadEntry(const TokenLines::Entry& entry, SimToken& t) {
    const std::string& key = entry.key;
    const auto bad = [&entry](const Result& why) { return AtLine(entry.line, why); };
    const size_t dot = key.find('.');
    const std::string table = key.substr(0, dot);
    uint32_t index = 0;
    if (!ParseNumber(key.substr(dot + 1), index)) return bad(Quoted(MessageId::SimBadIndex, key));
    const auto words = Words(entry.value);
    if (table == "password") {
        if (index >= t.passwords.size())
            return bad(Result::FailMessage(MessageId::SimEntryOutside, key.c_str(), "password table"));
        auto& p = t.passwords[index];
        if (words.size() != 2 || !ParseHex(words[0], p.key.data(), 16) || !ConfigOf(words[1], p.config1, p.config2))
            return bad(Quoted(MessageId::SimBadEntry, key));
    } else if (table == "memory") {
        if (index >= t.memory.size())
            return bad(Result::FailMessage(MessageId::SimEntryOutside, key.c_str(), "memory"));
        auto& m = t.memory[index];
        if (words.size() != 2 || !ParseHex(words[0], m.data.data(), 16) ||
            (words[1] != "lock=yes" && words[1] != "lock=no"))
            return bad(Quoted(MessageId::SimBadEntry, key));
        m.locked = words[1] == "lock=yes";
    } else {
        if (index >= t.counters.size())
            return bad(Result::FailMessage(MessageId::SimEntryOutside, key.c_str(), "counter table"));
        auto& c = t.counters[index];
        uint8_t v[2];
        if (words.size() != 2 || !ParseHex(words[0], v, 2) || !ConfigOf(words[1], c.config1, c.config2))
            return bad(Quoted(MessageId::SimBadEntry, key));
        c.value = static_cast<uint16_t>((v[0] << 8) | v[1]);
    }
    return Result::Ok();
}

}  // namespace

ResultOr<SimToken> ParseToken(const std::string& text, const std::string& name) {
    SimToken t;
    t.name = name;
    TokenLines lines;
    if (Result read = ReadTokenLines(text, t, lines); !read) return read;
    if (Result taken = TakeSettings(lines, t); !taken) return taken;
    SizeTables(t);
    for (const TokenLines::Entry& entry : lines.entries)
        if (Result filled = ReadEntry(entry, t); !filled) return filled;
    return t;
}

std::string LatencyText(uint32_t micros) { return "latency-us=" + std::to_string(micros) + "\n"; }

std::optional<uint32_t> ParseLatencyText(const std::string& text) {
    uint32_t micros = 0;
    const std::string key = "latency-us=";
    if (text.rfind(key, 0) != 0 || !ParseNumber(Trim(text.substr(key.size(), text.find('\n') - key.size())), micros))
        return std::nullopt;
    return micros;
}

}  // namespace brevon::sim
