// brevonctl token: the main window's live token operations for scripts, over a
// project file. Reads from the token are written back into the project file.
#include <algorithm>
#include <array>
#include <cstdio>
#include <functional>
#include <limits>
#include <optional>
#include <string>

#include "cli/cli_commands_common.h"
#include "cli/result_json.h"
#include "files/project_file.h"
#include "project/token_operations.h"

namespace brevon::cli {

namespace {

// What a command was asked to do, from its arguments.
struct TokenRequest {
    const CommandEntry* command = nullptr;
    std::optional<uint32_t> row;
    bool sector = false;  // the row is a memory sector (else a counter)
    uint32_t passwordNumber = 0;
    std::array<uint8_t, 16> input{};  // --data
    bool json = false;

    TokenRequest() = default;
    TokenRequest(const TokenRequest&) = delete;
    TokenRequest& operator=(const TokenRequest&) = delete;
    ~TokenRequest() { platform::SecureWipe(input.data(), input.size()); }
};
// What the token returned: the operation's outcome and, on success, what is
// printed (plain or --json).
struct TokenReply {
    OperationOutcome result;
    std::string printed;  // plain text of the result (what was read, a value, a block)
    std::string json;
};
using TokenCommand = TokenReply (*)(TokenOperationContext& ctx, Project& project, const TokenRequest& request);

// Decimal, or hexadecimal with 0x; nothing else (a leading 0 is not octal here).
uint32_t NumberOption(const std::string& text, const std::string& what, uint32_t max) {
    if (const auto value = ParseNumber(text, max)) return *value;
    // A well-formed number that is only too large gets the limit in its message.
    if (ParseNumber(text, std::numeric_limits<uint32_t>::max()))
        throw UsageError("bad " + what + " '" + text + "' (at most " + std::to_string(max) + ")");
    throw UsageError("bad " + what + " '" + text + "'");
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

TokenReply Finish(OperationOutcome result, std::string printed, const std::function<std::string()>& json,
                  const TokenRequest& request) {
    TokenReply reply{std::move(result), {}, {}};
    if (!reply.result.done()) return reply;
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

TokenReply ReadMemory(TokenOperationContext& ctx, Project& project, const TokenRequest& r) {
    NoProgress progress;
    OperationOutcome result = r.row ? ReadMemoryRow(ctx, project, *r.row) : ReadAllMemory(ctx, project, progress);
    return Finish(result, RowsRead(project, true, r.row), [&] { return MemoryResultJson(project, r.row); }, r);
}

TokenReply WriteMemory(TokenOperationContext& ctx, Project& project, const TokenRequest& r) {
    NoProgress progress;
    return {r.row ? WriteMemoryRow(ctx, project, *r.row) : WriteAllMemory(ctx, project, progress), {}, {}};
}

TokenReply ReadCounters(TokenOperationContext& ctx, Project& project, const TokenRequest& r) {
    NoProgress progress;
    OperationOutcome result = r.row ? ReadCounterRow(ctx, project, *r.row) : ReadAllCounters(ctx, project, progress);
    return Finish(result, RowsRead(project, false, r.row), [&] { return CounterResultJson(project, r.row); }, r);
}

TokenReply WriteCounters(TokenOperationContext& ctx, Project& project, const TokenRequest& r) {
    NoProgress progress;
    return {r.row ? WriteCounterRow(ctx, project, *r.row) : WriteAllCounters(ctx, project, progress), {}, {}};
}

TokenReply WriteCounterConfig(TokenOperationContext& ctx, Project& project, const TokenRequest& r) {
    NoProgress progress;
    return {r.row ? WriteCounterConfigRow(ctx, project, *r.row) : WriteAllCounterConfig(ctx, project, progress), {}, {}};
}

TokenReply Increment(TokenOperationContext& ctx, Project& project, const TokenRequest& r) {
    uint16_t value = 0;
    OperationOutcome result = IncrementCounterRow(ctx, project, *r.row, value);
    return Finish(result, Hex4(value), [&] { return CounterResultJson(*r.row, value); }, r);
}

TokenReply Decrement(TokenOperationContext& ctx, Project& project, const TokenRequest& r) {
    uint16_t value = 0;
    OperationOutcome result = DecrementCounterRow(ctx, project, *r.row, value);
    return Finish(result, Hex4(value), [&] { return CounterResultJson(*r.row, value); }, r);
}

TokenReply ReadEncrypted(TokenOperationContext& ctx, Project& project, const TokenRequest& r) {
    Block output;
    OperationOutcome result = ReadCounterEncrypted(ctx, project, *r.row, r.passwordNumber, output.bytes);
    return Finish(result, HexUpper(output.bytes, 16),
                  [&] { return BlockResultJson(r.row, r.passwordNumber, output.bytes); }, r);
}

// encrypt and decrypt: --data through the token's cipher under --with-password.
template <OperationOutcome (*Cipher)(TokenOperationContext&, const Project&, uint32_t, const uint8_t*, uint8_t*)>
TokenReply CipherBlock(TokenOperationContext& ctx, Project& project, const TokenRequest& r) {
    Block output;
    OperationOutcome result = Cipher(ctx, project, r.passwordNumber, r.input.data(), output.bytes);
    return Finish(result, HexUpper(output.bytes, 16),
                  [&] { return BlockResultJson(std::nullopt, r.passwordNumber, output.bytes); }, r);
}

// The request from the command's words (a UsageError when they do not make one).
void ReadRequest(const Invocation& in, TokenRequest& request) {
    const CommandEntry& command = in.command;
    request.command = &command;
    request.json = FindOption(command, "json") != nullptr && in.flag("json");
    for (const OptionName row : {OptionName("sector"), OptionName("counter")}) {
        if (FindOption(command, row.view()) == nullptr) continue;
        request.sector = row.view() == "sector";
        if (const auto& text = in.value(row))
            request.row = NumberOption(*text, "--" + std::string(row.view()), kMaxTableEntries - 1);
    }
    if (FindOption(command, "with-password") != nullptr)
        request.passwordNumber = NumberOption(*in.value("with-password"), "--with-password", kMaxTableEntries - 1);
    if (FindOption(command, "data") != nullptr) {
        auto bytes = ParseHexBytes(*in.value("data"), 16);
        if (!bytes) throw UsageError("--data needs exactly 32 hexadecimal digits");
        std::copy(bytes->begin(), bytes->end(), request.input.begin());
        platform::SecureWipe(bytes->data(), bytes->size());
    }
}

// The asked-for row lies in the loaded project's table (a UsageError when
// not, as before the file was read).
void CheckRowFits(const Project& project, const TokenRequest& request) {
    if (!request.row) return;
    const uint32_t size = request.sector ? project.properties().NVMemorySize : project.properties().CounterTableSize;
    if (*request.row >= size)
        throw UsageError(std::string("--") + (request.sector ? "sector" : "counter") + " " +
                         std::to_string(*request.row) + " lies outside the table of " + std::to_string(size) +
                         " entries");
}

// What the token returned goes back into the file; when the file cannot be
// written, it is printed all the same.
int WriteBack(ProjectRun& run, const TokenRequest& request, const TokenReply& reply, bool read) {
    const Result saved = run.writeBack();
    if (saved) return kExitOk;
    // The token has answered (and may have changed): its values are given
    // here, since the file that should hold them does not.
    if (request.json) PrintText(reply.json);
    else PrintLine(reply.printed);
    PrintError(saved.text());
    PrintError(read ? "The values read from the token are on standard output; " + run.file + " was not updated."
                    : "The token has changed, but " + run.file +
                          " was not updated; its new value is on standard output.");
    return kExitFailure;
}

template <TokenCommand Operation>
int RunOperation(const Invocation& in) {
    TokenRequest request;
    ReadRequest(in, request);
    return RunProjectCommand(in, [&request](ProjectRun& run) {
        if (const Result named = RequireRecipient(run); !named) return ReportFailure(named);
        CheckRowFits(run.project, request);
        StderrUi ui;
        TokenOperationContext ctx{run.library, run.random, ui, {}};
        const TokenReply reply = Operation(ctx, run.project, request);
        // A failed run's message goes to stderr; the file keeps what it held.
        if (!reply.result.done())
            return reply.result.outcome.ok()
                       ? kExitFailure
                       : ReportMessage(reply.result.outcome.code(), reply.result.outcome.message());
        const bool read = Operation == ReadMemory || Operation == ReadCounters;
        if (request.command->writesBack && WriteBack(run, request, reply, read) != kExitOk) return kExitFailure;
        if (request.json) PrintText(reply.json);
        else if (!reply.printed.empty()) PrintLine(reply.printed);
        return kExitOk;
    });
}

}  // namespace

std::vector<CommandBinding> TokenCommands() {
    return {
        {"read-memory", RunOperation<ReadMemory>},
        {"write-memory", RunOperation<WriteMemory>},
        {"read-counters", RunOperation<ReadCounters>},
        {"write-counters", RunOperation<WriteCounters>},
        {"write-counter-config", RunOperation<WriteCounterConfig>},
        {"increment", RunOperation<Increment>},
        {"decrement", RunOperation<Decrement>},
        {"read-encrypted", RunOperation<ReadEncrypted>},
        {"encrypt", RunOperation<CipherBlock<EncryptBlock>>},
        {"decrypt", RunOperation<CipherBlock<DecryptBlock>>},
        {"format", RunTokenFormat},
        {"program", RunTokenProgram},
        {"verify", RunTokenVerify},
    };
}

}  // namespace brevon::cli
