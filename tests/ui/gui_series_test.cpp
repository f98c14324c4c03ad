// The "Seria" window run as an operator meets it: opened from the main
// window, options typed, Start and Stop clicked through the window system
// (QTest's QWindow events on the offscreen platform), with the feeder
// plugging simulated tokens; the records store shows what the window showed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTableWidget>
#include <QTest>
#include <filesystem>
#include <fstream>

#include "gui_support.h"
#include "line/records.h"
#include "reliability/scratch_dir.h"
#include "sim/bench.h"
#include "support/background.h"
#include "support/sim_client.h"
#include "token/commands.h"
#include "ui/main_window.h"
#include "ui/series_window.h"

namespace brevon::test {
namespace {

using namespace std::chrono_literals;

// Through the window system: the event goes to the top-level window at the widget's place.
void Click(QWidget* widget) {
    QWidget* top = widget->window();
    QTest::mouseClick(top->windowHandle(), Qt::LeftButton, {}, widget->mapTo(top, widget->rect().center()));
}

void Type(QWidget* widget, const std::string& text) {
    Click(widget);
    QWindow* window = widget->window()->windowHandle();
    QTest::keyClick(window, Qt::Key_A, Qt::ControlModifier);  // over whatever the field holds
    for (char c : text) QTest::keyClick(window, c);
}

class GuiSeriesTest : public ::testing::Test {
protected:
    void SetUp() override {
        alarm(240);  // watchdog: a hung line must not hang the suite
        std::string error;
        ASSERT_TRUE(sim::Bench(bench.path()).ensureReady(&error)) << error;
        ASSERT_TRUE(sim::Bench(bench.path()).remove("01020304", &error)) << error;
        Project& p = h.project;
        p.properties = DefaultProperties(sim::kDefaultTokenId);
        p.RebuildTables();
        const uint8_t key[16] = {0xA0, 0xA1, 0xA2};
        p.SetPassRow(0, key, 0x7E, 0x3F);
        for (uint8_t i = 0; i < 8; ++i) p.SetCntRow(i, i, BRVNCC0_WRITE | BRVNCC0_READ, BRVNCC1_CONFIG_ENABLED);
        h.main().showProperties();
        h.main().show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(h.main().windowHandle()));
    }
    void TearDown() override { alarm(0); }

    // Opens "Seria" with the main window's button and hands the shown window to `act`.
    void withSeriesWindow(const std::function<void(const SeriesWindowWidgets&)>& act) {
        h.dialogs.next([&](QDialog& d) {
            ASSERT_NE(dynamic_cast<ui::SeriesWindow*>(&d), nullptr);
            const SeriesWindowWidgets w(d);
            ASSERT_TRUE(QTest::qWaitForWindowExposed(d.windowHandle()));
            act(w);
            Click(w.Close);
        });
        Click(h.main().findChild<QPushButton*>(QStringLiteral("ButtonSeries")));
        ASSERT_EQ(h.dialogs.shown.back(), "SeriesWindow");
    }

    std::vector<line::TokenRecord> records() {
        std::string error;
        auto store = line::RecordsStore::Open(work.file("r.db"), line::RecordsStore::OpenMode::MustExist, error);
        EXPECT_TRUE(store) << error;
        if (!store) return {};
        return *store->records(std::nullopt);
    }

    SimBenchDir bench;
    ScratchDir work;
    GuiHarness h;
};

TEST_F(GuiSeriesTest, StartRunsTheLineOverThreeTokensWithSerialsAndKeysAndShowsEach) {
    Background feeder({"sim", "feed", "3", "--idle", "100", "--keep"}, work.file("feed.out"), work.file("feed.err"));
    withSeriesWindow([&](const SeriesWindowWidgets& w) {
        const TokenProperties& p = h.project.properties;
        EXPECT_EQ(w.LabelProject->text().toStdString(),
                  "ID odbiorcy 01.02.03.04; sektory " + std::to_string(p.NVMemorySize) + ", hasła " +
                      std::to_string(p.PasswordTableSize) + ", liczniki " + std::to_string(p.CounterTableSize));
        EXPECT_EQ(w.LabelCounters->text(), QStringLiteral("OK: 0   Błędy: 0   Brevonów na godzinę: 0"));
        EXPECT_FALSE(w.Stop->isEnabled());
        Type(w.EditRecords, work.file("r.db"));
        // A store is made only on purpose: Start does not make one, "Nowy rejestr…" does, once.
        Click(w.Start);
        EXPECT_NE(w.LabelStatus->text().indexOf(QStringLiteral("No records database")), -1)
            << w.LabelStatus->text().toStdString();
        EXPECT_FALSE(std::filesystem::exists(work.file("r.db")));
        EXPECT_EQ(w.ButtonNewRecords->text(), QStringLiteral("Nowy rejestr…"));
        Click(w.ButtonNewRecords);
        EXPECT_EQ(w.LabelStatus->text().toStdString(), "Utworzono nowy rejestr " + work.file("r.db") + ".");
        Click(w.ButtonNewRecords);
        EXPECT_NE(w.LabelStatus->text().indexOf(QStringLiteral("already exists")), -1)
            << w.LabelStatus->text().toStdString();
        Type(w.SpinCount, "3");
        Type(w.EditSerial, "300:0:12");
        Type(w.EditRandomKeys, "0");
        Type(w.EditRecordsPassword, "tajne");
        Click(w.Start);  // returns when the line has ended
        ASSERT_EQ(w.TableTokens->rowCount(), 3) << w.LabelStatus->text().toStdString();
        for (int r = 0; r < 3; ++r) {
            EXPECT_EQ(w.TableTokens->item(r, 0)->text(), QStringLiteral("01.02.03.04"));
            EXPECT_EQ(w.TableTokens->item(r, 1)->text(), QString::number(300 + r));
            EXPECT_EQ(w.TableTokens->item(r, 3)->text(), QStringLiteral("OK"));
        }
        EXPECT_NE(w.LabelCounters->text().indexOf(QStringLiteral("OK: 3   Błędy: 0")), -1)
            << w.LabelCounters->text().toStdString();
        // The last token's steps: every programming step and the check, no format (not asked).
        EXPECT_FALSE(w.LabelStepOk[0]->isVisible());
        for (size_t i = 1; i < ui::SeriesWindow::kSteps; ++i) EXPECT_TRUE(w.LabelStepOk[i]->isVisible()) << i;
        EXPECT_NE(w.LabelStatus->text().indexOf(QStringLiteral("Seria zakończona: 3 OK, 0 z błędem.")), -1)
            << w.LabelStatus->text().toStdString();
        EXPECT_TRUE(w.Start->isEnabled());
        EXPECT_FALSE(w.Stop->isEnabled());
    });
    const auto recs = records();
    ASSERT_EQ(recs.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(recs[i].status, line::RecordStatus::Ok);
        EXPECT_EQ(recs[i].serial, 300 + i);
    }
    // The same core as the CLI: the records password opens the keys the tokens got.
    std::string error;
    auto store = line::RecordsStore::Open(work.file("r.db"), line::RecordsStore::OpenMode::MustExist, error);
    ASSERT_TRUE(store->unlockKeys("tajne"));
    const auto keys = store->keys(recs[0].id);
    ASSERT_TRUE(keys);
    ASSERT_EQ(keys->size(), 1u);
    bool found = false;
    for (const auto& name : sim::Bench(bench.path()).tokenNames()) {
        const auto t = sim::Bench(bench.path()).load(name, nullptr);
        const auto& s0 = t->memory.at(0).data;
        if (s0[15] == 300 % 256 && s0[14] == 300 / 256) found = t->passwords.at(0).key == (*keys)[0].key;
    }
    EXPECT_TRUE(found);
}

TEST_F(GuiSeriesTest, StopInTheMiddleOfATokenEndsTheSeriesAfterThatToken) {
    ASSERT_EQ(RunBrevonctl("sim latency 2", work.file("err")).exit, 0);
    Background feeder({"sim", "feed", "10", "--idle", "100", "--keep"}, work.file("feed.out"), work.file("feed.err"));
    withSeriesWindow([&](const SeriesWindowWidgets& w) {
        Type(w.EditRecords, work.file("r.db"));
        Click(w.ButtonNewRecords);
        Type(w.EditSerial, "1:0:12");
        // Stop while the second token's memory is being written.
        bool clicked = false;
        QString current, stopping;
        struct StepWatch : QObject {
            std::function<void()> onShow;
            bool eventFilter(QObject*, QEvent* e) override {
                if (e->type() == QEvent::Show) onShow();
                return false;
            }
        } watch;
        watch.onShow = [&] {
            if (!clicked && w.TableTokens->rowCount() == 1) {
                clicked = true;
                current = w.LabelCurrent->text();
                Click(w.Stop);
                stopping = w.LabelStatus->text();
            }
        };
        w.LabelStepOk[2]->installEventFilter(&watch);
        Click(w.Start);
        w.LabelStepOk[2]->removeEventFilter(&watch);
        EXPECT_TRUE(clicked);
        EXPECT_EQ(current, QStringLiteral("Brevon 01.02.03.04, numer 2"));
        EXPECT_EQ(stopping, QStringLiteral("Seria zakończy się po bieżącym Brevonie."));
        EXPECT_EQ(w.LabelStatus->text(), QStringLiteral("Seria zakończona: 2 OK, 0 z błędem."));
        ASSERT_EQ(w.TableTokens->rowCount(), 2);
        EXPECT_EQ(w.TableTokens->item(1, 3)->text(), QStringLiteral("OK"));
    });
    const auto recs = records();
    ASSERT_EQ(recs.size(), 2u);
    for (const auto& r : recs) EXPECT_EQ(r.status, line::RecordStatus::Ok);
    feeder.signal(SIGTERM);
}

TEST_F(GuiSeriesTest, TheButtonFitsTheMainWindowBesideTheOthers) {
    auto* button = h.main().findChild<QPushButton*>(QStringLiteral("ButtonSeries"));
    ASSERT_TRUE(button);
    EXPECT_EQ(button->text(), QStringLiteral("Seria (&U)"));
    EXPECT_GE(button->width(), button->fontMetrics().horizontalAdvance(QStringLiteral("Seria (U)")));
    EXPECT_LE(button->mapTo(&h.main(), QPoint(button->width(), 0)).x(), h.main().width());
}

TEST_F(GuiSeriesTest, BadOptionsAreShownInTheWindowAndTouchNothing) {
    sim::Bench(bench.path()).save(sim::MakeFreshToken(sim::kDefaultTokenId), nullptr);
    withSeriesWindow([&](const SeriesWindowWidgets& w) {
        Type(w.EditRecords, work.file("r.db"));
        Type(w.EditSerial, "1:0:13");
        Click(w.Start);
        EXPECT_NE(w.LabelStatus->text().indexOf(QStringLiteral("past the sector")), -1) << w.LabelStatus->text().toStdString();
        EXPECT_EQ(w.TableTokens->rowCount(), 0);
    });
    EXPECT_FALSE(std::filesystem::exists(work.file("r.db")));
    EXPECT_FALSE(std::filesystem::exists(sim::Bench(bench.path()).lockPath("01020304")));
}

// The window's own refusals, word for word, in the order Start checks them.
TEST_F(GuiSeriesTest, RefusalsNameWhatIsMissing) {
    {
        std::ofstream(work.file("bad.csv")) << "colour\nred\n";
    }
    withSeriesWindow([&](const SeriesWindowWidgets& w) {
        const struct {
            std::string data;  // typed into the data field; empty clears it
            std::string records;
            std::string expected;
        } cases[] = {
            {work.file("missing.csv"), work.file("r.db"), "Błąd: nie można odczytać pliku danych."},
            {work.file("bad.csv"), work.file("r.db"),
             "Błąd: dane Brevonów: line 1: unknown column 'colour' (label, memory[N] or counter[N])"},
            {"", "", "Błąd: podaj plik rejestru."},
        };
        for (const auto& c : cases) {
            for (auto [field, text] : {std::pair{w.EditData, c.data}, std::pair{w.EditRecords, c.records}}) {
                Type(field, text);
                if (text.empty()) QTest::keyClick(field->window()->windowHandle(), Qt::Key_Delete);
            }
            Click(w.Start);
            EXPECT_EQ(w.LabelStatus->text().toStdString(), c.expected);
            EXPECT_EQ(w.TableTokens->rowCount(), 0);
        }
    });
    EXPECT_FALSE(std::filesystem::exists(work.file("r.db")));
}

TEST_F(GuiSeriesTest, WithoutAProjectTheWindowSaysSoAndStartsNothing) {
    h.project.properties.OwnerID = 0;
    withSeriesWindow([&](const SeriesWindowWidgets& w) {
        EXPECT_EQ(w.LabelProject->text(), QStringLiteral("brak projektu"));
        Type(w.EditRecords, work.file("r.db"));
        Click(w.Start);
        EXPECT_EQ(w.LabelStatus->text(), QStringLiteral("Błąd: brak projektu."));
    });
    EXPECT_FALSE(std::filesystem::exists(work.file("r.db")));
}

}  // namespace
}  // namespace brevon::test
