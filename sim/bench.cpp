#include "sim/bench.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>  // renameat2
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>

#include "platform/files.h"
#include "platform/text_codec.h"
#include "token/protocol.h"
#include "token/settings.h"

namespace brevon::sim {

namespace {

constexpr const char* kPrefix = "token-";
constexpr const char* kSuffix = ".txt";
constexpr const char* kMarker = ".bench-initialised";
constexpr const char* kIoLock = ".bench.lock";
constexpr const char* kLatencyFile = ".bench-latency";
constexpr const char* kEmptySearchFile = ".bench-empty-search";
constexpr uint64_t kMaxTokenFileSize = 1u << 22;  // no real token file comes near this

const char* kPropertyKeys[8] = {"id",         "nv-memory-size",     "ram-size",           "protect-memory-size",
                                "password-table-size", "bits-per-password", "counter-table-size", "bits-per-counter"};

std::string Hex(const uint8_t* data, size_t n, const char* separator = "") {
    return HexEncode({data, n}, "", "", separator);
}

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

bool Fail(std::string* error, const std::string& text) {
    if (error != nullptr) *error = text;
    return false;
}

void SizeTables(SimToken& t) {
    t.passwords.assign(t.passwordTableSize(), PasswordEntry{});
    t.memory.assign(t.nvMemorySize(), MemoryEntry{});
    t.counters.assign(t.counterTableSize(), CounterEntry{});
}

const char* CallName(FaultCall c) {
    switch (c) {
        case FaultCall::Find: return "find";
        case FaultCall::Start: return "start";
        case FaultCall::Talk: return "talk";
        case FaultCall::End: return "end";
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

std::string FormatId(uint32_t id) {
    const uint8_t b[4] = {static_cast<uint8_t>(id >> 24), static_cast<uint8_t>(id >> 16),
                          static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id)};
    return Hex(b, 4, ".");
}

std::string FaultToText(const Fault& f) {
    std::string s = CallName(f.call);
    s += " at=" + std::to_string(f.at) + " seen=" + std::to_string(f.seen) + " ";
    switch (f.kind) {
        case FaultKind::Status: s += "status=" + HexNumber(f.value, 3); break;
        case FaultKind::Unplug: s += "unplug"; break;
        case FaultKind::BadCheck: s += "bad-check"; break;
        case FaultKind::ReplyCounter: s += "reply-counter=" + HexNumber(f.value, 8); break;
        case FaultKind::StatusByte: s += "status-byte=" + HexNumber(f.value, 2); break;
        case FaultKind::Proposal: s += "proposal=" + std::to_string(f.value); break;
    }
    if (f.sticky) s += " sticky";
    return s;
}

bool ValidProperties(const Properties& p, std::string* error) {
    const size_t sizes[] = {1, 3, 4, 6};
    for (size_t i : sizes) {
        if (p[i] > kMaxTableSize)
            return Fail(error, std::string(kPropertyKeys[i]) + " above " + std::to_string(kMaxTableSize));
    }
    return true;
}

SimToken MakeFreshToken(uint32_t id, const Properties& properties) {
    SimToken t;
    t.properties = properties;
    t.properties[0] = id;
    t.name = FormatId(id);
    t.name.erase(std::remove(t.name.begin(), t.name.end(), '.'), t.name.end());
    t.formatPassword = Settings().defaultFormatPassword;
    FormatToken(t, static_cast<uint8_t>(id));
    return t;
}

SimToken MakeProgrammedToken(uint32_t id, const Properties& properties) {
    SimToken t = MakeFreshToken(id, properties);
    for (auto& p : t.passwords) {
        std::copy(Settings().formattedTokenPassword.begin(), Settings().formattedTokenPassword.end(), p.key.begin());
        p.config1 = 0x7E;
        p.config2 = 0x3F;
    }
    for (auto& c : t.counters) {
        c.config1 = BRVNCC0_WRITE | BRVNCC0_READ | BRVNCC0_INC_READ | BRVNCC0_DEC_READ | BRVNCC0_INC_ENCRYPT_READ;
        c.config2 = BRVNCC1_CONFIG_ENABLED;
    }
    t.state = TokenState::Programmed;
    return t;
}

void FormatToken(SimToken& t, uint8_t newLowestIdByte) {
    t.properties[0] = (t.properties[0] & 0xFFFFFF00u) | newLowestIdByte;
    SizeTables(t);
    if (!t.passwords.empty()) {
        auto& p0 = t.passwords[0];
        std::copy(Settings().formattedTokenPassword.begin(), Settings().formattedTokenPassword.end(), p0.key.begin());
        p0.config1 = 0xFF;
        p0.config2 = 0xFF;
    }
    t.state = TokenState::Fresh;
}

namespace {
// Appenders for the serializer, which runs after every changing request.
void PutHex(std::string& out, const uint8_t* data, size_t n, char separator = 0) {
    if (n == 0) return;
    out.reserve(out.size() + 2 * n + (separator != 0 ? n - 1 : 0));
    for (size_t i = 0; i < n; ++i) {
        if (i > 0 && separator != 0) out.push_back(separator);
        AppendHex(out, data[i]);
    }
}

void PutNumber(std::string& out, uint32_t v) {
    char buf[12];
    const int n = std::snprintf(buf, sizeof buf, "%u", v);
    out.append(buf, static_cast<size_t>(n));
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
    out += "id=" + FormatId(t.id()) + "\n";
    out += t.plugged ? "plugged=yes\n" : "plugged=no\n";
    out += t.state == TokenState::Fresh ? "state=fresh\n" : "state=programmed\n";
    out += "format-password=";
    PutHex(out, t.formatPassword.data(), 5, '.');
    out.push_back('\n');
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

// A token file's lines: the settings by key, the table lines (read once the
// sizes are known) and the faults. False with `why` and the line's number.
struct TokenFileLines {
    std::map<std::string, std::string> settings;
    std::vector<std::pair<std::string, std::string>> entries;
};

bool ReadTokenLines(const std::string& text, SimToken& t, TokenFileLines& lines, int& lineNo, std::string& why) {
    std::istringstream in(text);
    std::string raw;
    while (std::getline(in, raw)) {
        ++lineNo;
        const std::string line = Trim(raw);
        if (line.empty() || line[0] == '#') continue;
        const size_t eq = line.find('=');
        if (eq == std::string::npos) return (why = "no '='", false);
        const std::string key = Trim(line.substr(0, eq));
        const std::string value = Trim(line.substr(eq + 1));
        if (key == "fault") {
            Fault f;
            if (!ParseFault(value, f)) return (why = "bad fault '" + value + "'", false);
            t.faults.push_back(f);
        } else if (key.rfind("password.", 0) == 0 || key.rfind("memory.", 0) == 0 || key.rfind("counter.", 0) == 0) {
            lines.entries.emplace_back(key, value);
        } else if (!lines.settings.emplace(key, value).second) {
            return (why = "'" + key + "' given twice", false);
        }
    }
    return true;
}

// The settings every token file has: ID, properties, plugged, state, format password; nothing else.
bool ReadTokenSettings(std::map<std::string, std::string> settings, SimToken& t, std::string& why) {
    auto take = [&](const std::string& key) -> std::optional<std::string> {
        const auto it = settings.find(key);
        if (it == settings.end()) return std::nullopt;
        std::string v = it->second;
        settings.erase(it);
        return v;
    };
    const auto id = take("id");
    uint8_t idBytes[4];
    if (!id || !ParseHex(*id, idBytes, 4)) return (why = "missing or bad id", false);
    t.properties[0] = (uint32_t{idBytes[0]} << 24) | (uint32_t{idBytes[1]} << 16) | (uint32_t{idBytes[2]} << 8) |
                      idBytes[3];
    for (size_t i = 1; i < 8; ++i) {
        const auto v = take(kPropertyKeys[i]);
        if (!v || !ParseNumber(*v, t.properties[i])) return (why = std::string("missing or bad ") + kPropertyKeys[i], false);
    }
    if (!ValidProperties(t.properties, &why)) return false;
    const auto plugged = take("plugged");
    if (!plugged || (*plugged != "yes" && *plugged != "no")) return (why = "plugged must be yes or no", false);
    t.plugged = *plugged == "yes";
    const auto state = take("state");
    if (!state || (*state != "fresh" && *state != "programmed"))
        return (why = "state must be fresh or programmed", false);
    t.state = *state == "fresh" ? TokenState::Fresh : TokenState::Programmed;
    const auto fp = take("format-password");
    if (!fp || !ParseHex(*fp, t.formatPassword.data(), 5)) return (why = "missing or bad format-password", false);
    if (!settings.empty()) return (why = "unknown setting '" + settings.begin()->first + "'", false);
    return true;
}

bool ParseConfig(const std::string& w, uint8_t& c1, uint8_t& c2) {
    uint8_t c[2];
    if (w.rfind("config=", 0) != 0 || !ParseHex(w.substr(7), c, 2)) return false;
    c1 = c[0];
    c2 = c[1];
    return true;
}

// One table line ("password.3", "memory.0", "counter.7") into the sized tables.
bool ReadTokenEntry(const std::string& key, const std::string& value, SimToken& t, std::string& why) {
    const size_t dot = key.find('.');
    const std::string table = key.substr(0, dot);
    uint32_t index = 0;
    if (!ParseNumber(key.substr(dot + 1), index)) return (why = "bad index in '" + key + "'", false);
    const auto words = Words(value);
    why = "bad '" + key + "'";
    if (table == "password") {
        if (index >= t.passwords.size()) return (why = "'" + key + "' outside the password table", false);
        auto& p = t.passwords[index];
        return words.size() == 2 && ParseHex(words[0], p.key.data(), 16) && ParseConfig(words[1], p.config1, p.config2);
    }
    if (table == "memory") {
        if (index >= t.memory.size()) return (why = "'" + key + "' outside the memory", false);
        auto& m = t.memory[index];
        if (words.size() != 2 || !ParseHex(words[0], m.data.data(), 16) ||
            (words[1] != "lock=yes" && words[1] != "lock=no"))
            return false;
        m.locked = words[1] == "lock=yes";
        return true;
    }
    if (index >= t.counters.size()) return (why = "'" + key + "' outside the counter table", false);
    auto& c = t.counters[index];
    uint8_t v[2];
    if (words.size() != 2 || !ParseHex(words[0], v, 2) || !ParseConfig(words[1], c.config1, c.config2)) return false;
    c.value = static_cast<uint16_t>((v[0] << 8) | v[1]);
    return true;
}

}  // namespace

std::optional<SimToken> ParseToken(const std::string& text, const std::string& name, std::string* error) {
    SimToken t;
    t.name = name;
    TokenFileLines lines;
    int lineNo = 0;
    std::string why;
    auto bad = [&]() {
        Fail(error, "line " + std::to_string(lineNo) + ": " + why);
        return std::nullopt;
    };
    if (!ReadTokenLines(text, t, lines, lineNo, why)) return bad();
    // What is found after the lines is reported as line 0, as it always was.
    lineNo = 0;
    if (!ReadTokenSettings(std::move(lines.settings), t, why)) return bad();
    SizeTables(t);
    for (const auto& [key, value] : lines.entries)
        if (!ReadTokenEntry(key, value, t, why)) return bad();
    return t;
}

Bench::Bench(std::string directory) : dir_(std::move(directory)) {}

std::string Bench::DefaultDirectory() {
    if (const char* d = std::getenv("BREVON_SIM_DIR"); d != nullptr && *d != '\0') return d;
    if (const char* x = std::getenv("XDG_STATE_HOME"); x != nullptr && x[0] == '/') return std::string(x) + "/brevon-sim";
    std::string home;
    if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') {
        home = h;
    } else if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) {
        home = pw->pw_dir;
    } else {
        home = "/tmp";
    }
    return home + "/.local/state/brevon-sim";
}

namespace {
// mkdir -p; an existing directory is fine.
bool MakeDirectories(const std::string& path) {
    std::string partial;
    size_t pos = 0;
    while (pos != std::string::npos) {
        pos = path.find('/', pos + 1);
        partial = path.substr(0, pos);
        if (partial.empty()) continue;
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
}  // namespace

bool Bench::ensureReady(std::string* error, bool* busy) {
    if (busy != nullptr) *busy = false;
    if (!MakeDirectories(dir_)) return Fail(error, "cannot create the bench directory " + dir_ + ": " + std::strerror(errno));
    IoLock lock(*this);
    if (!lock.held()) {
        if (busy != nullptr) *busy = lock.busy();
        return Fail(error, lock.problem());
    }
    // Whatever stands under the marker's name (even a link to nowhere) is the marker.
    const std::string marker = dir_ + "/" + kMarker;
    struct stat present {};
    if (::lstat(marker.c_str(), &present) == 0) return true;
    if (tokenNames().empty()) {
        if (!save(MakeFreshToken(kDefaultTokenId), error)) return false;
    }
    const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
    if (fd < 0) return Fail(error, "cannot write " + marker + ": " + std::strerror(errno));
    static const char kText[] = "The default token was created once; this file keeps it from coming back.\n";
    const bool ok = ::write(fd, kText, sizeof kText - 1) == static_cast<ssize_t>(sizeof kText - 1);
    ::close(fd);
    return ok || Fail(error, "cannot write " + marker);
}

std::vector<std::string> Bench::tokenNames() const {
    std::vector<std::string> names;
    DIR* d = ::opendir(dir_.c_str());
    if (d == nullptr) return names;
    const std::string prefix = kPrefix;
    const std::string suffix = kSuffix;
    while (const dirent* e = ::readdir(d)) {
        const std::string f = e->d_name;
        if (f.size() <= prefix.size() + suffix.size() || f.rfind(prefix, 0) != 0 ||
            f.compare(f.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
        names.push_back(f.substr(prefix.size(), f.size() - prefix.size() - suffix.size()));
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

std::string Bench::tokenPath(const std::string& name) const { return dir_ + "/" + kPrefix + name + kSuffix; }
std::string Bench::lockPath(const std::string& name) const { return dir_ + "/" + kPrefix + name + ".lock"; }

bool Bench::readText(const std::string& name, std::string& text, std::string* damage) const {
    text.clear();
    if (damage != nullptr) damage->clear();
    // Never blocks: a FIFO or device named like a token file is a damaged token,
    // not a reason to hang while holding the bench.
    platform::OpenOptions options;
    options.maxSize = kMaxTokenFileSize;
    platform::RegularFile file = platform::OpenRegularFile(tokenPath(name), options);
    if (!file.ok()) {
        if (file.error().fault == platform::FileFault::Missing) return false;
        if (damage != nullptr) *damage = file.error().text;
        return true;
    }
    platform::FileError error;
    if (!platform::ReadAllBounded(file.fd(), kMaxTokenFileSize, text, &error, tokenPath(name))) {
        text.clear();
        if (damage != nullptr) *damage = error.text;
    }
    return true;
}

std::optional<SimToken> Bench::load(const std::string& name, std::string* error) const {
    std::string text;
    std::string damage;
    if (!readText(name, text, &damage)) {
        Fail(error, "no token " + name);
        return std::nullopt;
    }
    if (!damage.empty()) {
        Fail(error, damage);
        return std::nullopt;
    }
    std::string why;
    auto token = ParseToken(text, name, &why);
    if (!token) Fail(error, tokenPath(name) + ": " + why);
    return token;
}

bool Bench::save(const SimToken& token, std::string* error) const {
    return writeText(token.name, SerializeToken(token), error);
}

namespace {
// A fresh private temporary `temp` holding `text`; false with the reason in
// *error (and no temporary left). Whatever stood under the name
// is a leftover (or planted): a new file is made, so a link or FIFO there is
// never followed or opened.
bool WriteTemporary(const std::string& temp, const std::string& text, std::string* error) {
    (void)::unlink(temp.c_str());
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
    if (fd < 0) return Fail(error, "cannot write " + temp + ": " + std::strerror(errno));
    size_t done = 0;
    bool ok = true;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        done += static_cast<size_t>(n);
    }
    if (::close(fd) != 0) ok = false;
    if (!ok) {
        const std::string why = std::strerror(errno != 0 ? errno : EIO);
        ::unlink(temp.c_str());
        return Fail(error, "cannot write " + temp + ": " + why);
    }
    return true;
}

// The temporary renamed over `target`: a link or FIFO under the target's name is replaced, never followed.
bool ReplaceWith(const std::string& temp, const std::string& target, std::string* error) {
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        const std::string why = std::strerror(errno);
        ::unlink(temp.c_str());
        return Fail(error, "cannot write " + target + ": " + why);
    }
    return true;
}

std::string TemporaryFor(const std::string& directory, const std::string& fileName) {
    return directory + "/" + (fileName.rfind('.', 0) == 0 ? "" : ".") + fileName + ".tmp." + std::to_string(::getpid());
}

// The bench's own small files are read like token files, with a cap of their own.
constexpr uint64_t kMaxBenchFileSize = 256;
}  // namespace

bool Bench::writeText(const std::string& name, const std::string& text, std::string* error) const {
    const std::string target = tokenPath(name);
    const std::string temp = TemporaryFor(dir_, kPrefix + name);
    if (!WriteTemporary(temp, text, error)) return false;
    if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) {
        // Swapping names and dropping the old file replaces the token just as
        // atomically, but spares the data flush that ext4 starts for a rename
        // over an existing file (milliseconds per exchange on a busy disk).
        ::unlink(temp.c_str());
        return true;
    }
    return ReplaceWith(temp, target, error);
}

bool Bench::remove(const std::string& name, std::string* error) const {
    if (::unlink(tokenPath(name).c_str()) != 0) return Fail(error, "cannot remove token " + name + ": " + std::strerror(errno));
    ::unlink(lockPath(name).c_str());
    return true;
}

std::string Bench::freeNameFor(uint32_t id) const {
    std::string base = FormatId(id);
    base.erase(std::remove(base.begin(), base.end(), '.'), base.end());
    const auto names = tokenNames();
    auto taken = [&](const std::string& n) { return std::find(names.begin(), names.end(), n) != names.end(); };
    if (!taken(base)) return base;
    for (int i = 2;; ++i) {
        const std::string n = base + "-" + std::to_string(i);
        if (!taken(n)) return n;
    }
}

Bench::IoLock::IoLock(const Bench& bench, int waitMs) {
    const std::string path = bench.directory() + "/" + kIoLock;
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
    if (fd < 0) {
        problem_ = platform::ErrnoFileError("cannot lock the bench: cannot open", path, errno).text;
        return;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        problem_ = "cannot lock the bench: " + path + " is not a regular file";
        return;
    }
    // A process stuck while holding the bench must not stop every other one.
    if (!platform::LockWithin(fd, LOCK_EX, waitMs)) {
        const int err = errno;
        ::close(fd);
        busy_ = err == EWOULDBLOCK;
        problem_ = err == EWOULDBLOCK ? "the bench " + bench.directory() + " is busy: another process has held it for " +
                                            std::to_string(waitMs / 1000) + " s"
                                      : platform::ErrnoFileError("cannot lock", path, err).text;
        return;
    }
    fd_ = fd;
}

Bench::IoLock::~IoLock() {
    if (fd_ >= 0) ::close(fd_);  // closing drops the flock
}

int Bench::tryLockToken(const std::string& name, bool* busy) const {
    if (busy != nullptr) *busy = false;
    const int fd = ::open(lockPath(name).c_str(), O_RDWR | O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (busy != nullptr) *busy = errno == EWOULDBLOCK;
        ::close(fd);
        return -1;
    }
    return fd;
}

void Bench::unlockToken(int fd) {
    if (fd >= 0) ::close(fd);
}

std::string Bench::latencyPath() const { return dir_ + "/" + kLatencyFile; }
std::string Bench::emptySearchPath() const { return dir_ + "/" + kEmptySearchFile; }

uint32_t Bench::latencyMicros() const {
    platform::OpenOptions options;
    options.maxSize = kMaxBenchFileSize;
    options.followLinks = false;
    platform::RegularFile file = platform::OpenRegularFile(latencyPath(), options);
    if (!file.ok()) return 0;
    std::string text;
    if (!platform::ReadAllBounded(file.fd(), kMaxBenchFileSize, text, nullptr, latencyPath())) return 0;
    uint32_t micros = 0;
    const std::string key = "latency-us=";
    if (text.rfind(key, 0) != 0 || !ParseNumber(Trim(text.substr(key.size(), text.find('\n') - key.size())), micros))
        return 0;
    return std::min(micros, kMaxLatencyMicros);
}

bool Bench::setLatencyMicros(uint32_t micros, std::string* error) const {
    if (micros > kMaxLatencyMicros)
        return Fail(error, "latency above " + std::to_string(kMaxLatencyMicros / 1000) + " ms");
    if (micros == 0) {
        if (::unlink(latencyPath().c_str()) != 0 && errno != ENOENT)
            return Fail(error, "cannot remove " + latencyPath() + ": " + std::strerror(errno));
        return true;
    }
    const std::string temp = TemporaryFor(dir_, kLatencyFile);
    return WriteTemporary(temp, "latency-us=" + std::to_string(micros) + "\n", error) &&
           ReplaceWith(temp, latencyPath(), error);
}

void Bench::touchActivity(int lockFd) {
    if (lockFd >= 0) ::futimens(lockFd, nullptr);
}

void Bench::markEmptySearch() const {
    // The usual case: the mark is a regular file, and only its time changes.
    const int fd = ::open(emptySearchPath().c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0) {
        struct stat st {};
        const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
        if (regular) ::futimens(fd, nullptr);
        ::close(fd);
        if (regular) return;
    }
    // Missing, or something else under its name (a link, a FIFO): a new one replaces it.
    const std::string temp = TemporaryFor(dir_, kEmptySearchFile);
    if (WriteTemporary(temp, "", nullptr)) (void)ReplaceWith(temp, emptySearchPath(), nullptr);
}

int64_t Bench::modifiedNanos(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

}  // namespace brevon::sim
