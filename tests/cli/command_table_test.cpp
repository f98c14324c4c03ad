// brevonctl's command table against what it drives: the usage a usage error
// and --help print is the table's (the command's own once it is recognised,
// else the group's, else the program's), every hand-written usage line names
// exactly the options the command takes, and brevonctl(1) documents each
// command with exactly its options.
#include "cli/command_table.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "cli/arguments.h"
#include "cli/output.h"
#include "support/brevonctl_run.h"

namespace brevon {
namespace {

namespace fs = std::filesystem;
using namespace brevon::cli;

std::string Section(const std::string& page, const std::string& name);
std::string ReadText(const std::string& path);

std::set<std::string> DeclaredOptions(const CommandEntry& command) {
    std::set<std::string> names;
    for (const OptionEntry& o : CommandOptions(command)) names.insert(std::string(o.name));
    return names;
}

std::set<std::string> OptionsNamedIn(const std::string& text, const std::regex& pattern) {
    std::set<std::string> names;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), pattern); it != std::sregex_iterator(); ++it)
        names.insert((*it)[1].str());
    return names;
}

std::string Joined(const std::set<std::string>& names) {
    std::string text;
    for (const auto& n : names) text += " --" + n;
    return text;
}

class CommandTableRun : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/brevon-table-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }
    test::CliRun run(const std::string& args) { return test::RunBrevonctl(args, dir_ / "stderr.txt"); }
    fs::path dir_;
};

TEST_F(CommandTableRun, AUsageErrorShowsTheNarrowestUsageOnce) {
    const CommandGroup& project = ProjectGroup();
    const CommandGroup& token = TokenGroup();
    const CommandGroup& line = LineGroup();
    const CommandGroup& sim = SimGroup();
    const auto of = [](const CommandGroup& g, const char* name) { return CommandUsage(g, *FindCommand(g, name)); };
    const struct Case {
        std::string args;
        std::string message;
        std::string usage;
    } cases[] = {
        {"frobnicate", "unknown command group 'frobnicate'", MainUsage()},
        {"project", "project needs a command", GroupUsage(project)},
        {"project frobnicate", "unknown project command 'frobnicate'", GroupUsage(project)},
        {"project new --defaults --out x.bvp", "project new: missing --id HH.HH.HH.HH", of(project, "new")},
        {"project new --id 01.02.03.04 --out x.bvp", "project new: give exactly one of --defaults and --from-token",
         of(project, "new")},
        {"project show", "missing project FILE", of(project, "show")},
        {"token", "token needs a command", GroupUsage(token)},
        {"token write-memory p.bvp --json", "unexpected argument '--json'", of(token, "write-memory")},
        {"token increment p.bvp", "token increment: missing --counter N", of(token, "increment")},
        {"token read-memory p.bvp --sector 0x100", "bad --sector '0x100' (at most 254)", of(token, "read-memory")},
        {"token format --id 01.02.03.04 --match zz",
         "token format: --match 'zz' is not exact, ignore-low or a mask byte HH", of(token, "format")},
        {"token verify", "missing project FILE", of(token, "verify")},
        {"line", "line needs a command", GroupUsage(line)},
        {"line run p.bvp", "line run: missing --records DB", of(line, "run")},
        {"line run p.bvp --records r.db --format-present", "line run: --format-present needs --format",
         of(line, "run")},
        {"line report r.db --csv --json", "line report: --csv and --json exclude each other", of(line, "report")},
        {"line show r.db", "missing SERIAL or TOKENID", of(line, "show")},
        {"line init", "missing records DB", of(line, "init")},
        {"sim frobnicate", "unknown sim command 'frobnicate'", GroupUsage(sim)},
        {"sim fault 01020304", "sim fault needs exactly one action (or --clear)", of(sim, "fault")},
        {"sim latency x", "bad milliseconds 'x'", of(sim, "latency")},
        {"sim feed 0", "sim feed: N must be a number of tokens from 1 to 1000000", of(sim, "feed")},
        {"sim add --id 01.02.03.04 --fresh --programmed", "sim add: --fresh and --programmed exclude each other",
         of(sim, "add")},
        // An option the command does not take is named before anything else is missing.
        {"line run p.bvp --bogus", "unexpected argument '--bogus'", of(line, "run")},
        {"line run p.bvp --records r.db --format-password=--x --bogus=1", "unexpected argument '--bogus=1'",
         of(line, "run")},
        {"line show r.db 1 --empty-password", "unexpected argument '--empty-password'", of(line, "show")},
        // After "--" every word is a positional, even one that looks like an option.
        {"project show p.bvp -- --json", "unexpected argument '--json'", of(project, "show")},
        {"sim latency -- --5", "bad milliseconds '--5'", of(sim, "latency")},
        {"sim latency -- --help", "bad milliseconds '--help'", of(sim, "latency")},
        // The relations the table declares, in its words.
        {"project new --id 01.02.03.04 --defaults --from-token --out x.bvp",
         "project new: give exactly one of --defaults and --from-token", of(project, "new")},
        {"token format --id 01.02.03.04 --format-password 12.34.56.78.9A --format-password-file f",
         "token format: give --format-password or --format-password-file, not both", of(token, "format")},
        {"line run p.bvp --records r.db --data-restart", "line run: --data-restart needs --data", of(line, "run")},
        {"line run p.bvp --records r.db --records-password-file f",
         "line run: --records-password-file is needed only with --random-keys", of(line, "run")},
        {"line show r.db 1 --records-password-file f", "line show: --records-password-file is needed only with --keys",
         of(line, "show")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const test::CliRun r = run(c.args);
        EXPECT_EQ(r.exit, 2) << r.err;
        EXPECT_EQ(r.err, "brevonctl: " + c.message + "\n" + c.usage + "\n");
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
}

// The column where each option's help starts in a command's --help: one
// column for all of them (a long option has its help on the next line).
std::set<size_t> HelpColumns(const std::string& usage) {
    std::set<size_t> columns;
    std::istringstream lines(usage.substr(usage.find("\noptions:\n") + 10));
    std::string line;
    bool pending = false;  // an option whose help is on the next line
    while (std::getline(lines, line)) {
        if (pending) {
            columns.insert(line.find_first_not_of(' '));
            pending = false;
            continue;
        }
        if (!line.starts_with("  --")) break;
        const size_t gap = line.find("  ", 2);
        if (gap == std::string::npos) pending = true;
        else columns.insert(line.find_first_not_of(' ', gap));
    }
    return columns;
}

TEST_F(CommandTableRun, HelpPrintsTheTablesUsage) {
    // Known answers, written out: the layout of a command's and a group's help
    // (usage line from the table, summary, one aligned column of options).
    const struct Known {
        std::string args;
        std::string out;
    } known[] = {
        {"token increment --help",
         "usage: brevonctl token increment FILE --counter N [--json] [--password-file P] [--empty-password]\n"
         "Steps counter N up on the token, saves it into FILE and prints its new value (4 hex digits).\n"
         "options:\n"
         "  --counter N        the counter (decimal, or hexadecimal after 0x)\n"
         "  --json             print the result as JSON with the project JSON's field names\n"
         "  --password-file P  the project's password is the first line of P ('-': standard input); else it is "
         "asked for\n"
         "  --empty-password   take a project saved with an empty password (refused without it)\n"},
        {"help line report",
         "usage: brevonctl line report [DB] [--batch ID|NAME] [--csv|--json]\n"
         "Prints the records as a table, CSV or JSON; the store is never changed.\n"
         "options:\n"
         "  --batch ID|NAME  only the records of this run's batch, or of this shared batch\n"
         "  --csv            CSV instead of the table; a text cell starting with = + - @, tab or CR gets a leading ' "
         "so that a spreadsheet takes it as text, not a formula\n"
         "  --json           JSON (the records and a summary per station) instead of the table\n"},
        {"project --help",
         "usage: brevonctl project new --id HH.HH.HH.HH (--defaults | --from-token) --out FILE [--password-file P] "
         "[--empty-password]\n"
         "       brevonctl project show FILE [--password-file P] [--empty-password]\n"
         "       brevonctl project import JSON --out FILE [--password-file P] [--empty-password]\n"
         "The file password is the first line of P ('-': standard input), else it is asked for.\n"
         "An empty file password is refused unless --empty-password is given.\n"},
    };
    for (const Known& k : known) {
        const test::CliRun r = run(k.args);
        EXPECT_EQ(r.exit, 0) << k.args << ": " << r.err;
        EXPECT_EQ(r.out, k.out) << k.args;
    }
    // Every other help is the table's, by the same code.
    EXPECT_EQ(run("--help").out, MainUsage() + "\n");
    for (const CommandGroup* g : AllGroups()) {
        const std::string group(g->name);
        SCOPED_TRACE(group);
        const test::CliRun groupHelp = run(group + " --help");
        EXPECT_EQ(groupHelp.exit, 0) << groupHelp.err;
        EXPECT_EQ(groupHelp.out, GroupUsage(*g) + "\n");
        for (const CommandEntry& c : g->commands) {
            const test::CliRun help = run(group + " " + std::string(c.name) + " --help");
            EXPECT_EQ(help.exit, 0) << c.name << ": " << help.err;
            EXPECT_EQ(help.out, CommandUsage(*g, c) + "\n") << c.name;
            if (!CommandOptions(c).empty()) {
                EXPECT_EQ(HelpColumns(help.out).size(), 1u) << help.out;
            }
            // The zsh completion takes a command's options from its help: it names no other.
            EXPECT_EQ(OptionsNamedIn(help.out, std::regex("(?:^|[^a-z-])--([a-z][a-z0-9-]*[a-z0-9])")),
                      DeclaredOptions(c))
                << c.name;
        }
    }
}

// A group's notes that say what --json prints name every command of the
// group that takes it.
TEST(CommandTable, TheGroupsJsonNoteNamesEveryCommandWithJson) {
    for (const CommandGroup* g : AllGroups()) {
        const std::string notes(g->notes);
        const size_t at = notes.find("--json prints");
        if (at == std::string::npos) continue;
        const std::string sentence = notes.substr(at, notes.find('.', notes.find(" as JSON", at)) - at);
        for (const CommandEntry& c : g->commands) {
            if (FindOption(c, "json") == nullptr) continue;
            EXPECT_TRUE(std::regex_search(sentence, std::regex("(^|[^a-z-])" + std::string(c.name) + "([^a-z-]|$)")))
                << g->name << "'s note on --json does not name " << c.name << ": " << sentence;
        }
    }
}

// The exit codes of the common failures are in the program's help and in
// brevonctl(1)'s EXIT STATUS, each with its own entry.
TEST(CommandTable, TheExitCodesAreInTheHelpAndTheManPage) {
    const std::string status = Section(ReadText(BREVON_MAN_PAGE), "EXIT STATUS");
    for (const int code : {kExitOk, kExitFailure, kExitUsage, kExitNoLibrary, kExitNoToken, kExitSecondToken,
                           kExitTokenDiffers, kExitWrongPassword}) {
        EXPECT_NE(MainUsage().find(std::to_string(code) + " "), std::string::npos) << code;
        EXPECT_NE(status.find("\n*" + std::to_string(code) + "*\n"), std::string::npos) << code;
    }
}

TEST(CommandTable, HandWrittenUsageLinesNameExactlyTheDeclaredOptions) {
    const std::regex option("--([a-z][a-z0-9-]*[a-z0-9])");
    int written = 0;
    for (const CommandGroup* g : AllGroups()) {
        for (const CommandEntry& c : g->commands) {
            for (const OptionEntry& o : CommandOptions(c)) {
                EXPECT_FALSE(o.help.empty()) << c.name << " --" << o.name;
                EXPECT_EQ(o.kind == ValueKind::Flag, o.value.empty()) << c.name << " --" << o.name;
                EXPECT_EQ(o.kind == ValueKind::Choice, !o.choices.empty()) << c.name << " --" << o.name;
            }
            if (c.synopsis.empty()) continue;
            ++written;
            EXPECT_EQ(OptionsNamedIn(std::string(c.synopsis), option), DeclaredOptions(c)) << g->name << " " << c.name;
        }
    }
    EXPECT_GT(written, 0);
}

// brevonctl(1)'s entries ("*token read-memory* _FILE_ ...", "*sim remove*|*plug*|*unplug* ...") and
// the lines indented below them: the synopsis (its term lines) and the whole entry.
struct ManEntry {
    std::string synopsis;
    std::string text;
};

std::map<std::string, ManEntry> ManEntries(const std::string& page) {
    std::map<std::string, ManEntry> entries;
    const std::regex term(R"(^\*(project|token|line|sim) ([a-z-]+)\*((?:\|\*[a-z-]+\*)*)(.*)$)");
    const std::regex alternative(R"(\*([a-z-]+)\*)");
    std::istringstream lines(page);
    std::string text;
    std::vector<std::string> current;
    bool inTerm = false;
    while (std::getline(lines, text)) {
        std::smatch m;
        if (std::regex_match(text, m, term)) {
            // A second term line right below the first is another form of the same command.
            if (!inTerm) {
                current = {m[1].str() + " " + m[2].str()};
                const std::string more = m[3].str();
                for (auto it = std::sregex_iterator(more.begin(), more.end(), alternative);
                     it != std::sregex_iterator(); ++it)
                    current.push_back(m[1].str() + " " + (*it)[1].str());
            }
            inTerm = true;
            for (const auto& name : current) {
                entries[name].synopsis += m[4].str() + "\n";
                entries[name].text += m[4].str() + "\n";
            }
            continue;
        }
        inTerm = false;
        if (!text.empty() && text[0] != '\t') {
            current.clear();
            continue;
        }
        for (const auto& name : current) entries[name].text += text + "\n";
    }
    return entries;
}

// The text of "# NAME" up to the next section.
std::string Section(const std::string& page, const std::string& name) {
    const size_t start = page.find("\n# " + name + "\n");
    if (start == std::string::npos) return {};
    const size_t end = page.find("\n# ", start + 1);
    return page.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

std::string ReadText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The options the usage line names (what --help prints above the summary),
// leaving out the lines that spell out a placeholder ("ACTION: --status S | ...").
std::set<std::string> UsageLineOptions(const CommandGroup& group, const CommandEntry& command) {
    const std::string usage = CommandUsage(group, command);
    std::istringstream lines(usage.substr(0, usage.find(std::string(command.summary))));
    std::string line, kept;
    const std::regex placeholder(R"(^\s*([A-Z]+: |\| ).*)");  // and its continuation lines
    while (std::getline(lines, line))
        if (!std::regex_match(line, placeholder)) kept += line + "\n";
    return OptionsNamedIn(kept, std::regex("--([a-z][a-z0-9-]*[a-z0-9])"));
}

// Each command has its entry; its synopsis names every option its usage line
// names, and the entry as a whole (synopsis and text) names every option the
// command takes, the password options too, and no other.
TEST(CommandTable, TheManPageDocumentsEachCommandWithExactlyItsOptions) {
    std::ifstream in(BREVON_MAN_PAGE);
    ASSERT_TRUE(in) << BREVON_MAN_PAGE;
    std::stringstream page;
    page << in.rdbuf();
    const std::map<std::string, ManEntry> entries = ManEntries(page.str());
    const std::regex option(R"(\*--([a-z][a-z0-9-]*)\*)");
    std::set<std::string> commands;
    for (const CommandGroup* g : AllGroups()) {
        for (const CommandEntry& c : g->commands) {
            const std::string name = std::string(g->name) + " " + std::string(c.name);
            commands.insert(name);
            const auto entry = entries.find(name);
            if (entry == entries.end()) {
                ADD_FAILURE() << "brevonctl(1) has no entry for " << name;
                continue;
            }
            const std::set<std::string> named = OptionsNamedIn(entry->second.text, option);
            const std::set<std::string> inSynopsis = OptionsNamedIn(entry->second.synopsis, option);
            std::set<std::string> undeclared, missing, missingInSynopsis;
            for (const auto& n : named)
                if (!DeclaredOptions(c).count(n)) undeclared.insert(n);
            for (const auto& n : DeclaredOptions(c))
                if (!named.count(n)) missing.insert(n);
            for (const auto& n : UsageLineOptions(*g, c))
                if (!inSynopsis.count(n)) missingInSynopsis.insert(n);
            EXPECT_TRUE(undeclared.empty())
                << name << " is documented with options it does not take:" << Joined(undeclared);
            EXPECT_TRUE(missing.empty()) << name << "'s entry does not name" << Joined(missing);
            EXPECT_TRUE(missingInSynopsis.empty()) << name << "'s synopsis does not name" << Joined(missingInSynopsis);
        }
    }
    for (const auto& [name, text] : entries) EXPECT_TRUE(commands.count(name)) << "brevonctl(1) documents " << name;
    // Each entry's own line, the one a reader copies, names every option the
    // command takes (the password options included), and the SYNOPSIS names
    // every command.
    const std::string synopsis = Section(page.str(), "SYNOPSIS");
    for (const CommandGroup* g : AllGroups()) {
        for (const CommandEntry& c : g->commands) {
            const std::string name = std::string(g->name) + " " + std::string(c.name);
            const auto entry = entries.find(name);
            std::set<std::string> missing;
            for (const auto& o : DeclaredOptions(c))
                if (!OptionsNamedIn(entry == entries.end() ? "" : entry->second.synopsis, option).count(o))
                    missing.insert(o);
            EXPECT_TRUE(missing.empty()) << "the line of " << name << " in brevonctl(1) lacks" << Joined(missing);
            EXPECT_NE(synopsis.find("*brevonctl " + name + "*"), std::string::npos)
                << "brevonctl(1)'s SYNOPSIS lacks " << name;
        }
    }
    const std::string passwordSection = page.str().substr(page.str().find("# THE FILE PASSWORD"));
    for (const OptionEntry& o : PasswordOptionEntries())
        EXPECT_NE(passwordSection.substr(0, passwordSection.find("\n# ", 1)).find("*--" + std::string(o.name) + "*"),
                  std::string::npos)
            << o.name;
}

// The names a call may ask for at compile time are exactly the table's.
TEST(CommandTable, TheCheckedOptionNamesAreTheTablesNames) {
    std::set<std::string> declared;
    for (const CommandGroup* g : AllGroups())
        for (const CommandEntry& c : g->commands)
            for (const OptionEntry& o : CommandOptions(c)) declared.insert(std::string(o.name));
    std::set<std::string> checked;
    for (std::string_view n : kOptionNames) checked.insert(std::string(n));
    EXPECT_EQ(checked, declared);
}

// Every relation names two options its command takes, so none can be left unchecked by a typing slip.
TEST(CommandTable, EveryRuleNamesOptionsOfItsCommand) {
    for (const CommandGroup* g : AllGroups())
        for (const CommandEntry& c : g->commands)
            for (const OptionRule& r : c.rules) {
                EXPECT_NE(FindOption(c, r.option), nullptr) << c.name << " --" << r.option;
                EXPECT_NE(FindOption(c, r.other), nullptr) << c.name << " --" << r.other;
            }
}

}  // namespace
}  // namespace brevon

namespace brevon {
namespace {

// Every variable the programs read (a name the core, the CLI or the
// simulator passes to getenv, or the command table's texts name) is in
// brevonctl(1)'s ENVIRONMENT; the state the line keeps is in its FILES.
TEST(CommandTable, TheManPageNamesEveryVariableAndTheLinesState) {
    const std::string page = ReadText(BREVON_MAN_PAGE);
    const std::string environment = Section(page, "ENVIRONMENT");
    ASSERT_FALSE(environment.empty());
    const std::regex quoted(R"re("((?:BREVON|XDG|PG)[A-Z_]+|HOME|LANG|LC_[A-Z]+)")re");
    std::set<std::string> read;
    for (const char* folder : {"src/cli", "src/line", "src/token", "src/files", "src/platform", "src/programming",
                               "src/project", "src/common", "sim"}) {
        for (const auto& file : fs::recursive_directory_iterator(fs::path(BREVON_SOURCE_DIR) / folder)) {
            const std::string text = ReadText(file.path().string());
            for (auto it = std::sregex_iterator(text.begin(), text.end(), quoted); it != std::sregex_iterator(); ++it)
                read.insert((*it)[1].str());
        }
    }
    const std::regex named(R"(\b((?:BREVON|PG)[A-Z_]{3,}|XDG_[A-Z_]+)\b)");
    for (const CommandGroup* g : AllGroups()) {
        std::string texts(g->notes);
        for (const CommandEntry& c : g->commands) {
            texts += std::string(c.notes) + std::string(c.summary);
            for (const OptionEntry& o : CommandOptions(c)) texts += std::string(o.help) + " " + std::string(o.environment);
        }
        for (auto it = std::sregex_iterator(texts.begin(), texts.end(), named); it != std::sregex_iterator(); ++it)
            read.insert((*it)[1].str());
    }
    EXPECT_TRUE(read.count("BREVON_RECORDS")) << "the scan found nothing it should";
    for (const auto& variable : read)
        EXPECT_NE(environment.find("*" + variable + "*"), std::string::npos)
            << "brevonctl(1)'s ENVIRONMENT lacks " << variable;
    const std::string files = Section(page, "FILES");
    EXPECT_NE(files.find("brevonedit/line-journals"), std::string::npos) << files;
}

}  // namespace
}  // namespace brevon
