// Undo and redo of the editors' changes in the main window: Ctrl+Z and Ctrl+Y
// through the window system, the grid and the editors following each step,
// and the title's modified marker following the saved state.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QCoreApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <filesystem>

#include "gui_support.h"
#include "project/cell_format.h"
#include "project/new_project.h"
#include "support/file_fixtures.h"
#include "ui/grid_view.h"
#include "ui/main_window.h"
#include "ui/masked_edit.h"
#include "window_driver.h"

namespace brevon::test {
namespace {

const QString kSavedTitle = QStringLiteral("Brevon Edit - projekt.bvp");
const QString kModifiedTitle = kSavedTitle + u'*';
const std::string kZeroSector = "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 ";

class UndoTest : public ::testing::Test {
public:
    void undo() { PressKey(Qt::Key_Z, Qt::ControlModifier); }
    void redo() { PressKey(Qt::Key_Y, Qt::ControlModifier); }

protected:
    void SetUp() override {
        path = QString::fromStdString((std::filesystem::path(dir.path()) / "projekt.bvp").string());
        ApplyDefaultProperties(h.model(), 0x01020304);
        h.main().show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(h.main().windowHandle()));
        h.main().activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(h.main().windowHandle()));
        save();
        ASSERT_TRUE(titleBecomes(kSavedTitle)) << title().toStdString();
    }

    // Zapisz with a password, the file dialog answered with `path`.
    void save() {
        h.dialogs.next([](QDialog& d) {
            // The fields keep what was typed the last time.
            Child<QLineEdit>(d, "EditPass1")->clear();
            Child<QLineEdit>(d, "EditPass2")->clear();
            TypeText(Child<QLineEdit>(d, "EditPass1"), QStringLiteral("hasło"));
            TypeText(Child<QLineEdit>(d, "EditPass2"), QStringLiteral("hasło"));
            QTest::mouseClick(Child<QPushButton>(d, "ButtonSave"), Qt::LeftButton);
        });
        h.files.answers.push_back(path);
        ClickThroughWindow(h.widgets().ButtonSaveProject);
        // The keyboard comes back to the main window once the dialog is gone.
        h.main().activateWindow();
        EXPECT_TRUE(QTest::qWaitFor([] { return !ModalWindow(); }, 2000));
        EXPECT_TRUE(QTest::qWaitFor([this] { return KeyboardWindow() == h.main().windowHandle(); }, 2000));
    }

    // A row of a grid clicked through the main window.
    void clickRow(ui::GridView* view, int entry) {
        h.bringTab(view);
        const QModelIndex index = view->model()->index(entry, 1);
        view->scrollTo(index);
        const QPoint inViewport = view->visualRect(index).center();
        QTest::mouseClick(h.main().windowHandle(), Qt::LeftButton, {},
                          view->viewport()->mapTo(&h.main(), inViewport));
    }

    QString title() { return h.main().windowTitle(); }
    // The modified check runs once the burst of changes is over.
    bool titleBecomes(const QString& expected) {
        return QTest::qWaitFor([&] { return title() == expected; }, 2000);
    }
    std::string memCell(int entry) { return CellText(h.project(), Table::Memory, 2, entry + 1); }
    std::string cntConfig(int entry) { return CellText(h.project(), Table::Counters, 1, entry + 1); }

    TempDir dir;
    QString path;
    GuiHarness h;
};

// Each typed digit is one step; undoing both comes back to the saved state,
// redoing them is modified again, and the value field follows the row.
TEST_F(UndoTest, TypedDigitsAreUndoneAndRedoneStepByStep) {
    ui::MaskedEdit* edit = h.widgets().Memory.EditMem;
    clickRow(h.widgets().Memory.StringGridMem, 3);
    ClickThroughWindow(edit);
    ASSERT_EQ(KeyboardWindow(), h.main().windowHandle());
    ASSERT_TRUE(edit->hasFocus());
    PressKey(Qt::Key_Home);
    TypeKeys("ab");
    ASSERT_EQ(memCell(3), "AB" + kZeroSector.substr(2));
    EXPECT_TRUE(titleBecomes(kModifiedTitle)) << title().toStdString();

    // The keys reach the project's history, not the field's own undo.
    const struct {
        void (UndoTest::*step)();
        std::string cell;
        QString title;
    } steps[] = {
        {&UndoTest::undo, "A0" + kZeroSector.substr(2), kModifiedTitle},
        {&UndoTest::undo, kZeroSector, kSavedTitle},
        {&UndoTest::undo, kZeroSector, kSavedTitle},  // nothing further back
        {&UndoTest::redo, "A0" + kZeroSector.substr(2), kModifiedTitle},
        {&UndoTest::redo, "AB" + kZeroSector.substr(2), kModifiedTitle},
        {&UndoTest::redo, "AB" + kZeroSector.substr(2), kModifiedTitle},  // nothing further on
    };
    int n = 0;
    for (const auto& s : steps) {
        SCOPED_TRACE(n++);
        (this->*s.step)();
        EXPECT_EQ(memCell(3), s.cell);
        EXPECT_TRUE(titleBecomes(s.title)) << title().toStdString();
        // The field shows the row it edits, also after an undo.
        std::string shown = s.cell;
        std::erase(shown, ' ');
        EXPECT_EQ(edit->maskedText().toStdString(), shown);
        EXPECT_EQ(h.document.modified(), s.title == kModifiedTitle);
    }
    // Other rows were never touched.
    EXPECT_EQ(memCell(2), kZeroBlockText);
}

// A configuration box is one step too; a save in between makes the edited
// state the clean one, so undoing past it is modified again.
TEST_F(UndoTest, ABoxIsUndoneAndTheSavedStateIsWhereTheTitleIsClean) {
    QCheckBox* bit3 = h.widgets().Counters.CheckBoxCC[3];
    clickRow(h.widgets().Counters.StringGridCnt, 2);
    ClickThroughWindow(bit3);
    ASSERT_TRUE(bit3->isChecked());
    ASSERT_EQ(cntConfig(2), "---3----");
    ASSERT_TRUE(titleBecomes(kModifiedTitle)) << title().toStdString();

    undo();
    EXPECT_EQ(cntConfig(2), "--------");
    EXPECT_FALSE(bit3->isChecked());
    EXPECT_TRUE(titleBecomes(kSavedTitle)) << title().toStdString();

    redo();
    EXPECT_EQ(cntConfig(2), "---3----");
    EXPECT_TRUE(bit3->isChecked());
    EXPECT_TRUE(titleBecomes(kModifiedTitle)) << title().toStdString();

    save();
    EXPECT_TRUE(titleBecomes(kSavedTitle)) << title().toStdString() << " " << h.ui.lastText();
    undo();
    EXPECT_EQ(cntConfig(2), "--------");
    EXPECT_TRUE(titleBecomes(kModifiedTitle)) << title().toStdString();
    redo();
    EXPECT_TRUE(titleBecomes(kSavedTitle)) << title().toStdString();

    // A new edit after an undo drops what could have been redone.
    undo();
    ClickThroughWindow(h.widgets().Counters.CheckBoxCC[0]);
    EXPECT_EQ(cntConfig(2), "0-------");
    redo();
    EXPECT_EQ(cntConfig(2), "0-------");
}

// What a token read or a new project writes is not an editor's step: a new
// project leaves nothing to undo, and Ctrl+Z then changes nothing.
TEST_F(UndoTest, ANewProjectLeavesNothingToUndo) {
    clickRow(h.widgets().Memory.StringGridMem, 0);
    ClickThroughWindow(h.widgets().Memory.EditMem);
    PressKey(Qt::Key_Home);
    TypeKeys("5");
    ASSERT_EQ(memCell(0), "50" + kZeroSector.substr(2));
    Project fresh = h.project();
    ApplyDefaultProperties(fresh, 0x01020305);
    h.document.replaceProject(fresh);
    h.document.markNew();
    undo();
    EXPECT_EQ(memCell(0), kZeroSector);  // the new project's row, in the editor's form
    EXPECT_EQ(h.project().properties().OwnerID, 0x01020305u);
    EXPECT_TRUE(titleBecomes(QStringLiteral("Brevon Edit - nowy projekt*"))) << title().toStdString();
}

}  // namespace
}  // namespace brevon::test
