// The token's command rules: rights of the opening password, index ranges,
// counter rules, write locks, the cipher commands and usage counters.
#include <gtest/gtest.h>

#include "sim/bench.h"
#include "support/sim_client.h"
#include "cipher/aes.h"
#include "token/commands.h"

namespace brevon::test {
namespace {

using sim::Bench;
using sim::SimToken;

// The four bytes all differ, so a test can tell in which order the id appears. The encrypted
// counter block must hold 0x21, 0x22, 0x23, 0x24 in bytes 4 to 7, high byte first.
constexpr uint32_t kId = 0x21222324;

// Password numbers of the test token.
enum : uint8_t { kAll = 0, kReadOnly = 1, kCipherKey = 2, kPlainKey = 3, kWritable = 4 };

class SimCommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        SimLibrary::Get().reset();
        ASSERT_EQ(bench().ensureReady().text(), "");
        put(base());
    }
    void TearDown() override {
        EXPECT_EQ(SimLibrary::Get().openHandleCount(), 0u);
        SimLibrary::Get().reset();
    }

    Bench bench() const { return Bench(dir.path()); }
    void put(const SimToken& t) { ASSERT_TRUE(bench().save(t)); }
    SimToken get() { return *bench().load(base().name); }

    // A programmed token: 8 sectors of which 4 lockable, 5 passwords, 4 counters.
    static SimToken base() {
        // The valid indexes follow from these sizes: sectors 0 to 7, lockable sectors 0 to 3,
        // passwords 0 to 4, counters 0 to 3. The range tests use the first index past each end (8,
        // 4, 5 and 4), so changing a size here means changing those cases too.
        sim::Properties p{kId, 8, 1, 4, 5, 15, 4, 10};
        SimToken t = sim::MakeProgrammedToken(kId, p);
        // The rows are in the order of the password numbers above: row 2 is kCipherKey, row 4 is
        // kWritable. Reordering one without the other would give the tests the wrong rights.
        const std::pair<uint8_t, uint8_t> configs[5] = {
            {0xFE, 0x3F},                                                             // every right
            {BRVNPC0_MEM_READ, 0},                                                    // memory reads only
            {0, BRVNPC1_ENCRYPT_PASS | BRVNPC1_DECRYPT_PASS | BRVNPC1_CNT_ENCRYPT_PASS},  // a cipher key
            {BRVNPC0_MEM_READ, 0},                                                    // a key for nothing
            {BRVNPC0_MEM_READ, BRVNPC1_WRITE_ENABLED | BRVNPC1_CONFIG_ENABLED},       // may be rewritten
        };
        // The key seeds differ, from 0x11 for password 0 to 0x55 for password 4, so that using the
        // wrong password's key can be noticed.
        for (uint8_t i = 0; i < 5; ++i) {
            t.passwords[i].key = MakeBlock(static_cast<uint8_t>(0x11 * (i + 1)), 3);
            t.passwords[i].config1 = configs[i].first;
            t.passwords[i].config2 = configs[i].second;
        }
        // With both bytes cleared, a counter permits no command of its own and counts no usage.
        // The 0x32 counter cases rely on this, and a test that needs a counter sets just the bits
        // it is about.
        for (auto& c : t.counters) {
            c.config1 = 0;
            c.config2 = 0;
        }
        for (uint8_t i = 0; i < 8; ++i) t.memory[i].data = MakeBlock(static_cast<uint8_t>(i * 16));
        // Sector 0 is the locked one for the write refusal case. Tests that need a writable sector
        // use another index.
        t.memory[0].locked = true;
        return t;
    }
    static std::vector<Block> keys(const SimToken& t) {
        std::vector<Block> k;
        for (const auto& p : t.passwords) k.push_back(p.key);
        return k;
    }

    // One command in its own session opened with password `pw`.
    SimReply run(uint8_t pw, uint8_t op, uint8_t index, const Block& payload = {}, uint8_t argument = 0) {
        // The keys come from the token as stored now, so a session still opens after an earlier
        // command has replaced a key.
        const SimToken t = get();
        SimClient c;
        EXPECT_EQ(c.find(kId), 0u);
        EXPECT_EQ(c.start(), 0u);
        const SimReply open = c.open(pw, keys(t));
        // run() is only for passwords that can open a session. The checks are EXPECT and not
        // ASSERT because a function that returns a value cannot use ASSERT.
        EXPECT_EQ(open.statusByte, 0u);
        const SimReply r = c.exchange(op, index, payload, argument);
        EXPECT_EQ(r.status, 0u);
        // A reply inside an open session carries a non-zero counter even when the command is
        // refused. Zero is what comes back when no session was opened, as the last test shows.
        EXPECT_NE(r.counter, 0u);
        EXPECT_FALSE(r.damaged);
        c.close();
        return r;
    }

    SimBenchDir dir;
};

// The cases also fix the order of the checks. Counter 0 has no read bit, yet reading it with
// kReadOnly gives 0x31 and not 0x32: the opening password's right is tested before the object's
// own rule.
TEST_F(SimCommandsTest, StatusBytesFollowRightsRangesAndObjectRules) {
    struct Case {
        // The argument is a second index, used by the encrypted counter read (0x35) to name the
        // password whose key encrypts. The other cases leave it 0.
        const char* what;
        uint8_t pw, op, index, argument, status;
    };
    // Status by cause: 0x21 for an opcode not accepted here, 0x22 for an index outside its table,
    // 0x23 for a lock beyond the lockable sectors, 0x31 for a right missing from the opening
    // password or the named key, 0x32 for a refusal by the object itself.
    const Case cases[] = {
        {"read with the read right", kReadOnly, 0x11, 1, 0, 0x00},
        {"write without the write right", kReadOnly, 0x12, 1, 0, 0x31},
        {"lock-write without the write right", kReadOnly, 0x13, 1, 0, 0x31},
        {"encrypt without the right", kReadOnly, 0x21, kCipherKey, 0, 0x31},
        {"decrypt without the right", kReadOnly, 0x22, kCipherKey, 0, 0x31},
        {"counter read without the right", kReadOnly, 0x31, 0, 0, 0x31},
        {"counter write without the right", kReadOnly, 0x34, 0, 0, 0x31},
        {"counter config without the right", kReadOnly, 0x36, 0, 0, 0x31},
        {"password write without the right", kReadOnly, 0x41, kWritable, 0, 0x31},
        {"password config without the right", kReadOnly, 0x42, kWritable, 0, 0x31},
        {"sector outside the memory", kAll, 0x11, 8, 0, 0x22},
        {"write to a locked sector", kAll, 0x12, 0, 0, 0x32},
        {"lock outside the protected area", kAll, 0x13, 4, 0, 0x23},
        {"encrypt with a password outside the table", kAll, 0x21, 5, 0, 0x22},
        {"encrypt with a key not allowed to encrypt", kAll, 0x21, kPlainKey, 0, 0x31},
        {"decrypt with a key not allowed to decrypt", kAll, 0x22, kPlainKey, 0, 0x31},
        {"counter outside the table", kAll, 0x31, 4, 0, 0x22},
        {"counter without its read bit", kAll, 0x31, 0, 0, 0x32},
        {"counter without its increment bit", kAll, 0x32, 0, 0, 0x32},
        {"counter without its decrement bit", kAll, 0x33, 0, 0, 0x32},
        {"counter without its write bit", kAll, 0x34, 0, 0, 0x32},
        {"counter without its encrypted-read bit", kAll, 0x35, 0, kCipherKey, 0x32},
        {"counter without config enabled", kAll, 0x36, 0, 0, 0x32},
        {"counter preparation on a programmed token", kAll, 0x37, 0, 0, 0x32},
        {"programming preparation on a programmed token", kAll, 0x43, 0, 0, 0x32},
        {"password write to a password that forbids it", kAll, 0x41, kReadOnly, 0, 0x32},
        {"password config to a password that forbids it", kAll, 0x42, kReadOnly, 0, 0x32},
        {"password outside the table", kAll, 0x41, 5, 0, 0x22},
        {"unknown opcode in the memory group", kAll, 0x14, 0, 0, 0x21},
        {"unknown opcode in the cipher group", kAll, 0x23, 0, 0, 0x21},
        {"unknown opcode in the counter group", kAll, 0x38, 0, 0, 0x21},
        {"unknown opcode in the password group", kAll, 0x44, 0, 0, 0x21},
        {"format inside a session", kAll, 0x0F, 0, 0, 0x21},
        {"a second open inside a session", kAll, 0x01, 0, 0, 0x21},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The payload differs from the seeds in base(), so that a write which got through despite
        // its refusal would show in the comparison after the loop.
        const SimReply r = run(c.pw, c.op, c.index, MakeBlock(0xA0), c.argument);
        EXPECT_EQ(r.statusByte, c.status);
        if (c.status != 0) {
            EXPECT_EQ(r.data, Block{});  // a refusal returns nothing
        }
    }
    // None of the refused requests changed the token.
    const SimToken after = get();
    const SimToken before = base();
    for (size_t i = 0; i < 8; ++i) EXPECT_EQ(after.memory[i].data, before.memory[i].data) << i;
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(after.passwords[i].key, before.passwords[i].key) << i;
}

// Each row saves a fresh token with only counter 2 changed and sends one command, so no row
// depends on the one before it.
TEST_F(SimCommandsTest, CounterRules) {
    constexpr uint8_t kStop = BRVNCC0_STOP_AT_ZERO;
    struct Case {
        const char* what;
        uint8_t config1, config2;
        uint16_t before;
        uint8_t op;
        uint16_t written;  // payload of a write
        uint8_t status;
        // One number serves two checks: the value stored afterwards and, where returnsValue is
        // set, the value in the reply. Increment and decrement therefore answer with the new
        // value, not the old one.
        uint16_t after;
        bool returnsValue;
    };
    // The stop bit guards both ends: 0 minus 1 and 0xFFFF plus 1 are refused with 0x33 and leave
    // the value alone, where without it they wrap to 0xFFFF and 0. Reaching zero from 1 is still
    // allowed.
    const Case cases[] = {
        {"read", BRVNCC0_READ, 0, 0x1234, 0x31, 0, 0, 0x1234, true},
        {"increment", BRVNCC0_INC_READ, 0, 5, 0x32, 0, 0, 6, true},
        {"decrement", BRVNCC0_DEC_READ, 0, 5, 0x33, 0, 0, 4, true},
        {"decrement to zero with stop", BRVNCC0_DEC_READ | kStop, 0, 1, 0x33, 0, 0, 0, true},
        {"decrement below zero with stop", BRVNCC0_DEC_READ | kStop, 0, 0, 0x33, 0, 0x33, 0, false},
        {"decrement below zero wraps", BRVNCC0_DEC_READ, 0, 0, 0x33, 0, 0, 0xFFFF, true},
        {"increment past the top wraps", BRVNCC0_INC_READ, 0, 0xFFFF, 0x32, 0, 0, 0, true},
        {"increment past the top with stop", BRVNCC0_INC_READ | kStop, 0, 0xFFFF, 0x32, 0, 0x33, 0xFFFF, false},
        {"increment needs its own bit", BRVNCC0_READ | BRVNCC0_DEC_READ, 0, 5, 0x32, 0, 0x32, 5, false},
        {"read needs its own bit", BRVNCC0_INC_READ, 0, 5, 0x31, 0, 0x32, 5, false},
        {"write, low byte first", BRVNCC0_WRITE, 0, 5, 0x34, 0x1234, 0, 0x1234, false},
        {"write needs its bit", BRVNCC0_READ, 0, 5, 0x34, 0x1234, 0x32, 5, false},
        {"decrement needs its bit also at zero", 0, 0, 0, 0x33, 0, 0x32, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SimToken t = base();
        t.counters[2] = {c.before, c.config1, c.config2};
        put(t);
        Block payload{};
        // Low byte first: 0x1234 is sent as 0x34, 0x12.
        payload[0] = static_cast<uint8_t>(c.written);
        payload[1] = static_cast<uint8_t>(c.written >> 8);
        const SimReply r = run(kAll, c.op, 2, payload);
        EXPECT_EQ(r.statusByte, c.status);
        if (c.returnsValue) {
            EXPECT_EQ(r.data[0] | (r.data[1] << 8), c.after);
        }
        EXPECT_EQ(get().counters[2].value, c.after);
    }
}

// Giving up the config bit is one-way: the command that clears it succeeds, and the next one is
// refused.
TEST_F(SimCommandsTest, CounterConfigurationNeedsConfigEnabled) {
    SimToken t = base();
    t.counters[1] = {7, 0, BRVNCC1_CONFIG_ENABLED};
    put(t);
    Block cfg{};
    cfg[0] = BRVNCC0_READ;
    cfg[1] = 0;  // gives up its own config right
    EXPECT_EQ(run(kAll, 0x36, 1, cfg).statusByte, 0);
    EXPECT_EQ(get().counters[1].config1, BRVNCC0_READ);
    EXPECT_EQ(get().counters[1].config2, 0);
    // Differs from the stored BRVNCC0_READ, so an accepted second write could not go unnoticed.
    cfg[0] = 0xFF;
    EXPECT_EQ(run(kAll, 0x36, 1, cfg).statusByte, 0x32);
    EXPECT_EQ(get().counters[1].config1, BRVNCC0_READ);
    EXPECT_EQ(get().counters[1].value, 7);
}

TEST_F(SimCommandsTest, LockedSectorRefusesEveryLaterWrite) {
    const Block first = MakeBlock(0x50);
    // Sector 3 is the last lockable one. The single command 0x13 both stores the data and sets the
    // lock.
    EXPECT_EQ(run(kAll, 0x13, 3, first).statusByte, 0);
    EXPECT_TRUE(get().memory[3].locked);
    EXPECT_EQ(run(kAll, 0x12, 3, MakeBlock(0x60)).statusByte, 0x32);
    EXPECT_EQ(run(kAll, 0x13, 3, MakeBlock(0x60)).statusByte, 0x32);
    EXPECT_EQ(run(kAll, 0x11, 3).data, first);
    // The neighbour is untouched and still writable.
    EXPECT_EQ(run(kAll, 0x12, 2, MakeBlock(0x70)).statusByte, 0);
    EXPECT_FALSE(get().memory[2].locked);
    // A refused lock outside the protected area writes nothing either.
    EXPECT_EQ(run(kAll, 0x13, 6, MakeBlock(0x70)).statusByte, 0x23);
    EXPECT_EQ(get().memory[6].data, base().memory[6].data);
}

// The session is opened with kAll but the expected block is computed with kCipherKey's key, which
// shows that the index in the command picks the key and not the opening password.
TEST_F(SimCommandsTest, EncryptAndDecryptUseTheNamedPasswordsKey) {
    const Block plain = MakeBlock(0x01, 5);
    const SimReply enc = run(kAll, 0x21, kCipherKey, plain);
    ASSERT_EQ(enc.statusByte, 0);
    // AesEncryptBlock works in place, so it gets a copy and the plain block stays intact for the
    // decrypt check.
    Block expected = plain;
    AesEncryptBlock(base().passwords[kCipherKey].key.data(), expected.data());
    EXPECT_EQ(enc.data, expected);
    const SimReply dec = run(kAll, 0x22, kCipherKey, enc.data);
    ASSERT_EQ(dec.statusByte, 0);
    EXPECT_EQ(dec.data, plain);
}

TEST_F(SimCommandsTest, EncryptedCounterReadIncrementsAndEncryptsTheDocumentedBlock) {
    SimToken t = base();
    // Starting at 0x01FF makes the first increment carry into the high byte: the reads must show
    // 0x0200 and then 0x0201, so a lost carry or swapped bytes would fail.
    t.counters[3] = {0x01FF, BRVNCC0_INC_ENCRYPT_READ, 0};
    put(t);
    const Block key = t.passwords[kCipherKey].key;
    Block seen[2];
    for (int i = 0; i < 2; ++i) {
        const SimReply r = run(kAll, 0x35, 3, {}, kCipherKey);
        ASSERT_EQ(r.statusByte, 0);
        Block plain = r.data;
        AesDecryptBlock(key.data(), plain.data());
        const uint16_t value = static_cast<uint16_t>(0x0200 + i);
        EXPECT_EQ(plain[0], value & 0xFF);
        EXPECT_EQ(plain[1], value >> 8);
        // Byte 2 is the index of the counter that was read, here 3.
        EXPECT_EQ(plain[2], 3);
        EXPECT_EQ(plain[3], 0);
        EXPECT_EQ(plain[4], 0x21);
        EXPECT_EQ(plain[5], 0x22);
        EXPECT_EQ(plain[6], 0x23);
        EXPECT_EQ(plain[7], 0x24);
        seen[i] = plain;
    }
    EXPECT_EQ(get().counters[3].value, 0x0201);
    // Bytes 8 onwards must differ between two reads of the same counter.
    EXPECT_NE(std::vector<uint8_t>(seen[0].begin() + 8, seen[0].end()),
              std::vector<uint8_t>(seen[1].begin() + 8, seen[1].end()));
    // Password outside the table, or not allowed to encrypt counter values: nothing counted.
    EXPECT_EQ(run(kAll, 0x35, 3, {}, 5).statusByte, 0x22);
    // kPlainKey is inside the table but lacks BRVNPC1_CNT_ENCRYPT_PASS, hence 0x31 where index 5
    // gave 0x22. The check below proves that both refusals come without an increment.
    EXPECT_EQ(run(kAll, 0x35, 3, {}, kPlainKey).statusByte, 0x31);
    EXPECT_EQ(get().counters[3].value, 0x0201);
}

// A usage counter is lowered by the operations its bit names. Counter 0 allows two memory reads, 2
// to 1 to 0, and the third is refused with 0x33. Each read has its own session, so the count must
// survive in the stored token.
TEST_F(SimCommandsTest, UsageCountersCountDownAndStopAtZero) {
    SimToken t = base();
    t.counters[0] = {2, BRVNCC0_NVMEM_READ | BRVNCC0_STOP_AT_ZERO, 0};
    t.counters[1] = {0, 0, BRVNCC1_PASS};  // no stop: wraps
    t.counters[2] = {9, BRVNCC0_NVMEM_WRITE, 0};
    put(t);
    EXPECT_EQ(run(kAll, 0x11, 1).statusByte, 0);
    EXPECT_EQ(run(kAll, 0x11, 1).statusByte, 0);
    EXPECT_EQ(run(kAll, 0x11, 1).statusByte, 0x33);
    EXPECT_EQ(get().counters[0].value, 0);
    EXPECT_EQ(run(kAll, 0x21, kCipherKey).statusByte, 0);
    // Exactly one step down from 0, although four sessions have been opened by now: opening with a
    // password does not count as a use here, the encryption does.
    EXPECT_EQ(get().counters[1].value, 0xFFFF);
    EXPECT_EQ(run(kAll, 0x12, 1, MakeBlock(1)).statusByte, 0);
    EXPECT_EQ(get().counters[2].value, 8);
    EXPECT_EQ(get().counters[0].value, 0);  // writes are not reads
}

TEST_F(SimCommandsTest, ProgrammedPasswordChangesWhereItsOwnBitsAllow) {
    const Block newKey = MakeBlock(0xE0);
    EXPECT_EQ(run(kAll, 0x41, kWritable, newKey).statusByte, 0);
    Block cfg{};
    // BRVNPC0_MEM_WRITE is new to this password, so the later write to sector 1 can succeed only
    // if the new configuration took effect.
    cfg[0] = BRVNPC0_MEM_READ | BRVNPC0_MEM_WRITE;
    cfg[1] = BRVNPC1_WRITE_ENABLED;
    EXPECT_EQ(run(kAll, 0x42, kWritable, cfg).statusByte, 0);
    const SimToken t = get();
    EXPECT_EQ(t.passwords[kWritable].key, newKey);
    EXPECT_EQ(t.passwords[kWritable].config1, cfg[0]);
    EXPECT_EQ(t.state, sim::TokenState::Programmed);
    // The new key opens sessions with the new rights.
    EXPECT_EQ(run(kWritable, 0x12, 1, MakeBlock(3)).statusByte, 0);
    // It gave up config enabled, so its configuration is now fixed.
    EXPECT_EQ(run(kAll, 0x42, kWritable, cfg).statusByte, 0x32);
}

// A password with both configuration bytes zero counts as unused and is refused with 0x31, even
// though it is inside the table.
TEST_F(SimCommandsTest, OpenIsRefusedForPasswordsOutsideTheTableOrUnused) {
    SimToken t = base();
    t.passwords[kPlainKey].config1 = 0;
    t.passwords[kPlainKey].config2 = 0;
    put(t);
    const struct {
        uint8_t pw;
        uint8_t status;
    } cases[] = {{5, 0x22}, {200, 0x22}, {kPlainKey, 0x31}};
    for (const auto& c : cases) {
        SimClient client;
        ASSERT_EQ(client.find(kId), 0u);
        ASSERT_EQ(client.start(), 0u);
        const SimReply open = client.open(c.pw, keys(t));
        // The exchange itself succeeds with status 0. The refusal is in the status byte, and the
        // zero counter marks that no session exists.
        EXPECT_EQ(open.status, 0u);
        EXPECT_EQ(open.counter, 0u);
        EXPECT_FALSE(open.damaged);
        EXPECT_EQ(open.statusByte, c.status) << int(c.pw);
        EXPECT_EQ(open.second, 0);
        // Nothing was opened.
        EXPECT_EQ(client.exchange(0x11, 0).counter, 0u);
        // run() expects the open to succeed, so this test drives the client itself and must also
        // let go of the token, or TearDown would find an open handle.
        client.end();
        client.release();
    }
}

}  // namespace
}  // namespace brevon::test
