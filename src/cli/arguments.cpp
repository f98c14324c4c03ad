#include "cli/arguments.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

namespace brevon::cli {

Args::Args(std::vector<std::string> words)
    : words_(std::move(words)), used_(words_.size(), false), literal_(words_.size(), false) {
    const auto end = std::find(words_.begin(), words_.end(), "--");
    if (end == words_.end()) return;
    const size_t at = static_cast<size_t>(end - words_.begin());
    used_[at] = true;
    for (size_t i = at + 1; i < words_.size(); ++i) literal_[i] = true;
}

std::optional<std::string> Args::unknownOption(const std::vector<OptionEntry>& declared) const {
    for (size_t i = 0; i < words_.size(); ++i) {
        if (used_[i] || !isOption(i)) continue;
        const std::string_view name = std::string_view(words_[i]).substr(2, words_[i].find('=') - 2);
        const bool known =
            std::any_of(declared.begin(), declared.end(), [&](const OptionEntry& o) { return o.name == name; });
        // A word right after an option that takes a value is that value only
        // in the "--name=value" form, so every other "--" word must be an option.
        if (!known) return words_[i];
    }
    return std::nullopt;
}

std::optional<std::string> Args::option(const std::string& name) {
    const std::string key = "--" + name;
    for (size_t i = 0; i < words_.size(); ++i) {
        if (used_[i] || literal_[i]) continue;
        if (words_[i] == key) {
            // The next word is the value only if nothing else has claimed it
            // and it is not itself an option (nor the end of the options).
            if (i + 1 >= words_.size() || used_[i + 1] || literal_[i + 1] || isOption(i + 1))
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
        if (!used_[i] && !literal_[i] && words_[i] == key) {
            used_[i] = true;
            return true;
        }
    }
    return false;
}

size_t Args::positionalsLeft() const {
    size_t left = 0;
    for (size_t i = 0; i < words_.size(); ++i)
        if (!used_[i] && !isOption(i)) ++left;
    return left;
}

std::string Args::positional(const std::string& what) {
    // A word right after an option not read yet may be that option's value
    // ("show --password-file pw p.bvp"): it is taken only when no other word
    // is left, since the option may as well be a flag ("--sticky TOKEN").
    std::optional<size_t> afterOption;
    for (size_t i = 0; i < words_.size(); ++i) {
        if (used_[i] || isOption(i)) continue;
        const bool mayBeValue =
            i > 0 && !used_[i - 1] && !literal_[i] && isOption(i - 1) && words_[i - 1].find('=') == std::string::npos;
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

const std::optional<std::string>& Invocation::value(OptionName option) const {
    const auto found = values_.find(option.view());
    // Asking for an option the table does not give this command is the program's own mistake.
    if (found == values_.end()) throw std::logic_error("undeclared option --" + std::string(option.view()));
    return found->second;
}

const std::vector<std::string>& Invocation::values(OptionName option) const {
    const auto found = repeated_.find(option.view());
    if (found == repeated_.end()) throw std::logic_error("undeclared repeatable option --" + std::string(option.view()));
    return found->second;
}

bool Invocation::flag(OptionName option) const {
    const auto found = flags_.find(option.view());
    if (found == flags_.end()) throw std::logic_error("undeclared flag --" + std::string(option.view()));
    return found->second;
}

bool Invocation::given(std::string_view option) const {
    if (const auto flag = flags_.find(option); flag != flags_.end()) return flag->second;
    const auto value = values_.find(option);
    return value != values_.end() && value->second.has_value();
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

// The rule's own words, when the invocation breaks it.
std::optional<std::string> Broken(const OptionRule& rule, bool option, bool other) {
    const std::string a = "--" + std::string(rule.option), b = "--" + std::string(rule.other);
    switch (rule.kind) {
        case RuleKind::Needs:
            if (option && !other) return a + " needs " + b;
            break;
        case RuleKind::OnlyWith:
            if (option && !other) return a + " is needed only with " + b;
            break;
        case RuleKind::NotBoth:
            if (option && other) return "give " + a + " or " + b + ", not both";
            break;
        case RuleKind::Excludes:
            if (option && other) return a + " and " + b + " exclude each other";
            break;
        case RuleKind::ExactlyOne:
            if (option == other) return "give exactly one of " + a + " and " + b;
            break;
    }
    return std::nullopt;
}

}  // namespace

Invocation ParseCommand(const CommandGroup& group, const CommandEntry& command, std::vector<std::string> words) {
    Invocation invocation(group, command);
    Args args(std::move(words));
    const std::vector<OptionEntry> options = CommandOptions(command);
    // An option the command does not take is the first thing to say: any
    // other complaint ("missing --records") would send the user the wrong way.
    if (const auto unknown = args.unknownOption(options)) throw UsageError("unexpected argument '" + *unknown + "'");
    for (const OptionEntry& o : options) {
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
            if (const auto standIn = invocation.values_.find(p.orOption);
                standIn != invocation.values_.end() && standIn->second) {
                invocation.positionals_.push_back(*standIn->second);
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
    for (const OptionRule& rule : command.rules)
        if (auto broken = Broken(rule, invocation.given(rule.option), invocation.given(rule.other)))
            throw UsageError(invocation.prefix() + *broken);
    return invocation;
}

}  // namespace brevon::cli
