#include "cli/arguments.h"

#include <cstdlib>
#include <stdexcept>

namespace brevon::cli {

Args::Args(std::vector<std::string> words) : words_(std::move(words)), used_(words_.size(), false) {}

std::optional<std::string> Args::option(const std::string& name) {
    const std::string key = "--" + name;
    for (size_t i = 0; i < words_.size(); ++i) {
        if (used_[i]) continue;
        if (words_[i] == key) {
            // The next word is the value only if nothing else has claimed it
            // and it is not itself an option.
            if (i + 1 >= words_.size() || used_[i + 1] || words_[i + 1].rfind("--", 0) == 0)
                throw UsageError("option " + key + " needs a value");
            used_[i] = used_[i + 1] = true;
            return words_[i + 1];
        }
        if (words_[i].rfind(key + "=", 0) == 0) {
            if (words_[i].size() == key.size() + 1) throw UsageError("option " + key + " needs a value");
            used_[i] = true;
            return words_[i].substr(key.size() + 1);
        }
    }
    return std::nullopt;
}

bool Args::flag(const std::string& name) {
    const std::string key = "--" + name;
    for (size_t i = 0; i < words_.size(); ++i) {
        if (!used_[i] && words_[i] == key) {
            used_[i] = true;
            return true;
        }
    }
    return false;
}

size_t Args::positionalsLeft() const {
    size_t left = 0;
    for (size_t i = 0; i < words_.size(); ++i)
        if (!used_[i] && words_[i].rfind("--", 0) != 0) ++left;
    return left;
}

std::string Args::positional(const std::string& what) {
    const auto isOption = [this](size_t i) { return words_[i].rfind("--", 0) == 0; };
    // A word right after an option not read yet may be that option's value
    // ("show --password-file pw p.bvp"): it is taken only when no other word
    // is left, since the option may as well be a flag ("--sticky TOKEN").
    std::optional<size_t> afterOption;
    for (size_t i = 0; i < words_.size(); ++i) {
        if (used_[i] || isOption(i)) continue;
        const bool mayBeValue =
            i > 0 && !used_[i - 1] && isOption(i - 1) && words_[i - 1].find('=') == std::string::npos;
        if (mayBeValue) {
            if (!afterOption) afterOption = i;
            continue;
        }
        used_[i] = true;
        return words_[i];
    }
    if (afterOption) {
        used_[*afterOption] = true;
        return words_[*afterOption];
    }
    throw UsageError("missing " + what);
}

void Args::finish() {
    for (size_t i = 0; i < words_.size(); ++i)
        if (!used_[i]) throw UsageError("unexpected argument '" + words_[i] + "'");
}

const std::optional<std::string>& Invocation::value(std::string_view option) const {
    const auto found = values_.find(option);
    // Asking for an option the table does not give the command is the program's own mistake.
    if (found == values_.end()) throw std::logic_error("undeclared option --" + std::string(option));
    return found->second;
}

const std::vector<std::string>& Invocation::values(std::string_view option) const {
    const auto found = repeated_.find(option);
    if (found == repeated_.end()) throw std::logic_error("undeclared repeatable option --" + std::string(option));
    return found->second;
}

bool Invocation::flag(std::string_view option) const {
    const auto found = flags_.find(option);
    if (found == flags_.end()) throw std::logic_error("undeclared flag --" + std::string(option));
    return found->second;
}

const std::string& Invocation::positional(size_t i) const { return positionals_.at(i); }

std::string Invocation::prefix() const { return std::string(group.name) + " " + std::string(command.name) + ": "; }

namespace {

// A non-empty variable's value, else nullopt (also when no variable is named).
std::optional<std::string> FromEnvironment(std::string_view variable) {
    if (variable.empty()) return std::nullopt;
    const char* value = std::getenv(std::string(variable).c_str());
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

}  // namespace

Invocation ParseCommand(const CommandGroup& group, const CommandEntry& command, std::vector<std::string> words) {
    Invocation invocation(group, command);
    Args args(std::move(words));
    for (const OptionEntry& o : CommandOptions(command)) {
        const std::string name(o.name);
        if (o.kind == ValueKind::Flag) {
            invocation.flags_[name] = args.flag(name);
            continue;
        }
        std::optional<std::string> value = args.option(name);
        if (o.repeatable) {
            std::vector<std::string>& all = invocation.repeated_[name];
            for (auto more = value; more; more = args.option(name)) all.push_back(*more);
        }
        if (!value) value = FromEnvironment(o.environment);
        if (!value && o.required)
            throw UsageError(invocation.prefix() + "missing --" + name +
                             (o.value.empty() ? "" : " " + std::string(o.value)));
        invocation.values_[name] = std::move(value);
    }
    for (size_t k = 0; k < command.positionals.size(); ++k) {
        const PositionalEntry& p = command.positionals[k];
        if (!p.orOption.empty()) {
            if (const auto& standIn = invocation.value(p.orOption)) {
                invocation.positionals_.push_back(*standIn);
                continue;
            }
        }
        // Fewer words than the positionals still due: the variable stands in for this one.
        if (std::optional<std::string> standIn = FromEnvironment(p.environment);
            standIn && args.positionalsLeft() < command.positionals.size() - k) {
            invocation.positionals_.push_back(std::move(*standIn));
            continue;
        }
        invocation.positionals_.push_back(args.positional(std::string(p.what)));
    }
    args.finish();
    return invocation;
}

}  // namespace brevon::cli
