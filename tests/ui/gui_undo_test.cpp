// Undo and redo of the editors' changes in the main window: Ctrl+Z and Ctrl+Y
// through the window system, the grid and the editors following each step,
// and the title's modified marker following the saved state.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QMenu>
#include <QTimer>
#include <QCoreApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <filesystem>

#include "gui_support.h"
#include "project/cell_format.h"
#include "project/new_project.h"
#include "sim/sim_token.h"
#include "support/fake_token.h"
#include "support/file_fixtures.h"
#include "frame/settings.h"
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
        FakeTokenState token;
        static_cast<sim::SimToken&>(token) = sim::MakeProgrammedToken(0x01020304);
        fake.tokens.push_back(token);
        for (uint8_t row = 0; row < h.project().properties().PasswordTableSize; ++row)
            h.model().SetPassRow(row, Settings().formattedTokenPassword.data(), 0x7E, 0x3F);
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
    // One token on the bus, programmed with the formatted-token password in
    // every row (the project's too), so the tabs' operations reach it.
    FakeTokenLibrary fake;
    TokenLibraryTable library = fake.table();
    GuiHarness h{library};
};

// Typing into one field is one step, as a text editor merges a typing run:
// a 32-digit key goes back with one Ctrl+Z. The run ends when the field
// gives up the keyboard; each box is a step of its own.
TEST_F(UndoTest, ARunOfTypingIsOneStepAndEachBoxIsOne) {
    PassPageWidgets& pass = h.widgets().Passwords;
    // The row as its three cells show it, after each step.
    const auto row = [this] {
        return CellText(h.project(), Table::Passwords, 1, 2) + "|" + CellText(h.project(), Table::Passwords, 2, 2) +
               "|" + CellText(h.project(), Table::Passwords, 3, 2);
    };
    std::vector<std::string> states{row()};
    clickRow(pass.StringGridPass, 1);
    ClickThroughWindow(pass.EditPass);
    PressKey(Qt::Key_Home);
    TypeKeys("00112233445566778899aabbccddeeff");
    states.push_back(row());
    ClickThroughWindow(pass.CheckBoxPC[2]);
    states.push_back(row());
    ClickThroughWindow(pass.CheckBoxPC[9]);
    states.push_back(row());
    ClickThroughWindow(pass.EditPass);
    PressKey(Qt::Key_Home);
    TypeKeys("ff");
    states.push_back(row());
    for (size_t i = 1; i < states.size(); ++i) ASSERT_NE(states[i], states[i - 1]) << i;
    ASSERT_TRUE(titleBecomes(kModifiedTitle));

    // The second run (both digits at once), the second box, the first box,
    // all 32 digits of the first run.
    for (size_t i = states.size() - 1; i > 0; --i) {
        SCOPED_TRACE(i);
        undo();
        EXPECT_EQ(row(), states[i - 1]);
    }
    EXPECT_TRUE(titleBecomes(kSavedTitle)) << title().toStdString();
    for (size_t i = 1; i < states.size(); ++i) {
        SCOPED_TRACE(i);
        redo();
        EXPECT_EQ(row(), states[i]);
    }

    // Typed back to where the run began, the run is no change at all: the
    // next undo takes the step beneath it.
    clickRow(h.widgets().Memory.StringGridMem, 5);
    ClickThroughWindow(h.widgets().Memory.EditMem);
    PressKey(Qt::Key_Home);
    TypeKeys("7");
    PressKey(Qt::Key_Home);
    TypeKeys("0");
    undo();
    EXPECT_EQ(row(), states[3]);
    EXPECT_EQ(memCell(5), kZeroSector);
}

// What a token operation writes into the project is a step of the one
// history: undo never leaves a value that was neither typed nor read (a
// stale typed sector under the token's, a counter neither saved nor read),
// and the title's mark follows the saved state through the token's steps.
// Each undo and redo brings its step's tab and row to the front and says in
// the status line what it undid.
TEST_F(UndoTest, TokenReadsAreStepsOfTheOneHistory) {
    MemPageWidgets& mem = h.widgets().Memory;
    CntPageWidgets& cnt = h.widgets().Counters;
    const auto typeSector = [&](const char* digits) {
        clickRow(mem.StringGridMem, 3);
        ClickThroughWindow(mem.EditMem);
        PressKey(Qt::Key_Home);
        TypeKeys(digits);
    };
    const auto typeCounter = [&](const char* digits) {
        clickRow(cnt.StringGridCnt, 0);
        ClickThroughWindow(cnt.EditCnt);
        PressKey(Qt::Key_Home);
        TypeKeys(digits);
    };
    const auto press = [&](QPushButton* button) {
        h.bringTab(button);
        ClickThroughWindow(button);
    };
    const std::string aa(32, 'A');
    const std::string bb(32, 'B');
    const std::string zero(32, '0');
    enum Tab { Any = -1, MemoryTab = 1, CountersTab = 2 };
    const struct Step {
        const char* what;
        std::function<void()> act;
        std::string sector3;  // hex digits, no blanks
        uint32_t counter0;
        bool modified;
        const char* status;  // nullptr: not looked at
        int tab;             // the tab in front afterwards, with the step's row selected
    } steps[] = {
        {"type AA.. into sector 3", [&] { typeSector(aa.c_str()); }, aa, 0, true, nullptr, Any},
        {"Zapisz wybrany: the token holds AA..", [&] { press(mem.ButtonMemWriteSel); }, aa, 0, true,
         "Zapisano sektor nr 3", Any},
        {"type BB..", [&] { typeSector(bb.c_str()); }, bb, 0, true, nullptr, Any},
        {"Odczytaj wybrany", [&] { press(mem.ButtonMemReadSel); }, aa, 0, true, "Odczytano sektor nr 3", Any},
        {"type 0005 into counter 0", [&] { typeCounter("0005"); }, aa, 5, true, nullptr, Any},
        {"Zapisz wybrany licznik", [&] { press(cnt.ButtonCntSelWrite); }, aa, 5, true, "Zapisano licznik nr 0", Any},
        {"save", [&] { save(); }, aa, 5, false, nullptr, Any},
        {"Zwiększ i odczytaj", [&] { press(cnt.ButtonCntSelIncRead); }, aa, 6, true,
         "Zwiększono i odczytano licznik nr 0", Any},
        {"undo the increment", [&] { undo(); }, aa, 5, false, "Cofnięto: zwiększenie licznika nr 0", CountersTab},
        {"undo the typed 0005", [&] { undo(); }, aa, 0, true, "Cofnięto: edycja licznika nr 0", CountersTab},
        {"undo the sector read: the typed BB..", [&] { undo(); }, bb, 0, true, "Cofnięto: odczyt sektora nr 3",
         MemoryTab},
        {"undo the typed BB..", [&] { undo(); }, aa, 0, true, "Cofnięto: edycja sektora nr 3", MemoryTab},
        {"undo the typed AA..", [&] { undo(); }, zero, 0, true, "Cofnięto: edycja sektora nr 3", MemoryTab},
        {"nothing further back", [&] { undo(); }, zero, 0, true, "Cofnięto: edycja sektora nr 3", MemoryTab},
        {"redo AA..", [&] { redo(); }, aa, 0, true, "Przywrócono: edycja sektora nr 3", MemoryTab},
        {"redo BB..", [&] { redo(); }, bb, 0, true, "Przywrócono: edycja sektora nr 3", MemoryTab},
        {"redo the read", [&] { redo(); }, aa, 0, true, "Przywrócono: odczyt sektora nr 3", MemoryTab},
        {"redo 0005", [&] { redo(); }, aa, 5, false, "Przywrócono: edycja licznika nr 0", CountersTab},
        {"redo the increment", [&] { redo(); }, aa, 6, true, "Przywrócono: zwiększenie licznika nr 0", CountersTab},
        {"undo to the save point", [&] { undo(); }, aa, 5, false, "Cofnięto: zwiększenie licznika nr 0", CountersTab},
        {"Odczytaj wybrany licznik: the token's 6", [&] { press(cnt.ButtonCntSelRead); }, aa, 6, true,
         "Odczytano licznik nr 0", Any},
        {"the read dropped the redo", [&] { redo(); }, aa, 6, true, "Odczytano licznik nr 0", Any},
        {"undo the read", [&] { undo(); }, aa, 5, false, "Cofnięto: odczyt licznika nr 0", CountersTab},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        s.act();
        ASSERT_TRUE(h.ui.messages.empty()) << h.ui.lastText();
        std::string sector = memCell(3);
        std::erase(sector, ' ');
        EXPECT_EQ(sector, s.sector3);
        EXPECT_EQ(h.project().counters()[0].value, s.counter0);
        EXPECT_TRUE(titleBecomes(s.modified ? kModifiedTitle : kSavedTitle)) << title().toStdString();
        if (s.status) {
            EXPECT_EQ(h.widgets().StatusLine->text().toStdString(), s.status);
        }
        if (s.tab != Any) {
            EXPECT_EQ(h.widgets().tabs->currentIndex(), s.tab);
            ui::GridView* grid = s.tab == MemoryTab ? mem.StringGridMem : cnt.StringGridCnt;
            EXPECT_EQ(grid->selectedRow(), s.tab == MemoryTab ? 4 : 1);
        }
    }
}

// Undo and redo are reachable from the window by mouse, with their keys on
// the buttons, and the value field's own context menu offers the same
// history in place of its own undo.
TEST_F(UndoTest, TheButtonsAndTheFieldsMenuUseTheOneHistory) {
    auto* undoButton = h.main().findChild<QPushButton*>(QStringLiteral("ButtonUndo"));
    auto* redoButton = h.main().findChild<QPushButton*>(QStringLiteral("ButtonRedo"));
    ASSERT_TRUE(undoButton && redoButton);
    EXPECT_EQ(undoButton->text(), QStringLiteral("Cofnij (Ctrl+Z)"));
    EXPECT_EQ(redoButton->text(), QStringLiteral("Przywróć (Ctrl+Y)"));
    EXPECT_FALSE(undoButton->isEnabled());

    ui::MaskedEdit* edit = h.widgets().Memory.EditMem;
    clickRow(h.widgets().Memory.StringGridMem, 2);
    ClickThroughWindow(edit);
    PressKey(Qt::Key_Home);
    TypeKeys("12");
    ASSERT_EQ(memCell(2).substr(0, 2), "12");
    ASSERT_TRUE(undoButton->isEnabled());
    ClickThroughWindow(undoButton);
    EXPECT_EQ(memCell(2), kZeroSector);
    EXPECT_TRUE(edit->hasFocus());  // a click leaves the keyboard where it was
    ASSERT_TRUE(redoButton->isEnabled());
    ClickThroughWindow(redoButton);
    EXPECT_EQ(memCell(2).substr(0, 2), "12");

    // The field's menu: its entries as shown, then Cofnij chosen in it.
    QStringList entries;
    bool undoEnabled = false;
    QTimer::singleShot(0, [&] {
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        if (!menu) return;
        for (QAction* a : menu->actions()) {
            if (a->isSeparator()) continue;
            entries << a->text() + u'|' + a->shortcut().toString();
            if (a->objectName() == QLatin1String("ActionUndo")) {
                undoEnabled = a->isEnabled();
                menu->setActiveAction(a);
            }
        }
        QTest::keyClick(menu, Qt::Key_Return);
        if (menu->isVisible()) menu->close();  // nothing to choose: the test goes on
    });
    QTest::mouseClick(h.main().windowHandle(), Qt::RightButton, {}, edit->mapTo(&h.main(), edit->rect().center()));
    QTest::qWait(50);
    ASSERT_FALSE(entries.isEmpty()) << "no menu";
    EXPECT_EQ(entries.filter(QStringLiteral("Cofnij|Ctrl+Z")).size(), 1) << entries.join(u',').toStdString();
    EXPECT_EQ(entries.filter(QStringLiteral("Przywróć|Ctrl+Y")).size(), 1) << entries.join(u',').toStdString();
    EXPECT_EQ(entries.filter(QStringLiteral("Ctrl+Z")).size(), 1) << "a second undo: " << entries.join(u',').toStdString();
    EXPECT_TRUE(undoEnabled);
    EXPECT_EQ(memCell(2), kZeroSector);
    EXPECT_EQ(h.widgets().StatusLine->text(), QStringLiteral("Cofnięto: edycja sektora nr 2"));
    EXPECT_TRUE(titleBecomes(kSavedTitle)) << title().toStdString();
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
