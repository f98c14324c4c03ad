// brevonctl sim latency | feed: a realistic pace for the simulated tokens and
// an operator who plugs fresh tokens into a production line one after another.
#include <signal.h>
#include <time.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <string>

#include "cli/cli_commands_common.h"
#include "cli/cli_sim_bench.h"
#include "platform/text_codec.h"
#include "sim/bench.h"

namespace brevon::cli {

namespace {

using sim::Bench;

using sim::kMaxLatencyMicros;
constexpr int64_t kPollNanos = 5'000'000;
// After taking a token away the feeder waits until the program has seen the
// bench empty, so a line that waits for removal cannot miss it; a program
// that no longer searches does not hold the feeder up longer than this.
constexpr int64_t kEmptySearchWaitNanos = 3'000'000'000;

std::atomic<bool> gStop{false};

void OnSignal(int) { gStop = true; }

// File times come from the kernel's coarse clock; compare them with the same.
int64_t CoarseNow() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME_COARSE, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

void Pause() {
    timespec wait{0, kPollNanos};
    nanosleep(&wait, nullptr);
}

// Milliseconds as microseconds, at most kMaxLatencyMicros (a usage error otherwise).
uint32_t MillisOption(const std::string& text) {
    const auto micros = ParseMillis(text);
    if (!micros) throw UsageError("bad milliseconds '" + text + "'");
    if (*micros > kMaxLatencyMicros) throw UsageError("latency above 10000 ms");
    return static_cast<uint32_t>(*micros);
}

bool TokenPresent(const Bench& bench, const std::string& name) {
    const auto t = bench.load(name);
    return t && t->plugged;
}

struct FeedOptions {
    unsigned long count = 0;
    uint32_t id = sim::kDefaultTokenId;
    int64_t idleNanos = 0;
    bool keep = false;
    bool programmed = false;
    sim::TokenBehaviour behaviour;
    // The line's events file: a token is taken away when the line asks for
    // it, not after a guess at how long the line may pause.
    std::string events;
    bool idleToo = false;
};

FeedOptions FeedOptionsOf(const Invocation& in) {
    FeedOptions options;
    const auto count = ParseDecimal(in.positional(0));
    if (!count || *count == 0 || *count > 1'000'000)
        throw UsageError("sim feed: N must be a number of tokens from 1 to 1000000");
    options.count = static_cast<unsigned long>(*count);
    if (const auto& idText = in.value("id")) {
        const auto parsed = ParseHexId(*idText);
        if (!parsed) throw UsageError("bad ID '" + *idText + "'");
        options.id = *parsed;
    }
    const auto& idle = in.value("idle");
    options.idleNanos = static_cast<int64_t>(idle ? MillisOption(*idle) : 200'000) * 1000;
    // With the events followed, the idle time is only a fallback when asked
    // for (a line killed in the middle of a token never lets it go).
    options.idleToo = idle.has_value();
    options.keep = in.flag("keep");
    options.programmed = in.flag("programmed");
    options.behaviour = BehaviourOption(in.value("behaviour"));
    if (const auto& events = in.value("events")) options.events = *events;
    return options;
}

// A fresh (or programmed) token plugged in under the next free name.
ResultOr<std::string> PlugNext(const Bench& bench, const FeedOptions& options) {
    Bench::IoLock io(bench);
    sim::SimToken t = options.programmed
                          ? sim::MakeProgrammedToken(options.id, sim::kDefaultProperties, options.behaviour)
                          : sim::MakeFreshToken(options.id, sim::kDefaultProperties, options.behaviour);
    t.name = bench.freeNameFor(options.id);
    if (const Result saved = bench.save(t); !saved) return BenchFailure(saved.text());
    return t.name;
}

// The feeder takes the token away itself: removed, or unplugged with --keep.
Result TakeAway(const Bench& bench, const std::string& name, bool keep) {
    Bench::IoLock io(bench);
    Result done;
    if (keep) {
        auto t = bench.load(name);
        if (t) {
            t->plugged = false;
            done = bench.save(*t);
        }
    } else {
        done = bench.remove(name);
    }
    return done ? Result::Ok() : BenchFailure(done.text());
}

enum class Departure { Gone, TakenAway, Stopped };

// How many times the line has let a token go so far: each wait for a
// removal, and the run's end (the last token's removal is not awaited).
// A file not there yet has none; a line still being written is not counted.
unsigned long ReleasesIn(const std::string& events) {
    std::ifstream in(events);
    unsigned long releases = 0;
    std::string line;
    while (std::getline(in, line)) {
        if (in.eof()) break;  // no newline yet: the event is still being written
        if (line.find("\"event\":\"waiting_for_removal\"") != std::string::npos ||
            line.find("\"event\":\"run_ended\"") != std::string::npos)
            ++releases;
    }
    return releases;
}

// Waits until the line has finished with the token: it has had a session on
// it (the lock file exists: a removed token takes its lock file along) and no
// session has started, talked or ended for the idle time. `gone` is when it
// was last seen.
ResultOr<Departure> AwaitDeparture(const Bench& bench, const std::string& name, const FeedOptions& options,
                                   unsigned long released, int64_t& gone) {
    gone = CoarseNow();
    while (!gStop) {
        if (!TokenPresent(bench, name)) return Departure::Gone;  // someone else took it away
        gone = CoarseNow();
        bool done = !options.events.empty() && ReleasesIn(options.events) > released;
        if (!done && (options.events.empty() || options.idleToo)) {
            const int64_t activity = Bench::modifiedNanos(bench.lockPath(name));
            done = activity != 0 && CoarseNow() - activity >= options.idleNanos;
        }
        if (done) {
            if (const Result taken = TakeAway(bench, name, options.keep); !taken) return taken;
            gone = CoarseNow();
            return Departure::TakenAway;
        }
        Pause();
    }
    return Departure::Stopped;
}

// A search at the same coarse tick as the last sighting may have come before it: waits for a later one.
void AwaitEmptySearch(const Bench& bench, int64_t gone) {
    while (!gStop && Bench::modifiedNanos(bench.emptySearchPath()) <= gone &&
           CoarseNow() - gone < kEmptySearchWaitNanos)
        Pause();
}

}  // namespace

int RunSimLatency(const Invocation& in) {
    const uint32_t micros = MillisOption(in.positional(0));
    const ResultOr<Bench> bench = ReadyBench();
    if (!bench) return ReportFailure(bench.result());
    if (const Result set = bench->setLatencyMicros(micros); !set) return ReportFailure(BenchFailure(set.text()));
    return kExitOk;
}

int RunSimFeed(const Invocation& in) {
    const FeedOptions options = FeedOptionsOf(in);
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);

    const ResultOr<Bench> bench = ReadyBench();
    if (!bench) return ReportFailure(bench.result());
    for (unsigned long fed = 0; fed < options.count && !gStop; ++fed) {
        // What the events file held before this token came: only a later release is this token's.
        const unsigned long released = options.events.empty() ? 0 : ReleasesIn(options.events);
        const ResultOr<std::string> name = PlugNext(*bench, options);
        if (!name) return ReportFailure(name.result());
        std::printf("plugged %s (%lu/%lu)\n", name->c_str(), fed + 1, options.count);
        std::fflush(stdout);
        int64_t gone = 0;
        const ResultOr<Departure> departure = AwaitDeparture(*bench, *name, options, released, gone);
        if (!departure) return ReportFailure(departure.result());
        if (*departure == Departure::Stopped || gStop) break;
        const bool taken = *departure == Departure::TakenAway;
        std::printf("%s %s\n", taken ? (options.keep ? "unplugged" : "removed") : "gone", name->c_str());
        std::fflush(stdout);
        if (fed + 1 == options.count) break;
        AwaitEmptySearch(*bench, gone);
    }
    return kExitOk;
}

}  // namespace brevon::cli
