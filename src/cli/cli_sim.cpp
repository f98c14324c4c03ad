// brevonctl sim: manages the bench of simulated tokens that libbrevon.so plays.
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli/cli_common.h"
#include "cli/commands.h"
#include "cli/sim_json.h"
#include "sim/bench.h"

namespace brevon::cli {

namespace {

using sim::Bench;
using sim::Fault;
using sim::FaultCall;
using sim::FaultKind;
using sim::SimToken;

constexpr const char* kSimUsage =
    "usage: brevonctl sim list [--json]\n"
    "       brevonctl sim add --id HH.HH.HH.HH [--fresh|--programmed] [--unplugged]\n"
    "                         [--format-password HH.HH.HH.HH.HH] [--memory N] [--ram N] [--protect N]\n"
    "                         [--passwords N] [--password-bits N] [--counters N] [--counter-bits N]\n"
    "       brevonctl sim remove|plug|unplug TOKEN\n"
    "       brevonctl sim show TOKEN [--json]\n"
    "       brevonctl sim fault TOKEN [--on talk|find|start|end] [--at K] [--sticky] ACTION\n"
    "       brevonctl sim fault TOKEN --clear\n"
    "       brevonctl sim latency MS   (per exchange, decimals allowed; 0: none)\n"
    "       brevonctl sim feed N [--id HH.HH.HH.HH] [--idle MS] [--keep] [--programmed]\n"
    "                          plugs N fresh tokens one after another: the next when the previous one\n"
    "                          is gone, or when no session has used it for --idle MS (default 200) and\n"
    "                          the feeder takes it away itself (--keep: unplug it instead of removing it)\n"
    "TOKEN: a name from 'sim list' (01020304, 01020304-2, ...) or an ID HH.HH.HH.HH that exactly one\n"
    "       token has; '--id HH.HH.HH.HH' may stand in its place.\n"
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

uint32_t ParseUnsigned(const std::string& text, const std::string& what, uint32_t max) {
    const auto value = ParseCount(text, max);
    if (!value) throw UsageError{"bad " + what + " '" + text + "'"};
    return *value;
}

// Every change of the bench happens under its lock; a bench held too long by
// another process is reported busy instead of waited for.
void RequireHeld(const Bench::IoLock& io) {
    if (!io.held()) throw std::runtime_error(io.failure().text());
}

Bench ReadyBench() {
    Bench bench = Bench::Default();
    if (const Result ready = bench.ensureReady(); !ready) throw std::runtime_error(ready.text());
    return bench;
}

// A token name, or an ID that exactly one token carries.
std::string ResolveToken(const Bench& bench, const std::string& selector) {
    const auto names = bench.tokenNames();
    for (const auto& n : names)
        if (n == selector) return n;
    const auto id = ParseHexId(selector);
    if (!id) throw std::runtime_error("No token '" + selector + "' on the bench " + bench.directory() + ".");
    std::vector<std::string> found;
    for (const auto& n : names) {
        const auto t = bench.load(n);
        if (t && t->id() == *id) found.push_back(n);
    }
    if (found.empty()) throw std::runtime_error("No token with ID " + sim::FormatId(*id) + " on the bench.");
    if (found.size() > 1)
        throw std::runtime_error("More than one token has ID " + sim::FormatId(*id) + "; name one of: " + found[0] +
                                 ", " + found[1] + (found.size() > 2 ? ", ..." : "") + ".");
    return found[0];
}

std::string TokenSelector(Args& args) {
    if (auto id = args.option("id")) return *id;
    return args.positional("TOKEN");
}

SimToken LoadOrThrow(const Bench& bench, const std::string& name) {
    auto t = bench.load(name);
    if (!t) throw std::runtime_error("Cannot read token " + name + ": " + t.text());
    return std::move(t).value();
}

void SaveOrThrow(const Bench& bench, const SimToken& t) {
    if (const Result saved = bench.save(t); !saved) throw std::runtime_error(saved.text());
}

int List(Args& args) {
    const bool json = args.flag("json");
    args.finish();
    const Bench bench = ReadyBench();
    std::vector<SimListEntry> entries;
    for (const auto& name : bench.tokenNames()) {
        const auto loaded = bench.load(name);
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
        std::printf("%-12s %s  %-9s %-10s faults=%zu\n", name.c_str(), sim::FormatId(t->id()).c_str(),
                    t->plugged ? "plugged" : "unplugged", t->state == sim::TokenState::Fresh ? "fresh" : "programmed",
                    t->faults.size());
    }
    if (json) std::fputs(SimListJson(entries).c_str(), stdout);
    return kExitOk;
}

int Add(Args& args) {
    const auto idText = args.option("id");
    if (!idText) throw UsageError{"sim add needs --id HH.HH.HH.HH"};
    const auto id = ParseHexId(*idText);
    if (!id) throw UsageError{"bad ID '" + *idText + "'"};
    const bool fresh = args.flag("fresh");
    const bool programmed = args.flag("programmed");
    if (fresh && programmed) throw UsageError{"--fresh and --programmed exclude each other"};
    const bool unplugged = args.flag("unplugged");
    sim::Properties props = sim::kDefaultProperties;
    const char* sizeOptions[8] = {nullptr, "memory", "ram", "protect", "passwords", "password-bits", "counters",
                                  "counter-bits"};
    for (size_t i = 1; i < 8; ++i) {
        if (auto v = args.option(sizeOptions[i])) props[i] = ParseUnsigned(*v, std::string("--") + sizeOptions[i], 0xFFFFFFFFu);
    }
    std::array<uint8_t, 5> formatPassword{};
    const auto fp = args.option("format-password");
    if (fp) {
        const auto bytes = ParseHexBytes(*fp, 5);
        if (!bytes) throw UsageError{"bad format password '" + *fp + "' (five hex bytes HH.HH.HH.HH.HH)"};
        std::copy(bytes->begin(), bytes->end(), formatPassword.begin());
    }
    args.finish();
    if (const Result valid = sim::ValidProperties(props); !valid) throw UsageError{valid.text()};

    const Bench bench = ReadyBench();
    Bench::IoLock io(bench);
    RequireHeld(io);
    SimToken t = programmed ? sim::MakeProgrammedToken(*id, props) : sim::MakeFreshToken(*id, props);
    t.name = bench.freeNameFor(*id);
    t.plugged = !unplugged;
    if (fp) t.formatPassword = formatPassword;
    SaveOrThrow(bench, t);
    std::printf("%s\n", t.name.c_str());
    return kExitOk;
}

int Remove(Args& args) {
    const std::string selector = TokenSelector(args);
    args.finish();
    const Bench bench = ReadyBench();
    Bench::IoLock io(bench);
    RequireHeld(io);
    const std::string name = ResolveToken(bench, selector);
    if (const Result removed = bench.remove(name); !removed) throw std::runtime_error(removed.text());
    return kExitOk;
}

int Show(Args& args) {
    const bool json = args.flag("json");
    const std::string selector = TokenSelector(args);
    args.finish();
    const Bench bench = ReadyBench();
    const std::string name = ResolveToken(bench, selector);
    if (json) {
        std::fputs(SimTokenJson(LoadOrThrow(bench, name), bench.tokenPath(name)).c_str(), stdout);
        return kExitOk;
    }
    std::printf("# %s\n%s", bench.tokenPath(name).c_str(), sim::SerializeToken(LoadOrThrow(bench, name)).c_str());
    return kExitOk;
}

int Plug(Args& args, bool plugged) {
    const std::string selector = TokenSelector(args);
    args.finish();
    const Bench bench = ReadyBench();
    Bench::IoLock io(bench);
    RequireHeld(io);
    SimToken t = LoadOrThrow(bench, ResolveToken(bench, selector));
    t.plugged = plugged;
    SaveOrThrow(bench, t);
    return kExitOk;
}

int SetFault(Args& args) {
    const std::string selector = TokenSelector(args);
    const bool clear = args.flag("clear");
    Fault f;
    const auto on = args.option("on");
    if (on) {
        if (*on == "talk") f.call = FaultCall::Talk;
        else if (*on == "find") f.call = FaultCall::Find;
        else if (*on == "start") f.call = FaultCall::Start;
        else if (*on == "end") f.call = FaultCall::End;
        else throw UsageError{"--on takes talk, find, start or end"};
    }
    if (auto at = args.option("at")) f.at = ParseUnsigned(*at, "--at", 0xFFFFFFFFu);
    if (f.at == 0) throw UsageError{"--at counts from 1"};
    f.sticky = args.flag("sticky");

    int actions = 0;
    auto action = [&](FaultKind kind, uint32_t value = 0) {
        ++actions;
        f.kind = kind;
        f.value = value;
    };
    if (auto s = args.option("status")) action(FaultKind::Status, ParseUnsigned(*s, "--status", 0xFFFFFFFFu));
    if (auto s = args.option("talk-status")) {
        if (on && f.call != FaultCall::Talk) throw UsageError{"--talk-status is a talk fault"};
        f.call = FaultCall::Talk;
        action(FaultKind::Status, ParseUnsigned(*s, "--talk-status", 0xFFFFFFFFu));
    }
    if (args.flag("unplug")) action(FaultKind::Unplug);
    if (args.flag("bad-check")) action(FaultKind::BadCheck);
    if (args.flag("zero-counter")) action(FaultKind::ReplyCounter, 0);
    if (auto s = args.option("reply-counter"))
        action(FaultKind::ReplyCounter, ParseUnsigned(*s, "--reply-counter", 0xFFFFFFFFu));
    if (auto s = args.option("status-byte")) action(FaultKind::StatusByte, ParseUnsigned(*s, "--status-byte", 0xFF));
    if (auto s = args.option("proposal")) action(FaultKind::Proposal, ParseUnsigned(*s, "--proposal", 0xFF));
    args.finish();
    if (clear && actions > 0) throw UsageError{"--clear takes no fault action"};
    if (!clear && actions != 1) throw UsageError{"sim fault needs exactly one action (or --clear)"};
    const bool talkOnly = f.kind != FaultKind::Status && f.kind != FaultKind::Unplug;
    if (!clear && talkOnly && f.call != FaultCall::Talk) throw UsageError{"that fault exists only for talk"};

    const Bench bench = ReadyBench();
    Bench::IoLock io(bench);
    RequireHeld(io);
    SimToken t = LoadOrThrow(bench, ResolveToken(bench, selector));
    if (clear) t.faults.clear();
    else t.faults.push_back(f);
    SaveOrThrow(bench, t);
    if (!clear) std::printf("%s: fault %s\n", t.name.c_str(), sim::FaultToText(f).c_str());
    return kExitOk;
}

}  // namespace

int RunSim(std::vector<std::string> words) {
    SetCommandUsage(kSimUsage);
    if (words.empty()) throw UsageError{"sim needs a command"};
    const std::string command = words[0];
    words.erase(words.begin());
    if (command == "--help" || command == "-h" || command == "help") {
        std::puts(kSimUsage);
        return kExitOk;
    }
    Args args(words);
    if (args.flag("help")) {
        std::puts(kSimUsage);
        return kExitOk;
    }
    try {
        if (command == "list") return List(args);
        if (command == "add") return Add(args);
        if (command == "remove") return Remove(args);
        if (command == "show") return Show(args);
        if (command == "plug") return Plug(args, true);
        if (command == "unplug") return Plug(args, false);
        if (command == "fault") return SetFault(args);
        if (command == "latency") return RunSimLatency(args);
        if (command == "feed") return RunSimFeed(args);
    } catch (const UsageError& e) {
        std::fprintf(stderr, "brevonctl: %s\n%s\n", e.message.c_str(), kSimUsage);
        return kExitUsage;
    }
    throw UsageError{"unknown sim command '" + command + "'"};
}

}  // namespace brevon::cli
