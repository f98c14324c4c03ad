// brevonctl sim latency | feed: a realistic pace for the simulated tokens and
// an operator who plugs fresh tokens into a production line one after another.
#include <signal.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "cli/cli_common.h"
#include "cli/commands.h"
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

// "1", "0.5", "2.25": milliseconds with at most three decimals, as microseconds.
uint32_t ParseMillis(const std::string& text) {
    uint64_t micros = 0;
    int decimals = -1;
    bool digits = false;
    for (char c : text) {
        if (c == '.' && decimals < 0) {
            decimals = 0;
            continue;
        }
        if (c < '0' || c > '9' || decimals == 3) throw UsageError{"bad milliseconds '" + text + "'"};
        micros = micros * 10 + static_cast<uint64_t>(c - '0');
        digits = true;
        if (decimals >= 0) ++decimals;
        if (micros > uint64_t{kMaxLatencyMicros} * 1000) throw UsageError{"latency above 10000 ms"};
    }
    if (!digits) throw UsageError{"bad milliseconds '" + text + "'"};
    for (int d = decimals < 0 ? 0 : decimals; d < 3; ++d) micros *= 10;
    if (micros > kMaxLatencyMicros) throw UsageError{"latency above 10000 ms"};
    return static_cast<uint32_t>(micros);
}

Bench ReadyFeedBench() {
    Bench bench = Bench::Default();
    if (const Result ready = bench.ensureReady(); !ready) throw std::runtime_error(ready.text());
    return bench;
}

bool TokenPresent(const Bench& bench, const std::string& name) {
    const auto t = bench.load(name);
    return t && t->plugged;
}

}  // namespace

int RunSimLatency(Args& args) {
    const std::string text = args.positional("MS");
    args.finish();
    const uint32_t micros = ParseMillis(text);
    const Bench bench = ReadyFeedBench();
    if (const Result set = bench.setLatencyMicros(micros); !set) throw std::runtime_error(set.text());
    return kExitOk;
}

int RunSimFeed(Args& args) {
    const std::string countText = args.positional("N");
    const auto idText = args.option("id");
    const auto idleText = args.option("idle");
    const bool keep = args.flag("keep");
    const bool programmed = args.flag("programmed");
    args.finish();
    char* end = nullptr;
    errno = 0;
    const unsigned long count = std::strtoul(countText.c_str(), &end, 10);
    if (countText.empty() || countText[0] < '0' || countText[0] > '9' || *end != '\0' || errno != 0 || count == 0 ||
        count > 1'000'000)
        throw UsageError{"sim feed: N must be a number of tokens from 1 to 1000000"};
    uint32_t id = sim::kDefaultTokenId;
    if (idText) {
        const auto parsed = ParseHexId(*idText);
        if (!parsed) throw UsageError{"bad ID '" + *idText + "'"};
        id = *parsed;
    }
    const int64_t idleNanos = static_cast<int64_t>(idleText ? ParseMillis(*idleText) : 200'000) * 1000;

    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);

    const Bench bench = ReadyFeedBench();
    for (unsigned long fed = 0; fed < count && !gStop; ++fed) {
        std::string name;
        {
            Bench::IoLock io(bench);
            sim::SimToken t = programmed ? sim::MakeProgrammedToken(id) : sim::MakeFreshToken(id);
            t.name = bench.freeNameFor(id);
            if (const Result saved = bench.save(t); !saved) throw std::runtime_error(saved.text());
            name = t.name;
        }
        std::printf("plugged %s (%lu/%lu)\n", name.c_str(), fed + 1, count);
        std::fflush(stdout);

        // The line has finished with a token when it has had a session on it
        // (the lock file exists: a removed token takes its lock file along)
        // and no session has started, talked or ended for the idle time.
        bool takenAway = false;
        int64_t gone = CoarseNow();
        while (!gStop) {
            if (!TokenPresent(bench, name)) break;  // someone else took it away
            gone = CoarseNow();
            const int64_t activity = Bench::modifiedNanos(bench.lockPath(name));
            if (activity != 0 && CoarseNow() - activity >= idleNanos) {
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
                if (!done) throw std::runtime_error(done.text());
                gone = CoarseNow();
                takenAway = true;
                break;
            }
            Pause();
        }
        if (gStop) break;
        std::printf("%s %s\n", takenAway ? (keep ? "unplugged" : "removed") : "gone", name.c_str());
        std::fflush(stdout);
        if (fed + 1 == count) break;
        // A search at the same coarse tick as the last sighting may have come before it: wait for a later one.
        while (!gStop && Bench::modifiedNanos(bench.emptySearchPath()) <= gone &&
               CoarseNow() - gone < kEmptySearchWaitNanos)
            Pause();
    }
    return kExitOk;
}

}  // namespace brevon::cli
