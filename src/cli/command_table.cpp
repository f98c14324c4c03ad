#include "cli/command_table.h"

#include <algorithm>

#include "cli/output.h"

namespace brevon::cli {

namespace {

using K = ValueKind;

OptionEntry Flag(std::string_view name, std::string_view help) { return {name, K::Flag, "", help}; }
// An option with a value the completion does not offer (a number, an ID, a name).
OptionEntry Value(std::string_view name, std::string_view value, std::string_view help) {
    return {name, K::Text, value, help};
}

// Options several commands share, with one wording each.
OptionEntry Json(std::string_view help) { return {"json", K::Flag, "", help}; }
OptionEntry Sector() { return Value("sector", "N", "only sector N (decimal, or hexadecimal after 0x)"); }
OptionEntry Counter(bool required) {
    return {"counter", K::Text, "N",
            required ? "the counter (decimal, or hexadecimal after 0x)"
                     : "only counter N (decimal, or hexadecimal after 0x)",
            required};
}
OptionEntry WithPassword(std::string_view value) {
    return {"with-password", K::Text, value, "the number of the token's password whose key is used", true};
}
OptionEntry FormatPassword(std::string_view value, std::string_view help) {
    return {"format-password", K::Text, value, help};
}
OptionEntry FormatPasswordFile(std::string_view value) {
    return {"format-password-file", K::File, value,
            "read the format password from the first line of this file ('-': standard input)"};
}
OptionEntry RecordsPasswordFile() {
    return {"records-password-file", K::File, "F",
            "read the records password from the first line of F, else it is asked for"};
}
OptionEntry OutFile() { return {"out", K::ProjectFile, "FILE", "the project file to write", true}; }
OptionEntry Block() {
    return {"data", K::Text, "HEX32", "the 16-byte block, 32 hex digits (' ', '.', ':' ignored)", true};
}
PositionalEntry ProjectFileArgument() { return {"FILE", "project FILE", K::ProjectFile}; }
PositionalEntry RecordsArgument() { return {"DB", "records DB", K::RecordsFile}; }
// report, show and recover take the store from BREVON_RECORDS when it is not given.
PositionalEntry RecordsArgumentOrEnvironment() { return {"DB", "records DB", K::RecordsFile, {}, "BREVON_RECORDS"}; }
PositionalEntry SimTokenArgument() { return {"TOKEN", "TOKEN", K::SimToken, "id"}; }
OptionEntry SimTokenId() { return {"id", K::SimToken, "HH.HH.HH.HH", "the token with this ID, in place of TOKEN"}; }

constexpr std::string_view kJsonResultHelp = "print the result as JSON with the project JSON's field names";

// The live operations on a token over a project file.
CommandEntry TokenOperation(std::string_view name, std::string_view summary, std::vector<OptionEntry> options,
                            ProjectUse project, bool writesBack) {
    CommandEntry c{name, summary, {ProjectFileArgument()}, std::move(options)};
    c.tokenLibrary = true;
    c.project = project;
    c.password = true;
    c.writesBack = writesBack;
    return c;
}

CommandGroup MakeProjectGroup() {
    CommandEntry create{
        "new",
        "Creates a project and saves it to FILE: --defaults takes the built-in properties,\n"
        "--from-token those of the one connected token with exactly this recipient ID.",
        {},
        {{"id", K::Text, "HH.HH.HH.HH", "the project's recipient ID", true},
         Flag("defaults", "the built-in properties, the tables empty"),
         Flag("from-token", "the properties of the connected token with this ID"),
         OutFile()},
        "--id HH.HH.HH.HH (--defaults | --from-token) --out FILE [--password-file P] [--empty-password]"};
    create.password = true;
    create.rules = {{RuleKind::ExactlyOne, "defaults", "from-token"}};
    CommandEntry show{"show", "Prints the project in FILE as JSON on standard output.", {ProjectFileArgument()}, {}};
    show.project = ProjectUse::Load;
    show.password = true;
    CommandEntry import{"import",
                        "Checks the whole JSON document (JSON '-' reads standard input, which then needs\n"
                        "--password-file with a file) and saves it as a project file; nothing is written on an error.",
                        {{"JSON", "JSON file", K::JsonFile}},
                        {OutFile()}};
    import.password = true;
    return {"project",
            {create, show, import},
            "The file password is the first line of P ('-': standard input), else it is asked for.\n"
            "An empty file password is refused unless --empty-password is given."};
}

CommandEntry TokenFormat() {
    CommandEntry format{
        "format",
        "Formats (erases) the token with this recipient ID; done only when it comes back as a fresh token.",
        {},
        {{"id", K::Text, "HH.HH.HH.HH", "the token's recipient ID", true},
         {"match", K::Choice, "exact|ignore-low|HH",
          "which bits of the ID's lowest byte must match (default exact; HH: a mask)", false, "exact ignore-low"},
         FormatPassword("HH.HH.HH.HH.HH", "the format password, on the command line (every user can read it)"),
         FormatPasswordFile("F"),
         Json("print the outcome as JSON (below)")},
        "--id HH.HH.HH.HH [--match exact|ignore-low|HH] [--format-password HH.HH.HH.HH.HH | --format-password-file F]\n"
        "                          [--json]",
        "--format-password-file reads the format password from the first line of F ('-': standard\n"
        "input), out of sight of other users' process lists. Without either, the default format\n"
        "password is used: 12.34.56.78.9A, or $BREVON_FORMAT_PASSWORD (five hex bytes) when set.\n"
        "$BREVON_FORMATTED_PASSWORD (16 hex bytes) is the password a freshly formatted token accepts.\n"
        "--json prints {\"id\",\"formatted\":true|false,\"outcome\",\"messages\":[...]}; outcome: formatted,\n"
        "not-confirmed, wrong-password, second-token, not-found, session-not-started, unrecognised."};
    format.tokenLibrary = true;
    format.rules = {{RuleKind::NotBoth, "format-password", "format-password-file"}};
    return format;
}

CommandEntry TokenProgram() {
    CommandEntry program{"program",
                         "Programs a freshly formatted token with the whole project in eight steps; the token is\n"
                         "searched for by the project's ID, its lowest byte ignored.",
                         {ProjectFileArgument()},
                         {Json("print the steps done and the outcome as JSON (below)")},
                         {},
                         "--json prints {\"programmed\":true|false,\"steps\":[{\"step\",\"caption\"}],\"failedStep\",\n"
                         "\"stop\":\"\"|search|open|request|close|verify,\"message\"}."};
    program.tokenLibrary = true;
    program.project = ProjectUse::Load;
    program.password = true;
    return program;
}

CommandEntry TokenVerify() {
    CommandEntry verify{
        "verify",
        "Compares the one connected token whose ID is the project's with the project: memory and counters\n"
        "are read back, passwords are proven by the token's encryption of a random block, and every\n"
        "password slot, used or not, opens a session with the project's key for it and tries the reads\n"
        "and cipher uses its rights allow or forbid. Nothing is written to the token; what only a write\n"
        "could show is listed as not provable. Exit 0 when equal, 1 when different, when no token or two\n"
        "were found, or when nothing of substance (a sector, a counter value, a key) could be compared.",
        {ProjectFileArgument()},
        {Json("print the result as JSON (below)")},
        {},
        "--json prints {\"equal\":..,\"differences\":[{\"table\",\"index\",\"what\"}],\n"
        "\"unprovable\":[{\"table\",\"index\",\"what\"}]}."};
    verify.tokenLibrary = true;
    verify.project = ProjectUse::Load;
    verify.password = true;
    return verify;
}

// The live operations on a token over a project file, in the usage's order.
std::vector<CommandEntry> TokenOperations() {
    using P = ProjectUse;
    return {
        TokenOperation("read-memory",
                       "Reads all memory sectors, or sector N, into FILE and prints them: 'sector N HEX32 "
                       "locked|unlocked'\nlines, or with --json {\"memory\": [{\"sector\": N, \"data\": HEX32}, "
                       "...]}.",
                       {Sector(), Json(kJsonResultHelp)}, P::LoadHeld, true),
        TokenOperation("write-memory",
                       "Writes all memory sectors of FILE, or sector N, to the token (with their write locks).",
                       {Sector()}, P::Load, false),
        TokenOperation("read-counters",
                       "Reads all counters, or counter N, into FILE and prints them: 'counter N HHHH' lines, or "
                       "with\n--json {\"counters\": [{\"counter\": N, \"value\": V}, ...]}.",
                       {Counter(false), Json(kJsonResultHelp)}, P::LoadHeld, true),
        TokenOperation("write-counters", "Writes the values of all counters of FILE, or of counter N, to the token.",
                       {Counter(false)}, P::Load, false),
        TokenOperation("write-counter-config",
                       "Writes the configuration bytes of all counters of FILE, or of counter N, to the token.",
                       {Counter(false)}, P::Load, false),
        TokenOperation("increment",
                       "Steps counter N up on the token, saves it into FILE and prints its new value (4 hex "
                       "digits).",
                       {Counter(true), Json(kJsonResultHelp)}, P::LoadHeld, true),
        TokenOperation("decrement",
                       "Steps counter N down on the token, saves it into FILE and prints its new value (4 hex "
                       "digits).",
                       {Counter(true), Json(kJsonResultHelp)}, P::LoadHeld, true),
        // It steps the counter without writing the file (its value comes
        // back encrypted), but is serialised with the others all the same.
        TokenOperation("read-encrypted",
                       "Increments counter N and prints it as the token encrypts it with password M (32 hex "
                       "digits).",
                       {Counter(true), WithPassword("M"), Json(kJsonResultHelp)}, P::LoadHeld, false),
        TokenOperation("encrypt",
                       "Prints the 16-byte block HEX32 as the token encrypts it with password N (32 hex digits).",
                       {WithPassword("N"), Block(), Json(kJsonResultHelp)}, P::Load, false),
        TokenOperation("decrypt",
                       "Prints the 16-byte block HEX32 as the token decrypts it with password N (32 hex digits).",
                       {WithPassword("N"), Block(), Json(kJsonResultHelp)}, P::Load, false)};
}

CommandGroup MakeTokenGroup() {
    std::vector<CommandEntry> commands = TokenOperations();
    for (CommandEntry c : {TokenFormat(), TokenProgram(), TokenVerify()}) commands.push_back(std::move(c));
    return {"token", std::move(commands),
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
            "read-memory, read-counters, increment, decrement, read-encrypted, encrypt, decrypt,\n"
            "verify, format and program as JSON (the project JSON's field names where they match).\n"
            "Run 'brevonctl token COMMAND --help' for one command's options."};
}

CommandEntry LineRun() {
    CommandEntry run{
        "run",
        "Programs token after token from the project P.bvp, each with its own data, and records them in DB.",
        {{"P.bvp", "project file P.bvp", K::ProjectFile}},
        {{"records", K::RecordsFile, "DB",
          "the records store: a file (SQLite) or a postgresql:// URI; it must exist unless --create-records", true,
          {}, "BREVON_RECORDS"},
         Flag("create-records", "make DB when it does not exist"),
         Value("count", "N", "stop after N tokens"),
         Flag("format", "format each token before programming it"),
         FormatPassword("HEX", "the format password, 10 hex digits, on the command line (every user can read it)"),
         FormatPasswordFile("F"),
         Flag("format-present", "also format a programmed token that is in place when the run starts"),
         Value("serial", "START:SECTOR:OFFSET[:WIDTH]", "a serial per token, written into a memory sector"),
         {"data", K::CsvFile, "CSV", "per-token data, one CSV row per token"},
         Flag("data-restart", "program every CSV row again, from row 1"),
         Value("random-keys", "LIST", "passwords that get fresh keys for every token, e.g. 0,3"),
         RecordsPasswordFile(),
         Value("station", "NAME", "the station written into every record (default: host name and machine ID)"),
         Value("batch", "NAME", "the batch shared by the stations that name it (same project and options)"),
         {"events", K::File, "FILE|-", "the run's events as JSON lines into FILE ('-': standard output)"}},
        "P.bvp --records DB [--create-records] [--count N] [--station NAME] [--batch NAME] [--events FILE|-]\n"
        "                          [--format [--format-password-file F | --format-password HEX] [--format-present]]\n"
        "                          [--serial START:SECTOR:OFFSET[:WIDTH]] [--data CSV [--data-restart]]\n"
        "                          [--random-keys LIST [--records-password-file F]] [--password-file F]\n"
        "                          [--empty-password]",
        "--format-password-file reads the format password (10 hex digits) from the first line of F\n"
        "('-': standard input). --format-password HEX gives it on the command line, where every user\n"
        "of the machine can read it (ps, /proc) for as long as the line runs: prefer the file.\n"
        "--empty-password takes a project file saved with an empty password; the records password is\n"
        "never empty. CSV columns: label, memory[N] (32 hex digits), counter[N] (0-65535), one row\n"
        "per token; a rerun with the same CSV goes on at its first row without an ok record,\n"
        "--data-restart starts at row 1. LIST: password numbers, e.g. 0,3.\n"
        "The records password is read like the project password (file, prompt, standard input); it is\n"
        "needed only to store per-token keys. DB is taken from BREVON_RECORDS when --records is not\n"
        "given; a postgresql:// URI carries no password (~/.pgpass, PGPASSWORD)."};
    run.tokenLibrary = true;
    run.project = ProjectUse::Load;
    run.password = true;
    run.rules = {{RuleKind::Needs, "format-password", "format"},
                 {RuleKind::Needs, "format-password-file", "format"},
                 {RuleKind::NotBoth, "format-password", "format-password-file"},
                 {RuleKind::Needs, "format-present", "format"},
                 {RuleKind::Needs, "data-restart", "data"},
                 {RuleKind::OnlyWith, "records-password-file", "random-keys"}};
    return run;
}

// init and upgrade: the store named, and the stations' role on PostgreSQL.
CommandEntry LineStoreCommand(std::string_view name, std::string_view summary) {
    return {name,
            summary,
            {RecordsArgument()},
            {Value("station-role", "ROLE", "PostgreSQL: the stations' role, given exactly what a station needs")}};
}

CommandEntry LineReport() {
    CommandEntry report{"report",
                        "Prints the records as a table, CSV or JSON; the store is never changed.",
                        {RecordsArgumentOrEnvironment()},
                        {Value("batch", "ID|NAME", "only the records of this run's batch, or of this shared batch"),
                         Flag("csv", "CSV instead of the table; a text cell starting with = + - @, tab or CR "
                                     "gets a leading ' so that a spreadsheet takes it as text, not a formula"),
                         Json("JSON (the records and a summary per station) instead of the table")},
                        "[DB] [--batch ID|NAME] [--csv|--json]"};
    report.rules = {{RuleKind::Excludes, "csv", "json"}};
    return report;
}

CommandEntry LineRecover() {
    CommandEntry recover{"recover",
                         "Marks the pending records of a station that is down as interrupted.",
                         {RecordsArgumentOrEnvironment()},
                         {{"station", K::Text, "NAME", "the station that is down", true}},
                         "--station NAME [DB]"};
    return recover;
}

CommandEntry LineShow() {
    CommandEntry show{"show",
                      "Prints one token's records; the store is never changed. TOKENID: HH.HH.HH.HH.",
                      {RecordsArgumentOrEnvironment(), {"SERIAL|TOKENID", "SERIAL or TOKENID"}},
                      {Flag("keys", "also its per-token keys (needs the records password)"), RecordsPasswordFile(),
                       Json("JSON: {\"records\": [...]}, each as line report --json gives it, with \"record\" "
                            "(and \"keys\")")},
                      "[DB] SERIAL|TOKENID [--keys [--records-password-file F]] [--json]"};
    show.rules = {{RuleKind::OnlyWith, "records-password-file", "keys"}};
    return show;
}

CommandEntry LineExport() {
    OptionEntry to{"to", K::File, "CERT.pem", "a recipient's X.509 certificate (RSA or EC); give one per recipient",
                   true};
    to.repeatable = true;
    CommandEntry exportKeys{
        "export",
        "Writes the random keys of a batch's ok tokens, sealed for the recipients' certificates (CMS).",
        {RecordsArgumentOrEnvironment()},
        {{"batch", K::Text, "ID|NAME", "this run's batch, or the batch shared by stations under this name", true},
         to,
         {"out", K::File, "FILE", "the CMS EnvelopedData to write (DER unless --pem)", true},
         Flag("pem", "PEM instead of DER"),
         RecordsPasswordFile(),
         Value("station", "NAME", "the station written into the export's record (default: host name and machine ID)")},
        "[DB] --batch ID|NAME --to CERT.pem [--to CERT.pem ...] --out FILE [--pem]\n"
        "                          [--records-password-file F] [--station NAME]",
        "Each export is recorded in DB (time, batch, certificate subject and SHA-256 fingerprint,\n"
        "station) and shown by report. The recipient reads it with\n"
        "'openssl cms -decrypt -inform DER -in FILE -recip CERT.pem -inkey KEY.pem'."};
    return exportKeys;
}

CommandEntry LineManifest() {
    CommandEntry manifest{
        "manifest",
        "Writes a batch as delivered (every record, never a key), signed (CMS SignedData).",
        {RecordsArgumentOrEnvironment()},
        {{"batch", K::Text, "ID|NAME", "this run's batch, or the batch shared by stations under this name", true},
         {"sign-key", K::File, "KEY.pem", "the signer's private key (PEM; readable by its owner only)", true},
         {"sign-cert", K::File, "CERT.pem", "the signer's X.509 certificate", true},
         {"passphrase-file", K::File, "F", "the private key's passphrase, the first line of F"},
         {"out", K::File, "FILE", "the CMS SignedData to write (DER unless --pem)", true},
         Flag("pem", "PEM instead of DER")},
        "[DB] --batch ID|NAME --sign-key KEY.pem --sign-cert CERT.pem [--passphrase-file F]\n"
        "                          --out FILE [--pem]",
        "The customer checks it with 'openssl cms -verify -inform DER -in FILE -CAfile CA.pem'."};
    return manifest;
}

CommandGroup MakeLineGroup() {
    return {"line",
            {LineStoreCommand("init", "Makes a new, empty records store DB (refused when DB exists)."),
             LineStoreCommand("upgrade",
                              "Brings an existing records store DB up to date; on PostgreSQL (the migration role) "
                              "also gives the station roles what a station needs."),
             LineRun(), LineReport(), LineShow(), LineRecover(), LineExport(), LineManifest()},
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
            "needed only to store or show (--keys) per-token keys. report and show never change the store.\n"
            "DB: a file (SQLite) or a postgresql:// URI (several stations on one batch); run, report,\n"
            "show and recover take it from BREVON_RECORDS when not given. A URI carries no password (~/.pgpass, "
            "PGPASSWORD).\n"
            "--station NAME: the station written into every record (default: host name and machine ID). --batch NAME:\n"
            "the batch shared by the stations that name it (same project and options). recover marks the\n"
            "pending records of a station that is down as interrupted. export seals a batch's random keys\n"
            "for the customer's certificates, manifest signs what the batch's tokens hold (CMS, read by\n"
            "openssl cms); run --events writes the run's events as JSON lines."};
}

constexpr std::string_view kTokenNote =
    "TOKEN: a name from 'sim list' (01020304, 01020304-2, ...) or an ID HH.HH.HH.HH that exactly one\n"
    "       token has; '--id HH.HH.HH.HH' may stand in its place.";

CommandEntry SimTokenCommand(std::string_view name, std::string_view summary) {
    return {name, summary, {SimTokenArgument()}, {SimTokenId()}, {}, kTokenNote};
}

CommandEntry SimAdd() {
    CommandEntry add{
        "add",
        "Adds a token (fresh, as after formatting, by default) and prints its name.",
        {},
        {{"id", K::Text, "HH.HH.HH.HH", "the new token's recipient ID", true},
         Flag("fresh", "as after formatting (the default)"),
         Flag("programmed", "as after a demonstration programming run"),
         Flag("unplugged", "not plugged in"),
         Value("format-password", "HH.HH.HH.HH.HH", "its format password"),
         Value("memory", "N", "memory sectors"),
         Value("ram", "N", "RAM size"),
         Value("protect", "N", "lockable sectors"),
         Value("passwords", "N", "password table size"),
         Value("password-bits", "N", "bits per password"),
         Value("counters", "N", "counter table size"),
         Value("counter-bits", "N", "bits per counter"),
         Value("behaviour", "B", "how it decides what the program may not rely on (sim/README.md)")},
        "--id HH.HH.HH.HH [--fresh|--programmed] [--unplugged]\n"
        "                         [--format-password HH.HH.HH.HH.HH] [--memory N] [--ram N] [--protect N]\n"
        "                         [--passwords N] [--password-bits N] [--counters N] [--counter-bits N]\n"
        "                         [--behaviour B]",
        "Tables hold at most 256 entries; numbers are decimal, or hexadecimal after 0x.\n"
        "B is a behaviour's name (default, strict, unused-slot:opens, ...) or settings\n"
        "\"setting:value ...\" in one argument, as a token file's behaviour= line holds them."};
    add.rules = {{RuleKind::Excludes, "fresh", "programmed"}};
    return add;
}

CommandEntry SimFault() {
    CommandEntry fault{
        "fault",
        "Makes the K-th call of that kind (default: the first talk) on the token, counted from now, fail;\n"
        "one-shot unless --sticky. --clear removes all waiting faults.",
        {SimTokenArgument()},
        {SimTokenId(),
         {"on", K::Choice, "talk|find|start|end", "the kind of call (default talk)", false, "talk find start end"},
         Value("at", "K", "the K-th call of that kind, counted from now (default 1)"),
         Flag("sticky", "every such call from the K-th on, not only the one"),
         Flag("clear", "remove all waiting faults"),
         Value("status", "S", "the call returns library status S (e.g. 0x500, 0x700, 0x800)"),
         Value("talk-status", "S", "the same as --on talk --status S"),
         Flag("unplug", "the token is pulled out at that call (which returns 0x600)"),
         Flag("bad-check", "talk: the reply's check field is broken"),
         Flag("zero-counter", "talk: the reply counter is 0"),
         Value("reply-counter", "N", "talk: the reply counter is N"),
         Value("status-byte", "B", "talk: the token refuses the request with status byte B (e.g. 0x13)"),
         Value("proposal", "N", "talk, session open: the token proposes password N")},
        "TOKEN|--id HH.HH.HH.HH [--on talk|find|start|end] [--at K] [--sticky] ACTION\n"
        "       brevonctl sim fault TOKEN|--id HH.HH.HH.HH --clear\n"
        "ACTION: --status S | --talk-status S | --unplug | --bad-check | --zero-counter | --reply-counter N\n"
        "        | --status-byte B | --proposal N",
        kTokenNote};
    return fault;
}

CommandGroup MakeSimGroup() {
    // The token note the bench's commands show, then what the group adds.
    static const std::string notes =
        std::string(kTokenNote) +
        "\n"
        "ACTION (the K-th call of that kind on the token, counted from now; one-shot unless --sticky):\n"
        "  --status S          the call returns library status S (e.g. 0x500, 0x700, 0x800)\n"
        "  --talk-status S     the same as --on talk --status S\n"
        "  --unplug            the token is pulled out at that call (which returns 0x600)\n"
        "  --bad-check         talk: the reply's check field is broken\n"
        "  --zero-counter      talk: the reply counter is 0\n"
        "  --reply-counter N   talk: the reply counter is N\n"
        "  --status-byte B     talk: the token refuses the request with status byte B (e.g. 0x13)\n"
        "  --proposal N        talk, session open: the token proposes password N\n"
        "The bench is the directory $BREVON_SIM_DIR, else $XDG_STATE_HOME/brevon-sim,\n"
        "else ~/.local/state/brevon-sim; its first use creates the fresh token 01.02.03.04.\n"
        "--json prints list and show as JSON with the project JSON's field names.";
    CommandEntry list{"list",
                      "One line per token: name, ID, plugged or not, fresh or programmed, waiting faults.",
                      {},
                      {Json("print the list as JSON with the project JSON's field names")}};
    CommandEntry show = SimTokenCommand("show", "Prints the token's file (or, with --json, the token as JSON).");
    show.options.push_back(Json("print the token as JSON with the project JSON's field names"));
    CommandEntry latency{
        "latency", "Every exchange takes MS milliseconds more (decimals allowed; 0: none).", {{"MS", "MS"}}, {}};
    CommandEntry feed{"feed",
                      "Plugs N fresh tokens one after another: the next when the previous one is gone, or when\n"
                      "no session has used it for --idle MS (default 200) and the feeder takes it away itself;\n"
                      "with --events, when the line's events file says it waits for the token's removal.",
                      {{"N", "N"}},
                      {Value("id", "HH.HH.HH.HH", "the tokens' recipient ID (default 01.02.03.04)"),
                       Value("idle", "MS", "how long a token may go unused before it is taken away (default 200)"),
                       Flag("keep", "unplug a token instead of removing it"),
                       Flag("programmed", "programmed tokens instead of fresh ones"),
                       Value("behaviour", "B", "the tokens' behaviour, as for sim add"),
                       Value("events", "FILE",
                             "take a token away when the line's events (line run --events FILE) ask for it\n"
                             "(and, with --idle too, after that idle time)")}};
    return {"sim",
            {list, SimAdd(), SimTokenCommand("remove", "Removes the token from the bench."), show,
             SimTokenCommand("plug", "Plugs the token in."), SimTokenCommand("unplug", "Pulls the token out."),
             SimFault(), latency, feed},
            notes};
}

std::string Synopsis(const CommandEntry& command) {
    if (!command.synopsis.empty()) return std::string(command.synopsis);
    std::string words;
    const auto add = [&words](const std::string& word) {
        if (!words.empty()) words += ' ';
        words += word;
    };
    std::vector<std::string_view> standIns;
    for (const PositionalEntry& p : command.positionals) {
        std::string word(p.name);
        if (const OptionEntry* o = p.orOption.empty() ? nullptr : FindOption(command, p.orOption)) {
            word += "|--" + std::string(o->name) + " " + std::string(o->value);
            standIns.push_back(o->name);
        }
        add(word);
    }
    for (const OptionEntry& o : CommandOptions(command)) {
        if (std::find(standIns.begin(), standIns.end(), o.name) != standIns.end()) continue;
        std::string word = "--" + std::string(o.name);
        if (!o.value.empty()) word += " " + std::string(o.value);
        add(o.required ? word : "[" + word + "]");
    }
    return words;
}

}  // namespace

const std::vector<OptionEntry>& PasswordOptionEntries() {
    static const std::vector<OptionEntry> options = {
        {"password-file", K::File, "P",
         "the project's password is the first line of P ('-': standard input); else it is asked for"},
        Flag("empty-password", "take a project saved with an empty password (refused without it)"),
    };
    return options;
}

const CommandGroup& ProjectGroup() {
    static const CommandGroup group = MakeProjectGroup();
    return group;
}
const CommandGroup& TokenGroup() {
    static const CommandGroup group = MakeTokenGroup();
    return group;
}
const CommandGroup& LineGroup() {
    static const CommandGroup group = MakeLineGroup();
    return group;
}
const CommandGroup& SimGroup() {
    static const CommandGroup group = MakeSimGroup();
    return group;
}
std::vector<const CommandGroup*> AllGroups() { return {&ProjectGroup(), &TokenGroup(), &SimGroup(), &LineGroup()}; }

const CommandEntry* FindCommand(const CommandGroup& group, std::string_view name) {
    for (const CommandEntry& c : group.commands)
        if (c.name == name) return &c;
    return nullptr;
}

std::vector<OptionEntry> CommandOptions(const CommandEntry& command) {
    std::vector<OptionEntry> options = command.options;
    if (command.password) options.insert(options.end(), PasswordOptionEntries().begin(), PasswordOptionEntries().end());
    return options;
}

const OptionEntry* FindOption(const CommandEntry& command, std::string_view name) {
    for (const OptionEntry& o : command.options)
        if (o.name == name) return &o;
    if (command.password)
        for (const OptionEntry& o : PasswordOptionEntries())
            if (o.name == name) return &o;
    return nullptr;
}

std::string CommandUsage(const CommandGroup& group, const CommandEntry& command) {
    std::string text = "usage: brevonctl " + std::string(group.name) + " " + std::string(command.name);
    const std::string synopsis = Synopsis(command);
    if (!synopsis.empty()) text += " " + synopsis;
    text += "\n" + std::string(command.summary);
    const std::vector<OptionEntry> options = CommandOptions(command);
    if (!options.empty()) {
        // One column for the options, the help beside them.
        size_t width = 0;
        const auto left = [](const OptionEntry& o) {
            return "--" + std::string(o.name) + (o.value.empty() ? "" : " " + std::string(o.value));
        };
        for (const OptionEntry& o : options) width = std::max(width, left(o).size());
        width = std::min<size_t>(width, 26);
        text += "\noptions:";
        for (const OptionEntry& o : options) {
            const std::string l = left(o);
            text += "\n  " + l;
            // A longer option has its help on a line of its own, in the column.
            text += l.size() > width ? "\n  " + std::string(width, ' ') : std::string(width - l.size(), ' ');
            text += "  " + std::string(o.help);
        }
    }
    if (!command.notes.empty()) text += "\n" + std::string(command.notes);
    return text;
}

std::string GroupUsage(const CommandGroup& group) {
    std::string text;
    for (const CommandEntry& c : group.commands) {
        text += text.empty() ? "usage: " : "       ";
        text += "brevonctl " + std::string(group.name) + " " + std::string(c.name);
        const std::string synopsis = Synopsis(c);
        if (!synopsis.empty()) text += " " + synopsis;
        text += "\n";
    }
    return text + std::string(group.notes);
}

std::string MainUsage() {
    std::string text;
    for (const CommandGroup* g : AllGroups()) {
        text += text.empty() ? "usage: " : "       ";
        text += "brevonctl " + std::string(g->name) + " ";
        for (size_t i = 0; i < g->commands.size(); ++i) text += (i == 0 ? "" : "|") + std::string(g->commands[i].name);
        text += " ...\n";
    }
    return text +
           "       brevonctl help [GROUP [COMMAND]]\n"
           "       brevonctl --version\n"
           "Run 'brevonctl GROUP --help' (or 'brevonctl help GROUP') for the options of a group.\n"
           "Before the group, --verbose writes one line per token library call to standard error\n"
           "(entry point, opcode, row, library and token status; never keys or data); BREVON_DEBUG=1 does the same.\n"
           "Settings from the environment: BREVON_FORMAT_PASSWORD, BREVON_FORMATTED_PASSWORD\n"
           "(see 'brevonctl token format --help'); a malformed value stops every command.\n" +
           ExitCodesText();
}

}  // namespace brevon::cli
