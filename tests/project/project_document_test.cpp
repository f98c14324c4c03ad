// The editor's document over the project: modified state against the last
// save or load, title, status, and the Polish counting forms of the status.
#include <gtest/gtest.h>

#include <array>

#include "project/editing.h"
#include "project/new_project.h"
#include "project/project_document.h"

namespace brevon {
namespace {

TEST(ProjectDocument, ModifiedFollowsTheContentAgainstTheLastSaveOrLoad) {
    Project project;
    ProjectDocument doc(project);
    int notified = 0;
    doc.onChanged = [&notified] { ++notified; };
    EXPECT_FALSE(doc.modified());
    EXPECT_EQ(doc.title("Brevon Edit"), "Brevon Edit");

    ApplyDefaultProperties(project, 0x01020304);  // New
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
    EXPECT_TRUE(touches([&] { ApplyDefaultProperties(project, 0x01020305); }));
    // Selecting a row rewrites it in the editor's form: no change of value.
    EXPECT_FALSE(touches([&] {
        ASSERT_TRUE(editing::SetValueFromEditor(project, Table::Memory, 4, editing::EditorText(project, Table::Memory, 4)));
    }));
    // An editor's own write is one.
    EXPECT_TRUE(touches([&] { ASSERT_TRUE(editing::SetValueFromEditor(project, Table::Counters, 1, "0001")); }));

    doc.markLoaded("/a/b/inny.bvp");
    EXPECT_EQ(doc.fileName(), "/a/b/inny.bvp");
    EXPECT_FALSE(doc.modified());
    EXPECT_GT(notified, 0);
}

TEST(ProjectDocument, StatusAndFileNameNotify) {
    Project project;
    ProjectDocument doc(project);
    std::vector<std::string> statuses;
    doc.onChanged = [&] { statuses.push_back(doc.status()); };
    doc.setStatus("Zapisano 16 sektorów");
    doc.setFileName("a.bvp");
    doc.setFileName("a.bvp");  // unchanged: no notice
    EXPECT_EQ(statuses, (std::vector<std::string>{"Zapisano 16 sektorów", "Zapisano 16 sektorów"}));
    EXPECT_FALSE(doc.modified());  // choosing a name saves nothing
}

TEST(ProjectDocument, DetachesFromTheProject) {
    Project project;
    {
        ProjectDocument doc(project);
        EXPECT_TRUE(project.onContentChanged);
    }
    EXPECT_FALSE(project.onContentChanged);
    ApplyDefaultProperties(project, 0x01020304);  // no document to call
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
