// brevonctl line run against the simulator on every token behaviour it can
// play: with --format a used token is formatted, programmed and verified ok
// whatever the token decides where the program may not rely on it, a format
// the library claims without the token being wiped is never taken for one,
// and a token with a preset slot beyond the project's table never passes.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "files/project_file.h"
#include "frame/protocol.h"
#include "reliability/scratch_dir.h"
#include "sim/token_behaviour.h"
#include "support/background.h"
#include "support/brevonctl_run.h"
#include "support/sim_bench_fixture.h"
#include "support/sim_client.h"
#include "token/random.h"

namespace brevon::test {
namespace {

using nlohmann::json;

constexpr uint32_t kId = sim::kDefaultTokenId;

class LineBehaviourTest : public SimBenchFixture, public ::testing::WithParamInterface<sim::NamedBehaviour> {
protected:
    void SetUp() override {
        SimBenchFixture::SetUp();
        Project project;
        project.setProperties(DefaultProperties(kId));  // the simulator's default sizes
        project.RebuildTables();
        for (uint8_t i = 0; i < 16; ++i) project.SetMemRow(i, MakeBlock(static_cast<uint8_t>(0x10 * i)).data(), i < 2);
        for (uint8_t i = 0; i < 8; ++i)
            project.SetCntRow(i, static_cast<uint16_t>(100 + i), BRVNCC0_WRITE | BRVNCC0_READ, BRVNCC1_CONFIG_ENABLED);
        project.SetPassRow(0, MakeBlock(0xA0).data(), 0x7E, 0x3F);
        project.SetPassRow(1, MakeBlock(0xC0).data(), BRVNPC0_TOKEN | BRVNPC0_MEM_READ, BRVNPC1_CNT_READ);
        project.SetPassRow(3, MakeBlock(0xB0).data(), BRVNPC0_MEM_READ, 0);
        RandomGenerator random;
        ASSERT_TRUE(random.SeedFromOs());
        ASSERT_TRUE(SaveProjectFile(project, path("p.bvp"), "project pw", random).ok());
        std::ofstream(path("pw")) << "project pw\n";
    }

    std::string path(const std::string& name) const { return work_.file(name); }

    CliRun run() {
        return RunBrevonctl("line run '" + path("p.bvp") + "' --records '" + path("r.db") +
                                "' --create-records --password-file '" + path("pw") +
                                "' --count 1 --format --format-present",
                            path("ctl.err"), "timeout -s KILL 120");
    }

    json records() {
        const CliRun r = RunBrevonctl("line report '" + path("r.db") + "' --json", path("ctl.err"));
        EXPECT_EQ(r.exit, 0) << r.err;
        return json::parse(r.out).at("records");
    }

    // A token used before, with its data and rights, in the behaviour under test.
    sim::SimToken used() const {
        sim::SimToken t = sim::MakeProgrammedToken(kId, sim::kDefaultProperties, GetParam().behaviour);
        for (auto& m : t.memory) m = {MakeBlock(0x77), false};
        return t;
    }

    ScratchDir work_;
};

TEST_P(LineBehaviourTest, UsedTokenIsFormattedProgrammedAndVerified) {
    put(used());
    const CliRun r = run();
    EXPECT_EQ(r.exit, 0) << r.out << r.err;
    const json recs = records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0]["status"], "ok") << recs[0].dump();
    const sim::SimToken t = get("01020304");
    EXPECT_EQ(t.state, sim::TokenState::Programmed);
    EXPECT_EQ(t.memory[3].data, MakeBlock(0x30));
    EXPECT_EQ(t.behaviour, GetParam().behaviour);  // the token file keeps it
}

TEST_P(LineBehaviourTest, FormatClaimedWithoutTheWipeIsTheTokensFailedStep) {
    sim::SimToken t = used();
    // The format request's talk answers "not connected" and never reaches the token.
    t.faults.push_back({sim::FaultCall::Talk, sim::FaultKind::Status, kStatusNotConnected, 1, 0, false});
    put(t);
    const CliRun r = run();
    EXPECT_EQ(r.exit, 1) << r.out << r.err;
    const json recs = records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0]["status"], "failed");
    EXPECT_EQ(recs[0]["step"], "format");
    EXPECT_NE(recs[0]["message"].get<std::string>().find("Formatowanie Brevonu nie zostało potwierdzone!"),
              std::string::npos)
        << recs[0].dump();
    EXPECT_EQ(get("01020304").memory[3].data, MakeBlock(0x77));  // nothing was written
}

// A new token that arrived with a preset ninth slot: the line's verdict is
// programming's check, which compares the properties and probes the slot.
TEST_P(LineBehaviourTest, NewTokenWithASlotBeyondTheProjectsTableFailsItsCheck) {
    sim::Properties props = sim::kDefaultProperties;
    props[4] = 9;
    sim::SimToken t = sim::MakeFreshToken(kId, props, GetParam().behaviour);
    t.passwords[8].config1 = 0x7E;
    t.passwords[8].config2 = 0x3F;
    put(t);
    const CliRun r = RunBrevonctl("line run '" + path("p.bvp") + "' --records '" + path("r.db") +
                                      "' --create-records --password-file '" + path("pw") + "' --count 1",
                                  path("ctl.err"), "timeout -s KILL 120");
    EXPECT_EQ(r.exit, 1) << r.out << r.err;
    const json recs = records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0]["status"], "failed");
    EXPECT_EQ(recs[0]["step"], "verify");
    const std::string message = recs[0]["message"].get<std::string>();
    EXPECT_NE(message.find("tablica haseł: 9 zamiast 8"), std::string::npos) << message;
    EXPECT_NE(message.find("hasło 8 (prawo odczytu pamięci: Brevon pozwala, projekt nie)"), std::string::npos)
        << message;
}

// The feeder plugs tokens of a behaviour, one after another, as an operator
// would: every one of them ends verified and recorded.
TEST_P(LineBehaviourTest, FedTokensOfTheBehaviourEndOk) {
    Background feeder({"sim", "feed", "3", "--events", path("events"), "--keep", "--behaviour", GetParam().name},
                      path("feed.out"), path("feed.err"));
    const CliRun r = RunBrevonctl("line run '" + path("p.bvp") + "' --records '" + path("r.db") +
                                      "' --create-records --password-file '" + path("pw") + "' --count 3 --events '" + path("events") + "'",
                                  path("ctl.err"), "timeout -s KILL 120");
    EXPECT_EQ(r.exit, 0) << r.out << r.err;
    const json recs = records();
    ASSERT_EQ(recs.size(), 3u);
    for (const auto& rec : recs) EXPECT_EQ(rec["status"], "ok") << rec.dump();
    for (const std::string& name : bench().tokenNames()) EXPECT_EQ(get(name).behaviour, GetParam().behaviour) << name;
}

INSTANTIATE_TEST_SUITE_P(Behaviours, LineBehaviourTest, ::testing::ValuesIn(sim::NamedBehaviours()),
                         [](const auto& tp) {
                             std::string name = tp.param.name;
                             for (char& c : name)
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             return name;
                         });

}  // namespace
}  // namespace brevon::test
