// The grids' table models over the typed project: the texts the user sees
// for every kind of entry, how a row written by the program or typed by the
// user reads back, which rows repaint, and where the views keep their
// selection.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QSignalSpy>
#include <QTest>
#include <filesystem>
#include <functional>
#include <set>

#include "files/project_file.h"
#include "gui_support.h"
#include "project/cell_format.h"
#include "project/new_project.h"
#include "ui/grid_view.h"
#include "ui/masked_edit.h"
#include "ui/table_pages.h"

namespace brevon::test {
namespace {

class TableModelTest : public ::testing::Test {
protected:
    void SetUp() override {
        TokenProperties props = DefaultProperties(0x01020304);
        props.ProtectMemorySize = 4;
        h.model().setProperties(props);
        h.model().RebuildTables();
        h.main().show();
    }

    ui::GridView* view(Table t) {
        switch (t) {
            case Table::Passwords: return h.widgets().Passwords.StringGridPass;
            case Table::Memory: return h.widgets().Memory.StringGridMem;
            case Table::Counters: break;
        }
        return h.widgets().Counters.StringGridCnt;
    }

    std::string shown(Table t, int entry, int column) {
        const QAbstractItemModel* model = view(t)->model();
        return model->data(model->index(entry, column)).toString().toStdString();
    }

    void clickRow(Table t, int entry) {
        ui::GridView* v = view(t);
        h.bringTab(v);
        const QModelIndex index = v->model()->index(entry, 1);
        v->scrollTo(index);
        QTest::mouseClick(v->viewport(), Qt::LeftButton, {}, v->visualRect(index).center());
    }

    void typeAt(ui::MaskedEdit* edit, int position, const char* text) {
        h.bringTab(edit);
        edit->setFocus();
        edit->deselect();
        edit->setCursorPosition(position);
        QTest::keyClicks(edit, text);
    }

    GuiHarness h;
};

// Each case: what happens to the project, then the text one cell shows. The
// expected texts are the grids' texts as they have always been, closing
// blanks included.
TEST_F(TableModelTest, CellTextsForEveryKindOfEntry) {
    const uint8_t counting[16] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                                  0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F};
    struct Case {
        const char* what;
        std::function<void()> action;
        Table table;
        int entry, column;
        std::string text;
    };
    const Case cases[] = {
        {"rebuilt key, no closing blank", [] {}, Table::Passwords, 2, 3, kZeroBlockText},
        {"rebuilt configuration", [] {}, Table::Passwords, 2, 1, "--------"},
        {"index", [] {}, Table::Passwords, 7, 0, " 7"},
        {"written key", [&] { h.model().SetPassRow(2, counting, 0x05, 0xFF); }, Table::Passwords, 2, 3,
         "00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F "},
        {"written first configuration", [] {}, Table::Passwords, 2, 1, "0-2-----"},
        {"written second configuration", [] {}, Table::Passwords, 2, 2, "01234567"},
        {"typed key digit", [&] {
             clickRow(Table::Passwords, 3);
             typeAt(h.widgets().Passwords.EditPass, 1, "a");
         },
         Table::Passwords, 3, 3, "A0 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "},
        {"rebuilt lockable sector", [] {}, Table::Memory, 3, 1, "-----"},
        {"rebuilt sector outside the area", [] {}, Table::Memory, 4, 1, "     "},
        {"rebuilt sector data", [] {}, Table::Memory, 4, 2, kZeroBlockText},
        {"written locked sector", [&] { h.model().SetMemRow(1, counting, 1); }, Table::Memory, 1, 1, "Prot."},
        {"written sector data", [] {}, Table::Memory, 1, 2, "00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F "},
        {"lock asked outside the area", [&] { h.model().SetMemRow(9, counting, 1); }, Table::Memory, 9, 1, "     "},
        {"rebuilt counter", [] {}, Table::Counters, 5, 3, "00 00"},
        {"written counter, no closing blank", [&] { h.model().SetCntRow(3, 0x1234, 0x03, 0x80); }, Table::Counters,
         3, 3, "12 34"},
        {"written counter configuration", [] {}, Table::Counters, 3, 2, "-------7"},
        {"typed counter", [&] {
             clickRow(Table::Counters, 4);
             typeAt(h.widgets().Counters.EditCnt, 1, "abcd");
         },
         Table::Counters, 4, 3, "AB CD "},
    };
    for (const auto& c : cases) {
        c.action();
        EXPECT_EQ(shown(c.table, c.entry, c.column), c.text) << c.what;
        EXPECT_EQ(CellText(h.project(), c.table, c.column, c.entry + 1), c.text) << c.what;
    }
    EXPECT_EQ(h.ui.beeps, 0);

    // What was typed comes back into the editor when the row is selected again.
    clickRow(Table::Counters, 0);
    clickRow(Table::Counters, 4);
    EXPECT_EQ(h.widgets().Counters.EditCnt->maskedText().toStdString(), "ABCD");
    uint32_t value = 0;
    uint8_t c1 = 0, c2 = 0;
    h.project().GetCntRow(4, value, c1, c2);
    EXPECT_EQ(value, 0xABCDu);

    // The captions are the header, the model holds one row per entry.
    const QAbstractItemModel* memory = view(Table::Memory)->model();
    EXPECT_EQ(memory->headerData(1, Qt::Horizontal).toString().toStdString(), "Prot.");
    EXPECT_EQ(memory->headerData(2, Qt::Horizontal).toString().toStdString(), "Zawartość");
    EXPECT_EQ(view(Table::Counters)->model()->headerData(3, Qt::Horizontal).toString().toStdString(), "Licznik");
    EXPECT_EQ(memory->rowCount(), 16);
    EXPECT_EQ(memory->columnCount(), 3);
}

// A written row repaints that row (and the selected row, which its editors
// write back in their own form); a rebuild to another size resets the model,
// one to the same size repaints every row.
TEST_F(TableModelTest, RepaintsWhatChanged) {
    const QAbstractItemModel* model = view(Table::Passwords)->model();
    QSignalSpy changed(model, &QAbstractItemModel::dataChanged);
    QSignalSpy reset(model, &QAbstractItemModel::modelReset);
    const uint8_t key[16] = {1};
    h.model().SetPassRow(5, key, 0, 0);
    std::set<int> rows;
    for (const auto& signal : changed) {
        const QModelIndex from = signal[0].toModelIndex();
        const QModelIndex to = signal[1].toModelIndex();
        EXPECT_EQ(from.row(), to.row());
        EXPECT_EQ(from.column(), 0);
        EXPECT_EQ(to.column(), 3);
        rows.insert(from.row());
    }
    EXPECT_EQ(rows, (std::set<int>{0, 5}));

    changed.clear();
    h.model().RebuildTables();
    EXPECT_TRUE(reset.isEmpty());
    ASSERT_FALSE(changed.isEmpty());
    EXPECT_EQ(changed[0][0].toModelIndex().row(), 0);
    EXPECT_EQ(changed[0][1].toModelIndex().row(), 7);
    EXPECT_EQ(shown(Table::Passwords, 5, 3), kZeroBlockText);

    {
        TokenProperties edited = h.project().properties();
        edited.PasswordTableSize = 20;
        h.model().setProperties(edited);
    }
    h.model().RebuildTables();
    EXPECT_EQ(reset.size(), 1);
    EXPECT_EQ(model->rowCount(), 20);
}

// The views keep the selection: row 1 at the start and after every rebuild
// or load, untouched by writers on other rows.
TEST_F(TableModelTest, RebuildsAndLoadsSelectRowOneWritersKeepTheSelection) {
    for (Table t : {Table::Passwords, Table::Memory, Table::Counters}) {
        EXPECT_EQ(view(t)->selectedRow(), 1);
        EXPECT_EQ(view(t)->currentIndex().row(), 0);
    }
    clickRow(Table::Passwords, 4);
    clickRow(Table::Memory, 15);
    clickRow(Table::Counters, 7);
    const uint8_t key[16] = {0x42};
    h.model().SetPassRow(6, key, 1, 1);
    h.model().SetMemRow(2, key, 0);
    h.model().SetCntRow(0, 1, 0, 0);
    EXPECT_EQ(view(Table::Passwords)->selectedRow(), 5);
    EXPECT_EQ(view(Table::Memory)->selectedRow(), 16);
    EXPECT_EQ(view(Table::Counters)->selectedRow(), 8);
    EXPECT_EQ(h.widgets().Passwords.EditPass->maskedText().toStdString(), std::string(32, '0'));

    h.model().RebuildTables();
    for (Table t : {Table::Passwords, Table::Memory, Table::Counters}) {
        EXPECT_EQ(view(t)->selectedRow(), 1);
        EXPECT_EQ(view(t)->currentIndex().row(), 0);
    }

    // A load into the project in use, with tables of other sizes.
    Project source;
    TokenProperties props = DefaultProperties(0x01020399);
    props.PasswordTableSize = 3;
    source.setProperties(props);
    source.RebuildTables();
    source.SetPassRow(0, key, 0x01, 0);
    const std::filesystem::path file = std::filesystem::temp_directory_path() / "brevon-table-model-test.bvp";
    ASSERT_TRUE(SaveProjectFile(source, file.string(), "haslo", h.random).ok());
    clickRow(Table::Passwords, 6);
    clickRow(Table::Memory, 3);
    // As Wczytaj does it: the file into a copy, the copy into the document.
    Project loaded = h.project();
    ASSERT_TRUE(LoadProjectFile(loaded, file.string(), "haslo", h.random).ok());
    h.document.replaceProject(loaded);
    std::filesystem::remove(file);
    for (Table t : {Table::Passwords, Table::Memory, Table::Counters}) {
        EXPECT_EQ(view(t)->selectedRow(), 1);
        EXPECT_EQ(view(t)->currentIndex().row(), 0);
    }
    EXPECT_EQ(view(Table::Passwords)->model()->rowCount(), 3);
    EXPECT_EQ(h.widgets().Passwords.EditPass->maskedText().toStdString().substr(0, 2), "42");
    EXPECT_TRUE(h.widgets().Passwords.CheckBoxPC[0]->isChecked());
}

}  // namespace
}  // namespace brevon::test
