// The line's set-up: the project hash means one thing (the records a project
// file holds decrypted), the verifiability warning follows the project's
// rights, and a records store of the first layout takes the new status
// without losing a record or a key.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sqlite3.h>

#include <cstdio>

#include "files/project_file.h"
#include "files/record_file.h"
#include "line/records.h"
#include "line/setup.h"
#include "reliability/scratch_dir.h"
#include "token/random.h"

namespace brevon::line {
namespace {

using test::ScratchDir;

// What a saved file holds, decrypted by the record file, hashed here.
std::string SavedContentSha256(const Project& p, const std::string& path) {
    RandomGenerator random;
    EXPECT_TRUE(random.SeedFromOs());
    EXPECT_TRUE(SaveProjectFile(p, path, "haslo", random).ok());
    RecordFile f(random);
    EXPECT_TRUE(f.Open(path, "haslo").ok());
    uint8_t digest[32];
    unsigned n = 0;
    EVP_Digest(f.content(), f.contentSize(), digest, &n, EVP_sha256(), nullptr);
    (void)f.Close();
    std::string hex;
    for (uint8_t b : digest) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", b);
        hex += two;
    }
    return hex;
}

Project Sample(uint32_t memory, uint32_t passwords, uint32_t counters) {
    Project p;
    p.setProperties(DefaultProperties(0x01020304));
    {
        TokenProperties edited = p.properties();
        edited.NVMemorySize = memory;
        edited.PasswordTableSize = passwords;
        edited.CounterTableSize = counters;
        p.setProperties(edited);
    }
    p.RebuildTables();
    uint8_t block[16];
    for (uint8_t i = 0; i < memory; ++i) {
        for (uint8_t b = 0; b < 16; ++b) block[b] = static_cast<uint8_t>(i * 16 + b);
        p.SetMemRow(i, block, i % 3 == 0);
    }
    for (uint8_t i = 0; i < passwords; ++i) {
        for (uint8_t b = 0; b < 16; ++b) block[b] = static_cast<uint8_t>(0xA0 + i + b);
        p.SetPassRow(i, block, 0x7E, static_cast<uint8_t>(0x3F - i));
    }
    for (uint8_t i = 0; i < counters; ++i) p.SetCntRow(i, static_cast<uint16_t>(1000 + i), 0x03, 0x80);
    return p;
}

TEST(ProjectHash, IsTheSha256OfTheRecordsTheSavedFileHolds) {
    ScratchDir dir;
    for (const auto& [memory, passwords, counters] : {std::tuple{16u, 8u, 8u}, std::tuple{1u, 1u, 1u},
                                                       std::tuple{200u, 3u, 0u}}) {
        const Project p = Sample(memory, passwords, counters);
        const std::string hash = ProjectHash(p).value();
        EXPECT_EQ(hash.size(), 64u);
        EXPECT_EQ(hash, SavedContentSha256(p, dir.file("p.bvp"))) << memory << "/" << passwords << "/" << counters;
        // The same project loaded back from its file: the same hash.
        Project loaded;
        RandomGenerator random;
        ASSERT_TRUE(random.SeedFromOs());
        ASSERT_TRUE(LoadProjectFile(loaded, dir.file("p.bvp"), "haslo", random).ok());
        EXPECT_EQ(ProjectHash(loaded).value(), hash);
    }
    // Any byte of any table changes it: a key, a lock, a counter's configuration.
    const Project base = Sample(16, 8, 8);
    const std::string baseHash = ProjectHash(base).value();
    Project key = base;
    uint8_t block[16];
    uint8_t c1 = 0, c2 = 0;
    key.GetPassRow(7, block, c1, c2);
    block[15] ^= 1;
    key.SetPassRow(7, block, c1, c2);
    Project lock = base;
    uint8_t locked = 0;
    lock.GetMemRow(1, block, locked);
    lock.SetMemRow(1, block, 1);
    Project config = base;
    config.SetCntRow(7, 1007, 0x03, 0x81);
    for (const Project* changed : {&key, &lock, &config}) EXPECT_NE(ProjectHash(*changed).value(), baseHash);
}

TEST(ProjectVerifiable, FollowsTheRightsVerificationCanUse) {
    struct Case {
        const char* name;
        uint8_t pass1, pass2;  // every password's configuration
        uint8_t cnt1, cnt2;    // every counter's
        bool verifiable;
    };
    const Case cases[] = {
        {"AllRights", 0x7E, 0x3F, BRVNCC0_READ, 0, true},
        {"NoRightsAnywhere", BRVNPC0_MEM_WRITE, BRVNPC1_CNT_WRITE, BRVNCC0_WRITE, 0, false},
        {"MemoryReadOnly", BRVNPC0_MEM_READ, 0, BRVNCC0_WRITE, 0, true},
        // A counter counting memory reads keeps the sectors from being read.
        {"MemoryReadCounted", BRVNPC0_MEM_READ, 0, BRVNCC0_WRITE | BRVNCC0_NVMEM_READ, 0, false},
        {"CounterReadable", BRVNPC0_MEM_WRITE, BRVNPC1_CNT_READ, BRVNCC0_READ, 0, true},
        {"CounterReadBitButNoPasswordMayRead", BRVNPC0_MEM_WRITE, 0, BRVNCC0_READ, 0, false},
        {"EncryptProves", BRVNPC0_ENCRYPT, BRVNPC1_ENCRYPT_PASS, BRVNCC0_WRITE, 0, true},
        {"EncryptCounted", BRVNPC0_ENCRYPT, BRVNPC1_ENCRYPT_PASS, BRVNCC0_WRITE, BRVNCC1_PASS, false},
        {"DecryptProves", BRVNPC0_DECRYPT, BRVNPC1_DECRYPT_PASS, BRVNCC0_WRITE, 0, true},
    };
    for (const Case& c : cases) {
        Project p = Sample(16, 8, 8);
        uint8_t block[16];
        uint8_t a = 0, b = 0;
        for (uint8_t i = 0; i < 8; ++i) {
            p.GetPassRow(i, block, a, b);
            p.SetPassRow(i, block, c.pass1, c.pass2);
            p.SetCntRow(i, 5, c.cnt1, c.cnt2);
        }
        EXPECT_EQ(ProjectVerifiable(p), c.verifiable) << c.name;
    }
    EXPECT_FALSE(ProjectVerifiable(Project{}));
}

TEST(NothingProven, OnlyWhenTheCheckComparedNothing) {
    VerifyReport none;
    none.completed = true;
    none.unprovable = {{Table::Memory, 0, "odczyt"}, {Table::Passwords, 0, "klucz"}};
    EXPECT_TRUE(NothingProven(none));
    VerifyReport oneSector = none;
    oneSector.checkedSomething = true;  // a sector's contents were compared
    EXPECT_FALSE(NothingProven(oneSector));
    VerifyReport different = none;
    different.differences.push_back({Table::Passwords, 0, "inny klucz"});
    EXPECT_FALSE(NothingProven(different));  // a difference is a failure, not a blind spot
    VerifyReport notRun = none;
    notRun.completed = false;
    EXPECT_FALSE(NothingProven(notRun));
}

// A store made by the first layout, with a finished token and its sealed key:
// opened now, it is brought to the new layout in place.
TEST(RecordsMigration, AFirstLayoutStoreKeepsItsRecordsAndKeysAndTakesNotVerified) {
    ScratchDir dir;
    const std::string db = dir.file("old.db");
    std::vector<TokenKey> keys(1);
    keys[0].password = 3;
    keys[0].key.fill(0x5A);
    {
        auto opened = OpenRecordsStore(db, OpenMode::CreateIfMissing);
        ASSERT_TRUE(opened) << opened.result().text();
        auto store = std::move(opened).value();
        ASSERT_TRUE(store->unlockKeys("tajne"));
        const auto batch = store->beginBatch("abc", "count=1");
        ASSERT_TRUE(batch);
        const auto r = store->reserve(*batch, 7, 100, 0x01020304, "pierwszy", keys);
        ASSERT_TRUE(r);
        ASSERT_TRUE(store->complete(r->record, RecordStatus::Ok, "", "", 12));
    }
    // Back to the first layout: the statuses' old CHECK, no run identity nor data rows, and version 1.
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
    const char* downgrade =
        "PRAGMA foreign_keys=OFF; BEGIN;"
        "CREATE TABLE tokens_v1(id INTEGER PRIMARY KEY AUTOINCREMENT, batch INTEGER NOT NULL REFERENCES batches(id),"
        "  token_id INTEGER, serial INTEGER UNIQUE, label TEXT NOT NULL DEFAULT '', time TEXT NOT NULL,"
        "  station TEXT NOT NULL,"
        "  status TEXT NOT NULL CHECK(status IN ('pending', 'ok', 'failed', 'interrupted')),"
        "  step TEXT NOT NULL DEFAULT '', message TEXT NOT NULL DEFAULT '', duration_ms INTEGER NOT NULL DEFAULT 0);"
        "INSERT INTO tokens_v1 SELECT id, batch, token_id, serial, label, time, station, status, step, message,"
        "  duration_ms FROM tokens; DROP TABLE tokens; ALTER TABLE tokens_v1 RENAME TO tokens;"
        "CREATE INDEX tokens_batch ON tokens(batch); CREATE INDEX tokens_token_id ON tokens(token_id);"
        "ALTER TABLE batches DROP COLUMN run_id; ALTER TABLE batches DROP COLUMN pid_ns;"
        "ALTER TABLE batches DROP COLUMN machine_id;"
        "DROP INDEX batches_name; ALTER TABLE batches DROP COLUMN name; DROP TABLE named_batches; DROP TABLE serial_lock;"
        "DROP TABLE exports;"
        "UPDATE schema_version SET version = 1; COMMIT;";
    ASSERT_EQ(sqlite3_exec(raw, downgrade, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(raw);
    ASSERT_NE(sqlite3_exec(raw, "UPDATE tokens SET status = 'not-verified'", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(raw);

    auto opened = OpenRecordsStore(db, OpenMode::MustExist);
    ASSERT_TRUE(opened) << opened.result().text();
    auto store = std::move(opened).value();
    const auto before = store->records(std::nullopt);
    ASSERT_TRUE(before);
    ASSERT_EQ(before->size(), 1u);
    EXPECT_EQ((*before)[0].status, RecordStatus::Ok);
    EXPECT_EQ((*before)[0].serial, 7u);
    EXPECT_EQ((*before)[0].label, "pierwszy");
    ASSERT_TRUE(store->unlockKeys("tajne"));
    const auto kept = store->keys((*before)[0].id);
    ASSERT_TRUE(kept) << kept.result().text();
    ASSERT_EQ(kept->size(), 1u);
    EXPECT_EQ((*kept)[0].key, keys[0].key);
    // The new status is taken, and read back as such.
    const auto r = store->reserve((*before)[0].batch, 8, 100, 0x01020305, "", {});
    ASSERT_TRUE(r) << r.result().text();
    const Result completed = store->complete(r->record, RecordStatus::NotVerified, "verify", "nic", 10);
    ASSERT_TRUE(completed) << completed.text();
    const auto after = store->records(std::nullopt);
    ASSERT_TRUE(after);
    ASSERT_EQ(after->size(), 2u);
    EXPECT_EQ((*after)[1].status, RecordStatus::NotVerified);
    EXPECT_STREQ(StatusName((*after)[1].status), "not-verified");
    // The keys still belong to their record: a key for no record is refused.
    ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(raw, "PRAGMA foreign_keys=ON", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_NE(sqlite3_exec(raw, "INSERT INTO token_keys VALUES(999, 0, x'00', x'00')", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(raw);
}

}  // namespace
}  // namespace brevon::line
