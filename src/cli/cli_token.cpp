// brevonctl token: the main window's live token operations for scripts, over a
// project file. Reads from the token are written back into the project file.
#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <cstdlib>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli/cli_common.h"
#include "cli/commands.h"
#include "cli/result_json.h"
#include "files/project_file.h"
#include "platform/platform.h"
#include "project/project_passwords.h"
#include "project/token_operations.h"
#include "token/library.h"
#include "token/random.h"

namespace brevon::cli {

namespace {

constexpr const char* kTokenUsage =
    "usage: brevonctl token read-memory FILE [--sector N] [--json] [--password-file P]\n"
    "       brevonctl token write-memory FILE [--sector N] [--password-file P]\n"
    "       brevonctl token read-counters FILE [--counter N] [--json] [--password-file P]\n"
    "       brevonctl token write-counters|write-counter-config FILE [--counter N] [--password-file P]\n"
    "       brevonctl token increment|decrement FILE --counter N [--json] [--password-file P]\n"
    "       brevonctl token read-encrypted FILE --counter N --with-password M [--json] [--password-file P]\n"
    "       brevonctl token encrypt|decrypt FILE --with-password N --data HEX32 [--json] [--password-file P]\n"
    "       brevonctl token format|program ... (see 'brevonctl token format --help')\n"
    "       brevonctl token verify FILE [--password-file P] [--json]\n"
    "FILE is the project file (.bvp); its password is the first line of P, else it is asked for.\n"
    "P '-' reads standard input; an empty file password is refused unless --empty-password is given.\n"
    "Without --sector/--counter the whole table is processed. read-memory, read-counters,\n"
    "increment and decrement save what the token returned back into FILE, and only on success;\n"
    "they hold FILE locked from before they talk to the token until it is written, so commands\n"
    "on one project run one after the other. If FILE cannot be written back, what the token\n"
    "returned is printed all the same and the exit code is 1.\n"
    "read-memory prints 'sector N HEX32 locked|unlocked' lines, read-counters 'counter N HHHH'\n"
    "lines; increment/decrement print the new value (4 hex digits); read-encrypted, encrypt and\n"
    "decrypt print the token's 16 bytes (32 hex digits). --json prints the result of\n"
    "read-memory, read-counters, increment, decrement, read-encrypted, encrypt and\n"
    "decrypt as JSON with the project JSON's field names.";
// Below a command's own synopsis (its usage on --help and after a usage error).
constexpr const char* kTokenCommandNotes =
    "FILE is the project file (.bvp); its password is the first line of P, else it is asked for.\n"
    "P '-' reads standard input; an empty file password is refused unless --empty-password is given.";
constexpr const char* kCaption = "brevonctl";

// What a command was asked to do, from its arguments.
struct TokenRequest;
// What the token returned: the operation's outcome and, on success, what is
// printed (plain or --json).
struct TokenReply {
    OperationResult result = OperationResult::NotRun;
    std::string printed;  // plain text of the result (what was read, a value, a block)
    std::string json;
};
using TokenCommand = TokenReply (*)(SessionContext& ctx, Project& project, const TokenRequest& request);

enum class RowOption { None, OptionalSector, OptionalCounter, RequiredCounter };

struct OpEntry {
    const char* name;
    const char* synopsis;  // the words after the command name
    const char* does;      // what it does and prints
    TokenCommand run;
    RowOption row;
    bool withPassword;  // --with-password
    bool data;          // --data HEX32
    bool savesProject;  // what the token returned goes back into the file
    bool printsResult;  // --json is accepted
};

struct TokenRequest {
    const OpEntry* entry = nullptr;
    std::optional<uint32_t> row;
    uint32_t passwordNumber = 0;
    std::array<uint8_t, 16> input{};  // --data
    std::string file;
    PasswordOptions password;
    bool json = false;

    TokenRequest() = default;
    TokenRequest(const TokenRequest&) = delete;
    TokenRequest& operator=(const TokenRequest&) = delete;
    ~TokenRequest() { platform::SecureWipe(input.data(), input.size()); }
};

void PrintOut(const std::string& line) { PrintLine(line); }

// Decimal, or hexadecimal with 0x; nothing else (a leading 0 is not octal here).
uint32_t ParseNumber(const std::string& text, const std::string& what, uint32_t max) {
    if (const auto value = ParseCount(text, max)) return *value;
    // A well-formed number that is only too large gets the limit in its message.
    if (ParseCount(text, std::numeric_limits<uint32_t>::max()))
        throw UsageError{"bad " + what + " '" + text + "' (at most " + std::to_string(max) + ")"};
    throw UsageError{"bad " + what + " '" + text + "'"};
}

// The CLI shows no progress window; messages already go to stderr.
class NoProgress final : public ProgressSink {
public:
    void begin(uint32_t) override {}
    void setPosition(uint32_t) override {}
    void end() override {}
};

std::string Hex4(uint16_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "%04X", value);
    return text;
}

// The 16 bytes a command got back, printed and wiped.
class Block {
public:
    ~Block() { platform::SecureWipe(bytes, sizeof bytes); }
    uint8_t bytes[16] = {};
};

TokenReply Finish(OperationResult result, std::string printed, const std::function<std::string()>& json,
                  const TokenRequest& request) {
    TokenReply reply{result, {}, {}};
    if (result != OperationResult::Done) return reply;
    reply.printed = std::move(printed);
    if (request.json) reply.json = json();
    return reply;
}

// What a read took from the token, as the command prints it: "sector N HEX32
// locked|unlocked" or "counter N HHHH", one line per row.
std::string RowsRead(const Project& project, bool memory, std::optional<uint32_t> row) {
    const uint32_t size = memory ? project.properties().NVMemorySize : project.properties().CounterTableSize;
    const uint32_t first = row ? *row : 0;
    const uint32_t last = row ? *row + 1 : std::min(size, kMaxTableEntries);
    std::string lines;
    for (uint32_t r = first; r < last; ++r) {
        if (!lines.empty()) lines += "\n";
        if (memory) {
            uint8_t data[16] = {};
            uint8_t locked = 0;
            project.GetMemRow(static_cast<uint8_t>(r), data, locked);
            lines += "sector " + std::to_string(r) + " " + HexUpper(data, 16) + (locked != 0 ? " locked" : " unlocked");
        } else {
            uint32_t value = 0;
            uint8_t c1 = 0;
            uint8_t c2 = 0;
            project.GetCntRow(static_cast<uint8_t>(r), value, c1, c2);
            lines += "counter " + std::to_string(r) + " " + Hex4(static_cast<uint16_t>(value));
        }
    }
    return lines;
}

TokenReply ReadMemory(SessionContext& ctx, Project& project, const TokenRequest& r) {
    NoProgress progress;
    const OperationResult result = r.row ? ReadMemoryRow(ctx, project, *r.row) : ReadAllMemory(ctx, project, progress);
    return Finish(result, RowsRead(project, true, r.row), [&] { return MemoryResultJson(project, r.row); }, r);
}

TokenReply WriteMemory(SessionContext& ctx, Project& project, const TokenRequest& r) {
    NoProgress progress;
    return {r.row ? WriteMemoryRow(ctx, project, *r.row) : WriteAllMemory(ctx, project, progress), {}, {}};
}

TokenReply ReadCounters(SessionContext& ctx, Project& project, const TokenRequest& r) {
    NoProgress progress;
    const OperationResult result = r.row ? ReadCounterRow(ctx, project, *r.row) : ReadAllCounters(ctx, project, progress);
    return Finish(result, RowsRead(project, false, r.row), [&] { return CounterResultJson(project, r.row); }, r);
}

TokenReply WriteCounters(SessionContext& ctx, Project& project, const TokenRequest& r) {
    NoProgress progress;
    return {r.row ? WriteCounterRow(ctx, project, *r.row) : WriteAllCounters(ctx, project, progress), {}, {}};
}

TokenReply WriteCounterConfig(SessionContext& ctx, Project& project, const TokenRequest& r) {
    NoProgress progress;
    return {r.row ? WriteCounterConfigRow(ctx, project, *r.row) : WriteAllCounterConfig(ctx, project, progress), {}, {}};
}

TokenReply Increment(SessionContext& ctx, Project& project, const TokenRequest& r) {
    uint16_t value = 0;
    const OperationResult result = IncrementCounterRow(ctx, project, *r.row, value);
    return Finish(result, Hex4(value), [&] { return CounterResultJson(*r.row, value); }, r);
}

TokenReply Decrement(SessionContext& ctx, Project& project, const TokenRequest& r) {
    uint16_t value = 0;
    const OperationResult result = DecrementCounterRow(ctx, project, *r.row, value);
    return Finish(result, Hex4(value), [&] { return CounterResultJson(*r.row, value); }, r);
}

TokenReply ReadEncrypted(SessionContext& ctx, Project& project, const TokenRequest& r) {
    Block output;
    const OperationResult result = ReadCounterEncrypted(ctx, project, *r.row, r.passwordNumber, output.bytes);
    return Finish(result, HexUpper(output.bytes, 16),
                  [&] { return BlockResultJson(r.row, r.passwordNumber, output.bytes); }, r);
}

// encrypt and decrypt: --data through the token's cipher under --with-password.
template <OperationResult (*Cipher)(SessionContext&, const Project&, uint32_t, const uint8_t*, uint8_t*)>
TokenReply CipherBlock(SessionContext& ctx, Project& project, const TokenRequest& r) {
    Block output;
    const OperationResult result = Cipher(ctx, project, r.passwordNumber, r.input.data(), output.bytes);
    return Finish(result, HexUpper(output.bytes, 16),
                  [&] { return BlockResultJson(std::nullopt, r.passwordNumber, output.bytes); }, r);
}

constexpr OpEntry kOps[] = {
    {"read-memory", "FILE [--sector N] [--json] [--password-file P]",
     "Reads all memory sectors, or sector N, into FILE and prints them: 'sector N HEX32 locked|unlocked'\n"
     "lines, or with --json {\"memory\": [{\"sector\": N, \"data\": HEX32}, ...]}.",
     ReadMemory, RowOption::OptionalSector, false, false, true, true},
    {"write-memory", "FILE [--sector N] [--password-file P]",
     "Writes all memory sectors of FILE, or sector N, to the token (with their write locks).",
     WriteMemory, RowOption::OptionalSector, false, false, false, false},
    {"read-counters", "FILE [--counter N] [--json] [--password-file P]",
     "Reads all counters, or counter N, into FILE and prints them: 'counter N HHHH' lines, or with\n"
     "--json {\"counters\": [{\"counter\": N, \"value\": V}, ...]}.",
     ReadCounters, RowOption::OptionalCounter, false, false, true, true},
    {"write-counters", "FILE [--counter N] [--password-file P]",
     "Writes the values of all counters of FILE, or of counter N, to the token.",
     WriteCounters, RowOption::OptionalCounter, false, false, false, false},
    {"write-counter-config", "FILE [--counter N] [--password-file P]",
     "Writes the configuration bytes of all counters of FILE, or of counter N, to the token.",
     WriteCounterConfig, RowOption::OptionalCounter, false, false, false, false},
    {"increment", "FILE --counter N [--json] [--password-file P]",
     "Steps counter N up on the token, saves it into FILE and prints its new value (4 hex digits).",
     Increment, RowOption::RequiredCounter, false, false, true, true},
    {"decrement", "FILE --counter N [--json] [--password-file P]",
     "Steps counter N down on the token, saves it into FILE and prints its new value (4 hex digits).",
     Decrement, RowOption::RequiredCounter, false, false, true, true},
    {"read-encrypted", "FILE --counter N --with-password M [--json] [--password-file P]",
     "Increments counter N and prints it as the token encrypts it with password M (32 hex digits).",
     ReadEncrypted, RowOption::RequiredCounter, true, false, false, true},
    {"encrypt", "FILE --with-password N --data HEX32 [--json] [--password-file P]",
     "Prints the 16-byte block HEX32 as the token encrypts it with password N (32 hex digits).",
     CipherBlock<EncryptBlock>, RowOption::None, true, true, false, true},
    {"decrypt", "FILE --with-password N --data HEX32 [--json] [--password-file P]",
     "Prints the 16-byte block HEX32 as the token decrypts it with password N (32 hex digits).",
     CipherBlock<DecryptBlock>, RowOption::None, true, true, false, true},
};

// A command's own usage: its synopsis, what it does, the password notes.
std::string CommandUsage(const OpEntry& entry) {
    return std::string("usage: brevonctl token ") + entry.name + " " + entry.synopsis + "\n" + entry.does + "\n" +
           kTokenCommandNotes;
}

// The request from the command's words (a UsageError when they do not make one).
void ParseRequest(Args& args, TokenRequest& request) {
    const OpEntry& entry = *request.entry;
    request.password = PasswordOptionsFrom(args);
    request.json = args.flag("json");
    if (request.json && !entry.printsResult)
        throw UsageError{std::string("--json: token ") + entry.name + " prints no result"};
    if (entry.row != RowOption::None) {
        const char* what = entry.row == RowOption::OptionalSector ? "sector" : "counter";
        const auto text = args.option(what);
        if (text) request.row = ParseNumber(*text, std::string("--") + what, kMaxTableEntries - 1);
        else if (entry.row == RowOption::RequiredCounter) throw UsageError{"missing --counter N"};
    }
    if (entry.withPassword) {
        const auto text = args.option("with-password");
        if (!text) throw UsageError{"missing --with-password N"};
        request.passwordNumber = ParseNumber(*text, "--with-password", kMaxTableEntries - 1);
    }
    if (entry.data) {
        const auto text = args.option("data");
        if (!text) throw UsageError{"missing --data HEX32"};
        const auto bytes = ParseHexBytes(*text, 16);
        if (!bytes) throw UsageError{"--data needs exactly 32 hexadecimal digits"};
        std::copy(bytes->begin(), bytes->end(), request.input.begin());
    }
    request.file = args.positional("project FILE");
    args.finish();
}

// A loaded project the command can run on: it names a token, and the asked-for
// row lies in its table (a UsageError when not, as before the file was read).
bool CheckProjectFits(const Project& project, const TokenRequest& request) {
    if (!project.exists()) {
        PrintError("The project in '" + request.file + "' has no recipient ID.");
        return false;
    }
    if (request.row) {
        const bool sector = request.entry->row == RowOption::OptionalSector;
        const uint32_t size = sector ? project.properties().NVMemorySize : project.properties().CounterTableSize;
        if (*request.row >= size)
            throw UsageError{std::string("--") + (sector ? "sector" : "counter") + " " + std::to_string(*request.row) +
                             " lies outside the table of " + std::to_string(size) + " entries"};
    }
    return true;
}

// What the token returned goes back into the file; when the file cannot be
// written, it is printed all the same.
int SaveBack(LoadedProject& opened, const TokenRequest& request, const TokenReply& reply, RandomGenerator& random) {
    const ProjectFileResult saved =
        SaveProjectFile(opened.project, request.file, opened.password(), random, {}, &opened.held);
    if (saved.ok()) return kExitOk;
    // The token has answered (and may have changed): its values are given
    // here, since the file that should hold them does not.
    const bool read = request.entry->run == ReadMemory || request.entry->run == ReadCounters;
    if (request.json) PrintText(reply.json);
    else PrintOut(reply.printed);
    PrintError(FileErrorLine(saved));
    PrintError(read ? "The values read from the token are on standard output; " + request.file + " was not updated."
                    : "The token has changed, but " + request.file +
                          " was not updated; its new value is on standard output.");
    return kExitFailure;
}

}  // namespace

int RunToken(std::vector<std::string> words) {
    SetCommandUsage(kTokenUsage);
    if (words.empty()) throw UsageError{"missing token command (see 'brevonctl token --help')"};
    const std::string command = words.front();
    words.erase(words.begin());
    if (command == "--help" || command == "-h" || command == "help") {
        PrintOut(kTokenUsage);
        return kExitOk;
    }
    if (command == "format") return RunTokenFormat(std::move(words));
    if (command == "program") return RunTokenProgram(std::move(words));
    if (command == "verify") return RunTokenVerify(std::move(words));

    TokenRequest request;
    for (const auto& s : kOps)
        if (command == s.name) request.entry = &s;
    if (request.entry == nullptr)
        throw UsageError{"unknown token command '" + command + "' (see 'brevonctl token --help')"};
    SetCommandUsage(CommandUsage(*request.entry));
    Args args(std::move(words));
    if (args.flag("help")) {
        PrintOut(CommandUsage(*request.entry));
        return kExitOk;
    }
    ParseRequest(args, request);

    // The same start-up check as the GUI's, before anything else is touched.
    const TokenLibraryTable& library = DefaultTokenLibrary();
    if (!TokenLibraryUsable(library)) return kExitFailure;
    RandomGenerator random;
    SeedFromOperatingSystem(random);

    // A command that writes the project back holds the file, locked and known
    // to be writable, from before it talks to the token until the file is
    // written: two commands on one project run one after the other, and a
    // file that cannot be written is found before the token changes.
    // read-encrypted steps the counter on the token without writing the file
    // (its value comes back encrypted); it is serialised with the others all the same.
    const bool hold = request.entry->savesProject || request.entry->run == ReadEncrypted;
    LoadedProject opened;
    if (!LoadProjectToWriteBack(opened, request.file, request.password, random, hold)) return kExitFailure;
    if (!CheckProjectFits(opened.project, request)) return kExitFailure;

    StderrUi ui;
    const ProjectPasswords passwords(opened.project);
    SessionContext ctx{library, random, ui, passwords, kCaption, MessageOwner::MainWindow, {}};
    const TokenReply reply = request.entry->run(ctx, opened.project, request);
    // A failed run has shown its message; the file keeps what it held.
    if (reply.result != OperationResult::Done) return kExitFailure;
    if (request.entry->savesProject && SaveBack(opened, request, reply, random) != kExitOk) return kExitFailure;
    if (request.json) PrintText(reply.json);
    else if (!reply.printed.empty()) PrintOut(reply.printed);
    return kExitOk;
}

}  // namespace brevon::cli
