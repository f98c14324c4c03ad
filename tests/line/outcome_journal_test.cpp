// The outcome journal on its own: a live run's journal is never taken by
// another run, a gone run's is found with its latest entry per record, a write
// torn by a kill leaves the other slot readable, and each store finds only
// its own runs' journals.
#include "line/outcome_journal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "reliability/scratch_dir.h"

namespace brevon::line {
namespace {

using test::ScratchDir;

JournalEntry Entry(int64_t record, RecordStatus status, const std::string& message, bool refused) {
    JournalEntry e;
    e.record = record;
    e.status = status;
    e.step = "record";
    e.message = message;
    e.durationMs = 42;
    e.refused = refused;
    return e;
}

TEST(OutcomeJournal, ALiveRunsJournalIsLeftAloneAndAGoneRunsIsFoundWithItsLatestEntries) {
    ScratchDir dir;
    const std::string journals = dir.file("journals");
    const std::string store = dir.file("r.db");
    auto made = OutcomeJournal::Create(journals, store, "stanowisko 1", 7, "run-a");
    ASSERT_TRUE(made) << made.result().text();
    std::unique_ptr<OutcomeJournal> journal = std::move(made).value();
    const auto files = [&] {
        size_t n = 0;
        for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(journals)) ++n;
        return n;
    };
    ASSERT_EQ(files(), 1u);
    // Allocated when made: writes in place never need a block the disk may not have.
    const auto file = std::filesystem::directory_iterator(journals)->path().string();
    struct stat before {};
    ASSERT_EQ(stat(file.c_str(), &before), 0);
    EXPECT_GE(before.st_blocks * 512, before.st_size);

    ASSERT_TRUE(journal->write(Entry(3, RecordStatus::Ok, "", false), false));
    ASSERT_TRUE(journal->write(Entry(3, RecordStatus::Unconfirmed, "database is locked", true), true));
    ASSERT_TRUE(journal->write(Entry(4, RecordStatus::Failed, "zły Brevon", false), false));
    struct stat after {};
    ASSERT_EQ(stat(file.c_str(), &after), 0);
    EXPECT_EQ(after.st_size, before.st_size);

    EXPECT_TRUE(OutcomeJournal::LeftBehind(journals, store).empty()) << "taken from a run that still lives";
    journal.reset();  // the run is gone without removing it
    EXPECT_TRUE(OutcomeJournal::LeftBehind(journals, dir.file("other.db")).empty()) << "another store's journal";
    {
        auto left = OutcomeJournal::LeftBehind(journals, store);
        ASSERT_EQ(left.size(), 1u);
        EXPECT_EQ(left[0].batch, 7);
        EXPECT_EQ(left[0].runId, "run-a");
        EXPECT_EQ(left[0].station, "stanowisko 1");
        // The two slots are written in turn: record 3's latest entry (its refusal) and record 4's are left.
        ASSERT_EQ(left[0].entries.size(), 2u);
        EXPECT_EQ(left[0].entries[0].record, 3);
        EXPECT_EQ(left[0].entries[0].status, RecordStatus::Unconfirmed);
        EXPECT_TRUE(left[0].entries[0].refused);
        EXPECT_EQ(left[0].entries[0].message, "database is locked");
        EXPECT_EQ(left[0].entries[1].record, 4);
        EXPECT_EQ(left[0].entries[1].message, "zły Brevon");
        EXPECT_EQ(left[0].entries[1].durationMs, 42);
        // While this process holds it, nobody else takes it.
        EXPECT_TRUE(OutcomeJournal::LeftBehind(journals, store).empty());
        left[0].remove();
    }
    EXPECT_EQ(files(), 0u);
}

TEST(OutcomeJournal, AWriteTornByAKillLeavesTheOtherSlotReadable) {
    ScratchDir dir;
    const std::string journals = dir.file("journals");
    const std::string store = dir.file("r.db");
    {
        auto journal = std::move(OutcomeJournal::Create(journals, store, "s", 1, "run-b")).value();
        ASSERT_TRUE(journal->write(Entry(5, RecordStatus::Ok, "first", false), false));
        ASSERT_TRUE(journal->write(Entry(5, RecordStatus::Unconfirmed, "second", true), false));
    }
    const auto file = std::filesystem::directory_iterator(journals)->path().string();
    // The second entry went to the slot after the first; damage one byte of its message.
    std::string bytes;
    {
        std::ifstream in(file, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    const size_t at = bytes.find("second");
    ASSERT_NE(at, std::string::npos);
    bytes[at] = 'S';
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
    auto left = OutcomeJournal::LeftBehind(journals, store);
    ASSERT_EQ(left.size(), 1u);
    ASSERT_EQ(left[0].entries.size(), 1u);
    EXPECT_EQ(left[0].entries[0].message, "first");
    EXPECT_FALSE(left[0].entries[0].refused);
}

}  // namespace
}  // namespace brevon::line
