// brevonctl token: the main window's live token operations for scripts, over a
// project file. Reads from the token are written back into the project file.
#include <algorithm>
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
#include "project/token_operations.h"
#include "token/library.h"
#include "token/random.h"

namespace brevon::cli {

namespace {

constexpr const char* kTokenUsage =
    "usage: brevonctl token read-memory|write-memory FILE [--sector N] [--password-file P]\n"
    "       brevonctl token read-counters|write-counters|write-counter-config FILE [--counter N] [--password-file P]\n"
    "       brevonctl token increment|decrement FILE --counter N [--password-file P]\n"
    "       brevonctl token read-encrypted FILE --counter N --with-password M [--password-file P]\n"
    "       brevonctl token encrypt|decrypt FILE --with-password N --data HEX32 [--password-file P]\n"
    "       brevonctl token format|program ... (see 'brevonctl token format --help')\n"
    "       brevonctl token verify FILE [--password-file P] [--json]\n"
    "FILE is the project file (.bvp); its password is the first line of P, else it is asked for.\n"
    "P '-' reads standard input; an empty file password is refused unless --empty-password is given.\n"
    "Without --sector/--counter the whole table is processed. read-memory, read-counters,\n"
    "increment and decrement save what the token returned back into FILE, and only on success;\n"
    "they hold FILE locked from before they talk to the token until it is written, so commands\n"
    "on one project run one after the other. If FILE cannot be written back, what the token\n"
    "returned is printed all the same (sectors and counters as 'sector N HEX32 locked|unlocked',\n"
    "'counter N HHHH') and the exit code is 1.\n"
    "increment/decrement print the new value (4 hex digits); read-encrypted, encrypt and\n"
    "decrypt print the token's 16 bytes (32 hex digits). --json prints the result of\n"
    "read-memory, read-counters, increment, decrement, read-encrypted, encrypt and\n"
    "decrypt as JSON with the project JSON's field names.";
constexpr const char* kCaption = "brevonctl";

enum class Op {
    ReadMemory,
    WriteMemory,
    ReadCounters,
    WriteCounters,
    WriteCounterConfig,
    Increment,
    Decrement,
    ReadEncrypted,
    Encrypt,
    Decrypt,
};

enum class RowOption { None, OptionalSector, OptionalCounter, RequiredCounter };

struct OpEntry {
    const char* name;
    Op op;
    RowOption row;
    bool withPassword;  // --with-password
    bool data;          // --data HEX32
    bool savesProject;  // what the token returned goes back into the file
};

constexpr OpEntry kOps[] = {
    {"read-memory", Op::ReadMemory, RowOption::OptionalSector, false, false, true},
    {"write-memory", Op::WriteMemory, RowOption::OptionalSector, false, false, false},
    {"read-counters", Op::ReadCounters, RowOption::OptionalCounter, false, false, true},
    {"write-counters", Op::WriteCounters, RowOption::OptionalCounter, false, false, false},
    {"write-counter-config", Op::WriteCounterConfig, RowOption::OptionalCounter, false, false, false},
    {"increment", Op::Increment, RowOption::RequiredCounter, false, false, true},
    {"decrement", Op::Decrement, RowOption::RequiredCounter, false, false, true},
    {"read-encrypted", Op::ReadEncrypted, RowOption::RequiredCounter, true, false, false},
    {"encrypt", Op::Encrypt, RowOption::None, true, true, false},
    {"decrypt", Op::Decrypt, RowOption::None, true, true, false},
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

// What a read took from the token, for when it cannot go into the file:
// "sector N HEX32 locked|unlocked" or "counter N HHHH", one line per row.
std::string RowsRead(const Project& project, Op op, std::optional<uint32_t> row) {
    const bool memory = op == Op::ReadMemory;
    const uint32_t size = memory ? project.properties.NVMemorySize : project.properties.CounterTableSize;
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

}  // namespace

int RunToken(std::vector<std::string> words) {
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

    const OpEntry* entry = nullptr;
    for (const auto& s : kOps)
        if (command == s.name) entry = &s;
    if (entry == nullptr) throw UsageError{"unknown token command '" + command + "' (see 'brevonctl token --help')"};

    Args args(std::move(words));
    if (args.flag("help")) {
        PrintOut(kTokenUsage);
        return kExitOk;
    }
    const auto passwordFile = PasswordOptionsFrom(args);
    const bool json = args.flag("json");
    if (json && (entry->op == Op::WriteMemory || entry->op == Op::WriteCounters || entry->op == Op::WriteCounterConfig))
        throw UsageError{std::string("--json: token ") + entry->name + " prints no result"};
    std::optional<uint32_t> row;
    const char* rowWhat = entry->row == RowOption::OptionalSector ? "sector" : "counter";
    if (entry->row != RowOption::None) {
        const auto text = args.option(rowWhat);
        if (text) row = ParseNumber(*text, std::string("--") + rowWhat, kMaxTableEntries - 1);
        else if (entry->row == RowOption::RequiredCounter) throw UsageError{"missing --counter N"};
    }
    uint32_t passwordNumber = 0;
    if (entry->withPassword) {
        const auto text = args.option("with-password");
        if (!text) throw UsageError{"missing --with-password N"};
        passwordNumber = ParseNumber(*text, "--with-password", kMaxTableEntries - 1);
    }
    uint8_t input[16] = {};
    if (entry->data) {
        const auto text = args.option("data");
        if (!text) throw UsageError{"missing --data HEX32"};
        const auto bytes = ParseHexBytes(*text, 16);
        if (!bytes) throw UsageError{"--data needs exactly 32 hexadecimal digits"};
        std::copy(bytes->begin(), bytes->end(), input);
    }
    const std::string file = args.positional("project FILE");
    args.finish();

    // The same start-up check as the GUI's, before anything else is touched.
    const TokenLibraryTable& library = DefaultTokenLibrary();
    if (!TokenLibraryUsable(library)) return kExitFailure;

    RandomGenerator random;
    SeedFromOperatingSystem(random);
    std::string password = ReadPassword(passwordFile, kPasswordPrompt);
    // A command that writes the project back holds the file, locked and known
    // to be writable, from before it talks to the token until the file is
    // written: two commands on one project run one after the other, and a
    // file that cannot be written is found before the token changes.
    // read-encrypted steps the counter on the token without writing the file
    // (its value comes back encrypted); it is serialised with the others all the same.
    platform::RegularFile held;
    if (entry->savesProject || entry->op == Op::ReadEncrypted) {
        held = LockProjectFile(file);
        if (!held.ok()) {
            platform::SecureWipe(password.data(), password.size());
            PrintError(std::string("Błąd otwarcia pliku. ") + held.error().text);
            return kExitFailure;
        }
    }
    Project project;
    const ProjectFileResult loaded = LoadProjectFile(project, file, password, random, held.ok() ? &held : nullptr);
    if (!loaded.ok()) {
        platform::SecureWipe(password.data(), password.size());
        PrintError(FileErrorLine(loaded));
        return kExitFailure;
    }
    if (!project.exists()) {
        platform::SecureWipe(password.data(), password.size());
        PrintError("The project in '" + file + "' has no recipient ID.");
        return kExitFailure;
    }
    if (row) {
        const uint32_t size = entry->row == RowOption::OptionalSector ? project.properties.NVMemorySize
                                                                    : project.properties.CounterTableSize;
        if (*row >= size) {
            platform::SecureWipe(password.data(), password.size());
            throw UsageError{std::string("--") + rowWhat + " " + std::to_string(*row) + " lies outside the table of " +
                             std::to_string(size) + " entries"};
        }
    }

    StderrUi ui;
    NoProgress progress;
    SessionContext ctx{library, random, ui, project, kCaption, MessageOwner::MainWindow, {}};
    uint8_t output[16] = {};
    uint16_t value = 0;
    std::string printed;
    OperationResult result = OperationResult::NotRun;
    switch (entry->op) {
        case Op::ReadMemory:
            result = row ? ReadMemoryRow(ctx, project, *row) : ReadAllMemory(ctx, project, progress);
            break;
        case Op::WriteMemory:
            result = row ? WriteMemoryRow(ctx, project, *row) : WriteAllMemory(ctx, project, progress);
            break;
        case Op::ReadCounters:
            result = row ? ReadCounterRow(ctx, project, *row) : ReadAllCounters(ctx, project, progress);
            break;
        case Op::WriteCounters:
            result = row ? WriteCounterRow(ctx, project, *row) : WriteAllCounters(ctx, project, progress);
            break;
        case Op::WriteCounterConfig:
            result = row ? WriteCounterConfigRow(ctx, project, *row) : WriteAllCounterConfig(ctx, project, progress);
            break;
        case Op::Increment:
            result = IncrementCounterRow(ctx, project, *row, value);
            printed = Hex4(value);
            break;
        case Op::Decrement:
            result = DecrementCounterRow(ctx, project, *row, value);
            printed = Hex4(value);
            break;
        case Op::ReadEncrypted:
            result = ReadCounterEncrypted(ctx, project, *row, passwordNumber, output);
            printed = HexUpper(output, 16);
            break;
        case Op::Encrypt:
            result = EncryptBlock(ctx, project, passwordNumber, input, output);
            printed = HexUpper(output, 16);
            break;
        case Op::Decrypt:
            result = DecryptBlock(ctx, project, passwordNumber, input, output);
            printed = HexUpper(output, 16);
            break;
    }
    std::string jsonText;
    if (json && result == OperationResult::Done) {
        switch (entry->op) {
            case Op::ReadMemory: jsonText = MemoryResultJson(project, row); break;
            case Op::ReadCounters: jsonText = CounterResultJson(project, row); break;
            case Op::Increment:
            case Op::Decrement: jsonText = CounterResultJson(*row, value); break;
            case Op::ReadEncrypted: jsonText = BlockResultJson(row, passwordNumber, output); break;
            case Op::Encrypt:
            case Op::Decrypt: jsonText = BlockResultJson(std::nullopt, passwordNumber, output); break;
            default: break;
        }
    }
    platform::SecureWipe(input, sizeof input);
    platform::SecureWipe(output, sizeof output);

    // A failed run has shown its message; the file keeps what it held.
    if (result != OperationResult::Done) {
        platform::SecureWipe(password.data(), password.size());
        return kExitFailure;
    }
    if (entry->savesProject) {
        const ProjectFileResult saved = SaveProjectFile(project, file, password, random, {}, &held);
        platform::SecureWipe(password.data(), password.size());
        if (!saved.ok()) {
            // The token has answered (and may have changed): its values are
            // given here, since the file that should hold them does not.
            if (json) std::fputs(jsonText.c_str(), stdout);
            else PrintOut(printed.empty() ? RowsRead(project, entry->op, row) : printed);
            PrintError(FileErrorLine(saved));
            PrintError(printed.empty() ? "The values read from the token are on standard output; " + file +
                                             " was not updated."
                                       : "The token has changed, but " + file +
                                             " was not updated; its new value is on standard output.");
            return kExitFailure;
        }
    }
    platform::SecureWipe(password.data(), password.size());
    if (json) std::fputs(jsonText.c_str(), stdout);
    else if (!printed.empty()) PrintOut(printed);
    return kExitOk;
}

}  // namespace brevon::cli
