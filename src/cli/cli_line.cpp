// brevonctl line init | upgrade | run | report | show | recover | export | manifest: the
// production line that programs token after token from one project with per-token data,
// its records, and a batch's delivery to its customer.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <map>
#include <set>
#include <cstdio>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "cli/cli_commands_common.h"
#include "files/safe_writer.h"
#include "line/delivery.h"
#include "line/events.h"
#include "line/hashing.h"
#include "line/line.h"
#include "line/plan.h"
#include "line/records.h"
#include "line/setup.h"
#include "platform/text_codec.h"
#include "programming/format.h"
#include "token/random.h"

namespace brevon::cli {

namespace {

using namespace brevon::line;

constexpr const char* kCaption = "brevonctl";
constexpr const char* kRecordsPrompt = "Records password: ";

// Written by the signal handler while the token loop runs, hence atomic. Nothing sets it back to
// false, so once set it holds for the rest of the process.
std::atomic<bool> gStop{false};
// Does no more than set the flag: printing, allocating or touching the store is not allowed inside
// a signal handler.
void OnInterrupt(int) { gStop = true; }

// Two decimals, so 3.14159 gives "3.14 s". snprintf cuts an overlong value instead of running past
// the buffer.
std::string Seconds(double s) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.2f s", s);
    return buffer;
}

// One line per token on stdout; the progress line on stderr (rewritten in place on a terminal).
class PrintingLineObserver final : public LineObserver {
public:
    // tokenLinesToStderr: standard output carries the event stream.
    explicit PrintingLineObserver(bool tokenLinesToStderr = false)
        : start_(std::chrono::steady_clock::now()),
          terminal_(isatty(STDERR_FILENO) == 1),
          tokenLinesToStderr_(tokenLinesToStderr) {}
    void notice(const std::string& text) override {
        clearProgress();
        PrintError(text);
    }
    void tokenFinished(const TokenResult& r) override {
        ++(r.ok ? ok_ : r.notVerified ? notVerified_ : failed_);
        std::string line = "token " + IdText(r.tokenId);
        if (r.serial) line += " serial " + std::to_string(*r.serial);
        if (r.ok) line += " ok " + Seconds(r.seconds);
        else if (r.notVerified) line += " not verified " + Seconds(r.seconds) + ": " + r.message;
        else line += " failed " + Seconds(r.seconds) + " (" + r.step + "): " + r.message;
        clearProgress();
        if (tokenLinesToStderr_) PrintError(line);
        else PrintLine(line);
        const double hours = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count() / 3600.0;
        const double perHour = hours > 0 ? (ok_ + notVerified_ + failed_) / hours : 0;
        char progress[160];
        if (notVerified_ > 0)
            std::snprintf(progress, sizeof progress, "progress: %u done, %u not verified, %u failed, %.0f tokens/h", ok_,
                          notVerified_, failed_, perHour);
        else
            std::snprintf(progress, sizeof progress, "progress: %u done, %u failed, %.0f tokens/h", ok_, failed_, perHour);
        if (terminal_) {
            std::fprintf(stderr, "\r%s", progress);
            shown_ = true;
        } else {
            std::fprintf(stderr, "%s\n", progress);
        }
        std::fflush(stderr);
    }
    void finish() { clearProgress(); }

private:
    void clearProgress() {
        if (!shown_) return;
        std::fprintf(stderr, "\n");
        shown_ = false;
    }
    std::chrono::steady_clock::time_point start_;
    bool terminal_;
    bool tokenLinesToStderr_;
    bool shown_ = false;
    uint32_t ok_ = 0;
    uint32_t notVerified_ = 0;
    uint32_t failed_ = 0;
};

// A decimal number of an option or a word, at most max (a usage error otherwise).
uint64_t DecimalOption(const std::string& text, const std::string& what, uint64_t max) {
    const auto value = ParseDecimal(text);
    if (!value) throw UsageError(what + " '" + text + "' is not a number");
    if (*value > max) throw UsageError(what + " '" + text + "' is too large");
    return *value;
}

// The records calls, each in one place: the store made, opened to read, and
// what report and show read from it.

// What the store made is called in messages (a URI without its secrets).
ResultOr<std::string> CreateStore(const std::string& path, const std::vector<std::string>& stationRoles) {
    const auto made = OpenRecordsStore(path, OpenMode::Create, stationRoles);
    if (!made) return made.result();
    return (*made)->where();
}

// An existing store brought up to date (the migration role, on a server),
// its station roles given what a station needs: what it is called in messages.
ResultOr<std::string> UpgradeStore(const std::string& path, const std::vector<std::string>& stationRoles) {
    const auto opened = OpenRecordsStore(path, OpenMode::MustExist, stationRoles);
    if (!opened) return opened.result();
    return (*opened)->where();
}

std::vector<std::string> StationRoles(const Invocation& in) {
    const auto& role = in.value("station-role");
    if (!role) return {};
    if (role->empty()) throw UsageError(in.prefix() + "--station-role needs a role name");
    return {*role};
}

// The operator's word that a station is down: how many of its pending records became interrupted.
ResultOr<int> RecoverStation(const std::string& where, const std::string& station) {
    auto opened = OpenRecordsStore(where, OpenMode::MustExist);
    if (!opened) return opened.result();
    auto marked = (*opened)->recoverStation(station);
    if (!marked) return marked.result();
    return *marked;
}

// The run batches of a shared batch: their IDs, or a failure naming the batch.
ResultOr<std::set<int64_t>> SharedBatchIds(RecordsStore& store, const std::string& name) {
    const auto runs = store.batches();
    if (!runs) return runs.result();
    std::set<int64_t> ids;
    for (const BatchRecord& b : *runs)
        if (b.name == name) ids.insert(b.id);
    if (ids.empty()) return Result::Fail(MessageId::CliRecordsFailed, "No batch '" + name + "' in " + store.where() + ".");
    return ids;
}

// report and show read the store and change nothing, not even its journal mode.
ResultOr<std::unique_ptr<RecordsStore>> OpenToRead(const std::string& path) {
    auto store = OpenRecordsStore(path, OpenMode::ReadOnly);
    if (!store) return store.result();
    return std::move(store).value();
}

ResultOr<std::vector<TokenRecord>> ReadRecords(RecordsStore& store, std::optional<int64_t> batch) {
    auto list = store.records(batch);
    if (!list) return list.result();
    return std::move(list).value();
}

// The records of one token: by its ID when `which` has dots, else by its serial.
ResultOr<std::vector<TokenRecord>> FindRecords(const Invocation& in, RecordsStore& store, const std::string& which) {
    const auto found = [&] {
        if (which.find('.') != std::string::npos) {
            const auto id = ParseHexId(which);
            if (!id) throw UsageError(in.prefix() + "'" + which + "' is neither a serial nor a token ID HH.HH.HH.HH");
            return store.recordsByTokenId(*id);
        }
        return store.recordsBySerial(DecimalOption(which, "serial", 0x7FFFFFFFFFFFFFFF));
    }();
    if (!found) return found.result();
    return found.value();
}

// The records password, then the keys unlocked with it; the line's own texts when not.
Result UnlockKeys(RecordsStore& store, const std::optional<std::string>& passwordFile) {
    const ResultOr<Secret> password = ReadPassword(PasswordOptions{passwordFile, true}, kRecordsPrompt);
    if (!password) return password.result();
    const std::string field = OptionFieldNames().recordsPassword;
    if (std::string_view(*password).empty())
        return Result::Fail(MessageId::LineRecordsPasswordEmpty,
                            FormatMessage(MessageId::LineRecordsPasswordEmpty, field.c_str()));
    const Result unlocked = store.unlockKeys(*password);
    if (unlocked) return Result::Ok();
    if (unlocked.code() == MessageId::LineRecordsPasswordWrong)
        return Result::Fail(MessageId::LineRecordsPasswordWrong,
                            FormatMessage(MessageId::LineRecordsPasswordWrong, field.c_str()));
    return Result::Fail(MessageId::LineRecordsKeysFailed,
                        FormatMessage(MessageId::LineRecordsKeysFailed, field.c_str(), unlocked.text().c_str()));
}

// The record's keys on stdout, straight from their wiped buffers.
// line show --json --keys: the record's JSON with its keys added, built and
// written from wiped buffers only (the keys never pass through the JSON library).
Result PrintRecordJsonWithKeys(RecordsStore& store, const std::string& recordJson, int64_t record, bool last) {
    const auto keys = store.keys(record);
    if (!keys) return keys.result();
    platform::SecureString text(std::string_view(recordJson).substr(0, recordJson.rfind('}')));
    text.append(", \"keys\": [");
    for (size_t i = 0; i < keys->size(); ++i) {
        const auto& k = (*keys)[i];
        text.append(std::string(i == 0 ? "" : ", ") + "{\"password\": " + std::to_string(k.password) + ", \"key\": \"");
        text.append(platform::SecureHex(k.key.data(), k.key.size()));
        text.append("\"}");
    }
    text.append(last ? "]}\n" : "]},\n");
    PrintSecret(text);
    return Result::Ok();
}

Result PrintKeys(RecordsStore& store, int64_t record) {
    const auto keys = store.keys(record);
    if (!keys) return keys.result();
    for (const auto& k : *keys) {
        platform::SecureString line("key " + std::to_string(k.password) + ":    ");
        line.append(platform::SecureHex(k.key.data(), k.key.size()));
        line.push_back('\n');
        PrintSecret(line);
    }
    return Result::Ok();
}

// line run, step by step.

// The options as the set-up takes them (the table holds their relations).
LineOptions RunOptions(const Invocation& in) {
    const auto& formatPassword = in.value("format-password");
    const bool format = in.flag("format");
    // An empty list would mean no random keys at all, silently: it is refused like 0,,3.
    if (const auto& keys = in.value("random-keys"); keys && keys->find_first_not_of(" \t") == std::string::npos)
        throw UsageError(in.prefix() + "--random-keys: the list of passwords is empty (leave the option out for "
                                       "none)");

    LineOptions options;
    options.records = *in.value("records");
    if (const auto& count = in.value("count"))
        options.count = static_cast<uint32_t>(DecimalOption(*count, "--count", 0xFFFFFFFFu));
    options.format = format;
    if (formatPassword) options.formatPassword = *formatPassword;
    options.serial = in.value("serial").value_or("");
    options.data = in.value("data").value_or("");
    options.randomKeys = in.value("random-keys").value_or("");
    options.formatPresent = in.flag("format-present");
    options.dataRestart = in.flag("data-restart");
    options.createRecords = in.flag("create-records");
    options.station = in.value("station");
    options.batch = in.value("batch");
    return options;
}

// The set-up's refusal: a wrong option is a usage error; a data file that
// cannot be read is bad input like one that does not parse (2, as the README says).
int Refused(const Invocation& in, const Result& refusal) {
    if (IsOptionRefusal(refusal.code())) throw UsageError(in.prefix() + refusal.message());
    PrintError(refusal.text());
    return refusal.code() == MessageId::LineDataUnreadable ? kExitUsage : kExitFailure;
}

void StopOnInterrupt() {
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

int PrintSummary(const LineSummary& summary) {
    if (summary.aborted) PrintError(summary.abortMessage);
    std::string end = "line: " + std::to_string(summary.ok) + " ok, ";
    if (summary.notVerified > 0) end += std::to_string(summary.notVerified) + " not verified, ";
    PrintError(end + std::to_string(summary.failed) + " failed" + (gStop ? " (stopped)" : ""));
    return summary.exitCode();
}

// Where --events goes: standard output for '-', else the file; -1 without the option.
ResultOr<int> EventsDescriptor(const Invocation& in) {
    const auto& eventsTo = in.value("events");
    if (!eventsTo) return -1;
    if (*eventsTo == "-") return STDOUT_FILENO;
    ResultOr<int> opened = OpenEventsFile(*eventsTo);
    if (!opened)
        return Result::FailErrno(MessageId::CliInputUnreadable, "Cannot open the events file '" + *eventsTo + "'",
                                 opened.result().systemError());
    return opened;
}

int Run(const Invocation& in) {
    LineOptions options = RunOptions(in);
    if (const auto& file = in.value("format-password-file")) {
        ResultOr<Secret> line = ReadSecretLine(*file, "format password");
        if (!line) return ReportFailure(line.result());
        options.formatPassword = std::string_view(*line);
    }
    // The line's own checks name brevonctl's options.
    const LineFieldNames names = OptionFieldNames();
    LinePlan plan;
    std::string dataText;
    const Result parsed = ParseLineOptions(options, names, plan, dataText);
    platform::SecureWipe(options.formatPassword.data(), options.formatPassword.size());
    if (!parsed) return Refused(in, parsed);

    // The events file is opened before anything is recorded, so a run that cannot tell begins no batch.
    const ResultOr<int> eventsOpened = EventsDescriptor(in);
    if (!eventsOpened) return ReportFailure(eventsOpened.result());
    int eventsFd = *eventsOpened;
    const std::unique_ptr<int, void (*)(int*)> closeEvents(&eventsFd, [](int* fd) {
        if (*fd > STDOUT_FILENO) ::close(*fd);
    });

    // Loaded once: the batch's hash is taken from this very project, never from the file again.
    return RunProjectCommand(in, [&](ProjectRun& run) {
        // The records password may not be empty whatever --empty-password says (that one is the file's);
        // the set-up says so in its own words.
        const auto recordsPassword = [&in] {
            return ReadPassword(PasswordOptions{in.value("records-password-file"), true}, kRecordsPrompt);
        };
        LineBatch batch;
        const Result set = SetUpLine(run.project, plan, dataText, options.records, names, recordsPassword, batch,
                                     options.createRecords);
        if (!set) return Refused(in, set);
        for (const std::string& warning : batch.warnings) PrintError(warning);
        PrintError("batch " + std::to_string(batch.batch) +
                   (plan.batchName.empty() ? "" : " of '" + plan.batchName + "'") + " at station '" + plan.station +
                   "' in " + batch.store->where() + "; Ctrl-C ends the run after the current token.");
        StopOnInterrupt();

        StderrUi ui;
        PrintingLineObserver printer(eventsFd == STDOUT_FILENO);
        std::optional<EventStream> events;
        if (eventsFd >= 0) {
            events.emplace(eventsFd, printer);
            events->runStarted(batch.batch, plan.batchName, plan.station, batch.projectHash);
        }
        LineObserver& observer = events ? static_cast<LineObserver&>(*events) : printer;
        LineContext ctx{run.library, run.random, ui, observer, gStop, kCaption, std::chrono::milliseconds(10), {}, {}};
        const LineSummary summary = line::RunLine(ctx, run.project, plan, *batch.store, batch.batch);
        printer.finish();
        if (events) events->runEnded(summary, gStop);
        return PrintSummary(summary);
    });
}

int Init(const Invocation& in) {
    const ResultOr<std::string> made = CreateStore(in.positional(0), StationRoles(in));
    if (!made) return ReportFailure(made.result());
    PrintError("Records database '" + *made + "' created.");
    return kExitOk;
}

int Upgrade(const Invocation& in) {
    const ResultOr<std::string> upgraded = UpgradeStore(in.positional(0), StationRoles(in));
    if (!upgraded) return ReportFailure(upgraded.result());
    PrintError("Records database '" + *upgraded + "' is up to date (schema version " + std::to_string(kSchemaVersion) +
               ").");
    return kExitOk;
}

int Recover(const Invocation& in) {
    const ResultOr<int> marked = RecoverStation(in.positional(0), *in.value("station"));
    if (!marked) return ReportFailure(marked.result());
    PrintError(FormatMessage(MessageId::LineInterruptedMarked, *marked));
    return kExitOk;
}

// Seconds since the epoch of "2026-12-16T05:39:30Z"; 0 when it is not such a time.
int64_t UnixSeconds(const std::string& iso) {
    tm t{};
    if (strptime(iso.c_str(), "%Y-%m-%dT%H:%M:%SZ", &t) == nullptr) return 0;
    return static_cast<int64_t>(timegm(&t));
}

// Per station and for all: records by status, and finished tokens per hour
// from the first record's allocation to the last one's end.
struct StationSummary {
    std::map<std::string, uint64_t> statuses;
    uint64_t tokens = 0;
    int64_t first = 0;
    int64_t lastEnd = 0;
    void add(const TokenRecord& r) {
        ++statuses[StatusName(r.status)];
        ++tokens;
        const int64_t start = UnixSeconds(r.time);
        const int64_t end = start + (r.durationMs + 999) / 1000;
        if (first == 0 || start < first) first = start;
        if (end > lastEnd) lastEnd = end;
    }
    double perHour() const {
        const auto pending = statuses.count("pending") ? statuses.at("pending") : 0;
        const double span = static_cast<double>(std::max<int64_t>(lastEnd - first, 1));
        return static_cast<double>(tokens - pending) * 3600.0 / span;
    }
    nlohmann::json json() const {
        nlohmann::json j;
        j["tokens"] = tokens;
        for (const auto& [status, n] : statuses) j[status] = n;
        j["tokens_per_hour"] = std::round(perHour() * 10) / 10;
        return j;
    }
    std::string text() const {
        std::string s = std::to_string(tokens) + " tokens";
        for (const auto& [status, n] : statuses) s += ", " + std::to_string(n) + " " + status;
        char rate[48];
        std::snprintf(rate, sizeof rate, ", %.0f tokens/h", perHour());
        return s + rate;
    }
};

struct ReportSummary {
    std::map<std::string, StationSummary> stations;
    StationSummary total;
    explicit ReportSummary(const std::vector<TokenRecord>& list) {
        for (const auto& r : list) {
            stations[r.station].add(r);
            total.add(r);
        }
    }
};

// The one walk behind Shown and JsonShown: direction marks, zero-width
// characters and line separators become \u escapes; with `controls`, C0,
// DEL, bytes that are not UTF-8 (\x1B) and the backslash (\\) too.
std::string EscapeHidden(const std::string& s, bool controls) {
    std::string out;
    out.reserve(s.size());
    char escape[12];
    for (size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        const size_t n = c < 0x80 ? 1 : Utf8SequenceAt(s, i);
        if (controls && (c == '\\' || c < 0x20 || c == 0x7F || n == 0)) {
            if (c == '\\') {
                out += "\\\\";
            } else {
                std::snprintf(escape, sizeof escape, "\\x%02X", c);
                out += escape;
            }
            ++i;
            continue;
        }
        const std::string one = s.substr(i, std::max<size_t>(n, 1));
        if (const uint32_t cp = c < 0x80 ? 0 : FirstHiddenCharacter(one)) {
            std::snprintf(escape, sizeof escape, "\\u%04X", cp);
            out += escape;
        } else {
            out += one;
        }
        i += one.size();
    }
    return out;
}

// A text from the store as a terminal or a reader may see it: control
// characters (C0, DEL, C1), direction marks, zero-width characters, line
// separators and bytes that are not UTF-8 become escapes (\x1B, \u202E), and
// a backslash \\, so that no writer of the store can retitle, clear or
// reorder the operator's screen. Anything else is shown as it is.
std::string Shown(const std::string& s) { return EscapeHidden(s, true); }

// JSON text with the characters Shown escapes, other than the C0 controls
// JSON escapes itself, as \u escapes: the same text to a reader, nothing a
// terminal acts on.
std::string JsonShown(const std::string& dumped) { return EscapeHidden(dumped, false); }

// RFC 4180 field, shown as Shown does; a cell a spreadsheet would take for a
// formula (= + - @, or a tab or CR first) gets a leading quote.
std::string CsvField(const std::string& text) {
    std::string s = Shown(text);
    if (!s.empty() && (s[0] == '=' || s[0] == '+' || s[0] == '-' || s[0] == '@' || s.rfind("\\x09", 0) == 0 ||
                       s.rfind("\\x0D", 0) == 0))
        s.insert(0, "'");
    if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
    std::string out = "\"";
    for (char c : s) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

void PrintReportTable(const std::vector<TokenRecord>& list) {
    // Columns by display width, not bytes: Polish and wide labels keep the table straight.
    const auto row = [](const std::vector<std::pair<std::string, size_t>>& cells) {
        std::string text;
        for (const auto& [cell, width] : cells) text += FitToWidth(cell, width) + " ";
        return text;
    };
    PrintLine(
        row({{"batch", 6}, {"token", 12}, {"serial", 12}, {"label", 20}, {"status", 12}, {"step", 8}, {"time", 21}}) +
        "ms");
    for (const auto& r : list) {
        std::string text = row({{std::to_string(r.batch), 6},
                                {r.tokenId ? IdText(*r.tokenId) : "-", 12},
                                {r.serial ? std::to_string(*r.serial) : "-", 12},
                                {Shown(r.label), 20},
                                {StatusName(r.status), 12},
                                {r.step.empty() ? "-" : Shown(r.step), 8},
                                {Shown(r.time), 21}}) +
                           std::to_string(r.durationMs);
        if (!r.message.empty()) text += "  " + Shown(r.message);
        PrintLine(text);
    }
}

void PrintReportCsv(const std::vector<TokenRecord>& list) {
    PrintLine("batch,token_id,serial,label,status,step,message,station,time,duration_ms");
    for (const auto& r : list) {
        PrintLine(std::to_string(r.batch) + "," + (r.tokenId ? IdText(*r.tokenId) : "") + "," +
                  (r.serial ? std::to_string(*r.serial) : "") + "," + CsvField(r.label) + "," + StatusName(r.status) +
                  "," + CsvField(r.step) + "," + CsvField(r.message) + "," + CsvField(r.station) + "," + CsvField(r.time) + "," +
                  std::to_string(r.durationMs));
    }
}

// A JSON string as the JSON library writes one (\" \\ \b \f \n \r \t, \u00XX
// for the other C0 controls; bytes that are not UTF-8 as U+FFFD), and the
// characters Shown escapes as \u escapes.
void AppendJsonString(std::string& out, const std::string& s) {
    out.push_back('"');
    char escape[12];
    for (size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            const size_t n = Utf8SequenceAt(s, i);
            if (n == 0) {
                out += "\xEF\xBF\xBD";
                ++i;
                continue;
            }
            const std::string one = s.substr(i, n);
            if (const uint32_t cp = FirstHiddenCharacter(one)) {
                std::snprintf(escape, sizeof escape, "\\u%04X", cp);
                out += escape;
            } else {
                out += one;
            }
            i += n;
            continue;
        }
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    std::snprintf(escape, sizeof escape, "\\u%04x", c);
                    out += escape;
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
        ++i;
    }
    out.push_back('"');
}

// A document the JSON library dumped, put in at one level deeper.
void AppendIndented(std::string& out, const std::string& dumped) {
    for (const char c : dumped) {
        out.push_back(c);
        if (c == '\n') out += "  ";
    }
}

// One array of records, written record by record (long output goes out in parts).
void AppendRecordsJson(std::string& out, const char* name, const std::vector<TokenRecord>& these) {
    const auto field = [&](const char* key) {
        out += "      \"";
        out += key;
        out += "\": ";
    };
    const auto text = [&](const char* key, const std::string& value) {
        field(key);
        AppendJsonString(out, value);
        out += ",\n";
    };
    const auto number = [&](const char* key, std::optional<int64_t> value) {
        field(key);
        out += value ? std::to_string(*value) : "null";
        out += ",\n";
    };
    out += "  \"";
    out += name;
    out += "\": [";
    for (size_t i = 0; i < these.size(); ++i) {
        const TokenRecord& r = these[i];
        out += i == 0 ? "\n    {\n" : ",\n    {\n";
        number("batch", r.batch);
        text("data_hash", r.dataHash);
        number("data_row", r.dataRow);
        number("duration_ms", r.durationMs);
        text("label", r.label);
        text("message", r.message);
        number("serial", r.serial ? std::optional<int64_t>(static_cast<int64_t>(*r.serial)) : std::nullopt);
        text("station", r.station);
        text("status", StatusName(r.status));
        text("step", r.step);
        text("time", r.time);
        field("token_id");
        AppendJsonString(out, r.tokenId ? IdText(*r.tokenId) : std::string());
        out += "\n    }";
        if (out.size() > (1u << 20)) {
            PrintText(out);
            out.clear();
        }
    }
    out += these.empty() ? "],\n" : "\n  ],\n";
}

std::string DumpedJson(const nlohmann::json& value) {
    return JsonShown(value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
}

// The records written as they are read, not built as one document first: a
// large store's report takes little time and memory. The layout is the JSON
// library's with an indent of 2, keys in order.
void PrintReportJson(const std::vector<TokenRecord>& list, const std::vector<TokenRecord>& given,
                     const std::map<std::string, uint64_t>& givenCounts, const ReportSummary& report,
                     const std::vector<ExportRecord>& exported) {
    std::string out = "{\n";
    // Keys in order, as the JSON library writes them.
    nlohmann::json exports = nlohmann::json::array();
    for (const ExportRecord& e : exported)
        exports.push_back({{"time", e.time}, {"batch", e.batch}, {"subject", e.subject},
                           {"fingerprint", e.fingerprint}, {"station", e.station}, {"tokens", e.tokens}});
    out += "  \"exports\": ";
    AppendIndented(out, DumpedJson(exports));
    out += ",\n";
    AppendRecordsJson(out, "given_back", given);
    AppendRecordsJson(out, "records", list);
    nlohmann::json summary;
    summary["given_back"] = nlohmann::json::object();
    for (const auto& [status, n] : givenCounts) summary["given_back"][status] = n;
    summary["total"] = report.total.json();
    summary["stations"] = nlohmann::json::object();
    for (const auto& [name, st] : report.stations) summary["stations"][name] = st.json();
    out += "  \"summary\": ";
    AppendIndented(out, DumpedJson(summary));
    out += "\n}";
    PrintLine(out);
}

// --batch: a number names one run's batch, a name the batch shared by stations.
struct BatchChoice {
    std::optional<int64_t> batch;
    std::optional<std::string> shared;
};

BatchChoice ReportBatch(const Invocation& in) {
    BatchChoice choice;
    if (const auto& text = in.value("batch")) {
        if (!text->empty() && text->find_first_not_of("0123456789") != std::string::npos)
            choice.shared = *text;
        else
            choice.batch = static_cast<int64_t>(DecimalOption(*text, "--batch", 0x7FFFFFFFFFFFFFFF));
    }
    return choice;
}

struct ReportRecords {
    std::vector<TokenRecord> list;
    // Serials reserved and given back: no token carries them, but they
    // explain a gap until they are issued again.
    std::vector<TokenRecord> given;
};

ResultOr<ReportRecords> ReadReportRecords(RecordsStore& store, const BatchChoice& choice) {
    auto found = ReadRecords(store, choice.batch);
    if (!found) return found.result();
    auto dropped = store.givenBack(choice.batch);
    if (!dropped) return dropped.result();
    ReportRecords records{std::move(found).value(), std::move(dropped).value()};
    if (choice.shared) {
        const auto ids = SharedBatchIds(store, *choice.shared);
        if (!ids) return ids.result();
        std::erase_if(records.list, [&](const TokenRecord& r) { return ids->count(r.batch) == 0; });
        std::erase_if(records.given, [&](const TokenRecord& r) { return ids->count(r.batch) == 0; });
    }
    return records;
}

void PrintReportText(const std::vector<TokenRecord>& all, const ReportSummary& summary,
                     const std::vector<ExportRecord>& exported, const std::map<std::string, uint64_t>& givenCounts) {
    PrintReportTable(all);
    PrintLine("");
    for (const auto& [name, station] : summary.stations) PrintLine("station " + Shown(name) + ": " + station.text());
    PrintLine("total: " + summary.total.text());
    for (const ExportRecord& e : exported)
        PrintLine("exported " + Shown(e.time) + ": batch " + Shown(e.batch) + ", " + std::to_string(e.tokens) +
                  " tokens, to '" + Shown(e.subject) + "' (SHA-256 " + e.fingerprint + ") at station " +
                  Shown(e.station));
    if (!givenCounts.empty()) {
        std::string text = "given back (reserved, no token carries them; the serials are free again):";
        for (const auto& [status, n] : givenCounts) text += " " + std::to_string(n) + " " + status;
        PrintLine(text);
    }
}

int Report(const Invocation& in) {
    const bool csv = in.flag("csv");
    const bool json = in.flag("json");
    const BatchChoice choice = ReportBatch(in);
    auto store = OpenToRead(in.positional(0));
    if (!store) return ReportFailure(store.result());
    auto read = ReadReportRecords(**store, choice);
    if (!read) return ReportFailure(read.result());
    const std::vector<TokenRecord>& list = read->list;
    const std::vector<TokenRecord>& given = read->given;
    std::map<std::string, uint64_t> givenCounts;
    for (const TokenRecord& r : given) ++givenCounts[StatusName(r.status)];
    // The table and the CSV show every record in the order it was made.
    std::vector<TokenRecord> merged;
    if (!json && !given.empty()) {
        merged.reserve(list.size() + given.size());
        std::merge(list.begin(), list.end(), given.begin(), given.end(), std::back_inserter(merged),
                   [](const TokenRecord& a, const TokenRecord& b) { return a.id < b.id; });
    }
    const std::vector<TokenRecord>& all = given.empty() ? list : merged;
    // The deliveries of these records' keys (of every batch when none is named).
    auto exported = (*store)->exports();
    if (!exported) return ReportFailure(exported.result());
    if (const auto& text = in.value("batch"))
        std::erase_if(*exported, [&](const ExportRecord& e) { return e.batch != *text; });
    // CSV carries no summary.
    if (csv) {
        PrintReportCsv(all);
        return kExitOk;
    }
    const ReportSummary summary(list);
    if (json)
        PrintReportJson(list, given, givenCounts, summary, *exported);
    else
        PrintReportText(all, summary, *exported, givenCounts);
    return kExitOk;
}

void PrintRecord(const TokenRecord& r) {
    PrintLine("record:   " + std::to_string(r.id));
    PrintLine("batch:    " + std::to_string(r.batch));
    PrintLine("token_id: " + (r.tokenId ? IdText(*r.tokenId) : std::string("-")));
    PrintLine("serial:   " + (r.serial ? std::to_string(*r.serial) : std::string("-")));
    PrintLine("label:    " + Shown(r.label));
    PrintLine("status:   " + std::string(StatusName(r.status)));
    if (!r.step.empty()) PrintLine("step:     " + Shown(r.step));
    if (!r.message.empty()) PrintLine("message:  " + Shown(r.message));
    PrintLine("station:  " + Shown(r.station));
    PrintLine("time:     " + Shown(r.time));
    PrintLine("duration: " + std::to_string(r.durationMs) + " ms");
}

int Show(const Invocation& in) {
    const std::string& path = in.positional(0);
    const std::string& which = in.positional(1);
    const bool wantKeys = in.flag("keys");
    const auto& recordsPasswordFile = in.value("records-password-file");
    auto store = OpenToRead(path);
    if (!store) return ReportFailure(store.result());
    RecordsStore& records = **store;
    const auto found = FindRecords(in, records, which);
    if (!found) return ReportFailure(found.result());
    if (found->empty()) {
        PrintError("No record of " + which + " in " + path + ".");
        return kExitFailure;
    }
    if (wantKeys)
        if (const Result unlocked = UnlockKeys(records, recordsPasswordFile); !unlocked) return ReportFailure(unlocked);
    if (in.flag("json")) {
        // {"records": [...]}, each record as line report --json gives it, with its number (and keys).
        PrintText("{\"records\": [\n");
        for (size_t i = 0; i < found->size(); ++i) {
            const TokenRecord& r = (*found)[i];
            nlohmann::json j;
            j["batch"] = r.batch;
            j["data_hash"] = r.dataHash;
            j["data_row"] = r.dataRow ? nlohmann::json(*r.dataRow) : nlohmann::json(nullptr);
            j["duration_ms"] = r.durationMs;
            j["label"] = r.label;
            j["message"] = r.message;
            j["record"] = r.id;
            j["serial"] = r.serial ? nlohmann::json(*r.serial) : nlohmann::json(nullptr);
            j["station"] = r.station;
            j["status"] = StatusName(r.status);
            j["step"] = r.step;
            j["time"] = r.time;
            j["token_id"] = r.tokenId ? IdText(*r.tokenId) : std::string();
            // Escaped as line report --json escapes: nothing a terminal acts on.
            const std::string dumped = JsonShown(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
            const bool last = i + 1 == found->size();
            if (!records.keysUnlocked()) {
                PrintText(dumped + (last ? "\n" : ",\n"));
                continue;
            }
            if (const Result printed = PrintRecordJsonWithKeys(records, dumped, r.id, last); !printed)
                return ReportFailure(printed);
        }
        PrintText("]}\n");
        return kExitOk;
    }
    bool first = true;
    for (const auto& r : *found) {
        if (!first) PrintLine("");
        first = false;
        PrintRecord(r);
        if (records.keysUnlocked())
            if (const Result printed = PrintKeys(records, r.id); !printed) return ReportFailure(printed);
    }
    return kExitOk;
}

// line export and line manifest: a batch delivered to its customer.

// The batch --batch names (a run's ID, else a shared batch's name): its runs and records, oldest first.
ResultOr<std::vector<TokenRecord>> DeliveredRecords(const Invocation& in, RecordsStore& store, DeliveredBatch& out) {
    const std::string& which = *in.value("batch");
    out.batch = which;
    out.created = IsoTimeUtc(static_cast<int64_t>(std::time(nullptr)));
    std::set<int64_t> ids;
    if (!which.empty() && which.find_first_not_of("0123456789") == std::string::npos) {
        const auto run = store.batch(static_cast<int64_t>(DecimalOption(which, "--batch", 0x7FFFFFFFFFFFFFFF)));
        if (!run) return Result::Fail(MessageId::CliRecordsFailed, "No batch " + which + " in " + store.where() + ".");
        out.runs = {*run};
        ids.insert(run->id);
    } else {
        const auto shared = SharedBatchIds(store, which);
        if (!shared) return shared.result();
        ids = *shared;
        const auto runs = store.batches();
        if (!runs) return runs.result();
        for (const BatchRecord& b : *runs)
            if (ids.count(b.id) != 0) out.runs.push_back(b);
    }
    auto list = ReadRecords(store, std::nullopt);
    if (!list) return list.result();
    std::erase_if(*list, [&](const TokenRecord& r) { return ids.count(r.batch) == 0; });
    return std::move(list).value();
}

// What export and manifest start from: the store opened to read (DB), the
// batch --batch names and its records.
struct Delivery {
    std::unique_ptr<RecordsStore> store;
    DeliveredBatch batch;
    std::vector<TokenRecord> records;
};

ResultOr<Delivery> OpenDelivery(const Invocation& in) {
    auto store = OpenToRead(in.positional(0));
    if (!store) return store.result();
    Delivery delivery{std::move(store).value(), {}, {}};
    auto records = DeliveredRecords(in, *delivery.store, delivery.batch);
    if (!records) return records.result();
    delivery.records = std::move(records).value();
    return delivery;
}

// The delivery's bytes into `path`, whole or not at all.
Result WriteDelivery(const std::string& path, const std::vector<uint8_t>& bytes) {
    RandomGenerator random;
    if (!random.SeedFromOs()) return Result::Fail(MessageId::CliRandomUnavailable);
    SafeWriter writer(random);
    Result written = writer.begin(path);
    if (written) written = writer.write(bytes.data(), bytes.size());
    if (written) written = writer.finish();
    if (!written) {
        writer.abandon();
        return Result::Fail(MessageId::DeliveryFailed,
                            FormatMessage(MessageId::DeliveryFailed, ("cannot write '" + path + "'").c_str()),
                            written.detail(), ErrorSource::System, written.number());
    }
    return Result::Ok();
}

int Export(const Invocation& in) {
    // Every certificate is checked before the store is opened or a password asked for.
    std::vector<Certificate> recipients;
    for (const std::string& path : in.values("to")) {
        auto certificate = ReadCertificate(path, true);
        if (!certificate) return ReportFailure(certificate.result());
        recipients.push_back(std::move(certificate).value());
    }
    const std::string& where = in.positional(0);
    const std::string& out = *in.value("out");
    auto delivery = OpenDelivery(in);
    if (!delivery) return ReportFailure(delivery.result());
    auto& [store, batch, records] = *delivery;
    if (const Result unlocked = UnlockKeys(*store, in.value("records-password-file")); !unlocked)
        return ReportFailure(unlocked);
    std::vector<DeliveredToken> tokens;
    for (const TokenRecord& r : records) {
        if (r.status != RecordStatus::Ok) continue;
        auto keys = store->keys(r.id);
        if (!keys) return ReportFailure(keys.result());
        tokens.push_back(DeliveredToken{r, std::move(keys).value()});
    }
    ResultOr<std::vector<uint8_t>> sealed = [&] {
        const platform::SecureString content = KeysContent(batch, tokens);
        tokens.clear();
        return SealContent(content, recipients, in.flag("pem"));
    }();
    if (!sealed) return ReportFailure(sealed.result());
    store.reset();

    // Written, then recorded; a delivery that cannot be recorded is taken back.
    if (const Result written = WriteDelivery(out, *sealed); !written) return ReportFailure(written);
    auto writable = OpenRecordsStore(where, OpenMode::MustExist);
    const std::string station = in.value("station").value_or(LocalStation());
    Result recorded = writable ? Result::Ok() : writable.result();
    const int64_t count = static_cast<int64_t>(std::count_if(
        records.begin(), records.end(), [](const TokenRecord& r) { return r.status == RecordStatus::Ok; }));
    for (size_t i = 0; recorded && i < recipients.size(); ++i)
        recorded = (*writable)->recordExport(
            ExportRecord{0, batch.created, batch.batch, recipients[i].subject(), recipients[i].fingerprint(), station, count});
    if (!recorded) {
        ::unlink(out.c_str());
        return ReportFailure(recorded.prefixed("The export is not delivered ('" + out + "' removed)"));
    }
    PrintError("exported the keys of " + std::to_string(count) + " tokens of batch " + batch.batch + " for " +
               std::to_string(recipients.size()) + " recipient(s) into '" + out + "'");
    return kExitOk;
}

int Manifest(const Invocation& in) {
    std::optional<Secret> passphrase;
    if (const auto& file = in.value("passphrase-file")) {
        ResultOr<Secret> line = ReadSecretLine(*file, "passphrase");
        if (!line) return ReportFailure(line.result());
        passphrase = std::move(line).value();
    }
    auto signer = ReadSigner(*in.value("sign-key"), *in.value("sign-cert"), passphrase);
    passphrase.reset();
    if (!signer) return ReportFailure(signer.result());
    auto delivery = OpenDelivery(in);
    if (!delivery) return ReportFailure(delivery.result());
    const auto& [store, batch, records] = *delivery;
    const auto signedData = SignContent(ManifestContent(batch, records), *signer, in.flag("pem"));
    if (!signedData) return ReportFailure(signedData.result());
    const std::string& out = *in.value("out");
    if (const Result written = WriteDelivery(out, *signedData); !written) return ReportFailure(written);
    PrintError("signed the manifest of batch " + batch.batch + " (" + std::to_string(records.size()) +
               " records) into '" + out + "'");
    return kExitOk;
}

}  // namespace

std::vector<CommandBinding> LineCommands() {
    return {{"init", Init},       {"upgrade", Upgrade}, {"run", Run},       {"report", Report},
            {"show", Show},       {"recover", Recover}, {"export", Export}, {"manifest", Manifest}};
}

}  // namespace brevon::cli
