// New project: the question, the dialog and its ID field, the default
// properties, the properties read from the simulated token, the messages.
#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QTest>

#include "gui_support.h"
#include "project/cell_format.h"
#include "project/new_project.h"
#include "sim/bench.h"
#include "support/sim_client.h"
#include "ui/grid_view.h"
#include "ui/main_window.h"
#include "ui/masked_edit.h"
#include "ui/new_window.h"
#include "ui/table_pages.h"

namespace brevon::test {
namespace {

// Clicks the main window's new project button and plays the user in the dialog that opens: a
// handler types an ID, presses a button, and the test then compares the project, the target ID,
// the grids and the recorded messages. AsNew and TypeId give the handlers their access to the
// dialog's controls. Tokens come from a simulated bench, a directory the fixture fills or empties.
// The bench, the answers and the handler must be ready before clickNew(), because the whole
// exchange happens inside that click.
NewWindowWidgets AsNew(QDialog& d) { return NewWindowWidgets(d); }

// Types an ID over the field's digits, as the user does from its first digit.
void TypeId(const NewWindowWidgets& w, const char* digits) {
    // Focus comes first and the selection is dropped after it, so that typing overwrites digit by
    // digit instead of replacing a selected text.
    w.EditID->setFocus();
    w.EditID->deselect();
    w.EditID->setCursorPosition(1);
    QTest::keyClicks(w.EditID, digits);
}

class NewProjectTest : public ::testing::Test {
protected:
    // Declared before the harness, so the bench is set up before it and torn down after it.
    SimBenchDir bench;
    GuiHarness h;

    void addToken(uint32_t id, const sim::Properties& props) {
        sim::Bench b(bench.path());
        ASSERT_EQ(b.ensureReady().text(), "");
        sim::SimToken token = sim::MakeFreshToken(id, props);
        token.name = b.freeNameFor(id);
        ASSERT_EQ(b.save(token).text(), "");
    }
    void emptyBench() {
        sim::Bench b(bench.path());
        ASSERT_EQ(b.ensureReady().text(), "");
        for (const std::string& name : b.tokenNames()) ASSERT_EQ(b.remove(name).text(), "");
    }
    void clickNew() { QTest::mouseClick(h.widgets().ButtonNewProject, Qt::LeftButton); }
};

TEST_F(NewProjectTest, DefaultsForTheEnteredId) {
    h.dialogs.next([](QDialog& d) {
        const NewWindowWidgets w = AsNew(d);
        EXPECT_EQ(w.EditID->maskedText().toStdString(), " 00.00.00.00");
        TypeId(w, "01020304");
        EXPECT_EQ(w.EditID->maskedText().toStdString(), " 01.02.03.04");
        QTest::mouseClick(w.ButtonDefault, Qt::LeftButton);
    });
    clickNew();
    EXPECT_TRUE(h.ui.questions.empty());  // no project yet, so no question
    ASSERT_EQ(h.dialogs.shown, std::vector<std::string>{"NewWindow"});
    EXPECT_EQ(h.dialogs.captions[0], "Brevon Edit");
    EXPECT_EQ(h.project().properties(), DefaultProperties(0x01020304));
    EXPECT_EQ(h.context.targetID, 0x01020304u);
    EXPECT_EQ(h.widgets().propertyLabels[0]->text().toStdString(), "0x01020304");
    EXPECT_EQ(h.widgets().Passwords.StringGridPass->model()->rowCount(), 8);  // 9 grid rows with the header
    EXPECT_EQ(h.widgets().Memory.StringGridMem->model()->rowCount(), 16);
    EXPECT_EQ(h.widgets().Counters.StringGridCnt->model()->rowCount(), 8);
    for (int r = 1; r <= 16; ++r) EXPECT_EQ(CellText(h.project(), Table::Memory, 1, r), "-----") << r;
    EXPECT_TRUE(h.ui.messages.empty());
}

TEST_F(NewProjectTest, ZeroIdIsRefusedBeforeAnything) {
    h.dialogs.next([](QDialog& d) { QTest::mouseClick(AsNew(d).ButtonDefault, Qt::LeftButton); });
    clickNew();
    ASSERT_EQ(h.ui.messages.size(), 1u);
    EXPECT_EQ(h.ui.messages[0].text, "ID odbiorcy Brevonu nie może być równe zero!\nProjekt nie zostanie utworzony!");
    EXPECT_EQ(h.ui.messages[0].icon, MessageIcon::Warning);
    EXPECT_EQ(h.ui.messages[0].owner, MessageOwner::MainWindow);
    EXPECT_EQ(h.ui.messages[0].caption, "Brevon Edit");
    EXPECT_FALSE(h.project().exists());
    EXPECT_EQ(h.widgets().propertyLabels[0]->text().toStdString(), "???");

    // The same holds for reading: the ID test comes first, the token is not asked.
    h.dialogs.next([](QDialog& d) { QTest::mouseClick(AsNew(d).ButtonRead, Qt::LeftButton); });
    clickNew();
    ASSERT_EQ(h.ui.messages.size(), 2u);
    EXPECT_EQ(h.ui.messages[1].text, "ID odbiorcy Brevonu nie może być równe zero!\nProjekt nie zostanie utworzony!");
}

TEST_F(NewProjectTest, PropertiesReadFromTheSimulatedToken) {
    emptyBench();
    addToken(0x0A0B0C0D, {0x0A0B0C0D, 4, 2, 3, 5, 15, 6, 10});
    h.dialogs.next([](QDialog& d) {
        TypeId(AsNew(d), "0a0b0c0d");
        QTest::mouseClick(AsNew(d).ButtonRead, Qt::LeftButton);
    });
    clickNew();
    EXPECT_TRUE(h.ui.messages.empty()) << h.ui.lastText();
    const TokenProperties expected{0x0A0B0C0D, 4, 2, 3, 5, 15, 6, 10};
    EXPECT_EQ(h.project().properties(), expected);
    EXPECT_EQ(h.widgets().propertyLabels[0]->text().toStdString(), "0x0A0B0C0D");
    EXPECT_EQ(h.widgets().propertyLabels[4]->text().toStdString(), "5");
    EXPECT_EQ(h.widgets().Memory.StringGridMem->model()->rowCount(), 4);
    EXPECT_EQ(CellText(h.project(), Table::Memory, 1, 3), "-----");
    EXPECT_EQ(CellText(h.project(), Table::Memory, 1, 4), "     ");
    EXPECT_EQ(SimLibrary::Get().openHandleCount(), 0u);
}

TEST_F(NewProjectTest, TokenReadFailuresLeaveTheProjectAlone) {
    struct Case {
        const char* name;
        int tokens;  // with the entered ID
        const char* message;
    };
    const Case cases[] = {
        {"none", 0, "Błąd dostępu do Brevonu:Brevon nie podłączony\nProjekt nie zostanie utworzony!"},
        {"two", 2,
         "Podłączono więcej niż jeden Brevon o podanym ID odbiorcy!\nAby odczytać właściwości Brevonu podłącz "
         "dokładnie jeden Brevon!\nProjekt nie zostanie utworzony!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        emptyBench();
        for (int i = 0; i < c.tokens; ++i) addToken(0x11223344, sim::kDefaultProperties);
        h.ui.messages.clear();
        h.ui.questions.clear();
        h.ui.answers = {true};
        h.dialogs.next([](QDialog& d) {
            TypeId(AsNew(d), "11223344");
            QTest::mouseClick(AsNew(d).ButtonRead, Qt::LeftButton);
        });
        const TokenProperties before = h.project().properties();
        clickNew();
        ASSERT_EQ(h.ui.messages.size(), 1u);
        EXPECT_EQ(h.ui.messages[0].text, c.message);
        EXPECT_EQ(h.ui.messages[0].owner, MessageOwner::MainWindow);
        EXPECT_EQ(h.project().properties(), before);
        EXPECT_EQ(SimLibrary::Get().openHandleCount(), 0u);
    }
}

TEST_F(NewProjectTest, ExistingProjectAsksFirst) {
    ApplyDefaultProperties(h.model(), 0x01020304);
    const uint8_t data[16] = {0xAA, 0xBB};
    h.model().SetMemRow(0, data, 0);
    // Saved as it is: the Part's question is the only one (a modified
    // project is asked about its changes instead).
    h.main().document().markSaved({});

    // No: the dialog is not even shown.
    h.ui.answers = {false};
    clickNew();
    ASSERT_EQ(h.ui.questions.size(), 1u);
    EXPECT_EQ(h.ui.questions[0].text,
              "Projekt jest już utworzony.\nUtworzenie nowego projekty spowoduje utratę wszystkich niezapisanych "
              "informacji.\nCzy utworzyć nowy projekt?");
    EXPECT_EQ(h.ui.questions[0].icon, MessageIcon::Question);
    EXPECT_TRUE(h.dialogs.shown.empty());

    // Yes, then Anuluj: the old project stays whole.
    h.ui.answers = {true};
    h.dialogs.next([](QDialog& d) {
        // Every showing starts from TargetID, which the button set to the project's ID.
        EXPECT_EQ(AsNew(d).EditID->maskedText().toStdString(), " 01.02.03.04");
        TypeId(AsNew(d), "05");
        QTest::mouseClick(AsNew(d).ButtonCancel, Qt::LeftButton);
    });
    clickNew();
    EXPECT_EQ(h.project().properties(), DefaultProperties(0x01020304));
    EXPECT_EQ(CellText(h.project(), Table::Memory, 2, 1).substr(0, 5), "AA BB");
    EXPECT_EQ(h.context.targetID, 0x05020304u);  // cancel keeps what was typed

    // Yes, then closed by the window system (Alt+F4 or Escape): also a cancel.
    for (bool escape : {false, true}) {
        h.ui.answers = {true};
        h.dialogs.next([escape](QDialog& d) {
            EXPECT_EQ(AsNew(d).EditID->maskedText().toStdString(), " 01.02.03.04");
            if (escape) QTest::keyClick(&d, Qt::Key_Escape);
        });
        clickNew();
        EXPECT_EQ(h.project().properties(), DefaultProperties(0x01020304));
        EXPECT_EQ(CellText(h.project(), Table::Memory, 2, 1).substr(0, 5), "AA BB");
        EXPECT_TRUE(h.ui.messages.empty());
    }
}

TEST_F(NewProjectTest, IdFieldRefusesWhatIsNoHexDigit) {
    ui::NewWindow& w = *h.forms->newWindow;
    h.context.targetID = 0x01020304;
    // Works on the dialog without opening it: the target ID must be set before this call, which
    // carries it into the field.
    w.fillFromTarget();
    ui::MaskedEdit* edit = NewWindowWidgets(w).EditID;
    edit->setFocus();
    edit->setCursorPosition(4);
    QTest::keyClicks(edit, "g");
    EXPECT_EQ(edit->maskedText().toStdString(), " 01.02.03.04");
    EXPECT_EQ(edit->cursorPosition(), 4);  // typing went to 5, the refusal one left
    EXPECT_EQ(h.ui.beeps, 1);
    EXPECT_EQ(h.context.targetID, 0x01020304u);

    // 12 is the end of the text, behind the last digit. Backspace there changes nothing and beeps
    // once.
    edit->setCursorPosition(12);
    QTest::keyClick(edit, Qt::Key_Backspace);
    EXPECT_EQ(edit->maskedText().toStdString(), " 01.02.03.04");
    EXPECT_EQ(h.ui.beeps, 2);

    QTest::keyClicks(edit, "F");
    // 10 and 11 are the digits of the last byte, so "fe" overwrites both, whatever the F before it
    // did, and is shown in capitals.
    edit->setCursorPosition(10);
    QTest::keyClicks(edit, "fe");
    EXPECT_EQ(edit->maskedText().toStdString(), " 01.02.03.FE");
    // The target ID follows the typing at once; no button has to be pressed for it.
    EXPECT_EQ(h.context.targetID, 0x010203FEu);
    // Still 2, so none of the accepted hex digits beeped.
    EXPECT_EQ(h.ui.beeps, 2);
}

TEST_F(NewProjectTest, DialogLayout) {
    ui::NewWindow& w = *h.forms->newWindow;
    const NewWindowWidgets c(w);
    EXPECT_EQ(w.size(), QSize(525, 116));
    // With neither a system menu nor a close box in the frame, the dialog's own buttons are the
    // visible way out.
    EXPECT_FALSE(w.windowFlags() & Qt::WindowSystemMenuHint);
    EXPECT_FALSE(w.windowFlags() & Qt::WindowCloseButtonHint);
    EXPECT_EQ(c.ButtonDefault->toolTip().toStdString(), "Utworzy nowy projekt przyjmując domyslne właściwości Tokenu");
    // isDefault() is about the Return key, not about default properties: despite its name this
    // button does not react to Return from the ID field.
    EXPECT_FALSE(c.ButtonDefault->isDefault());
    EXPECT_TRUE(c.ButtonRead->isDefault());  // Return in the ID field reads the token
    EXPECT_EQ(h.widgets().ButtonNewProject->toolTip().toStdString(), "Utworzenie nowego projektu");
}

}  // namespace
}  // namespace brevon::test
