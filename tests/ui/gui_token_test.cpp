// The whole job against the simulated token through the real forms: a project
// from the token, edited, formatted into and programmed onto the token, then
// memory and counters read back; the live operations of the tabs; failures
// in the middle of a run.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>

#include "gui_support.h"
#include "platform/text_codec.h"
#include "project/cell_format.h"
#include "project/editing.h"
#include "project/new_project.h"
#include "sim/bench.h"
#include "support/sim_client.h"
#include "ui/format_windows.h"
#include "ui/grid_view.h"
#include "ui/main_window.h"
#include "ui/masked_edit.h"
#include "ui/new_window.h"
#include "ui/program_windows.h"
#include "ui/progress_window.h"
#include "ui/spin_edit.h"
#include "ui/table_pages.h"

namespace brevon::test {
namespace {

// Drives the real windows by simulated clicks and keys against a simulated token, then compares
// what the project and the editors hold with what was entered. The base fixture supplies the steps
// of the job, which build on each other in order: make a project from the token, edit it, format,
// program. The derived fixture runs all of them before each of its tests, so those start from a
// programmed token. Dialogs run inside the click that opens them, so a dialog's scripted action
// must be queued before that click. The id constant has to agree with the text typed into the id
// editor, 01020304.
constexpr uint32_t kTokenId = 0x01020304;

void TypeAt(QLineEdit* edit, int position, const char* text) {
    edit->setFocus();
    edit->deselect();
    edit->setCursorPosition(position);
    QTest::keyClicks(edit, text);
}

// A copy of one sector as the project holds it. Equality covers the lock as well as the 16 bytes,
// so a test that blanks the data has to keep the lock for a later comparison to match.
struct MemRow {
    std::array<uint8_t, 16> data{};
    uint8_t locked = 0;
    bool operator==(const MemRow&) const = default;
};
// Equality takes in both configuration bytes: c1 holds boxes 0-7 and c2 boxes 8-15.
struct CntRow {
    uint32_t value = 0;
    uint8_t c1 = 0, c2 = 0;
    bool operator==(const CntRow&) const = default;
};

class TokenJobTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(sim::Bench(bench.path()).ensureReady().text(), "");  // the fresh token 01.02.03.04
        h.main().show();
    }

    // Brings the button's tab forward first, since a mouse click is meant for a visible widget.
    // The click returns only after everything it started has finished, dialogs included, so
    // results can be checked on the next line.
    void click(QPushButton* button) {
        h.bringTab(button);
        QTest::mouseClick(button, Qt::LeftButton);
    }
    // Counts entries from 0, whereas CellText counts rows from 1: entry 3 here is row 4 there. The
    // row is scrolled into view before its rectangle is taken, because the click goes to viewport
    // coordinates.
    void selectRow(ui::GridView* view, int entry) {
        h.bringTab(view);
        const QModelIndex index = view->model()->index(entry, 1);
        view->scrollTo(index);
        QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, view->visualRect(index).center());
    }

    MemRow memRow(uint8_t i) {
        MemRow r;
        h.project().GetMemRow(i, r.data.data(), r.locked);
        return r;
    }
    CntRow cntRow(uint8_t i) {
        CntRow r;
        h.project().GetCntRow(i, r.value, r.c1, r.c2);
        return r;
    }

    // New project from the token, as the user makes it.
    void newProjectFromToken() {
        // Queued ahead of the click on ButtonNewProject, which runs the dialog and takes this
        // action from the queue.
        h.dialogs.next([](QDialog& d) {
            const NewWindowWidgets w(d);
            TypeAt(w.EditID, 1, "01020304");
            QTest::mouseClick(w.ButtonRead, Qt::LeftButton);
        });
        click(h.widgets().ButtonNewProject);
        ASSERT_TRUE(h.ui.messages.empty()) << h.ui.lastText();
        ASSERT_EQ(h.project().properties(), DefaultProperties(kTokenId));
    }

    // Rights the main window's sessions need: password 0 may do everything
    // but be proposed by the token; every counter may be read, written,
    // stepped, read encrypted and configured.
    void editProject() {
        PassPageWidgets& pass = h.widgets().Passwords;
        selectRow(pass.StringGridPass, 0);
        TypeAt(pass.EditPass, 1, "00112233445566778899aabbccddeeff");
        // Mouse clicks toggle, so this relies on the boxes of a fresh row being clear. Starting at
        // bit 1 leaves out only bit 0, which gives "-1234567" for the first byte and "01234567"
        // for the second.
        for (size_t bit = 1; bit < 16; ++bit) QTest::mouseClick(pass.CheckBoxPC[bit], Qt::LeftButton);
        ASSERT_EQ(CellText(h.project(), Table::Passwords, 1, 1), "-1234567");
        ASSERT_EQ(CellText(h.project(), Table::Passwords, 2, 1), "01234567");

        MemPageWidgets& mem = h.widgets().Memory;
        selectRow(mem.StringGridMem, 2);
        // Sixteen digits fill the first 8 of the sector's 16 bytes; the rest stay zero. This is
        // also the one sector locked here, which the refused write in a later test depends on.
        TypeAt(mem.EditMem, 1, "0123456789abcdef");
        QTest::mouseClick(mem.CheckBoxMem, Qt::LeftButton);
        for (uint8_t i = 5; i < 16; ++i) {
            uint8_t data[16];
            // Gives each of these sectors its own contents, so a sector read into the wrong row
            // would be noticed. Sector 5 holds 0x50 to 0x5F, and the largest value, 15 * 16 + 15 =
            // 255, still fits a byte.
            for (uint8_t k = 0; k < 16; ++k) data[k] = static_cast<uint8_t>(i * 16 + k);
            h.model().SetMemRow(i, data, 0);
        }

        CntPageWidgets& cnt = h.widgets().Counters;
        for (int row = 0; row < 8; ++row) {
            selectRow(cnt.StringGridCnt, row);
            char digits[5];
            // Each counter gets a different value: row 3 gives 0x1000 + 0x333 = 0x1333, shown as
            // "13 33 ". Four digits and the terminating null fill the buffer exactly.
            std::snprintf(digits, sizeof digits, "%04X", 0x1000 + row * 0x111);
            TypeAt(cnt.EditCnt, 1, digits);
            // Bits 0 to 4 make c1 0x1F, shown as "01234---", and bit 15 makes c2 0x80.
            for (size_t bit : {0u, 1u, 2u, 3u, 4u, 15u}) QTest::mouseClick(cnt.CheckBoxCC[bit], Qt::LeftButton);
        }
        ASSERT_EQ(CellText(h.project(), Table::Counters, 3, 4), "13 33 ");
        ASSERT_EQ(CellText(h.project(), Table::Counters, 1, 4), "01234---");
    }

    // Leaves its closing message in the recorded list. Callers clear the list before program(),
    // which expects it to be empty.
    void format(bool expectSuccess = true) {
        h.dialogs.next([this, expectSuccess](QDialog& d) {
            const FormatWindowWidgets w(d);
            EXPECT_EQ(w.EditID->maskedText().toStdString(), " 01.02.03.04");
            EXPECT_EQ(w.EditMask->maskedText().toStdString(), " F0");
            EXPECT_TRUE(w.RadioButtonMaskFF->isChecked());
            // The answer to the confirmation has to be in place before the click, because the
            // whole formatting run happens inside it.
            h.ui.answers = {true};
            QTest::mouseClick(w.Format, Qt::LeftButton);
            EXPECT_FALSE(h.forms->formatInfoWindow->isVisible());
            EXPECT_TRUE(d.isVisible());  // stays open for the next token
            // A failed ASSERT in a lambda leaves only the lambda. The dialog is then still open,
            // and ScriptedDialogs closes it.
            ASSERT_FALSE(h.ui.messages.empty());
            if (expectSuccess) {
                EXPECT_EQ(h.ui.lastText(), "Formatowanie Brevonu zakończone bez błędu\nNie widać bez zapisu: blokady zapisu sektorów; hasła 1-7 (klucze i prawa)");
            }
            QTest::mouseClick(w.Close, Qt::LeftButton);
        });
        click(h.widgets().ButtonFormat);
    }

    // Uses two nested actions. The outer one is already off the queue when it runs, so the inner
    // one it adds is next in line for the progress window that appears during the Program click.
    // The inner action may hold d by reference because the outer call is still active at that
    // time.
    void program() {
        h.dialogs.next([this](QDialog& d) {
            const ProgramWindowWidgets w(d);
            EXPECT_EQ(w.LabelID->text().toStdString(), "ID odbiorcy Brevonu do zaprogramowania: 01.02.03.04");
            // The user's Close on the progress window, once the run has finished.
            h.dialogs.next([&d](QDialog& info) {
                const ProgramInfoWindowWidgets p(info);
                for (QLabel* s : p.LabelS) EXPECT_TRUE(s->isVisible()) << s->objectName().toStdString();
                EXPECT_TRUE(p.LabelFinish->isVisible());
                EXPECT_TRUE(p.Close->isEnabled());
                EXPECT_FALSE(d.isEnabled());  // the dialog waits for the progress window
                QTest::mouseClick(p.Close, Qt::LeftButton);
            });
            QTest::mouseClick(w.Program, Qt::LeftButton);
            EXPECT_TRUE(d.isEnabled());
            EXPECT_TRUE(d.isVisible());
            QTest::mouseClick(w.Close, Qt::LeftButton);
        });
        click(h.widgets().ButtonProgram);
        EXPECT_TRUE(h.ui.messages.empty()) << h.ui.lastText();
        // Names are recorded as windows are run, so the progress window, opened from within the
        // program dialog, comes last.
        EXPECT_EQ(h.dialogs.shown.back(), "ProgramInfoWindow");
    }

    // Declared before the harness so that the simulator's directory exists when the harness is
    // built and is still there while the harness is destroyed.
    SimBenchDir bench;
    GuiHarness h;
};

TEST_F(TokenJobTest, NewFromTokenEditFormatProgramAndReadBack) {
    newProjectFromToken();
    editProject();
    std::vector<MemRow> memory;
    std::vector<CntRow> counters;
    // Snapshots of the project before the token is touched; the values read back are compared with
    // these.
    for (uint8_t i = 0; i < 16; ++i) memory.push_back(memRow(i));
    for (uint8_t i = 0; i < 8; ++i) counters.push_back(cntRow(i));
    ASSERT_EQ(memory[2].locked, 1);

    format();
    h.ui.messages.clear();
    program();

    // Forget the values in the project, keep locks and configuration.
    for (uint8_t i = 0; i < 16; ++i) {
        // With zeros in the project, a later match on the sectors that held data can come only
        // from the token.
        const uint8_t zero[16] = {};
        h.model().SetMemRow(i, zero, memory[i].locked);
    }
    for (uint8_t i = 0; i < 8; ++i) h.model().SetCntRow(i, 0, counters[i].c1, counters[i].c2);

    // Meanwhile: the main window disabled, the progress window showing the count.
    std::vector<std::pair<bool, int>> seen;
    // Called while the core runs, once per row. The flag is true when something is wrong: the main
    // window enabled or the progress window hidden. The number is the progress bar's value,
    // expected to be 1 for the first row and 16 for the last sector.
    h.ui.onPump = [this, &seen] {
        seen.emplace_back(h.main().isEnabled() || !h.forms->progressWindow->isVisible(),
                          Child<QProgressBar>(*h.forms->progressWindow, "ProgressBar")->value());
    };
    click(h.widgets().Memory.ButtonMemRead);
    EXPECT_TRUE(h.ui.messages.empty()) << h.ui.lastText();
    ASSERT_EQ(seen.size(), 16u);
    for (size_t i = 0; i < seen.size(); ++i) {
        EXPECT_FALSE(seen[i].first) << "row " << i;
        EXPECT_EQ(seen[i].second, static_cast<int>(i) + 1);
    }
    EXPECT_EQ(h.forms->progressWindow->windowTitle().toStdString(), "Brevon Edit");
    EXPECT_TRUE(h.main().isEnabled());
    EXPECT_FALSE(h.forms->progressWindow->isVisible());
    for (uint8_t i = 0; i < 16; ++i) EXPECT_EQ(memRow(i), memory[i]) << "sector " << int(i);

    seen.clear();
    click(h.widgets().Counters.ButtonCntRead);
    EXPECT_TRUE(h.ui.messages.empty()) << h.ui.lastText();
    EXPECT_EQ(seen.size(), 8u);
    for (uint8_t i = 0; i < 8; ++i) EXPECT_EQ(cntRow(i), counters[i]) << "counter " << int(i);
    // The hook refers to the local vector, while the harness outlives the test body, so it is
    // removed before the vector goes.
    h.ui.onPump = nullptr;

    // The editors show the selected rows again after the read.
    selectRow(h.widgets().Memory.StringGridMem, 2);
    EXPECT_EQ(h.widgets().Memory.EditMem->maskedText().toStdString(), "0123456789ABCDEF0000000000000000");
    EXPECT_TRUE(h.widgets().Memory.CheckBoxMem->isChecked());
}

// Sets the token up afresh for each test, so a fault or a changed counter does not carry over to
// the next one.
class LiveTokenTest : public TokenJobTest {
protected:
    void SetUp() override {
        TokenJobTest::SetUp();
        newProjectFromToken();
        editProject();
        format();
        h.ui.messages.clear();
        program();
        h.ui.messages.clear();
    }

    // Edits the token's stored state: loads it, adds one fault and saves it back. The position
    // counts the talks of the operation that follows, not those already made during set-up.
    void injectTalkFault(uint32_t at, uint32_t status) {
        sim::Bench b(bench.path());
        std::string error;
        auto token = b.load("01020304");
        ASSERT_TRUE(token) << error;
        sim::Fault fault;
        fault.call = sim::FaultCall::Talk;
        fault.kind = sim::FaultKind::Status;
        fault.value = status;
        fault.at = at;
        token->faults.push_back(fault);
        ASSERT_EQ(b.save(*token).text(), "");
    }
};

TEST_F(LiveTokenTest, FailureInTheMiddleOfAReadKeepsTheRowsBeforeIt) {
    std::vector<MemRow> onToken;
    for (uint8_t i = 0; i < 16; ++i) onToken.push_back(memRow(i));
    for (uint8_t i = 0; i < 16; ++i) {
        // Sectors from 5 on start with 0x50, 0x60 and so on up to 0xF0, so a first byte of 0xEE
        // can only mean that the read did not reach the row.
        const uint8_t mark[16] = {0xEE, 0xEE};
        h.model().SetMemRow(i, mark, onToken[i].locked);
    }
    // Talk 1 opens the session; sector i is talk i + 2, so sector 5 fails.
    injectTalkFault(7, 0x500);
    click(h.widgets().Memory.ButtonMemRead);
    // The read stops at the first failure: one message, not one for each sector left.
    ASSERT_EQ(h.ui.messages.size(), 1u);
    EXPECT_EQ(h.ui.messages[0].owner, MessageOwner::MainWindow);
    for (uint8_t i = 0; i < 5; ++i) EXPECT_EQ(memRow(i), onToken[i]) << "sector " << int(i);
    for (uint8_t i = 5; i < 16; ++i) EXPECT_EQ(memRow(i).data[0], 0xEE) << "sector " << int(i);
    EXPECT_TRUE(h.main().isEnabled());
    EXPECT_FALSE(h.forms->progressWindow->isVisible());
    // A failed run must close its token handle too.
    EXPECT_EQ(SimLibrary::Get().openHandleCount(), 0u);
}

TEST_F(LiveTokenTest, SelectedRowOperationsAndTheCounterSteps) {
    CntPageWidgets& cnt = h.widgets().Counters;
    selectRow(cnt.StringGridCnt, 2);
    TypeAt(cnt.EditCnt, 1, "0005");
    click(cnt.ButtonCntSelWrite);
    // Overwrites the editor, so that the 0005 expected after the read has to come from the token.
    TypeAt(cnt.EditCnt, 1, "0000");
    click(cnt.ButtonCntSelRead);
    EXPECT_EQ(cnt.EditCnt->maskedText().toStdString(), "0005");
    // Each step changes the token's counter and reads it back into the row: 5 becomes 6, then two
    // decrements give 4.
    click(cnt.ButtonCntSelIncRead);
    EXPECT_EQ(cntRow(2).value, 6u);
    click(cnt.ButtonCntSelDecRead);
    click(cnt.ButtonCntSelDecRead);
    EXPECT_EQ(cntRow(2).value, 4u);
    EXPECT_EQ(cntRow(2).c1, 0x1F);  // the configuration stays as it was
    EXPECT_TRUE(h.ui.messages.empty()) << h.ui.lastText();

    MemPageWidgets& mem = h.widgets().Memory;
    selectRow(mem.StringGridMem, 7);
    TypeAt(mem.EditMem, 1, "cafe");
    click(mem.ButtonMemWriteSel);
    TypeAt(mem.EditMem, 1, "0000");
    click(mem.ButtonMemReadSel);
    EXPECT_EQ(mem.EditMem->maskedText().toStdString().substr(0, 4), "CAFE");
    EXPECT_TRUE(h.ui.messages.empty()) << h.ui.lastText();

    // A locked sector refuses a write: one message from the exchange, the row stays.
    selectRow(mem.StringGridMem, 2);
    TypeAt(mem.EditMem, 1, "ff");
    click(mem.ButtonMemWriteSel);
    // The list was empty just before, so this count belongs to the refused write alone.
    EXPECT_EQ(h.ui.messages.size(), 1u);
}

TEST_F(LiveTokenTest, EncryptedReadAndTheCipherPanel) {
    CntPageWidgets& cnt = h.widgets().Counters;
    selectRow(cnt.StringGridCnt, 1);
    click(cnt.ButtonCntReadCrypt);
    ASSERT_TRUE(h.ui.messages.empty()) << h.ui.lastText();
    const std::string crypt = cnt.EditCntReadCrypt->text().toStdString();
    // Sixteen groups of a blank and two digits: 16 * 3 = 48. The loop below therefore steps by 3,
    // with the blank at i and the first digit at i + 1.
    ASSERT_EQ(crypt.size(), 48u);
    for (size_t i = 0; i < 48; i += 3) {
        EXPECT_EQ(crypt[i], ' ');
        EXPECT_NE(HexValue(crypt[i + 1]), 0xFF);
    }
    EXPECT_EQ(cntRow(1).value, 0x1111u);  // the encrypted read does not write the row back

    PassPageWidgets& pass = h.widgets().Passwords;
    selectRow(pass.StringGridPass, 0);
    TypeAt(pass.EditPassCryptInput, 1, "000102030405060708090a0b0c0d0e0f");
    click(pass.ButtonPassCrypt);
    ASSERT_TRUE(h.ui.messages.empty()) << h.ui.lastText();
    const std::string encrypted = pass.EditPassCryptOutput->text().toStdString();
    // One character longer than the encrypted counter text: a leading blank, then 16 groups of two
    // digits and a blank, 1 + 48 = 49. The decrypted text at the end has no closing blank.
    ASSERT_EQ(encrypted.size(), 49u);
    EXPECT_EQ(encrypted.front(), ' ');
    EXPECT_EQ(encrypted.back(), ' ');
    std::string digits;
    // The blanks are dropped because the input editor is typed into with bare digits, 32 for 16
    // bytes. Decrypting them must bring back the 00 to 0F typed at the start.
    for (char c : encrypted)
        if (c != ' ') digits += c;
    ASSERT_EQ(digits.size(), 32u);
    TypeAt(pass.EditPassCryptInput, 1, digits.c_str());
    click(pass.ButtonPassDecrypt);
    ASSERT_TRUE(h.ui.messages.empty()) << h.ui.lastText();
    EXPECT_EQ(pass.EditPassCryptOutput->text().toStdString(),
              " 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F");
}

// The progress window of a failed run stays with its steps, the failed one
// marked, until the user closes it; the dialog waits for that.
void CloseFailedRun(ScriptedDialogs& dialogs, int failedStep) {
    // Must be queued after the program dialog's own action, since the queue is served in order and
    // the dialog opens first. Steps count from 1 and labels from 0: for failedStep 3, labels 0 and
    // 1 read OK! and label 2 carries the error.
    dialogs.next([failedStep](QDialog& info) {
        const ProgramInfoWindowWidgets p(info);
        EXPECT_TRUE(info.isVisible());
        for (int i = 0; i < failedStep - 1; ++i) EXPECT_EQ(p.LabelS[static_cast<size_t>(i)]->text(), QStringLiteral("OK!")) << i;
        EXPECT_TRUE(p.LabelS[static_cast<size_t>(failedStep - 1)]->isVisible());
        EXPECT_EQ(p.LabelS[static_cast<size_t>(failedStep - 1)]->text(), QStringLiteral("BŁĄD!"));
        EXPECT_EQ(p.LabelFinish->text(), QStringLiteral("Programowanie Brevonu nie zostanie zakończone!"));
        EXPECT_FALSE(info.parentWidget()->isEnabled());  // the dialog waits
        ASSERT_TRUE(p.Close->isEnabled());
        QTest::mouseClick(p.Close, Qt::LeftButton);
    });
}

TEST_F(LiveTokenTest, FailingProgrammingStepShowsOneStepMessage) {
    // A second run on the now programmed token fails at the preparation's open.
    h.dialogs.next([this](QDialog& d) {
        const ProgramWindowWidgets w(d);
        QTest::mouseClick(w.Program, Qt::LeftButton);
        EXPECT_TRUE(d.isEnabled());
        EXPECT_FALSE(h.forms->programInfoWindow->isVisible());
        QTest::mouseClick(w.Close, Qt::LeftButton);
    });
    CloseFailedRun(h.dialogs, 2);
    click(h.widgets().ButtonProgram);
    ASSERT_EQ(h.ui.messages.size(), 1u);
    const Message& m = h.ui.messages[0];
    // rfind with start position 0 can match only at the beginning, so this tests the prefix and
    // leaves the rest of the text open.
    EXPECT_EQ(m.text.rfind("Przygotowanie do programowania:", 0), 0u) << m.text;
    EXPECT_EQ(m.owner, MessageOwner::ProgramInfoWindow);
    EXPECT_EQ(m.caption, "Brevon Edit");
    EXPECT_EQ(SimLibrary::Get().openHandleCount(), 0u);
}

// Built on the base fixture because the token must be formatted but not yet programmed; on a
// programmed one the run would already stop at step 2.
TEST_F(TokenJobTest, FailureInTheMemoryStepOfProgramming) {
    newProjectFromToken();
    editProject();
    format();
    h.ui.messages.clear();
    // Talks of a programming run: open, prepare, close (step 2), open, then
    // the sectors of step 3; the third sector's request fails.
    sim::Bench b(bench.path());
    std::string error;
    auto token = b.load("01020304");
    ASSERT_TRUE(token) << error;
    sim::Fault fault;
    fault.kind = sim::FaultKind::StatusByte;
    fault.value = 0x13;
    // Talks 1 to 4 are open, prepare, close and open; sectors 0, 1 and 2 are talks 5, 6 and 7.
    fault.at = 7;
    token->faults.push_back(fault);
    ASSERT_EQ(b.save(*token).text(), "");

    std::vector<bool> statusAtMessage;
    // Records the labels at the moment the message is raised; by the time the click returns, the
    // progress window is closed.
    h.ui.onMessage = [this, &statusAtMessage](const Message&) {
        for (QLabel* s : ProgramInfoWindowWidgets(*h.forms->programInfoWindow).LabelS) statusAtMessage.push_back(s->isVisible());
    };
    h.dialogs.next([this](QDialog& d) {
        const ProgramWindowWidgets w(d);
        QTest::mouseClick(w.Program, Qt::LeftButton);
        EXPECT_TRUE(d.isEnabled());
        EXPECT_FALSE(h.forms->programInfoWindow->isVisible());
        QTest::mouseClick(w.Close, Qt::LeftButton);
    });
    CloseFailedRun(h.dialogs, 3);
    click(h.widgets().ButtonProgram);
    ASSERT_EQ(h.ui.messages.size(), 1u);
    EXPECT_EQ(h.ui.messages[0].text.rfind("Programowanie pamięci Brevonu:", 0), 0u) << h.ui.messages[0].text;
    // The message comes while the progress window still shows steps 1 and 2 done.
    const std::vector<bool> expected = {true, true, false, false, false, false, false, false};
    // The third flag is still false because the failed step's label appears only after the
    // message; CloseFailedRun then finds it visible. A second message would add eight more flags
    // and fail the comparison.
    EXPECT_EQ(statusAtMessage, expected);
}

TEST(TokenButtons, WithoutAProjectNothingHappens) {
    SimBenchDir bench;
    GuiHarness h;
    // The simulator object is shared by the process and may have counted talks of earlier tests,
    // so the count is compared with this starting value and not with zero.
    const uint32_t talks = SimLibrary::Get().talkCount();
    MemPageWidgets& mem = h.widgets().Memory;
    CntPageWidgets& cnt = h.widgets().Counters;
    PassPageWidgets& pass = h.widgets().Passwords;
    for (QPushButton* b : {mem.ButtonMemRead, mem.ButtonMemWrite, mem.ButtonMemReadSel, mem.ButtonMemWriteSel,
                           cnt.ButtonCntRead, cnt.ButtonCntWrite, cnt.ButtonCntWriteConfig, cnt.ButtonCntSelRead,
                           cnt.ButtonCntSelWrite, cnt.ButtonCntSelWriteConf, cnt.ButtonCntSelIncRead,
                           cnt.ButtonCntSelDecRead, cnt.ButtonCntReadCrypt, pass.ButtonPassCrypt,
                           pass.ButtonPassDecrypt})
        b->click();
    EXPECT_TRUE(h.ui.messages.empty());
    EXPECT_EQ(SimLibrary::Get().talkCount(), talks);
    EXPECT_FALSE(h.forms->progressWindow->isVisible());
    // The output field still shows its initial text, so neither cipher button wrote a result.
    EXPECT_EQ(pass.EditPassCryptOutput->text().toStdString(), " ?? ?? ?? ?? ?? ?? ?? ?? ?? ?? ?? ?? ?? ?? ?? ??");
}

}  // namespace
}  // namespace brevon::test
