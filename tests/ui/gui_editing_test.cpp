// The main window's tables and editors: row selection loads the editors,
// every edit goes straight into the selected row's cells, refused input is
// undone with a beep.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QHeaderView>
#include <QLabel>
#include <QTest>
#include <algorithm>
#include <chrono>
#include <cstdio>

#include "gui_support.h"
#include "project/cell_format.h"
#include "project/new_project.h"
#include "ui/grid_view.h"
#include "ui/main_window.h"
#include "ui/masked_edit.h"
#include "ui/spin_edit.h"
#include "ui/table_pages.h"

namespace brevon::test {
namespace {

class EditingTest : public ::testing::Test {
protected:
    void SetUp() override {
        ApplyDefaultProperties(h.model(), 0x01020304);
        h.main().show();
    }

    // The tab that holds a widget comes to the front, as the user would bring it.
    void bringTab(QWidget* w) {
        for (QWidget* p = w; p; p = p->parentWidget())
            if (h.widgets().tabs->indexOf(p) >= 0) h.widgets().tabs->setCurrentWidget(p);
    }

    // Selects table row `entry` the way a user does, with a click on the row.
    void clickRow(ui::GridView* view, int entry) {
        bringTab(view);
        const QModelIndex index = view->model()->index(entry, 1);
        view->scrollTo(index);
        QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, view->visualRect(index).center());
    }

    // Types text at a caret position of a field, as the keyboard would.
    void typeAt(ui::MaskedEdit* edit, int position, const char* text) {
        bringTab(edit);
        edit->setFocus();
        edit->deselect();
        edit->setCursorPosition(position);
        QTest::keyClicks(edit, text);
    }

    GuiHarness h;
    PassPageWidgets& pass() { return h.widgets().Passwords; }
    MemPageWidgets& mem() { return h.widgets().Memory; }
    CntPageWidgets& cnt() { return h.widgets().Counters; }
};

TEST_F(EditingTest, TypingAHexDigitWritesTheCellAtOnce) {
    clickRow(pass().StringGridPass, 2);
    ASSERT_EQ(pass().StringGridPass->selectedRow(), 3);
    typeAt(pass().EditPass, 1, "a");
    EXPECT_EQ(pass().EditPass->maskedText().toStdString(), "A0000000000000000000000000000000");
    EXPECT_EQ(CellText(h.project(), Table::Passwords, 3, 3), "A0 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 ");
    EXPECT_EQ(h.ui.beeps, 0);
    // Other rows are untouched (the zero block of a rebuilt row has no closing space).
    EXPECT_EQ(CellText(h.project(), Table::Passwords, 3, 2), kZeroBlockText);
}

TEST_F(EditingTest, LetterGIsRefusedWithBeepAndCaretOneLeft) {
    uint8_t key[16] = {0x12, 0x34};
    h.model().SetPassRow(0, key, 0, 0);
    const std::string before = CellText(h.project(), Table::Passwords, 3, 1);
    typeAt(pass().EditPass, 4, "g");  // over the first digit of the second pair
    EXPECT_EQ(pass().EditPass->maskedText().toStdString(), "12340000000000000000000000000000");
    EXPECT_EQ(CellText(h.project(), Table::Passwords, 3, 1), before);
    EXPECT_EQ(h.ui.beeps, 1);
    // Typing moved the caret past the G (to 5); the refusal puts it one place left.
    EXPECT_EQ(pass().EditPass->cursorPosition(), 4);
}

TEST_F(EditingTest, DeletedDigitComesBackAtOnce) {
    uint8_t data[16] = {0xAB, 0xCD};
    h.model().SetMemRow(0, data, 0);
    ui::MaskedEdit* edit = mem().EditMem;
    bringTab(edit);
    edit->setFocus();
    edit->setCursorPosition(3);
    QTest::keyClick(edit, Qt::Key_Backspace);
    EXPECT_EQ(edit->maskedText().toStdString(), "ABCD0000000000000000000000000000");
    EXPECT_EQ(CellText(h.project(), Table::Memory, 2, 1), "AB CD 00 00 00 00 00 00 00 00 00 00 00 00 00 00 ");
    EXPECT_EQ(h.ui.beeps, 1);
    // A selected digit deleted with the Delete key is restored the same way.
    edit->selectAll();
    QTest::keyClick(edit, Qt::Key_Delete);
    EXPECT_EQ(edit->maskedText().toStdString(), "ABCD0000000000000000000000000000");
    EXPECT_EQ(h.ui.beeps, 2);
}

TEST_F(EditingTest, CounterEditorTakesLowerCaseDigits) {
    clickRow(cnt().StringGridCnt, 1);
    typeAt(cnt().EditCnt, 1, "abcd");
    EXPECT_EQ(cnt().EditCnt->maskedText().toStdString(), "ABCD");
    EXPECT_EQ(CellText(h.project(), Table::Counters, 3, 2), "AB CD ");
    uint32_t value = 0;
    uint8_t c1 = 0, c2 = 0;
    h.project().GetCntRow(1, value, c1, c2);
    EXPECT_EQ(value, 0xABCDu);
    EXPECT_EQ(h.ui.beeps, 0);
}

TEST_F(EditingTest, SelectingARebuiltRowRewritesItsBlockInEditorForm) {
    ASSERT_EQ(CellText(h.project(), Table::Memory, 2, 4), kZeroBlockText);
    clickRow(mem().StringGridMem, 3);
    EXPECT_EQ(CellText(h.project(), Table::Memory, 2, 4), "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 ");
    uint8_t data[16];
    uint8_t locked = 1;
    h.project().GetMemRow(3, data, locked);
    for (uint8_t b : data) EXPECT_EQ(b, 0);
    EXPECT_EQ(locked, 0);
}

TEST_F(EditingTest, RowSelectionShowsEachRowsOwnBits) {
    uint8_t key[16] = {};
    h.model().SetPassRow(0, key, 0x05, 0x00);
    h.model().SetPassRow(1, key, 0x00, 0x80);
    clickRow(pass().StringGridPass, 1);
    for (size_t i = 0; i < 16; ++i) EXPECT_EQ(pass().CheckBoxPC[i]->isChecked(), i == 15) << "box " << i;
    clickRow(pass().StringGridPass, 0);
    for (size_t i = 0; i < 16; ++i) EXPECT_EQ(pass().CheckBoxPC[i]->isChecked(), i == 0 || i == 2) << "box " << i;
    EXPECT_EQ(CellText(h.project(), Table::Passwords, 1, 1), "0-2-----");
    EXPECT_EQ(CellText(h.project(), Table::Passwords, 2, 1), "--------");
    EXPECT_EQ(CellText(h.project(), Table::Passwords, 1, 2), "--------");
    EXPECT_EQ(CellText(h.project(), Table::Passwords, 2, 2), "-------7");
}

TEST_F(EditingTest, KeyboardMovesTheSelectionToo) {
    clickRow(cnt().StringGridCnt, 0);
    h.model().SetCntRow(1, 0x1234, 0x03, 0x80);
    bringTab(cnt().StringGridCnt);
    cnt().StringGridCnt->setFocus();
    QTest::keyClick(cnt().StringGridCnt, Qt::Key_Down);
    EXPECT_EQ(cnt().StringGridCnt->selectedRow(), 2);
    EXPECT_EQ(cnt().EditCnt->maskedText().toStdString(), "1234");
    EXPECT_TRUE(cnt().CheckBoxCC[0]->isChecked());
    EXPECT_TRUE(cnt().CheckBoxCC[1]->isChecked());
    EXPECT_TRUE(cnt().CheckBoxCC[15]->isChecked());
}

TEST_F(EditingTest, CheckingABoxRewritesBothConfigurationCells) {
    uint8_t key[16] = {};
    h.model().SetPassRow(0, key, 0x01, 0x02);
    ASSERT_EQ(CellText(h.project(), Table::Passwords, 1, 1), "0-------");
    clickRow(pass().StringGridPass, 0);
    EXPECT_EQ(CellText(h.project(), Table::Passwords, 2, 1), "-1------");
    QTest::mouseClick(pass().CheckBoxPC[3], Qt::LeftButton);
    EXPECT_EQ(CellText(h.project(), Table::Passwords, 1, 1), "0--3----");
    EXPECT_EQ(CellText(h.project(), Table::Passwords, 2, 1), "-1------");
    bringTab(cnt().CheckBoxCC[15]);
    QTest::mouseClick(cnt().CheckBoxCC[15], Qt::LeftButton);
    EXPECT_EQ(CellText(h.project(), Table::Counters, 2, 1), "-------7");
    EXPECT_EQ(CellText(h.project(), Table::Counters, 1, 1), "--------");
}

// Selecting a row after one with bits set clears every box the new row does
// not have, and leaves the configuration cells as the entry holds them.
TEST_F(EditingTest, SelectingARowWithoutBitsClearsTheBoxes) {
    h.model().SetCntRow(1, 0, 0xFF, 0xFF);
    clickRow(cnt().StringGridCnt, 1);
    for (QCheckBox* box : cnt().CheckBoxCC) ASSERT_TRUE(box->isChecked());
    clickRow(cnt().StringGridCnt, 2);
    EXPECT_EQ(CellText(h.project(), Table::Counters, 1, 3), "--------");
    EXPECT_EQ(CellText(h.project(), Table::Counters, 2, 3), "--------");
    EXPECT_EQ(CellText(h.project(), Table::Counters, 1, 2), "01234567");
    for (QCheckBox* box : cnt().CheckBoxCC) EXPECT_FALSE(box->isChecked());
}

TEST_F(EditingTest, WriteLockBoxFollowsTheProtectedArea) {
    TokenProperties props = h.project().properties();
    props.ProtectMemorySize = 4;
    h.model().setProperties(props);
    h.model().RebuildTables();

    clickRow(mem().StringGridMem, 4);  // sector 4 lies outside
    EXPECT_FALSE(mem().CheckBoxMem->isEnabled());
    EXPECT_FALSE(mem().CheckBoxMem->isChecked());
    EXPECT_EQ(CellText(h.project(), Table::Memory, 1, 5), "     ");

    clickRow(mem().StringGridMem, 3);
    EXPECT_TRUE(mem().CheckBoxMem->isEnabled());
    QTest::mouseClick(mem().CheckBoxMem, Qt::LeftButton);
    EXPECT_EQ(CellText(h.project(), Table::Memory, 1, 4), "Prot.");
    uint8_t data[16];
    uint8_t locked = 0;
    h.project().GetMemRow(3, data, locked);
    EXPECT_EQ(locked, 1);
    QTest::mouseClick(mem().CheckBoxMem, Qt::LeftButton);
    EXPECT_EQ(CellText(h.project(), Table::Memory, 1, 4), "-----");

    // From a locked sector to one outside the area: the box clears and the
    // outside row keeps its five blanks.
    QTest::mouseClick(mem().CheckBoxMem, Qt::LeftButton);
    clickRow(mem().StringGridMem, 4);
    EXPECT_FALSE(mem().CheckBoxMem->isChecked());
    EXPECT_EQ(CellText(h.project(), Table::Memory, 1, 5), "     ");
    EXPECT_EQ(CellText(h.project(), Table::Memory, 1, 4), "Prot.");
}

TEST_F(EditingTest, WriterOnAnotherRowLeavesTheEditorsOnTheSelectedRow) {
    clickRow(pass().StringGridPass, 2);
    uint8_t key[16] = {0xFF, 0xEE};
    h.model().SetPassRow(5, key, 0xFF, 0xFF);
    EXPECT_EQ(pass().EditPass->maskedText().toStdString(), std::string(32, '0'));
    for (QCheckBox* box : pass().CheckBoxPC) EXPECT_FALSE(box->isChecked());
    EXPECT_EQ(CellText(h.project(), Table::Passwords, 3, 6), "FF EE 00 00 00 00 00 00 00 00 00 00 00 00 00 00 ");
    EXPECT_EQ(CellText(h.project(), Table::Passwords, 1, 6), "01234567");
}

// Guards the refusal's own restore: a selection without an entry behind it
// (the header row) must not send the editor round and round (the restore
// would be refused again).
TEST_F(EditingTest, RowWithoutAValueEndsAfterOneRestore) {
    clickRow(mem().StringGridMem, 2);
    mem().StringGridMem->setSelectedRow(0);
    mem().page->showSelectedRow();
    EXPECT_EQ(h.ui.beeps, 1);
    EXPECT_EQ(CellText(h.project(), Table::Memory, 2, 3), "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 ");
    // The next row is shown as usual.
    clickRow(mem().StringGridMem, 3);
    EXPECT_EQ(mem().EditMem->maskedText().toStdString(), std::string(32, '0'));
    EXPECT_EQ(h.ui.beeps, 1);
}

TEST_F(EditingTest, GridsShowTheCellsWithTheirHeaders) {
    ui::GridView* grid = pass().StringGridPass;
    EXPECT_EQ(grid->model()->rowCount(), 8);
    EXPECT_EQ(grid->model()->headerData(3, Qt::Horizontal).toString().toStdString(), "Hasło");
    EXPECT_EQ(grid->model()->data(grid->model()->index(7, 0)).toString().toStdString(), " 7");
    EXPECT_EQ(grid->columnWidth(0), 30);
    EXPECT_EQ(grid->columnWidth(3), 385);
    EXPECT_EQ(mem().StringGridMem->columnWidth(1), 45);
    EXPECT_EQ(cnt().StringGridCnt->columnWidth(3), 65);
    EXPECT_EQ(grid->editTriggers(), QAbstractItemView::NoEditTriggers);
    EXPECT_EQ(grid->selectionBehavior(), QAbstractItemView::SelectRows);
    EXPECT_EQ(grid->horizontalHeader()->sectionResizeMode(3), QHeaderView::Interactive);
    // A double click never opens an in-place editor.
    const QModelIndex index = grid->model()->index(1, 3);
    QTest::mouseDClick(grid->viewport(), Qt::LeftButton, {}, grid->visualRect(index).center());
    EXPECT_TRUE(grid->viewport()->findChildren<QLineEdit*>().isEmpty());
    EXPECT_EQ(pass().StringGridPass->selectedRow(), 2);
}

TEST_F(EditingTest, PropertiesAndSpinLimitFollowRebuildTables) {
    EXPECT_EQ(h.widgets().propertyLabels[0]->text().toStdString(), "0x01020304");
    EXPECT_EQ(h.widgets().propertyLabels[1]->text().toStdString(), "16");
    EXPECT_EQ(h.widgets().propertyLabels[7]->text().toStdString(), "10");
    EXPECT_EQ(cnt().cryptReadPasswordNumber->maximum(), 7);
}

TEST(EditingStart, LabelsReadUnknownAndEditorsShowTheFirstEmptyRow) {
    GuiHarness h;
    for (QLabel* label : h.widgets().propertyLabels) EXPECT_EQ(label->text().toStdString(), "???");
    EXPECT_EQ(h.widgets().Passwords.EditPass->maskedText().toStdString(), std::string(32, '0'));
    EXPECT_EQ(h.widgets().Counters.EditCnt->maskedText().toStdString(), "0000");
    EXPECT_FALSE(h.widgets().Memory.CheckBoxMem->isEnabled());
    // The first selection already wrote the block back in the editor form.
    EXPECT_EQ(CellText(h.project(), Table::Passwords, 3, 1), "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 ");
    EXPECT_EQ(CellText(h.project(), Table::Counters, 3, 1), "00 00 ");
}

// Figure for the report: a project with 255 entries in every table rebuilt
// into the three grids with their editors attached, on a window that is
// already on screen, until the grids have repainted.
TEST(EditingPerformance, RebuildTablesWithFullTables) {
    GuiHarness h;
    h.main().show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&h.main()));
    QCoreApplication::processEvents();
    TokenProperties props = DefaultProperties(0x0A0B0C0D);
    props.NVMemorySize = 255;
    props.ProtectMemorySize = 255;
    props.PasswordTableSize = 255;
    props.CounterTableSize = 255;
    std::vector<double> rebuild, total;
    for (int run = 0; run < 5; ++run) {
        props.OwnerID = 0x0A0B0C00u + static_cast<uint32_t>(run);
        h.model().setProperties(props);
        const auto start = std::chrono::steady_clock::now();
        h.model().RebuildTables();
        const auto rebuilt = std::chrono::steady_clock::now();
        h.main().repaint();  // the repaint the user waits for
        QCoreApplication::processEvents();
        const auto painted = std::chrono::steady_clock::now();
        rebuild.push_back(std::chrono::duration<double, std::milli>(rebuilt - start).count());
        total.push_back(std::chrono::duration<double, std::milli>(painted - start).count());
    }
    // The first run also grows the grids from 8 and 16 rows to 255.
    std::printf("RebuildTables with 255 entries per table, first run: %.1f ms, with the repaint %.1f ms\n",
                rebuild[0], total[0]);
    std::sort(rebuild.begin(), rebuild.end());
    std::sort(total.begin(), total.end());
    std::printf("RebuildTables with 255 entries per table: %.1f ms (median of 5), with the repaint %.1f ms\n",
                rebuild[2], total[2]);
    EXPECT_EQ(h.widgets().Memory.StringGridMem->model()->rowCount(), 255);
    EXPECT_EQ(CellText(h.project(), Table::Memory, 0, 255), "254");
    EXPECT_EQ(h.widgets().propertyLabels[0]->text().toStdString(), "0x0A0B0C04");
    h.main().hide();
}

}  // namespace
}  // namespace brevon::test
