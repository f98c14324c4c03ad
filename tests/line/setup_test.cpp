// The line's set-up: the project hash means one thing (the records a project
// file holds decrypted), the verifiability warning follows the project's
// rights. (A records store of the first layout is brought up to date by
// RecordsEngine.AVersionOneStoreIsMigratedWithItsRecordsAndKeys, on both engines.)
#include <gtest/gtest.h>
#include <openssl/evp.h>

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

}  // namespace
}  // namespace brevon::line
