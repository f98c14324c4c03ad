// The bench's pace and its feeder, run as a production line meets them:
// brevonctl sim latency slows every exchange, brevonctl sim feed plugs fresh
// tokens one after another in a background process.
#include <gtest/gtest.h>

#include <chrono>

#include "sim/bench.h"
#include "support/background.h"
#include "support/brevonctl_run.h"
#include "support/sim_bench_fixture.h"
#include "support/sim_client.h"

namespace brevon::test {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t kId = sim::kDefaultTokenId;

class SimFeedTest : public SimBenchFixture {
protected:
    std::filesystem::path file(const std::string& name) const { return std::filesystem::path(dir.path()) / name; }

    // What a line does with a token: find it, hold a session, let it go.
    bool useToken() {
        auto& lib = SimLibrary::Get();
        void* h = nullptr;
        if (lib.findToken(&h, 10, kId, 0x00, 0, nullptr, nullptr) != 0) return false;
        lib.startSession(h, 1);
        lib.endSession(h);
        lib.freeToken(h);
        return true;
    }
    bool tokenFound() {
        auto& lib = SimLibrary::Get();
        void* h = nullptr;
        if (lib.findToken(&h, 10, kId, 0x00, 0, nullptr, nullptr) != 0) return false;
        lib.freeToken(h);
        return true;
    }
    size_t pluggedTokens() {
        size_t n = 0;
        for (const auto& name : bench().tokenNames()) {
            const auto t = bench().load(name);
            if (t && t->plugged) ++n;
        }
        return n;
    }
};

TEST_F(SimFeedTest, LatencyIsSpentOnEveryExchangeAndCanBeTakenAway) {
    put(sim::MakeFreshToken(kId));
    const auto timeTalks = [&](int talks) {
        auto& lib = SimLibrary::Get();
        void* h = nullptr;
        EXPECT_EQ(lib.findToken(&h, 10, kId, 0xFF, 0, nullptr, nullptr), 0u);
        lib.startSession(h, 1);
        uint8_t req[16] = {}, ctl[16] = {}, data[16], rctl[16];
        uint32_t counter = 0;
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < talks; ++i) lib.talk(h, 10, 0, req, ctl, &counter, data, rctl);
        const auto spent = std::chrono::steady_clock::now() - start;
        lib.endSession(h);
        lib.freeToken(h);
        return spent;
    };
    const auto err = file("err");
    ASSERT_EQ(RunBrevonctl("sim latency 20", err).exit, 0);
    EXPECT_GE(timeTalks(5), 100ms);
    ASSERT_EQ(RunBrevonctl("sim latency 0.5", err).exit, 0);
    EXPECT_EQ(bench().latencyMicros(), 500u);
    ASSERT_EQ(RunBrevonctl("sim latency 0", err).exit, 0);
    EXPECT_EQ(bench().latencyMicros(), 0u);
    EXPECT_LT(timeTalks(5), 100ms);
    for (const char* bad : {"fast", "-1", "1.2345", "20000", ""}) {
        EXPECT_EQ(RunBrevonctl(std::string("sim latency '") + bad + "'", err).exit, 2) << bad;
    }
}

TEST_F(SimFeedTest, FeederTakesAFinishedTokenAwayAndPlugsTheNextOnlyAfterTheLineSawTheBenchEmpty) {
    Background feeder({"sim", "feed", "3", "--idle", "50", "--keep"}, file("feed.out"), file("feed.err"));
    for (int token = 1; token <= 3; ++token) {
        ASSERT_TRUE(WaitUntil([&] { return tokenFound(); }, 10s)) << "token " << token << "\n" << feeder.err();
        EXPECT_EQ(pluggedTokens(), 1u);
        // Unused, the token stays however long the line takes to come.
        std::this_thread::sleep_for(150ms);
        ASSERT_TRUE(tokenFound());
        ASSERT_TRUE(useToken());
        // Finished with: the feeder takes it away (unplugged, kept for inspection).
        ASSERT_TRUE(WaitUntil([&] { return pluggedTokens() == 0; }, 10s)) << feeder.out();
        if (token < 3) {
            // No next token until a search has found none.
            std::this_thread::sleep_for(100ms);
            EXPECT_EQ(pluggedTokens(), 0u);
            EXPECT_FALSE(tokenFound());  // this search is the signal
        }
    }
    const auto exit = feeder.wait(10s);
    ASSERT_TRUE(exit) << feeder.out();
    EXPECT_EQ(*exit, 0);
    EXPECT_EQ(bench().tokenNames().size(), 3u);
    EXPECT_NE(feeder.out().find("plugged 01020304-3 (3/3)"), std::string::npos) << feeder.out();
}

TEST_F(SimFeedTest, FeederPlugsTheNextWhenSomeoneElseRemovedTheTokenAndStopsOnSignal) {
    Background feeder({"sim", "feed", "5", "--idle", "10000"}, file("feed.out"), file("feed.err"));
    ASSERT_TRUE(WaitUntil([&] { return pluggedTokens() == 1; }, 10s));
    const std::string first = bench().tokenNames().at(0);
    ASSERT_EQ(bench().remove(first).text(), "");
    EXPECT_FALSE(tokenFound());
    ASSERT_TRUE(WaitUntil([&] { return pluggedTokens() == 1; }, 10s)) << feeder.out();
    feeder.signal(SIGTERM);
    const auto exit = feeder.wait(5s);
    ASSERT_TRUE(exit);
    EXPECT_EQ(*exit, 0);
    EXPECT_EQ(RunBrevonctl("sim feed 0", file("err")).exit, 2);
}

}  // namespace
}  // namespace brevon::test
