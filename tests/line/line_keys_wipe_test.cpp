// The line's per-token random keys leave no copy in freed memory on their
// way: made one at a time into a growing list (as the line reserves a
// token's record), sealed into the records, read back for line show, and
// written into the token's copy of the project. Every heap block released
// meanwhile is searched for every key.
#include <malloc.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "line/plan.h"
#include "line/records.h"
#include "reliability/scratch_dir.h"

namespace {

constexpr size_t kKeys = 9;  // enough for a list that grows several times
unsigned char gKeys[kKeys][16];
std::atomic<bool> gWatching{false};
std::atomic<int> gFound{0};

void Inspect(void* block) {
    if (block == nullptr || !gWatching) return;
    const size_t size = malloc_usable_size(block);
    for (const auto& key : gKeys)
        if (memmem(block, size, key, 16) != nullptr) ++gFound;
}

}  // namespace

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
    if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
    throw std::bad_alloc();
}
void operator delete(void* block) noexcept {
    Inspect(block);
    std::free(block);
}
void operator delete(void* block, std::size_t) noexcept {
    Inspect(block);
    std::free(block);
}

namespace brevon::line {
namespace {

TEST(LineKeysWipe, NoFreedBlockHoldsARandomKeyFromGenerationToTheToken) {
    for (size_t k = 0; k < kKeys; ++k)
        for (size_t i = 0; i < 16; ++i) gKeys[k][i] = static_cast<uint8_t>(0x5A ^ (k * 16 + i) * 37);
    test::ScratchDir dir;
    auto opened = OpenRecordsStore(dir.file("r.db"), OpenMode::CreateIfMissing);
    ASSERT_TRUE(opened) << opened.result().text();
    auto store = std::move(opened).value();
    ASSERT_TRUE(store->unlockKeys("records pw"));
    const auto batch = store->beginBatch("h", "o");
    ASSERT_TRUE(batch);
    Project work;
    work.properties = DefaultProperties(0x01020304);
    work.properties.PasswordTableSize = kKeys;
    work.RebuildTables();

    gFound = 0;
    gWatching = true;
    {
        std::vector<TokenKey> keys;  // grown one key at a time, as the line does
        for (size_t k = 0; k < kKeys; ++k) {
            TokenKey key;
            key.password = static_cast<uint8_t>(k);
            std::memcpy(key.key.data(), gKeys[k], 16);
            keys.push_back(key);
        }
        const auto reserved = store->reserve(*batch, 1, 100, 0x01020304, "", keys);
        ASSERT_TRUE(reserved) << reserved.result().text();
        const auto back = store->keys(reserved->record);  // what line show prints
        ASSERT_TRUE(back) << back.result().text();
        ASSERT_EQ(back->size(), kKeys);
        for (size_t k = 0; k < kKeys; ++k) EXPECT_EQ(std::memcmp((*back)[k].key.data(), gKeys[k], 16), 0) << k;
        ApplyTokenVariations(work, nullptr, nullptr, std::nullopt, *back);
    }
    gWatching = false;
    EXPECT_EQ(gFound.load(), 0) << "freed blocks still holding a random key";
    // The token's project copy carries them.
    uint8_t key[16];
    uint8_t c1 = 0, c2 = 0;
    work.GetPassRow(kKeys - 1, key, c1, c2);
    EXPECT_EQ(std::memcmp(key, gKeys[kKeys - 1], 16), 0);
}

}  // namespace
}  // namespace brevon::line
