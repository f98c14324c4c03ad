// brevonctl sim: manages the bench of simulated tokens that libbrevon.so plays.
#include <array>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/text_codec.h"
#include "cli/cli_commands_common.h"
#include "cli/sim_json.h"
#include "cli/cli_sim_bench.h"
#include "sim/bench.h"

namespace brevon::cli {

namespace {

using sim::Bench;
using sim::Fault;
using sim::FaultCall;
using sim::FaultKind;
using sim::SimToken;

uint32_t UnsignedOption(const std::string& text, const std::string& what, uint32_t max) {
    const auto value = ParseNumber(text, max);
    if (!value) throw UsageError("bad " + what + " '" + text + "'");
    return *value;
}

// Every change of the bench happens under its lock; a bench held too long by
// another process is reported busy instead of waited for.
Result Held(const Bench::IoLock& io) {
    if (!io.held()) return BenchFailure(io.failure().text());
    return Result::Ok();
}

// A token name, or an ID that exactly one token carries.
ResultOr<std::string> ResolveToken(const Bench& bench, const std::string& selector) {
    const auto names = bench.tokenNames();
    for (const auto& n : names)
        if (n == selector) return n;
    const auto id = ParseHexId(selector);
    if (!id) return BenchFailure("No token '" + selector + "' on the bench " + bench.directory() + ".");
    std::vector<std::string> found;
    for (const auto& n : names) {
        const auto t = bench.load(n);
        if (t && t->id() == *id) found.push_back(n);
    }
    if (found.empty()) return BenchFailure("No token with ID " + IdText(*id) + " on the bench.");
    if (found.size() > 1)
        return BenchFailure("More than one token has ID " + IdText(*id) + "; name one of: " + found[0] + ", " +
                            found[1] + (found.size() > 2 ? ", ..." : "") + ".");
    return found[0];
}

ResultOr<SimToken> LoadToken(const Bench& bench, const std::string& name) {
    auto t = bench.load(name);
    if (!t) return BenchFailure("Cannot read token " + name + ": " + t.text());
    return std::move(t).value();
}

Result SaveToken(const Bench& bench, const SimToken& t) {
    if (const Result saved = bench.save(t); !saved) return BenchFailure(saved.text());
    return Result::Ok();
}

// A change of the bench: ready, locked, then `change`.
Result UnderBenchLock(const std::function<Result(const Bench&)>& change) {
    const ResultOr<Bench> bench = ReadyBench();
    if (!bench) return bench.result();
    Bench::IoLock io(*bench);
    if (const Result held = Held(io); !held) return held;
    return change(*bench);
}

// The token TOKEN (or --id) names, changed under the bench's lock and saved.
ResultOr<SimToken> ChangeToken(const std::string& selector, const std::function<void(SimToken&)>& change) {
    std::optional<SimToken> changed;
    const Result done = UnderBenchLock([&](const Bench& bench) {
        const ResultOr<std::string> name = ResolveToken(bench, selector);
        if (!name) return name.result();
        ResultOr<SimToken> t = LoadToken(bench, *name);
        if (!t) return t.result();
        change(*t);
        if (const Result saved = SaveToken(bench, *t); !saved) return saved;
        changed = std::move(*t);
        return Result::Ok();
    });
    if (!done) return done;
    return std::move(*changed);
}

int List(const Invocation& in) {
    const bool json = in.flag("json");
    const ResultOr<Bench> bench = ReadyBench();
    if (!bench) return ReportFailure(bench.result());
    std::vector<SimListEntry> entries;
    for (const auto& name : bench->tokenNames()) {
        const auto loaded = bench->load(name);
        const std::optional<SimToken> t = loaded ? std::optional<SimToken>(*loaded) : std::nullopt;
        const std::string error = loaded ? std::string() : loaded.text();
        if (json) {
            entries.push_back({name, t, error});
            continue;
        }
        if (!t) {
            std::printf("%-12s damaged: %s\n", name.c_str(), error.c_str());
            continue;
        }
        std::printf("%-12s %s  %-9s %-10s faults=%zu\n", name.c_str(), IdText(t->id()).c_str(),
                    t->plugged ? "plugged" : "unplugged", t->state == sim::TokenState::Fresh ? "fresh" : "programmed",
                    t->faults.size());
    }
    if (json) std::fputs(SimListJson(entries).c_str(), stdout);
    return kExitOk;
}

// --memory ... --counter-bits: the properties a new token has, from the defaults.
sim::Properties PropertiesOf(const Invocation& in) {
    sim::Properties props = sim::kDefaultProperties;
    static constexpr OptionName sizeOptions[8] = {"id",       "memory",   "ram",      "protect",
                                                  "passwords", "password-bits", "counters", "counter-bits"};
    for (size_t i = 1; i < 8; ++i) {
        if (const auto& v = in.value(sizeOptions[i]))
            props[i] = UnsignedOption(*v, "--" + std::string(sizeOptions[i].view()), 0xFFFFFFFFu);
    }
    if (const Result valid = sim::ValidProperties(props); !valid) throw UsageError(valid.text());
    return props;
}

int Add(const Invocation& in) {
    const std::string& idText = *in.value("id");
    const auto id = ParseHexId(idText);
    if (!id) throw UsageError("bad ID '" + idText + "'");
    const bool programmed = in.flag("programmed");
    std::array<uint8_t, 5> formatPassword{};
    const auto& fp = in.value("format-password");
    if (fp) {
        const auto bytes = ParseHexBytes(*fp, 5);
        if (!bytes) throw UsageError("bad format password '" + *fp + "' (five hex bytes HH.HH.HH.HH.HH)");
        std::copy(bytes->begin(), bytes->end(), formatPassword.begin());
    }
    const sim::Properties props = PropertiesOf(in);
    const sim::TokenBehaviour behaviour = BehaviourOption(in.value("behaviour"));

    std::string name;
    const Result added = UnderBenchLock([&](const Bench& bench) {
        SimToken t = programmed ? sim::MakeProgrammedToken(*id, props, behaviour)
                                : sim::MakeFreshToken(*id, props, behaviour);
        t.name = bench.freeNameFor(*id);
        t.plugged = !in.flag("unplugged");
        if (fp) t.formatPassword = formatPassword;
        name = t.name;
        return SaveToken(bench, t);
    });
    if (!added) return ReportFailure(added);
    std::printf("%s\n", name.c_str());
    return kExitOk;
}

int Remove(const Invocation& in) {
    const Result removed = UnderBenchLock([&](const Bench& bench) {
        const ResultOr<std::string> name = ResolveToken(bench, in.positional(0));
        if (!name) return name.result();
        const Result gone = bench.remove(*name);
        return gone ? Result::Ok() : BenchFailure(gone.text());
    });
    return removed ? kExitOk : ReportFailure(removed);
}

int Show(const Invocation& in) {
    const ResultOr<Bench> bench = ReadyBench();
    if (!bench) return ReportFailure(bench.result());
    const ResultOr<std::string> name = ResolveToken(*bench, in.positional(0));
    if (!name) return ReportFailure(name.result());
    const ResultOr<SimToken> t = LoadToken(*bench, *name);
    if (!t) return ReportFailure(t.result());
    if (in.flag("json")) std::fputs(SimTokenJson(*t, bench->tokenPath(*name)).c_str(), stdout);
    else std::printf("# %s\n%s", bench->tokenPath(*name).c_str(), sim::SerializeToken(*t).c_str());
    return kExitOk;
}

template <bool Plugged>
int Plug(const Invocation& in) {
    const auto changed = ChangeToken(in.positional(0), [](SimToken& t) { t.plugged = Plugged; });
    return changed ? kExitOk : ReportFailure(changed.result());
}

// The fault the options describe; a usage error when they describe none or more than one.
Fault FaultOf(const Invocation& in) {
    Fault f;
    const auto& on = in.value("on");
    if (on) {
        if (*on == "talk") f.call = FaultCall::Talk;
        else if (*on == "find") f.call = FaultCall::Find;
        else if (*on == "start") f.call = FaultCall::Start;
        else if (*on == "end") f.call = FaultCall::End;
        else throw UsageError("--on takes talk, find, start or end");
    }
    if (const auto& at = in.value("at")) f.at = UnsignedOption(*at, "--at", 0xFFFFFFFFu);
    if (f.at == 0) throw UsageError("--at counts from 1");
    f.sticky = in.flag("sticky");

    int actions = 0;
    auto action = [&](FaultKind kind, uint32_t value = 0) {
        ++actions;
        f.kind = kind;
        f.value = value;
    };
    if (const auto& s = in.value("status")) action(FaultKind::Status, UnsignedOption(*s, "--status", 0xFFFFFFFFu));
    if (const auto& s = in.value("talk-status")) {
        if (on && f.call != FaultCall::Talk) throw UsageError("--talk-status is a talk fault");
        f.call = FaultCall::Talk;
        action(FaultKind::Status, UnsignedOption(*s, "--talk-status", 0xFFFFFFFFu));
    }
    if (in.flag("unplug")) action(FaultKind::Unplug);
    if (in.flag("bad-check")) action(FaultKind::BadCheck);
    if (in.flag("zero-counter")) action(FaultKind::ReplyCounter, 0);
    if (const auto& s = in.value("reply-counter"))
        action(FaultKind::ReplyCounter, UnsignedOption(*s, "--reply-counter", 0xFFFFFFFFu));
    if (const auto& s = in.value("status-byte")) action(FaultKind::StatusByte, UnsignedOption(*s, "--status-byte", 0xFF));
    if (const auto& s = in.value("proposal")) action(FaultKind::Proposal, UnsignedOption(*s, "--proposal", 0xFF));
    const bool clear = in.flag("clear");
    if (clear && actions > 0) throw UsageError("--clear takes no fault action");
    if (!clear && actions != 1) throw UsageError("sim fault needs exactly one action (or --clear)");
    const bool talkOnly = f.kind != FaultKind::Status && f.kind != FaultKind::Unplug;
    if (!clear && talkOnly && f.call != FaultCall::Talk) throw UsageError("that fault exists only for talk");
    return f;
}

int SetFault(const Invocation& in) {
    const Fault f = FaultOf(in);
    const bool clear = in.flag("clear");
    const auto changed = ChangeToken(in.positional(0), [&](SimToken& t) {
        if (clear) t.faults.clear();
        else t.faults.push_back(f);
    });
    if (!changed) return ReportFailure(changed.result());
    if (!clear) std::printf("%s: fault %s\n", changed->name.c_str(), sim::FaultToText(f).c_str());
    return kExitOk;
}

}  // namespace

std::vector<CommandBinding> SimCommands() {
    return {{"list", List},         {"add", Add},         {"remove", Remove},          {"show", Show},
            {"plug", Plug<true>},   {"unplug", Plug<false>}, {"fault", SetFault},     {"latency", RunSimLatency},
            {"feed", RunSimFeed}};
}

}  // namespace brevon::cli
