#pragma once
// A test on a private simulator bench without the demonstration token, with
// the simulator's counters cleared first. Afterwards every path of the test
// must have released what it found and ended what it started.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "sim/bench.h"
#include "support/sim_client.h"

namespace brevon::test {

class SimBenchFixture : public ::testing::Test {
protected:
    void SetUp() override {
        SimLibrary::Get().reset();
        ASSERT_EQ(bench().ensureReady().text(), "");
        ASSERT_EQ(bench().remove("01020304").text(), "");  // the bench's demo token
    }
    void TearDown() override {
        EXPECT_EQ(SimLibrary::Get().openHandleCount(), 0u);
        EXPECT_EQ(SimLibrary::Get().startedSessionCount(), 0u);
        SimLibrary::Get().reset();
    }

    sim::Bench bench() const { return sim::Bench(dir.path()); }
    void put(const sim::SimToken& t) {
        ASSERT_EQ(bench().save(t).text(), "");
    }
    sim::SimToken get(const std::string& name) const {
        auto t = bench().load(name);
        if (!t) throw std::runtime_error("token file missing: " + name);
        return *t;
    }

    SimBenchDir dir;
};

}  // namespace brevon::test
