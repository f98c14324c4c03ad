// The main window's "Weryfikuj" against the simulated token, pressed the way
// a person presses it: a click through the window system.
#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QWindow>

// GCC 12 sees a QString in the scripted file answers as maybe uninitialised
// when this file inlines it (a false positive; the other GUI tests do not trip it).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include "gui_support.h"
#pragma GCC diagnostic pop
#include "programming/programming.h"
#include "sim/bench.h"
#include "support/brevonctl_run.h"
#include "support/quiet_observer.h"
#include "support/sim_client.h"
#include "token/commands.h"
#include "ui/main_window.h"
#include "ui/program_windows.h"

namespace brevon::test {
namespace {

constexpr uint32_t kTokenId = 0x01020304;

class VerifyButtonTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(sim::Bench(bench.path()).ensureReady().text(), "");  // the fresh token 01.02.03.04
        ProjectModel& p = h.model();
        p.setProperties(DefaultProperties(kTokenId));
        p.RebuildTables();
        p.SetPassRow(0, MakeBlock(0x40).data(), 0x7E, 0x3F);
        for (uint8_t i = 0; i < p.project().properties().NVMemorySize; ++i) p.SetMemRow(i, MakeBlock(i).data(), 0);
        for (uint8_t i = 0; i < p.project().properties().CounterTableSize; ++i)
            p.SetCntRow(i, static_cast<uint16_t>(0x100 + i), BRVNCC0_WRITE | BRVNCC0_READ, BRVNCC1_CONFIG_ENABLED);
        RecordingUi quiet;
        QuietObserver observer;
        ProgrammingContext ctx{DefaultTokenLibrary(), h.random, quiet, observer, {}};
        ASSERT_TRUE(ProgramToken(ctx, p.project(), kTokenId).ok()) << quiet.lastText();

        h.main().show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&h.main()));
    }

    // A real click: through the main window's QWindow, so a window that a
    // modal dialog blocks would not get it.
    void clickVerify() {
        QPushButton* b = h.widgets().ButtonVerify;
        QTest::mouseClick(h.main().windowHandle(), Qt::LeftButton, {}, b->mapTo(&h.main(), b->rect().center()));
    }

    void editToken(const std::function<void(sim::SimToken&)>& edit) {
        sim::Bench b(bench.path());
        std::string error;
        auto token = b.load("01020304");
        ASSERT_TRUE(token) << error;
        edit(*token);
        ASSERT_EQ(b.save(*token).text(), "");
    }

    SimBenchDir bench;
    GuiHarness h;
};

TEST_F(VerifyButtonTest, ShowsEqualThenNamesWhatWasChangedOnTheToken) {
    EXPECT_EQ(h.widgets().ButtonVerify->text().toStdString(), "W&eryfikuj");
    // The main window is disabled while the token is read, and enabled again.
    int pumps = 0;
    h.ui.onPump = [this, &pumps] {
        ++pumps;
        EXPECT_FALSE(h.main().isEnabled());
    };
    clickVerify();
    h.ui.onPump = nullptr;
    EXPECT_GT(pumps, 0);
    EXPECT_TRUE(h.main().isEnabled());
    ASSERT_EQ(h.ui.messages.size(), 1u);
    EXPECT_EQ(h.ui.messages[0].text,
              "Brevon zgodny z projektem.\nNie można sprawdzić: sektor 0-15 (blokada zapisu); hasło 0-7 (prawa "
              "zapisu i konfiguracji, bit TOKEN, szyfrowany odczyt liczników); licznik 0-7 (konfiguracja poza prawem "
              "odczytu); hasło 1-7 (klucz)");
    EXPECT_EQ(h.ui.messages[0].icon, MessageIcon::Information);
    EXPECT_EQ(h.ui.messages[0].owner, MessageOwner::MainWindow);
    EXPECT_EQ(h.ui.messages[0].caption, "Brevon Edit");

    editToken([](sim::SimToken& t) {
        t.memory[3].data[0] = 0xEE;
        t.counters[5].value = 0x0200;
    });
    clickVerify();
    ASSERT_EQ(h.ui.messages.size(), 2u);
    EXPECT_EQ(h.ui.messages[1].text,
              "Brevon różni się od projektu: licznik 5 (0x0200 zamiast 0x0105); sektor 3 (bajt 0: 0xEE zamiast 0x03)");
    EXPECT_EQ(h.ui.messages[1].icon, MessageIcon::Warning);
}

TEST_F(VerifyButtonTest, ProgrammingOverATokenFormattedBetweenStepsEndsWithTheDifferenceNotTheSuccess) {
    ASSERT_EQ(sim::Bench(bench.path()).save(sim::MakeFreshToken(kTokenId)).text(), "");
    const ProgramInfoWindowWidgets info(*h.forms->programInfoWindow);
    // Another process formats the token once step 3 has shown its "OK!".
    CliRun format;
    h.ui.onPump = [&] {
        if (format.exit < 0 && info.LabelS[2]->isVisible())
            format = RunBrevonctl("token format --id 01.02.03.04", std::string(bench.path()) + "/format-err.txt");
    };
    bool finishShown = false;
    h.ui.onMessage = [&](const Message&) { finishShown = info.LabelFinish->isVisible(); };
    h.dialogs.next([](QDialog& d) {
        QPushButton* program = ProgramWindowWidgets(d).Program;
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&d));
        QTest::mouseClick(d.windowHandle(), Qt::LeftButton, {}, program->mapTo(&d, program->rect().center()));
        EXPECT_TRUE(d.isEnabled());
    });
    // The failed run's steps stay until closed, saying it was not completed.
    QString finishAfter;
    h.dialogs.next([&finishAfter](QDialog& d) {
        const ProgramInfoWindowWidgets p(d);
        finishAfter = p.LabelFinish->isVisible() ? p.LabelFinish->text() : QString();
        QTest::mouseClick(p.Close, Qt::LeftButton);
    });
    QPushButton* b = h.widgets().ButtonProgram;
    QTest::mouseClick(h.main().windowHandle(), Qt::LeftButton, {}, b->mapTo(&h.main(), b->rect().center()));
    h.ui.onPump = nullptr;
    ASSERT_EQ(format.exit, 0) << format.err;

    ASSERT_EQ(h.ui.messages.size(), 1u);
    EXPECT_EQ(h.ui.messages[0].text.rfind("Brevon różni się od projektu: sektor 0 (bajt 1: 0x00 zamiast 0x01", 0), 0u)
        << h.ui.messages[0].text;
    EXPECT_EQ(h.ui.messages[0].owner, MessageOwner::ProgramInfoWindow);
    EXPECT_FALSE(finishShown);
    EXPECT_EQ(finishAfter, QStringLiteral("Programowanie Brevonu nie zostanie zakończone!"));
    EXPECT_FALSE(h.forms->programInfoWindow->isVisible());
    EXPECT_EQ(h.dialogs.shown, (std::vector<std::string>{"ProgramWindow", "ProgramInfoWindow"}));
}

// Neither a check that compared nothing nor one that found no token is shown
// as the equal result: both come as a warning with their own text.
TEST_F(VerifyButtonTest, NothingComparedOrNoTokenIsAWarningNotEqual) {
    // The project keeps only write rights: no sector, counter or key can be
    // compared. Its password 0 must still open the session as programmed.
    editToken([](sim::SimToken& t) {
        t.passwords[0].config1 = BRVNPC0_MEM_WRITE;
        t.passwords[0].config2 = BRVNPC1_CNT_WRITE;
    });
    h.model().SetPassRow(0, MakeBlock(0x40).data(), BRVNPC0_MEM_WRITE, BRVNPC1_CNT_WRITE);
    clickVerify();
    ASSERT_EQ(h.ui.messages.size(), 1u);
    EXPECT_EQ(h.ui.messages[0].text.rfind("Brevon nie został sprawdzony: żadnego sektora, licznika ani klucza hasła "
                                          "nie udało się porównać z projektem!\nNie można sprawdzić: ",
                                          0),
              0u)
        << h.ui.messages[0].text;
    EXPECT_EQ(h.ui.messages[0].icon, MessageIcon::Warning);

    editToken([](sim::SimToken& t) { t.plugged = false; });
    clickVerify();
    ASSERT_EQ(h.ui.messages.size(), 2u);
    EXPECT_EQ(h.ui.messages[1].text, "Brevon o podanym ID odbiorcy nie został odnaleziony!");
    EXPECT_EQ(h.ui.messages[1].icon, MessageIcon::Warning);
}

TEST_F(VerifyButtonTest, WithoutAProjectNothingHappens) {
    {
        TokenProperties edited = h.project().properties();
        edited.OwnerID = 0;
        h.model().setProperties(edited);
    }
    const uint32_t talks = SimLibrary::Get().talkCount();
    clickVerify();
    EXPECT_TRUE(h.ui.messages.empty());
    EXPECT_EQ(SimLibrary::Get().talkCount(), talks);
}

}  // namespace
}  // namespace brevon::test
