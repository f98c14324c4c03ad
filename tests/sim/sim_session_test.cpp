// The simulator's library calls and the token's session protocol, driven
// through the exported C interface of libbrevon.so.
#include <gtest/gtest.h>

#include "sim/bench.h"
#include "support/sim_client.h"
#include "token/commands.h"

namespace brevon::test {
namespace {

using sim::Bench;
using sim::SimToken;

class SimSessionTest : public ::testing::Test {
protected:
    void SetUp() override { SimLibrary::Get().reset(); }
    void TearDown() override {
        // Every path of every test releases what it found.
        EXPECT_EQ(SimLibrary::Get().openHandleCount(), 0u);
        EXPECT_EQ(SimLibrary::Get().startedSessionCount(), 0u);
        SimLibrary::Get().reset();
    }

    Bench bench() const { return Bench(dir.path()); }
    void put(const SimToken& token) {
        ASSERT_EQ(bench().ensureReady().text(), "");
        ASSERT_EQ(bench().save(token).text(), "");
    }
    SimToken get(const std::string& name) {
        auto t = bench().load(name);
        if (!t) throw std::runtime_error("token file missing: " + name);
        return *t;
    }

    // A programmed token with password i = `i` repeated, config from the arguments.
    SimToken programmed(uint32_t id, std::vector<std::pair<uint8_t, uint8_t>> configs) {
        sim::Properties p = sim::kDefaultProperties;
        p[4] = static_cast<uint32_t>(configs.size());
        SimToken t = sim::MakeProgrammedToken(id, p);
        for (size_t i = 0; i < configs.size(); ++i) {
            t.passwords[i].key = MakeBlock(static_cast<uint8_t>(0x10 * (i + 1)));
            t.passwords[i].config1 = configs[i].first;
            t.passwords[i].config2 = configs[i].second;
        }
        return t;
    }
    static std::vector<Block> keysOf(const SimToken& t) {
        std::vector<Block> keys;
        for (const auto& p : t.passwords) keys.push_back(p.key);
        return keys;
    }

    SimBenchDir dir;
};

TEST_F(SimSessionTest, VersionReportsInterfaceTwo) {
    uint32_t a = 0, b = 0, c = 0;
    EXPECT_EQ(SimLibrary::Get().getVersion(&a, &b, &c), 0u);
    EXPECT_EQ(c, 2u);
    EXPECT_NE(SimLibrary::Get().getVersion(nullptr, &b, &c), 0u);
}

TEST_F(SimSessionTest, FirstUseCreatesOneFreshDefaultTokenOnlyOnce) {
    void* handle = nullptr;
    uint32_t count = 8;
    uint32_t props[8] = {};
    ASSERT_EQ(SimLibrary::Get().findToken(&handle, 10, 0x01020304, 0xFF, 0, &count, props), 0u);
    EXPECT_EQ(count, 8u);
    const uint32_t expected[8] = {0x01020304, 16, 1, 16, 8, 15, 8, 10};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(props[i], expected[i]) << i;
    SimLibrary::Get().freeToken(handle);
    EXPECT_EQ(get("01020304").state, sim::TokenState::Fresh);

    // Removing every token must not bring the default one back.
    ASSERT_TRUE(bench().remove("01020304"));
    handle = nullptr;
    EXPECT_EQ(SimLibrary::Get().findToken(&handle, 10, 0x01020304, 0xFF, 0, nullptr, nullptr), 0x600u);
    EXPECT_EQ(handle, nullptr);
    EXPECT_TRUE(bench().tokenNames().empty());
}

TEST_F(SimSessionTest, PropertiesAreCutToTheCallersCapacity) {
    void* handle = nullptr;
    uint32_t count = 3;
    uint32_t props[8] = {};
    ASSERT_EQ(SimLibrary::Get().findToken(&handle, 10, 0x01020304, 0xFF, 0, &count, props), 0u);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(props[2], 1u);
    EXPECT_EQ(props[3], 0u);
    SimLibrary::Get().freeToken(handle);
}

TEST_F(SimSessionTest, FindMatchesByMaskOverTheLowestByteAndPosition) {
    put(sim::MakeFreshToken(0x0A0B0C11));
    put(sim::MakeFreshToken(0x0A0B0C21));
    SimToken unplugged = sim::MakeFreshToken(0x0A0B0C31);
    unplugged.plugged = false;
    put(unplugged);
    struct Case {
        uint32_t id;
        uint8_t mask;
        uint8_t position;
        uint32_t status;
        uint32_t foundId;
    };
    const Case cases[] = {
        {0x0A0B0C11, 0xFF, 0, 0, 0x0A0B0C11},     // exact
        {0x0A0B0C11, 0xFF, 1, 0x600, 0},          // no second exact match
        {0x0A0B0C99, 0x00, 0, 0, 0x0A0B0C11},     // low byte ignored: first in file order
        {0x0A0B0C99, 0x00, 1, 0, 0x0A0B0C21},     // ... and the second
        {0x0A0B0C99, 0x00, 2, 0x600, 0},          // the unplugged one does not count
        {0x0A0B0C01, 0x0F, 1, 0, 0x0A0B0C21},     // custom mask: only the low nibble compared
        {0x0A0B0C31, 0xFF, 0, 0x600, 0},          // unplugged
        {0x0A0B0D11, 0x00, 0, 0x600, 0},          // upper bytes always compared
    };
    for (const auto& c : cases) {
        void* handle = nullptr;
        uint32_t count = 1;
        uint32_t id = 0;
        EXPECT_EQ(SimLibrary::Get().findToken(&handle, 10, c.id, c.mask, c.position, &count, &id), c.status)
            << std::hex << c.id << " mask " << int(c.mask) << " pos " << int(c.position);
        if (c.status == 0) {
            EXPECT_EQ(id, c.foundId);
            SimLibrary::Get().freeToken(handle);
        } else {
            EXPECT_EQ(handle, nullptr);
        }
    }
}

TEST_F(SimSessionTest, FreshTokenProgrammingSessionRoundTrip) {
    SimClient c;
    ASSERT_EQ(c.find(0x01020304), 0u);
    ASSERT_EQ(c.start(), 0u);
    const SimReply open = c.openProgramming();
    ASSERT_EQ(open.status, 0u);
    EXPECT_EQ(open.counter, 0u);
    EXPECT_FALSE(open.damaged);
    EXPECT_EQ(open.statusByte, 0u);
    EXPECT_EQ(open.second, 1u);  // a fresh token proposes 1

    const Block sector = MakeBlock(0xC0);
    SimReply w = c.exchange(0x12, 5, sector);
    EXPECT_EQ(w.status, 0u);
    EXPECT_NE(w.counter, 0u);
    EXPECT_FALSE(w.damaged);
    EXPECT_EQ(w.statusByte, 0u);
    SimReply r = c.exchange(0x11, 5);
    EXPECT_FALSE(r.damaged);
    EXPECT_EQ(r.statusByte, 0u);
    EXPECT_EQ(r.data, sector);
    EXPECT_NE(r.counter, w.counter);  // every reply has its own keystream
    c.close();
    EXPECT_EQ(get("01020304").memory[5].data, sector);  // written back to the bench file
}

TEST_F(SimSessionTest, ProgrammedTokenDerivesTheKeyFromTheProposedPassword) {
    // Password 2 may be proposed by the token; password 0 opens.
    SimToken t = programmed(0x11223344, {{0x08, 0}, {0x10, 0}, {0x01 | 0x08, 0}});
    put(t);
    SimClient c;
    ASSERT_EQ(c.find(0x11223344), 0u);
    ASSERT_EQ(c.start(), 0u);
    const SimReply open = c.open(0, keysOf(t));
    ASSERT_EQ(open.status, 0u);
    EXPECT_EQ(open.statusByte, 0u);
    EXPECT_EQ(open.second, 2u);
    const SimReply r = c.exchange(0x11, 0);
    EXPECT_FALSE(r.damaged);
    EXPECT_EQ(r.statusByte, 0u);
    c.close();
}

TEST_F(SimSessionTest, WithoutATokenPasswordTheTokenProposesTheProgramsOwn) {
    SimToken t = programmed(0x11223344, {{0x08, 0}, {0x08, 0}});
    put(t);
    SimClient c;
    ASSERT_EQ(c.find(0x11223344), 0u);
    ASSERT_EQ(c.start(), 0u);
    const SimReply open = c.open(1, keysOf(t));
    EXPECT_EQ(open.second, 1u);
    EXPECT_FALSE(c.exchange(0x11, 0).damaged);
    c.close();
}

TEST_F(SimSessionTest, RequestsTheTokenCannotAuthenticateGetReplyCounterZero) {
    SimToken t = programmed(0x11223344, {{0x08, 0}, {0x08, 0}});
    put(t);
    SimClient c;
    ASSERT_EQ(c.find(0x11223344), 0u);
    ASSERT_EQ(c.start(), 0u);

    // No session open yet.
    EXPECT_EQ(c.exchange(0x11, 0).counter, 0u);

    ASSERT_EQ(c.open(0, keysOf(t)).statusByte, 0u);
    // A damaged check field (one request byte flipped after the check was made).
    {
        uint8_t data[16] = {};
        uint8_t control[16] = {0x11, 0};
        ++c.sequence;
        MakeCheckField(data, control, Settings().checkFieldFill);
        data[3] ^= 1;
        ApplyKeystream(data, c.sequence, c.key.data(), 0, 0);
        ApplyKeystream(control, c.sequence, c.key.data(), 1, 0);
        uint32_t counter = 77;
        uint8_t rd[16], rc[16];
        EXPECT_EQ(SimLibrary::Get().talk(c.handle, 10, c.sequence, data, control, &counter, rd, rc), 0u);
        EXPECT_EQ(counter, 0u);
    }
    // The wrong key.
    {
        const Block saved = c.key;
        c.key[0] ^= 0x80;
        EXPECT_EQ(c.exchange(0x11, 0).counter, 0u);
        c.key = saved;
    }
    // A replayed sequence number.
    EXPECT_NE(c.exchange(0x11, 0).counter, 0u);
    --c.sequence;
    EXPECT_EQ(c.exchange(0x11, 0).counter, 0u);
    // The session still works with the right frame.
    EXPECT_NE(c.exchange(0x11, 0).counter, 0u);
    // After the close request the session is gone.
    EXPECT_EQ(c.closeRequest(), 0u);
    EXPECT_EQ(c.exchange(0x11, 0).counter, 0u);
    c.end();
    c.release();
}

TEST_F(SimSessionTest, DamagedOpenFrameIsRefusedInTheClear) {
    SimClient c;
    ASSERT_EQ(c.find(0x01020304), 0u);
    ASSERT_EQ(c.start(), 0u);
    uint8_t data[16] = {1, 2, 3};
    uint8_t control[16] = {0x01, 0};
    MakeCheckField(data, control, Settings().checkFieldFill);
    control[9] ^= 0x10;
    uint32_t counter = 5;
    uint8_t rd[16], rc[16];
    EXPECT_EQ(SimLibrary::Get().talk(c.handle, 10, 0, data, control, &counter, rd, rc), 0u);
    EXPECT_EQ(counter, 0u);
    EXPECT_FALSE(VerifyCheckField(rd, rc, Settings().checkFieldFill));
    EXPECT_EQ(rc[0], 0x11);
    // Nothing was opened.
    EXPECT_EQ(c.exchange(0x11, 0).counter, 0u);
    c.end();
    c.release();
}

TEST_F(SimSessionTest, TalkWithoutStartedSessionIsAnAccessProblem) {
    SimClient c;
    ASSERT_EQ(c.find(0x01020304), 0u);
    EXPECT_EQ(c.openProgramming().status, 0x700u);
    ASSERT_EQ(c.start(), 0u);
    EXPECT_EQ(c.openProgramming().status, 0u);
    c.close();
    // Unknown handles are refused, not followed.
    int bogus = 0;
    EXPECT_EQ(SimLibrary::Get().freeToken(&bogus), 0x900u);
    EXPECT_EQ(SimLibrary::Get().startSession(&bogus, 1), 0x900u);
}

TEST_F(SimSessionTest, ReplyCounterIsNeverZeroAndSkipsRepeatingKeystreams) {
    SimClient c;
    ASSERT_EQ(c.find(0x01020304), 0u);
    ASSERT_EQ(c.start(), 0u);
    ASSERT_EQ(c.openProgramming().second, 1u);
    std::vector<uint32_t> counters;
    for (int i = 0; i < 50; ++i) {
        const SimReply r = c.exchange(0x11, 0);
        ASSERT_NE(r.counter & 0xFFFFFFu, 0u);
        counters.push_back(r.counter & 0xFFFFFFu);
    }
    std::sort(counters.begin(), counters.end());
    EXPECT_EQ(std::adjacent_find(counters.begin(), counters.end()), counters.end());
    c.close();
}

}  // namespace
}  // namespace brevon::test
