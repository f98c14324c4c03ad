// The fields whose text is checked on every change: the format dialog's three
// masked fields, the encrypt/decrypt input, the password-number field.
#include <gtest/gtest.h>

#include <QPushButton>
#include <QRadioButton>
#include <QTest>

#include "gui_support.h"
#include "project/new_project.h"
#include "sim/bench.h"
#include "support/sim_client.h"
#include "ui/format_windows.h"
#include "support/format_window_probe.h"
#include "ui/main_window.h"
#include "ui/masked_edit.h"
#include "ui/spin_edit.h"
#include "ui/table_pages.h"
#include "ui/token_actions.h"

namespace brevon::test {
namespace {

void TypeAt(QLineEdit* edit, int position, const QString& text) {
    edit->setFocus();
    edit->deselect();
    edit->setCursorPosition(position);
    TypeText(edit, text);
}

class FormatFieldsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ApplyDefaultProperties(h.model(), 0x01020304);
        open();
    }
    // The opening as the button does it; the dialog is then kept on screen
    // for the test to work on.
    void open() {
        h.dialogs.next([](QDialog&) {});
        h.main().formatToken();
        w().show();
    }
    void TearDown() override { EXPECT_TRUE(h.dialogs.actions.empty()); }

    ui::FormatWindow& w() { return *h.forms->formatWindow; }
    FormatWindowWidgets fields() { return FormatWindowWidgets(w()); }

    GuiHarness h;
};

TEST_F(FormatFieldsTest, OpeningFillsTheFields) {
    EXPECT_EQ(fields().EditID->maskedText().toStdString(), " 01.02.03.04");
    EXPECT_EQ(fields().EditMask->maskedText().toStdString(), " F0");
    EXPECT_EQ(ui::FormatWindowProbe::customMaskByte(w()), 0xF0);
    EXPECT_TRUE(fields().RadioButtonMaskFF->isChecked());
    EXPECT_EQ(fields().EditPass->maskedText().toStdString(), " 12.34.56.78.9A");
    EXPECT_EQ(h.dialogs.captions[0], "Brevon Edit");

    // Every opening shows TargetID again, which the button set to the project's ID.
    TypeAt(fields().EditID, 10, "77");
    EXPECT_EQ(h.context.targetID, 0x01020377u);
    TypeAt(fields().EditMask, 1, QStringLiteral("3c"));
    open();
    EXPECT_EQ(fields().EditID->maskedText().toStdString(), " 01.02.03.04");
    EXPECT_EQ(h.context.targetID, 0x01020304u);
    EXPECT_EQ(fields().EditMask->maskedText().toStdString(), " 3C");  // a filled mask stays
    EXPECT_EQ(ui::FormatWindowProbe::customMaskByte(w()), 0x3C);
}

TEST_F(FormatFieldsTest, RefusedInputIsUndoneWithBeep) {
    struct Case {
        const char* name;
        ui::MaskedEdit* (*field)(const FormatWindowWidgets&);
        int position;
        QString typed;
        const char* shown;
    };
    const Case cases[] = {
        {"G in the ID", [](const FormatWindowWidgets& f) { return f.EditID; }, 4, QStringLiteral("g"), " 01.02.03.04"},
        {"letter beyond ASCII", [](const FormatWindowWidgets& f) { return f.EditID; }, 1, QString::fromUtf8("ż"), " 01.02.03.04"},
        {"G in the mask", [](const FormatWindowWidgets& f) { return f.EditMask; }, 2, QStringLiteral("x"), " F0"},
        {"Z in the password", [](const FormatWindowWidgets& f) { return f.EditPass; }, 13, QStringLiteral("z"), " 12.34.56.78.9A"},
    };
    int beeps = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ui::MaskedEdit* field = c.field(fields());
        TypeAt(field, c.position, c.typed);
        EXPECT_EQ(field->maskedText().toStdString(), c.shown);
        EXPECT_EQ(h.ui.beeps, ++beeps);
    }
    EXPECT_EQ(h.context.targetID, 0x01020304u);
    EXPECT_EQ(ui::FormatWindowProbe::customMaskByte(w()), 0xF0);

    // A deleted digit comes back and the caret stands one place left of where the deletion left it.
    fields().EditID->setCursorPosition(6);
    QTest::keyClick(fields().EditID, Qt::Key_Backspace);
    EXPECT_EQ(fields().EditID->maskedText().toStdString(), " 01.02.03.04");
    EXPECT_EQ(fields().EditID->cursorPosition(), 4);
    EXPECT_EQ(h.ui.beeps, beeps + 1);

    // Hex digits in either case are taken.
    TypeAt(fields().EditPass, 1, QStringLiteral("abcdef0123"));
    EXPECT_EQ(fields().EditPass->maskedText().toStdString(), " AB.CD.EF.01.23");
}

// The talk count is read before the click and compared after it, which shows that answering No
// ends the action before any exchange with the simulated token.
TEST_F(FormatFieldsTest, NoToTheQuestionTouchesNothing) {
    SimBenchDir bench;
    const uint32_t talks = SimLibrary::Get().talkCount();
    h.ui.answers = {false};
    QTest::mouseClick(fields().Format, Qt::LeftButton);
    ASSERT_EQ(h.ui.questions.size(), 1u);
    EXPECT_EQ(h.ui.questions[0].owner, MessageOwner::FormatWindow);
    EXPECT_EQ(h.ui.questions[0].icon, MessageIcon::Question);
    EXPECT_EQ(h.ui.questions[0].caption, "Brevon Edit");
    EXPECT_TRUE(h.ui.messages.empty());
    EXPECT_EQ(SimLibrary::Get().talkCount(), talks);
}

TEST_F(FormatFieldsTest, ChangingTheLowestIdByte) {
    SimBenchDir bench;
    std::string error;
    sim::Bench b(bench.path());
    ASSERT_EQ(b.ensureReady().text(), "");

    TypeAt(fields().EditID, 10, QStringLiteral("77"));
    h.ui.defaultAnswer = true;
    QTest::mouseClick(fields().Format, Qt::LeftButton);  // exact match: the token has 04
    ASSERT_EQ(h.ui.messages.size(), 1u);
    EXPECT_EQ(h.ui.messages[0].text,
              "Brevon o podanym ID odbiorcy nie został odnaleziony!\nFormatowanie Brevonu nie zostanie przeprowadzone!");
    EXPECT_EQ(h.ui.messages[0].owner, MessageOwner::FormatWindow);

    QTest::mouseClick(fields().RadioButtonMask00, Qt::LeftButton);
    QTest::mouseClick(fields().Format, Qt::LeftButton);
    ASSERT_EQ(h.ui.messages.size(), 2u);
    EXPECT_EQ(h.ui.messages[1].text, "Formatowanie Brevonu zakończone bez błędu\nNie widać bez zapisu: blokady zapisu sektorów; hasła 1-7 (klucze i prawa)");
    EXPECT_EQ(h.ui.messages[1].icon, MessageIcon::Information);  // a success, confirmed: no warning
    const auto token = b.load(b.tokenNames().at(0));
    ASSERT_TRUE(token) << error;
    EXPECT_EQ(token->id(), 0x01020377u);

    // A wrong format password is the token's refusal.
    TypeAt(fields().EditPass, 1, QStringLiteral("00"));
    QTest::mouseClick(fields().Format, Qt::LeftButton);
    ASSERT_EQ(h.ui.messages.size(), 3u);
    EXPECT_EQ(h.ui.messages[2].text,
              "Podano niepoprawne hasło formatowania Brevonu!\nBrevon nie został sformatowany!");
    EXPECT_FALSE(h.forms->formatInfoWindow->isVisible());
    EXPECT_EQ(SimLibrary::Get().openHandleCount(), 0u);
}

class PanelFieldsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ApplyDefaultProperties(h.model(), 0x01020304);
        h.main().show();
        h.bringTab(spin());
    }
    ui::SpinEdit* spin() { return h.widgets().Counters.cryptReadPasswordNumber; }
    GuiHarness h;
};

// The text is put right after each key, not at the end: "05" becomes "5", and "25" exceeds the
// maximum and becomes "7". In the last case "04" turns into "4" with the caret behind it, so the
// second 0 makes "40", which is cut to 7. A caret left in front would have given 4.
TEST_F(PanelFieldsTest, PasswordNumberFilter) {
    struct Case {
        const char* name;
        const char* start;  // text before the user's key
        int position;
        const char* typed;
        const char* result;
    };
    // The maximum is 7 (eight passwords).
    const Case cases[] = {
        {"digit in front of a lone 0", "0", 0, "3", "3"},
        {"digit after a lone 0", "0", 1, "5", "5"},
        {"above the maximum", "0", 1, "9", "7"},
        {"letters are dropped", "2", 1, "x", "2"},
        {"two digits, then clamped", "2", 1, "5", "7"},
        {"a leading zero goes", "4", 0, "0", "4"},
        {"the caret then stands at the end", "4", 0, "00", "7"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Sets the starting text directly, so no case depends on the result of the one before.
        spin()->setText(QString::fromUtf8(c.start));
        TypeAt(spin(), c.position, QString::fromUtf8(c.typed));
        EXPECT_EQ(spin()->text().toStdString(), c.result);
    }
    // Everything deleted: the field shows 0.
    spin()->setText(QStringLiteral("6"));
    spin()->selectAll();
    QTest::keyClick(spin(), Qt::Key_Backspace);
    EXPECT_EQ(spin()->text().toStdString(), "0");
    // Up and down keys step within the bounds.
    QTest::keyClick(spin(), Qt::Key_Down);
    // Down at 0 stays at 0, so the two Up keys that follow end at exactly 2.
    EXPECT_EQ(spin()->text().toStdString(), "0");
    QTest::keyClick(spin(), Qt::Key_Up);
    QTest::keyClick(spin(), Qt::Key_Up);
    EXPECT_EQ(spin()->value(), 2);
}

TEST_F(PanelFieldsTest, SmallerTableKeepsTheNumberUntilEdited) {
    spin()->setText(QStringLiteral("6"));
    TokenProperties props = h.project().properties();
    props.PasswordTableSize = 2;
    h.model().setProperties(props);
    h.model().RebuildTables();
    EXPECT_EQ(spin()->maximum(), 1);
    EXPECT_EQ(spin()->text().toStdString(), "6");
    TypeAt(spin(), 1, QStringLiteral("0"));
    EXPECT_EQ(spin()->text().toStdString(), "1");
}

// Checks the shown text and the bytes handed out by cryptInput() side by side, since a refused key
// must leave both alone.
TEST_F(PanelFieldsTest, CipherInputTakesHexOnly) {
    ui::MaskedEdit* input = h.widgets().Passwords.EditPassCryptInput;
    h.bringTab(input);
    // Place 1 is the first digit here, although maskedText() begins with that digit. The two
    // digits form byte 0.
    TypeAt(input, 1, QStringLiteral("a1"));
    EXPECT_EQ(h.widgets().Passwords.page->cryptInput()[0], 0xA1);
    TypeAt(input, 4, QStringLiteral("g"));
    EXPECT_EQ(input->maskedText().toStdString(), "A1000000000000000000000000000000");
    EXPECT_EQ(input->cursorPosition(), 4);
    EXPECT_EQ(h.ui.beeps, 1);
    // The caret stands behind the A, so Backspace aims at a digit that is not zero and its return
    // can be seen.
    input->setCursorPosition(2);
    QTest::keyClick(input, Qt::Key_Backspace);
    EXPECT_EQ(input->maskedText().toStdString(), "A1000000000000000000000000000000");
    EXPECT_EQ(h.ui.beeps, 2);
    EXPECT_EQ(h.widgets().Passwords.page->cryptInput()[0], 0xA1);
}

}  // namespace
}  // namespace brevon::test
