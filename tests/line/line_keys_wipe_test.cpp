// The line's per-token random keys leave no copy in freed memory on their
// way: made one at a time into a growing list (as the line reserves a
// token's record), sealed into the records, read back for line show, and
// written into the token's copy of the project. Every heap block released
// meanwhile is searched for every key.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "line/plan.h"
#include "line/records.h"
#include "reliability/scratch_dir.h"
#include "support/freed_memory_watch.h"

BREVON_FREED_MEMORY_WATCH_OPERATORS();

namespace brevon::line {
namespace {

using test::FreedMemoryWatch;

constexpr size_t kKeys = 9;  // enough for a list that grows several times

TEST(LineKeysWipe, NoFreedBlockHoldsARandomKeyFromGenerationToTheToken) {
    unsigned char keyBytes[kKeys][16];
    FreedMemoryWatch::clear();
    for (size_t k = 0; k < kKeys; ++k) {
        for (size_t i = 0; i < 16; ++i) keyBytes[k][i] = static_cast<uint8_t>(0x5A ^ (k * 16 + i) * 37);
        FreedMemoryWatch::watchFor(keyBytes[k], 16);
    }
    test::ScratchDir dir;
    auto opened = OpenRecordsStore(dir.file("r.db"), OpenMode::CreateIfMissing);
    ASSERT_TRUE(opened) << opened.result().text();
    auto store = std::move(opened).value();
    ASSERT_TRUE(store->unlockKeys("records pw"));
    const auto batch = store->beginBatch("h", "o");
    ASSERT_TRUE(batch);
    Project work;
    work.setProperties(DefaultProperties(0x01020304));
    {
        TokenProperties edited = work.properties();
        edited.PasswordTableSize = kKeys;
        work.setProperties(edited);
    }
    work.RebuildTables();

    FreedMemoryWatch::start();
    {
        std::vector<TokenKey> keys;  // grown one key at a time, as the line does
        for (size_t k = 0; k < kKeys; ++k) {
            TokenKey key;
            key.password = static_cast<uint8_t>(k);
            std::memcpy(key.key.data(), keyBytes[k], 16);
            keys.push_back(key);
        }
        const auto reserved = store->reserve(*batch, 1, 100, 0x01020304, "", keys);
        ASSERT_TRUE(reserved) << reserved.result().text();
        const auto back = store->keys(reserved->record);  // what line show prints
        ASSERT_TRUE(back) << back.result().text();
        ASSERT_EQ(back->size(), kKeys);
        for (size_t k = 0; k < kKeys; ++k) EXPECT_EQ(std::memcmp((*back)[k].key.data(), keyBytes[k], 16), 0) << k;
        ApplyTokenVariations(work, nullptr, nullptr, std::nullopt, *back);
    }
    FreedMemoryWatch::stop();
    EXPECT_EQ(FreedMemoryWatch::found(), 0) << "freed blocks still holding a random key";
    // The token's project copy carries them.
    uint8_t key[16];
    uint8_t c1 = 0, c2 = 0;
    work.GetPassRow(kKeys - 1, key, c1, c2);
    EXPECT_EQ(std::memcmp(key, keyBytes[kKeys - 1], 16), 0);
}

}  // namespace
}  // namespace brevon::line
