// The editor's document over the project: modified state against the last
// save or load, title, status, and the Polish counting forms of the status.
#include <gtest/gtest.h>

#include <array>

#include "project/editing.h"
#include "project/new_project.h"
#include "project/project_document.h"
#include "support/recording_observer.h"

namespace brevon {
namespace {

TEST(ProjectDocument, ModifiedFollowsTheContentAgainstTheLastSaveOrLoad) {
    ProjectDocument doc;
    ProjectModel& project = doc.model();
    const auto newProject = [&](uint32_t id) {
        Project p = doc.project();
        ApplyDefaultProperties(p, id);
        doc.replaceProject(p);
    };
    int notified = 0;
    doc.onChanged = [&notified] { ++notified; };
    EXPECT_FALSE(doc.modified());
    EXPECT_EQ(doc.title("Brevon Edit"), "Brevon Edit");

    newProject(0x01020304);  // New
    EXPECT_TRUE(doc.modified());
    EXPECT_EQ(doc.title("Brevon Edit"), "Brevon Edit - nowy projekt*");

    doc.markSaved("/tmp/x/projekt.bvp");
    EXPECT_FALSE(doc.modified());
    EXPECT_EQ(doc.title("Brevon Edit"), "Brevon Edit - projekt.bvp");

    // An edit marks it; editing the same cell back clears the mark again.
    std::array<uint8_t, 16> data{};
    data[0] = 0x5A;
    project.SetMemRow(3, data.data(), 0);
    EXPECT_TRUE(doc.modified());
    EXPECT_EQ(doc.title("Brevon Edit"), "Brevon Edit - projekt.bvp*");
    data[0] = 0;
    project.SetMemRow(3, data.data(), 0);
    EXPECT_FALSE(doc.modified());

    // Each kind of change counts: a lock flag, a password bit, a counter, the properties.
    const auto touches = [&](const std::function<void()>& change) {
        doc.markSaved("p.bvp");
        change();
        return doc.modified();
    };
    const uint8_t key[16] = {};
    EXPECT_TRUE(touches([&] { project.SetMemRow(0, data.data(), 1); }));
    EXPECT_TRUE(touches([&] { project.SetPassRow(2, key, 0x02, 0); }));
    EXPECT_TRUE(touches([&] { project.SetCntRow(7, 1, 0, 0); }));
    EXPECT_TRUE(touches([&] { newProject(0x01020305); }));
    // Selecting a row rewrites it in the editor's form: no change of value.
    EXPECT_FALSE(touches([&] {
        ASSERT_TRUE(editing::SetValueFromEditor(project, Table::Memory, 4,
                                                editing::EditorText(doc.project(), Table::Memory, 4)));
    }));
    // An editor's own write is one.
    EXPECT_TRUE(touches([&] { ASSERT_TRUE(editing::SetValueFromEditor(project, Table::Counters, 1, "0001")); }));

    doc.markLoaded("/a/b/inny.bvp");
    EXPECT_EQ(doc.fileName(), "/a/b/inny.bvp");
    EXPECT_FALSE(doc.modified());
    EXPECT_GT(notified, 0);
}

TEST(ProjectDocument, StatusAndFileNameNotify) {
    ProjectDocument doc;
    std::vector<std::string> statuses;
    doc.onChanged = [&] { statuses.push_back(doc.status()); };
    doc.setStatus("Zapisano 16 sektorów");
    doc.markSaved("/x/a.bvp");
    EXPECT_EQ(statuses, (std::vector<std::string>{"Zapisano 16 sektorów", "Zapisano 16 sektorów"}));
    EXPECT_EQ(doc.fileName(), "/x/a.bvp");
    EXPECT_EQ(doc.lastFolder(), "/x");
    // A new project forgets the file, not the folder the dialogs start in.
    doc.markNew();
    EXPECT_EQ(doc.fileName(), "");
    EXPECT_EQ(doc.lastFolder(), "/x");
    EXPECT_EQ(statuses.size(), 3u);
    doc.markNew();  // already without a file: no notice
    EXPECT_EQ(statuses.size(), 3u);
    EXPECT_FALSE(doc.modified());
}

// The project is plain data: a copy (the production line's per-token
// project, a load's scratch copy) is changed without anyone hearing of it,
// and the document's own project stays as it was.
TEST(ProjectDocument, ACopyOfTheProjectTellsNobody) {
    ProjectDocument doc;
    {
        Project p = doc.project();
        ApplyDefaultProperties(p, 0x01020304);
        doc.replaceProject(p);
    }
    doc.markSaved("p.bvp");
    int notified = 0;
    doc.onChanged = [&notified] { ++notified; };
    test::RecordingObserver recorder(doc.model());

    Project copy = doc.project();
    const uint8_t block[16] = {0x5A};
    copy.SetMemRow(0, block, 1);
    copy.SetPassRow(1, block, 0xFF, 0xFF);
    copy.SetCntRow(2, 0x1234, 1, 2);
    TokenProperties props = copy.properties();
    props.NVMemorySize = 3;
    copy.setProperties(props);
    copy.RebuildTables();

    EXPECT_TRUE(recorder.calls.empty());
    EXPECT_EQ(notified, 0);
    EXPECT_FALSE(doc.modified());
    EXPECT_EQ(doc.project().properties(), DefaultProperties(0x01020304));
    EXPECT_NE(copy, doc.project());
    // The copy goes back only when the document is given it, and then it counts.
    doc.replaceProject(copy);
    EXPECT_EQ(doc.project(), copy);
    EXPECT_TRUE(doc.modified());
    EXPECT_FALSE(recorder.calls.empty());
}

// With a front end that rechecks later, a burst of changes (a rebuild, rows
// read from a token) asks for one recheck, and modified() follows once the
// recheck runs or is settled.
TEST(ProjectDocument, ABurstOfChangesAsksForOneRecheck) {
    ProjectDocument doc;
    int asked = 0;
    doc.onDirty = [&asked] { ++asked; };
    doc.model().replaceProperties(DefaultProperties(0x01020304));
    const uint8_t block[16] = {0x5A};
    for (uint8_t row = 0; row < 4; ++row) doc.model().SetMemRow(row, block, 0);
    EXPECT_EQ(asked, 1);
    EXPECT_FALSE(doc.modified());  // not rechecked yet
    doc.settle();
    EXPECT_TRUE(doc.modified());

    doc.markSaved("p.bvp");
    doc.model().SetMemRow(0, block, 1);
    EXPECT_EQ(asked, 2);
    doc.recheck();
    EXPECT_TRUE(doc.modified());
    doc.settle();  // nothing left waiting: no further question
    EXPECT_EQ(asked, 2);
}

// A history that keeps edits the way the GUI's undo stack does, clean state included.
class ListHistory final : public EditHistory {
public:
    explicit ListHistory(ProjectDocument& doc) : doc_(doc) { doc_.setHistory(this); }
    ~ListHistory() override { doc_.setHistory(nullptr); }
    void record(HistoryStep step, bool applied) override {
        edits_.resize(index_);
        edits_.push_back(std::move(step));
        if (!applied) doc_.applyStep(edits_.back(), EditStep::Do);
        moveTo(index_ + 1);
    }
    void endTyping() override {}
    void markClean() override { clean_ = index_; }
    void clear() override {
        edits_.clear();
        clean_ = 0;
        moveTo(0);
    }
    void undo() {
        doc_.applyStep(edits_.at(index_ - 1), EditStep::Undo);
        moveTo(index_ - 1);
    }
    void redo() {
        doc_.applyStep(edits_.at(index_), EditStep::Redo);
        moveTo(index_ + 1);
    }
    bool isClean() const override { return index_ == clean_; }
    size_t size() const { return edits_.size(); }
    const HistoryStep& last() const { return edits_.at(index_ - 1); }

private:
    void moveTo(size_t index) {
        index_ = index;
        doc_.historyCleanChanged();
    }
    ProjectDocument& doc_;
    std::vector<HistoryStep> edits_;
    size_t index_ = 0;
    size_t clean_ = 0;
};

TEST(ProjectDocument, EditsGoThroughTheHistoryAndItsCleanStateCounts) {
    ProjectDocument doc;
    ListHistory history(doc);
    test::RecordingObserver recorder(doc.model());
    {
        Project p = doc.project();
        ApplyDefaultProperties(p, 0x01020304);
        doc.replaceProject(p);
    }
    doc.markSaved("p.bvp");
    ASSERT_FALSE(doc.modified());
    recorder.calls.clear();

    const auto value = [&](const char* text) { return *editing::WithEditorValue(doc.project(), Table::Counters, 1, text); };
    // A change of value is kept; the editor that made it is not refreshed.
    ASSERT_TRUE(doc.edit(Table::Counters, 1, value("0001")));
    EXPECT_EQ(history.size(), 1u);
    EXPECT_EQ(doc.project().counters()[1].value, 1);
    EXPECT_TRUE(doc.modified());
    EXPECT_TRUE(recorder.only("refresh").empty());
    // The cell form alone is written at once, not kept.
    ASSERT_TRUE(doc.edit(Table::Counters, 1, value("0001")));
    EXPECT_EQ(history.size(), 1u);
    ASSERT_TRUE(doc.edit(Table::Counters, 1, value("0002")));
    EXPECT_EQ(history.size(), 2u);

    // Undo and redo refresh the editors; back at the saved state, nothing is modified.
    history.undo();
    EXPECT_EQ(doc.project().counters()[1].value, 1);
    EXPECT_EQ(recorder.only("refresh"), std::vector<std::string>{"refresh cnt"});
    EXPECT_TRUE(doc.modified());
    history.undo();
    EXPECT_EQ(doc.project().counters()[1].value, 0);
    EXPECT_FALSE(doc.modified());
    history.redo();
    EXPECT_EQ(doc.project().counters()[1].value, 1);
    EXPECT_TRUE(doc.modified());

    // Two edits that cancel out still leave the history away from its clean state.
    history.undo();
    ASSERT_TRUE(doc.edit(Table::Counters, 2, *editing::WithEditorValue(doc.project(), Table::Counters, 2, "00FF")));
    ASSERT_TRUE(doc.edit(Table::Counters, 2, *editing::WithEditorValue(doc.project(), Table::Counters, 2, "0000")));
    EXPECT_TRUE(doc.modified());
    history.undo();
    history.undo();
    EXPECT_FALSE(doc.modified());

    // A change that does not come through the history still counts.
    const uint8_t block[16] = {1};
    doc.model().SetMemRow(0, block, 0);
    EXPECT_TRUE(doc.modified());
    // A save sets the clean state; a load clears the history.
    doc.markSaved("p.bvp");
    EXPECT_FALSE(doc.modified());
    ASSERT_TRUE(doc.edit(Table::Counters, 3, *editing::WithEditorValue(doc.project(), Table::Counters, 3, "0003")));
    EXPECT_TRUE(doc.modified());
    doc.markLoaded("q.bvp");
    EXPECT_EQ(history.size(), 0u);
    EXPECT_FALSE(doc.modified());
    // Outside the table nothing is kept.
    EXPECT_FALSE(doc.edit(Table::Counters, 99, value("0004")));
    EXPECT_EQ(history.size(), 0u);
}

// What a token operation writes is one step: undone as a whole back to what
// the rows held before, redone to the token's values; rows it wrote with the
// value they had are no part of it, and writing nothing new is no step.
TEST(ProjectDocument, ATokenOperationsWritesAreOneStep) {
    ProjectDocument doc;
    ListHistory history(doc);
    {
        Project p = doc.project();
        ApplyDefaultProperties(p, 0x01020304);
        doc.replaceProject(p);
    }
    doc.markSaved("p.bvp");
    const auto typed = [&](uint32_t row, const char* text) {
        ASSERT_TRUE(doc.edit(Table::Memory, row, *editing::WithEditorValue(doc.project(), Table::Memory, row, text)));
    };
    typed(1, "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB");
    const uint8_t aa[16] = {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA,
                            0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
    const uint8_t zero[16] = {};
    const auto sector = [&](uint8_t row) { return doc.project().memory()[row].data[0]; };
    {
        TokenWrites writes(doc, "odczyt sektorów");
        writes.model().SetMemRow(1, aa, 0);
        writes.model().SetMemRow(2, aa, 0);
        writes.model().SetMemRow(3, zero, 0);  // as it was
    }
    ASSERT_EQ(history.size(), 2u);
    const HistoryStep& read = history.last();
    EXPECT_EQ(read.text, "odczyt sektorów");
    ASSERT_EQ(read.edits.size(), 2u);
    EXPECT_EQ(read.table(), Table::Memory);
    EXPECT_EQ(read.entry(), 1u);
    EXPECT_TRUE(doc.modified());

    history.undo();
    EXPECT_EQ(sector(1), 0xBB);  // the typed value, not a mix
    EXPECT_EQ(sector(2), 0x00);
    history.redo();
    EXPECT_EQ(sector(1), 0xAA);
    EXPECT_EQ(sector(2), 0xAA);
    history.undo();
    history.undo();
    EXPECT_EQ(sector(1), 0x00);
    EXPECT_FALSE(doc.modified());

    { TokenWrites writes(doc, "odczyt sektora nr 0"); writes.model().SetMemRow(0, zero, 0); }
    EXPECT_EQ(history.size(), 2u);  // nothing new was read: the redo steps stay
}

TEST(CountText, PolishCountingForms) {
    const struct {
        uint32_t n;
        const char* text;
    } cases[] = {{0, "0 sektorów"},   {1, "1 sektor"},      {2, "2 sektory"},     {4, "4 sektory"},
                 {5, "5 sektorów"},   {12, "12 sektorów"},  {14, "14 sektorów"},  {16, "16 sektorów"},
                 {22, "22 sektory"},  {112, "112 sektorów"}, {124, "124 sektory"}, {255, "255 sektorów"}};
    for (const auto& c : cases) EXPECT_EQ(CountText(c.n, "sektor", "sektory", "sektorów"), c.text) << c.n;
}

// The status line's counts take their words from the catalogue: the three forms of each.
TEST(CountText, SectorsAndCountersInTheStatusLine) {
    const struct {
        std::string got;
        const char* text;
    } cases[] = {{SectorCountText(1), "1 sektor"},     {SectorCountText(3), "3 sektory"},
                 {SectorCountText(16), "16 sektorów"}, {CounterCountText(1), "1 licznik"},
                 {CounterCountText(22), "22 liczniki"}, {CounterCountText(8), "8 liczników"}};
    for (const auto& c : cases) EXPECT_EQ(c.got, c.text);
}

}  // namespace
}  // namespace brevon
