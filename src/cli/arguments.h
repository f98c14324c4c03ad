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

// The words of one command: positionals and --name value / --name=value /
// --flag options, each word used once. An option's value is the next word only
// when that word is not an option itself ("--out --defaults" is a missing
// value; such a value is written "--out=--defaults").
class Args {
public:
    explicit Args(std::vector<std::string> words);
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
    std::vector<std::string> words_;
    std::vector<bool> used_;
};

// A command's words once read: every declared option, in the table's order,
// then the positionals; what is left over is a usage error.
class Invocation {
public:
    Invocation(const CommandGroup& ofGroup, const CommandEntry& ofCommand) : group(ofGroup), command(ofCommand) {}
    const CommandGroup& group;
    const CommandEntry& command;

    // The value of a declared option with a value; nullopt when not given.
    const std::optional<std::string>& value(std::string_view option) const;
    // Every value of a repeatable option, in the order given.
    const std::vector<std::string>& values(std::string_view option) const;
    // Whether a declared flag was given.
    bool flag(std::string_view option) const;
    // The i-th positional (or the value of the option standing in for it).
    const std::string& positional(size_t i) const;
    // "GROUP COMMAND: " in front of a usage error's text.
    std::string prefix() const;

private:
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
