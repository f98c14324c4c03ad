#pragma once
#ifndef BREVON_LAYER_USES_CLI
#error "this target's layer may not use cli/ (cmake/BrevonLayers.cmake)"
#endif
// A command's words read against its declaration in the command table.
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command_table.h"

namespace brevon::cli {

// A usage error: the words do not make a command. run_group prints it with the
// narrowest usage known (the command's, else the group's) and exits 2.
struct UsageError : std::exception {
    explicit UsageError(std::string text) : message(std::move(text)) {}
    const char* what() const noexcept override { return message.c_str(); }
    std::string message;
};

// Every option name the command table declares (without "--"), so that a
// name can be checked when the call that asks for it is compiled; the
// command table's test holds it equal to the table.
inline constexpr std::string_view kOptionNames[] = {
    "at", "bad-check", "batch", "behaviour", "clear", "count", "counter", "counter-bits", "counters", "create-records", "csv",
    "data", "data-restart", "defaults", "empty-password", "events", "format", "format-password", "format-password-file",
    "format-present", "fresh", "from-token", "id", "idle", "json", "keep", "keys", "match", "memory", "on", "out",
    "passphrase-file", "password-bits", "password-file", "passwords", "pem", "programmed", "proposal", "protect", "ram",
    "random-keys", "records", "records-password-file", "reply-counter", "sector", "serial", "sign-cert", "sign-key",
    "station", "status", "status-byte", "sticky", "talk-status", "to", "unplug", "unplugged", "with-password",
    "zero-counter",
};

// Not constexpr on purpose: reaching it while an OptionName is made at
// compile time stops the compile with this name in the error.
void OptionNameIsNotInTheCommandTable();

// The name of an option a command asks for: made only at compile time, and
// only from a name the table declares (in.value("format-pasword") does not
// compile).
class OptionName {
public:
    consteval OptionName(const char* name) : name_(name) {
        bool known = false;
        for (std::string_view n : kOptionNames) known = known || n == name_;
        if (!known) OptionNameIsNotInTheCommandTable();
    }
    constexpr std::string_view view() const { return name_; }

private:
    std::string_view name_;
};

// The words of one command: positionals and --name value / --name=value /
// --flag options, each word used once. An option's value is the next word only
// when that word is not an option itself ("--out --defaults" is a missing
// value; such a value is written "--out=--defaults"). A word "--" ends the
// options: every word after it is a positional, even one starting with "--".
class Args {
public:
    explicit Args(std::vector<std::string> words);
    // The first word that names an option the command does not take, if any.
    std::optional<std::string> unknownOption(const std::vector<OptionEntry>& declared) const;
    // Value of --name, or nullopt. Marks it consumed.
    std::optional<std::string> option(const std::string& name);
    bool flag(const std::string& name);
    // Next positional or UsageError with what was expected.
    std::string positional(const std::string& what);
    // How many words that are no option are left (after the options were read: the positionals).
    size_t positionalsLeft() const;
    // Throws UsageError if anything was left unconsumed.
    void finish();

private:
    bool isOption(size_t i) const { return !literal_[i] && words_[i].rfind("--", 0) == 0; }
    std::vector<std::string> words_;
    std::vector<bool> used_;
    std::vector<bool> literal_;  // after "--"
};

// A command's words once read: every declared option, in the table's order,
// then the positionals; what is left over is a usage error.
class Invocation {
public:
    Invocation(const CommandGroup& ofGroup, const CommandEntry& ofCommand) : group(ofGroup), command(ofCommand) {}
    const CommandGroup& group;
    const CommandEntry& command;

    // The value of a declared option with a value; nullopt when not given.
    const std::optional<std::string>& value(OptionName option) const;
    // Every value of a repeatable option, in the order given.
    const std::vector<std::string>& values(OptionName option) const;
    // Whether a declared flag was given.
    bool flag(OptionName option) const;
    // The i-th positional (or the value of the option standing in for it).
    const std::string& positional(size_t i) const;
    // "GROUP COMMAND: " in front of a usage error's text.
    std::string prefix() const;

private:
    bool given(std::string_view option) const;
    friend Invocation ParseCommand(const CommandGroup&, const CommandEntry&, std::vector<std::string>);
    std::map<std::string, std::optional<std::string>, std::less<>> values_;
    std::map<std::string, bool, std::less<>> flags_;
    std::map<std::string, std::vector<std::string>, std::less<>> repeated_;
    std::vector<std::string> positionals_;
};

// Reads the words (everything after the command's name) against the command's
// declaration; UsageError when they do not fit it.
Invocation ParseCommand(const CommandGroup& group, const CommandEntry& command, std::vector<std::string> words);

}  // namespace brevon::cli
