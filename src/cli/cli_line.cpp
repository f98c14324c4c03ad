// brevonctl line init | run | report | show: the production line that programs token
// after token from one project with per-token data, and its records.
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
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "cli/cli_common.h"
#include "cli/commands.h"
#include "files/project_file.h"
#include "line/line.h"
#include "line/plan.h"
#include "line/records.h"
#include "line/setup.h"
#include "programming/format.h"
#include "token/library.h"
#include "token/random.h"
#include "token/settings.h"

namespace brevon::cli {

namespace {

using namespace brevon::line;

constexpr const char* kLineUsage =
    "usage: brevonctl line init DB\n"
    "       brevonctl line run P.bvp --records DB [--create-records] [--count N] [--station NAME] [--batch NAME]\n"
    "                          [--format [--format-password-file F | --format-password HEX] [--format-present]]\n"
    "                          [--serial START:SECTOR:OFFSET[:WIDTH]] [--data CSV [--data-restart]]\n"
    "                          [--random-keys LIST [--records-password-file F]] [--password-file F]\n"
    "                          [--empty-password]\n"
    "       brevonctl line report DB [--batch ID|NAME] [--csv|--json]\n"
    "       brevonctl line show DB SERIAL|TOKENID [--keys [--records-password-file F]] [--empty-password]\n"
    "       brevonctl line recover --station NAME [DB]\n"
    "DB: a file (SQLite) or a postgresql:// URI (several stations on one batch); run and recover\n"
    "take it from BREVON_RECORDS when not given. A URI carries no password (~/.pgpass, PGPASSWORD).\n"
    "--station NAME: the station written into every record (default: the host name). --batch NAME:\n"
    "the batch shared by the stations that name it (same project and options). recover marks the\n"
    "pending records of a station that is down as interrupted.\n"
    "init makes a new records store; run uses an existing one unless --create-records is given.\n"
    "--format-password-file reads the format password (10 hex digits) from the first line of F\n"
    "('-': standard input). --format-password HEX gives it on the command line, where every user\n"
    "of the machine can read it (ps, /proc) for as long as the line runs: prefer the file.\n"
    "--format-present: also format a programmed token that is in place when the run starts.\n"
    "--empty-password takes a project file saved with an empty password; the records password is\n"
    "never empty. CSV columns: label, memory[N] (32 hex digits), counter[N] (0-65535), one row\n"
    "per token; a rerun with the same CSV goes on at its first row without an ok record,\n"
    "--data-restart starts at row 1. LIST: password numbers, e.g. 0,3. TOKENID: HH.HH.HH.HH.\n"
    "The records password is read like the project password (file, prompt, standard input); it is\n"
    "needed only to store or show (--keys) per-token keys. report and show never change the store.";
constexpr const char* kCaption = "brevonctl";
constexpr const char* kRecordsPrompt = "Records password: ";

std::atomic<bool> gStop{false};
void OnInterrupt(int) { gStop = true; }

[[noreturn]] void Usage(const std::string& problem) { throw UsageError{problem + "\n" + kLineUsage}; }

// The store named by the environment, for the commands that take it from there.
std::optional<std::string> RecordsFromEnvironment() {
    const char* v = std::getenv("BREVON_RECORDS");
    if (v == nullptr || *v == '\0') return std::nullopt;
    return std::string(v);
}

// Through the shared output, so a lost write ends the command with an error.
void PrintOut(const std::string& line) { PrintLine(line); }

std::string IdText(uint32_t id) { return FormatIdText(id).substr(1); }  // without the leading blank

std::string Seconds(double s) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.2f s", s);
    return buffer;
}

// One line per token on stdout; the progress line on stderr (rewritten in place on a terminal).
class PrintingLineObserver final : public LineObserver {
public:
    PrintingLineObserver() : start_(std::chrono::steady_clock::now()), terminal_(isatty(STDERR_FILENO) == 1) {}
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
        PrintOut(line);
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
    bool shown_ = false;
    uint32_t ok_ = 0;
    uint32_t notVerified_ = 0;
    uint32_t failed_ = 0;
};

class QuietUi final : public UserInterface {
public:
    void showMessage(const Message& message) override { PrintError(message.text); }
    bool askYesNo(const Message&) override { return true; }
    void beep() override {}
};

uint64_t ParseCount(const std::string& text, const std::string& what, uint64_t max) {
    if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos)
        Usage(what + " '" + text + "' is not a number");
    const uint64_t v = std::stoull(text);
    if (v > max) Usage(what + " '" + text + "' is too large");
    return v;
}

int Run(Args& args) {
    const PasswordOptions projectPassword = PasswordOptionsFrom(args);
    const std::string projectPath = args.positional("project file P.bvp");
    const auto recordsOption = args.option("records");
    const bool createRecords = args.flag("create-records");
    const auto countText = args.option("count");
    const bool format = args.flag("format");
    const auto formatPassword = args.option("format-password");
    const auto formatPasswordFile = args.option("format-password-file");
    const bool formatPresent = args.flag("format-present");
    const auto serialText = args.option("serial");
    const auto dataPath = args.option("data");
    const bool dataRestart = args.flag("data-restart");
    const auto keysText = args.option("random-keys");
    const auto recordsPasswordFile = args.option("records-password-file");
    const auto station = args.option("station");
    const auto batchName = args.option("batch");
    args.finish();

    const std::optional<std::string> records = recordsOption ? recordsOption : RecordsFromEnvironment();
    if (!records) Usage("line run: missing --records DB (or BREVON_RECORDS)");
    if ((formatPassword || formatPasswordFile) && !format)
        Usage(std::string("line run: ") + (formatPassword ? "--format-password" : "--format-password-file") +
              " needs --format");
    if (formatPassword && formatPasswordFile)
        Usage("line run: give --format-password or --format-password-file, not both");
    if (formatPresent && !format) Usage("line run: --format-present needs --format");
    if (dataRestart && !dataPath) Usage("line run: --data-restart needs --data");
    if (recordsPasswordFile && !keysText) Usage("line run: --records-password-file is needed only with --random-keys");

    LineOptions options;
    options.records = *records;
    if (countText) options.count = static_cast<uint32_t>(ParseCount(*countText, "--count", 0xFFFFFFFFu));
    options.format = format;
    if (formatPassword) options.formatPassword = *formatPassword;
    if (formatPasswordFile) options.formatPassword = ReadSecretLine(*formatPasswordFile, "format password");
    options.serial = serialText.value_or("");
    options.data = dataPath.value_or("");
    options.randomKeys = keysText.value_or("");
    options.formatPresent = formatPresent;
    options.dataRestart = dataRestart;
    options.createRecords = createRecords;
    options.station = station;
    options.batch = batchName;

    // The line's own checks name brevonctl's options; a wrong one is a usage error.
    const LineFieldNames names = OptionFieldNames();
    const auto refused = [](const Result& r) {
        if (IsOptionRefusal(r.code())) Usage("line run: " + r.message());
        PrintError(r.message());
        // A data file that cannot be read is bad input like one that does not parse (2, as the README says).
        return r.code() == MessageId::LineDataUnreadable ? kExitUsage : kExitFailure;
    };
    LinePlan plan;
    std::string dataText;
    const Result parsed = ParseLineOptions(options, names, plan, dataText);
    platform::SecureWipe(options.formatPassword.data(), options.formatPassword.size());
    if (!parsed) return refused(parsed);

    const TokenLibraryTable& library = DefaultTokenLibrary();
    if (!TokenLibraryUsable(library)) return kExitFailure;
    RandomGenerator random;
    SeedFromOperatingSystem(random);
    // Loaded once: the batch's hash is taken from this very project, never from the file again.
    Project project;
    if (!LoadProjectWithPassword(project, projectPath, projectPassword, random)) return kExitFailure;

    LineBatch batch;
    // The records password may not be empty whatever --empty-password says (that one is the file's);
    // the set-up says so in its own words.
    const auto recordsPassword = [&recordsPasswordFile] {
        return ReadPassword(PasswordOptions{recordsPasswordFile, true}, kRecordsPrompt);
    };
    const Result set = SetUpLine(project, plan, dataText, *records, names, recordsPassword, batch, createRecords);
    if (!set) return refused(set);
    for (const std::string& warning : batch.warnings) PrintError(warning);
    PrintError("batch " + std::to_string(batch.batch) + (plan.batchName.empty() ? "" : " of '" + plan.batchName + "'") +
               " at station '" + plan.station + "' in " + batch.store->where() +
               "; Ctrl-C ends the run after the current token.");

    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    QuietUi ui;
    PrintingLineObserver observer;
    LineContext ctx{library, random, ui, observer, gStop, kCaption, std::chrono::milliseconds(10), {}, {}};
    const LineSummary summary = line::RunLine(ctx, project, plan, *batch.store, batch.batch);
    observer.finish();
    if (summary.aborted) PrintError(summary.abortMessage);
    std::string end = "line: " + std::to_string(summary.ok) + " ok, ";
    if (summary.notVerified > 0) end += std::to_string(summary.notVerified) + " not verified, ";
    PrintError(end + std::to_string(summary.failed) + " failed" + (gStop ? " (stopped)" : ""));
    return summary.exitCode();
}

int Init(Args& args) {
    const std::string path = args.positional("records DB");
    args.finish();
    const auto made = OpenRecordsStore(path, OpenMode::Create);
    if (!made) {
        PrintError(made.result().text());
        return kExitFailure;
    }
    PrintError("Records database '" + (*made)->where() + "' created.");
    return kExitOk;
}

// report and show read the store and change nothing, not even its journal mode.
std::unique_ptr<RecordsStore> OpenExisting(const std::string& path) {
    auto store = OpenRecordsStore(path, OpenMode::ReadOnly);
    if (!store) throw std::runtime_error(store.result().text());
    return std::move(store).value();
}

nlohmann::json RecordJson(const TokenRecord& r) {
    nlohmann::json j;
    j["batch"] = r.batch;
    j["token_id"] = r.tokenId ? IdText(*r.tokenId) : std::string();
    j["serial"] = r.serial ? nlohmann::json(*r.serial) : nlohmann::json(nullptr);
    j["label"] = r.label;
    j["status"] = StatusName(r.status);
    j["step"] = r.step;
    j["message"] = r.message;
    j["station"] = r.station;
    j["time"] = r.time;
    j["duration_ms"] = r.durationMs;
    j["data_hash"] = r.dataHash;
    j["data_row"] = r.dataRow ? nlohmann::json(*r.dataRow) : nlohmann::json(nullptr);
    return j;
}

// RFC 4180 field.
std::string CsvField(const std::string& s) {
    if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
    std::string out = "\"";
    for (char c : s) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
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

int Report(Args& args) {
    const std::string path = args.positional("records DB");
    const auto batchText = args.option("batch");
    const bool csv = args.flag("csv");
    const bool json = args.flag("json");
    args.finish();
    if (csv && json) Usage("line report: --csv and --json exclude each other");
    // A number names one run's batch, a name the batch shared by stations.
    std::optional<int64_t> batch;
    std::optional<std::string> shared;
    if (batchText && !batchText->empty() && batchText->find_first_not_of("0123456789") != std::string::npos)
        shared = *batchText;
    else if (batchText)
        batch = static_cast<int64_t>(ParseCount(*batchText, "--batch", 0x7FFFFFFFFFFFFFFF));
    auto store = OpenExisting(path);
    auto found = store->records(batch);
    if (!found) throw std::runtime_error(found.result().text());
    std::vector<TokenRecord> list = std::move(found).value();
    if (shared) {
        const auto runs = store->batches();
        if (!runs) throw std::runtime_error(runs.result().text());
        std::set<int64_t> ids;
        for (const BatchRecord& b : *runs)
            if (b.name == *shared) ids.insert(b.id);
        if (ids.empty()) {
            PrintError("No batch '" + *shared + "' in " + store->where() + ".");
            return kExitFailure;
        }
        std::erase_if(list, [&](const TokenRecord& r) { return ids.count(r.batch) == 0; });
    }
    std::map<std::string, StationSummary> stations;
    StationSummary total;
    for (const auto& r : list) {
        stations[r.station].add(r);
        total.add(r);
    }
    if (json) {
        nlohmann::json all = nlohmann::json::array();
        for (const auto& r : list) all.push_back(RecordJson(r));
        nlohmann::json summary;
        summary["total"] = total.json();
        summary["stations"] = nlohmann::json::object();
        for (const auto& [name, st] : stations) summary["stations"][name] = st.json();
        PrintOut(nlohmann::json{{"records", all}, {"summary", summary}}.dump(2));
        return kExitOk;
    }
    if (csv) {
        PrintOut("batch,token_id,serial,label,status,step,message,station,time,duration_ms");
        for (const auto& r : list) {
            PrintOut(std::to_string(r.batch) + "," + (r.tokenId ? IdText(*r.tokenId) : "") + "," +
                     (r.serial ? std::to_string(*r.serial) : "") + "," + CsvField(r.label) + "," +
                     StatusName(r.status) + "," + CsvField(r.step) + "," + CsvField(r.message) + "," +
                     CsvField(r.station) + "," + r.time + "," + std::to_string(r.durationMs));
        }
        return kExitOk;
    }
    // Columns by display width, not bytes: Polish and wide labels keep the table straight.
    const auto row = [](const std::vector<std::pair<std::string, size_t>>& cells) {
        std::string text;
        for (const auto& [cell, width] : cells) text += FitToWidth(cell, width) + " ";
        return text;
    };
    PrintOut(row({{"batch", 6}, {"token", 12}, {"serial", 12}, {"label", 20}, {"status", 12}, {"step", 8},
                  {"time", 21}}) +
             "ms");
    for (const auto& r : list) {
        std::string text = row({{std::to_string(r.batch), 6},
                                {r.tokenId ? IdText(*r.tokenId) : "-", 12},
                                {r.serial ? std::to_string(*r.serial) : "-", 12},
                                {r.label, 20},
                                {StatusName(r.status), 12},
                                {r.step.empty() ? "-" : r.step, 8},
                                {r.time, 21}}) +
                           std::to_string(r.durationMs);
        if (!r.message.empty()) text += "  " + r.message;
        PrintOut(text);
    }
    PrintOut("");
    for (const auto& [name, summary] : stations) PrintOut("station " + name + ": " + summary.text());
    PrintOut("total: " + total.text());
    return kExitOk;
}

// The operator's word that a station is down: its pending records become interrupted.
int Recover(Args& args) {
    const auto station = args.option("station");
    std::optional<std::string> where = RecordsFromEnvironment();
    if (!station) Usage("line recover: missing --station NAME");
    try {
        where = args.positional("records DB");
    } catch (const UsageError&) {
        if (!where) Usage("line recover: missing DB (or BREVON_RECORDS)");
    }
    args.finish();
    auto opened = OpenRecordsStore(*where, OpenMode::MustExist);
    if (!opened) throw std::runtime_error(opened.result().text());
    const auto marked = (*opened)->recoverStation(*station);
    if (!marked) {
        PrintError(marked.result().text());
        return kExitFailure;
    }
    PrintError(FormatMessage(MessageId::LineInterruptedMarked, *marked));
    return kExitOk;
}

int Show(Args& args) {
    const std::string path = args.positional("records DB");
    const std::string which = args.positional("SERIAL or TOKENID");
    const bool wantKeys = args.flag("keys");
    const auto recordsPasswordFile = args.option("records-password-file");
    // The shared password option is taken here as in `line run`; it is about
    // file passwords: the records password is never empty.
    (void)PasswordOptionsFrom(args);
    args.finish();
    if (recordsPasswordFile && !wantKeys) Usage("line show: --records-password-file is needed only with --keys");
    auto store = OpenExisting(path);
    const auto found = [&] {
        if (which.find('.') == std::string::npos)
            return store->recordsBySerial(ParseCount(which, "serial", 0x7FFFFFFFFFFFFFFF));
        const auto id = ParseHexId(which);
        if (!id) Usage("line show: '" + which + "' is neither a serial nor a token ID HH.HH.HH.HH");
        return store->recordsByTokenId(*id);
    }();
    if (!found) throw std::runtime_error(found.result().text());
    if (found->empty()) {
        PrintError("No record of " + which + " in " + path + ".");
        return kExitFailure;
    }
    if (wantKeys) {
        const Secret password(ReadPassword(PasswordOptions{recordsPasswordFile, true}, kRecordsPrompt));
        const std::string field = OptionFieldNames().recordsPassword;
        if (std::string_view(password).empty()) {
            PrintError(FormatMessage(MessageId::LineRecordsPasswordEmpty, field.c_str()));
            return kExitFailure;
        }
        if (const Result unlocked = store->unlockKeys(password); !unlocked) {
            PrintError(unlocked.code() == MessageId::LineRecordsPasswordWrong
                           ? FormatMessage(MessageId::LineRecordsPasswordWrong, field.c_str())
                           : FormatMessage(MessageId::LineRecordsKeysFailed, field.c_str(), unlocked.text().c_str()));
            return kExitFailure;
        }
    }
    bool first = true;
    for (const auto& r : *found) {
        if (!first) PrintOut("");
        first = false;
        PrintOut("record:   " + std::to_string(r.id));
        PrintOut("batch:    " + std::to_string(r.batch));
        PrintOut("token_id: " + (r.tokenId ? IdText(*r.tokenId) : std::string("-")));
        PrintOut("serial:   " + (r.serial ? std::to_string(*r.serial) : std::string("-")));
        PrintOut("label:    " + r.label);
        PrintOut("status:   " + std::string(StatusName(r.status)));
        if (!r.step.empty()) PrintOut("step:     " + r.step);
        if (!r.message.empty()) PrintOut("message:  " + r.message);
        PrintOut("station:  " + r.station);
        PrintOut("time:     " + r.time);
        PrintOut("duration: " + std::to_string(r.durationMs) + " ms");
        if (store->keysUnlocked()) {
            const auto keys = store->keys(r.id);
            if (!keys) throw std::runtime_error(keys.result().text());
            for (const auto& k : *keys) {
                platform::SecureString line("key " + std::to_string(k.password) + ":    ");
                line.append(platform::SecureHex(k.key.data(), k.key.size()));
                line.push_back('\n');
                PrintSecret(line);
            }
        }
    }
    return kExitOk;
}

}  // namespace

int RunLine(std::vector<std::string> words) {
    SetCommandUsage(kLineUsage);
    if (words.empty()) throw UsageError{std::string("line needs a command\n") + kLineUsage};
    const std::string command = words[0];
    words.erase(words.begin());
    if (command == "--help" || command == "-h" || command == "help") {
        PrintOut(kLineUsage);
        return kExitOk;
    }
    Args args(std::move(words));
    if (args.flag("help")) {
        PrintOut(kLineUsage);
        return kExitOk;
    }
    if (command == "init") return Init(args);
    if (command == "run") return Run(args);
    if (command == "report") return Report(args);
    if (command == "show") return Show(args);
    if (command == "recover") return Recover(args);
    throw UsageError{"unknown line command '" + command + "'\n" + kLineUsage};
}

}  // namespace brevon::cli
