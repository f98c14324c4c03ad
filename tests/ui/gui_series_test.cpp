// The "Seria" window run as an operator meets it: opened from the main
// window, options typed, Start and Stop clicked through the window system
// (QTest's QWindow events on the offscreen platform), with the feeder
// plugging simulated tokens; the records store shows what the window showed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QCheckBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTableWidget>
#include <QTest>
#include <QHeaderView>
#include <QRegularExpression>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "frame/settings.h"
#include "gui_support.h"
#include "line/records.h"
#include "line/setup.h"
#include "programming/format.h"
#include "reliability/scratch_dir.h"
#include "sim/bench.h"
#include "support/background.h"
#include "support/brevonctl_run.h"
#include "support/postgres_server.h"
#include "support/sim_client.h"
#include "token/commands.h"
#include "ui/format_windows.h"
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

// A check box takes a click on its box or its text, not on the empty rest of its row.
void Tick(QCheckBox* box) {
    QStyleOptionButton option;
    option.initFrom(box);
    const QPoint at = box->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, box).center();
    QWidget* top = box->window();
    QTest::mouseClick(top->windowHandle(), Qt::LeftButton, {}, box->mapTo(top, at));
}

// UTF-8 text; a letter no key of the keyboard map names (ó) comes as the text of a key event.
void Type(QWidget* widget, const std::string& text) {
    Click(widget);
    QWindow* window = widget->window()->windowHandle();
    QTest::keyClick(window, Qt::Key_A, Qt::ControlModifier);  // over whatever the field holds
    for (const QChar c : QString::fromStdString(text)) {
        if (c.unicode() < 0x80)
            QTest::keyClick(window, static_cast<char>(c.unicode()));
        else
            QTest::sendKeyEvent(QTest::Click, window, Qt::Key_unknown, QString(c), Qt::NoModifier);
    }
}

// Calls `onShow` each time `widget` is shown while the watch lives: a step's
// mark coming up in the middle of a run, when the test acts.
class ShowWatch final : public QObject {
public:
    ShowWatch(QWidget* widget, std::function<void()> onShow) : widget_(widget), onShow_(std::move(onShow)) {
        widget_->installEventFilter(this);
    }
    ~ShowWatch() override { widget_->removeEventFilter(this); }
    ShowWatch(const ShowWatch&) = delete;
    ShowWatch& operator=(const ShowWatch&) = delete;

    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::Show) onShow_();
        return false;
    }

private:
    QWidget* widget_;
    std::function<void()> onShow_;
};

class GuiSeriesTest : public ::testing::Test {
protected:
    void SetUp() override {
        alarm(240);  // watchdog: a hung line must not hang the suite
        ASSERT_EQ(sim::Bench(bench.path()).ensureReady().text(), "");
        ASSERT_EQ(sim::Bench(bench.path()).remove("01020304").text(), "");
        ProjectModel& p = h.model();
        p.setProperties(DefaultProperties(sim::kDefaultTokenId));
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
        auto store = line::OpenRecordsStore(work.file("r.db"), line::OpenMode::MustExist);
        EXPECT_TRUE(store) << store.result().text();
        if (!store) return {};
        return *(*store)->records(std::nullopt);
    }

    SimBenchDir bench;
    ScratchDir work;
    GuiHarness h;
};

TEST_F(GuiSeriesTest, StartRunsTheLineOverThreeTokensWithSerialsAndKeysAndShowsEach) {
    Background feeder({"sim", "feed", "3", "--idle", "100", "--keep"}, work.file("feed.out"), work.file("feed.err"));
    withSeriesWindow([&](const SeriesWindowWidgets& w) {
        const TokenProperties& p = h.project().properties();
        EXPECT_EQ(w.LabelProject->text().toStdString(),
                  "ID odbiorcy 01.02.03.04; sektory " + std::to_string(p.NVMemorySize) + ", hasła " +
                      std::to_string(p.PasswordTableSize) + ", liczniki " + std::to_string(p.CounterTableSize));
        // No rate before a few tokens are done.
        EXPECT_EQ(w.LabelCounters->text(), QStringLiteral("OK: 0   Błędy: 0"));
        // The format password reads as in the Format dialog.
        EXPECT_EQ(w.EditFormatPassword->text(), FormatWindowWidgets(*h.forms->formatWindow).EditPass->text());
        EXPECT_EQ(w.EditFormatPassword->text().toStdString(), FormatPasswordText(Settings().defaultFormatPassword));
        EXPECT_FALSE(w.Stop->isEnabled());
        Type(w.EditRecords, work.file("r.db"));
        // A store is made only on purpose: Start does not make one, "Nowy rejestr…" does, once.
        Click(w.Start);
        EXPECT_EQ(w.LabelStatus->text().toStdString(),
                  "Błąd: Plik rejestru: rejestr " + work.file("r.db") + " nie istnieje (nowy tworzy przycisk Nowy rejestr…)");
        EXPECT_FALSE(std::filesystem::exists(work.file("r.db")));
        EXPECT_EQ(w.ButtonNewRecords->text(), QStringLiteral("Nowy rejestr…"));
        Click(w.ButtonNewRecords);
        EXPECT_EQ(w.LabelStatus->text().toStdString(), "Utworzono nowy rejestr " + work.file("r.db") + ".");
        Click(w.ButtonNewRecords);
        EXPECT_NE(w.LabelStatus->text().indexOf(QStringLiteral("już istnieje")), -1)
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
        // After three tokens the rate is there, to two significant digits.
        const QRegularExpressionMatch rate =
            QRegularExpression(QStringLiteral("Brevonów na godzinę: (\\d+)$")).match(w.LabelCounters->text());
        ASSERT_TRUE(rate.hasMatch()) << w.LabelCounters->text().toStdString();
        const QString digits = rate.captured(1);
        EXPECT_TRUE(digits.size() <= 2 || digits.mid(2).count(u'0') == digits.size() - 2) << digits.toStdString();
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
    auto store = line::OpenRecordsStore(work.file("r.db"), line::OpenMode::MustExist);
    ASSERT_TRUE(store) << store.result().text();
    ASSERT_TRUE((*store)->unlockKeys("tajne"));
    const auto keys = (*store)->keys(recs[0].id);
    ASSERT_TRUE(keys);
    ASSERT_EQ(keys->size(), 1u);
    bool found = false;
    for (const auto& name : sim::Bench(bench.path()).tokenNames()) {
        const auto t = sim::Bench(bench.path()).load(name);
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
        {
            const ShowWatch watch(w.LabelStepOk[2], [&] {
                if (!clicked && w.TableTokens->rowCount() == 1) {
                    clicked = true;
                    current = w.LabelCurrent->text();
                    Click(w.Stop);
                    stopping = w.LabelStatus->text();
                }
            });
            Click(w.Start);
        }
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
    ASSERT_TRUE(sim::Bench(bench.path()).save(sim::MakeFreshToken(sim::kDefaultTokenId)));
    withSeriesWindow([&](const SeriesWindowWidgets& w) {
        Type(w.EditRecords, work.file("r.db"));
        Type(w.EditSerial, "1:0:13");
        Click(w.Start);
        EXPECT_EQ(w.LabelStatus->text().toStdString(),
                  "Błąd: Numer seryjny: 4 bajtów od przesunięcia 13 wychodzi poza 16 bajtów sektora");
        EXPECT_EQ(w.TableTokens->rowCount(), 0);
    });
    EXPECT_FALSE(std::filesystem::exists(work.file("r.db")));
    EXPECT_FALSE(std::filesystem::exists(sim::Bench(bench.path()).lockPath("01020304")));
}

// Every refusal of the line's set-up, in Polish and naming the window's own
// field, typed and clicked as an operator does; none touches a token or makes a store.
TEST_F(GuiSeriesTest, EachBadOptionIsRefusedInPolishNamingItsField) {
    ASSERT_TRUE(sim::Bench(bench.path()).save(sim::MakeFreshToken(sim::kDefaultTokenId)));
    std::ofstream(work.file("colour.csv")) << "nazwa\nred\n";
    std::ofstream(work.file("hex.csv")) << "label,memory[3]\na,XYZ\n";
    {
        // A store whose keys are sealed with another password.
        auto store = line::OpenRecordsStore(work.file("keyed.db"), line::OpenMode::CreateIfMissing);
        ASSERT_TRUE(store) << store.result().text();
        ASSERT_TRUE((*store)->unlockKeys("tajne"));
    }
    withSeriesWindow([&](const SeriesWindowWidgets& w) {
        struct Case {
            QLineEdit* field;  // the one field this case sets; the others are as below
            std::string text;
            std::string expected;  // the whole status line, or its start when it ends in a system's reason
            bool prefix = false;
        };
        const std::string records = work.file("r.db");
        const Case cases[] = {
            {w.EditSerial, "1:0", "Błąd: Numer seryjny: oczekiwano START:SEKTOR:PRZESUNIĘCIE[:BAJTY]"},
            {w.EditSerial, "1:16:0", "Błąd: Numer seryjny: sektor 16 jest poza projektem (sektorów: 16)"},
            {w.EditRandomKeys, "0,9", "Błąd: Losowe hasła: hasło 9 jest poza projektem (haseł: 8)"},
            {w.EditRandomKeys, "1,1", "Błąd: Losowe hasła: hasło 1 podano dwa razy"},
            {w.EditData, work.file("missing.csv"),
             "Błąd: Dane Brevonów: nie można odczytać pliku " + work.file("missing.csv") + ": plik nie istnieje (", true},
            {w.EditData, work.file("colour.csv"),
             "Błąd: Dane Brevonów: plik " + work.file("colour.csv") +
                 ": wiersz 1: nieznana kolumna 'nazwa' (label, memory[N] lub counter[N])"},
            {w.EditData, work.file("hex.csv"),
             "Błąd: Dane Brevonów: plik " + work.file("hex.csv") + ": wiersz 2: memory[3]: 'XYZ' to nie 32 cyfry szesnastkowe"},
            {w.EditRecords, "", "Błąd: Plik rejestru: podaj ścieżkę pliku"},
            {w.EditRecords, work.file("no/such/dir/r.db"),
             "Błąd: Plik rejestru: rejestr " + work.file("no/such/dir/r.db") +
                 " nie istnieje (nowy tworzy przycisk Nowy rejestr…)"},
            {w.EditStation, std::string(65, 's'),
             "Błąd: Stanowisko: niepoprawna nazwa stanowiska (nazwa stanowiska jest dłuższa niż 64 bajty)"},
            {w.EditBatch, "2024",
             "Błąd: Seria wspólna: niepoprawna nazwa serii (nazwa serii nie może być liczbą (liczby oznaczają pojedyncze "
             "serie w line report --batch))"},
            {w.EditBatch, "zamówienie-" + std::string(53, '7'),  // 64 letters, 65 bytes
             "Błąd: Seria wspólna: niepoprawna nazwa serii (nazwa serii jest dłuższa niż 64 bajty)"},
        };
        for (const Case& c : cases) {
            Type(w.EditRecords, records);
            for (QLineEdit* f : {w.EditSerial, w.EditRandomKeys, w.EditData, w.EditStation, w.EditBatch}) {
                Type(f, "");
                QTest::keyClick(f->window()->windowHandle(), Qt::Key_Delete);
            }
            Type(c.field, c.text);
            if (c.text.empty()) QTest::keyClick(c.field->window()->windowHandle(), Qt::Key_Delete);
            Click(w.Start);
            const std::string shown = w.LabelStatus->text().toStdString();
            if (c.prefix)
                EXPECT_EQ(shown.substr(0, c.expected.size()), c.expected) << shown;
            else
                EXPECT_EQ(shown, c.expected);
            EXPECT_EQ(w.TableTokens->rowCount(), 0);
        }
        for (QLineEdit* f : {w.EditStation, w.EditBatch}) {
            Type(f, "");
            QTest::keyClick(f->window()->windowHandle(), Qt::Key_Delete);
        }
        // The records password: empty, then wrong for a store that has one.
        Type(w.EditRandomKeys, "0");
        Type(w.EditRecordsPassword, "");
        QTest::keyClick(w.EditRecordsPassword->window()->windowHandle(), Qt::Key_Delete);
        Click(w.Start);
        EXPECT_EQ(w.LabelStatus->text().toStdString(), "Błąd: Hasło rejestru: hasło rejestru jest puste");
        Type(w.EditRecords, work.file("keyed.db"));
        Type(w.EditRecordsPassword, "inne");
        Click(w.Start);
        EXPECT_EQ(w.LabelStatus->text().toStdString(), "Błąd: Hasło rejestru: błędne hasło rejestru");
        // The format password, only when formatting is asked for.
        Type(w.EditRandomKeys, "");
        QTest::keyClick(w.EditRandomKeys->window()->windowHandle(), Qt::Key_Delete);
        Type(w.EditRecords, records);
        Tick(w.CheckBoxFormat);
        ASSERT_TRUE(w.CheckBoxFormat->isChecked());
        // The masked field never holds a partial password: what is typed short is not taken,
        // so the set-up goes on to the next check (the store, not made by Start).
        const QString wholePassword = w.EditFormatPassword->text();
        Type(w.EditFormatPassword, "12345");
        EXPECT_EQ(w.EditFormatPassword->text(), wholePassword);
        Click(w.Start);
        EXPECT_EQ(w.LabelStatus->text().toStdString(),
                  "Błąd: Plik rejestru: rejestr " + records + " nie istnieje (nowy tworzy przycisk Nowy rejestr…)");
        EXPECT_EQ(w.TableTokens->rowCount(), 0);
        EXPECT_FALSE(std::filesystem::exists(records));
    });
    EXPECT_FALSE(std::filesystem::exists(work.file("r.db")));
    EXPECT_FALSE(std::filesystem::exists(sim::Bench(bench.path()).lockPath("01020304")));
    EXPECT_EQ(sim::Bench(bench.path()).load("01020304")->state, sim::TokenState::Fresh);
}

// The stores' and the data file's refusals are Polish to the end: where a
// store is a directory, a CSV, a file that cannot be made, a server URI that
// holds a password, a missing data file, a shared batch begun with other
// options, no room for the run's journal. Only the system's own reason (strerror) stays as the system says it.
TEST_F(GuiSeriesTest, TheStoresRefusalsArePolishToTheEnd) {
    ASSERT_TRUE(sim::Bench(bench.path()).save(sim::MakeFreshToken(sim::kDefaultTokenId)));
    std::ofstream(work.file("data.csv")) << "label\na\n";
    std::filesystem::create_directory(work.file("a-directory"));
    {
        auto store = line::OpenRecordsStore(work.file("shared.db"), line::OpenMode::CreateIfMissing);
        ASSERT_TRUE(store) << store.result().text();
        const auto hash = line::ProjectHash(h.project());
        ASSERT_TRUE(hash) << hash.result().text();
        ASSERT_TRUE((*store)->beginBatch(*hash, "format=no", "st-A", "order-1", "format=yes"));
    }
    withSeriesWindow([&](const SeriesWindowWidgets& w) {
        struct Case {
            std::string records;
            std::string station, batch, data;
            std::string expected;  // the status line, up to a system's reason when it has one
            QPushButton* button;
            std::string stateHome = {};  // XDG_STATE_HOME during the start (the outcome journal's place)
        };
        const std::string dir = work.file("a-directory");
        const Case cases[] = {
            {dir, "", "", "", "Błąd: Plik rejestru: nie można użyć pliku rejestru " + dir + ": to katalog, nie plik",
             w.Start},
            {work.file("data.csv"), "", "", "",
             "Błąd: Plik rejestru: nie można użyć pliku rejestru " + work.file("data.csv") + ": plik nie jest bazą danych",
             w.Start},
            // Made where nobody may write, root included.
            {"/sys/brevon-r.db", "", "", "",
             "Błąd: Plik rejestru: nie można użyć pliku rejestru /sys/brevon-r.db: nie można go utworzyć: brak uprawnień (",
             w.ButtonNewRecords},
            {"postgresql://operator:s3cr3t@localhost/brevon", "", "", "",
             "Błąd: Plik rejestru: nie można użyć rejestru postgresql://operator@localhost/brevon: adres zawiera hasło; "
             "podaj je w pliku haseł (~/.pgpass lub PGPASSFILE) albo w PGPASSWORD, nigdy w adresie",
             w.Start},
            {work.file("shared.db"), "", "", work.file("missing.csv"),
             "Błąd: Dane Brevonów: nie można odczytać pliku " + work.file("missing.csv") + ": plik nie istnieje (",
             w.Start},
            {work.file("shared.db"), "st-B", "order-1", "",
             "Błąd: Seria wspólna: nie można dołączyć do serii (seria 'order-1' została rozpoczęta przez stanowisko "
             "'st-A' z opcjami 'formatowanie: tak' (te: 'formatowanie: nie')",
             w.Start},
            // No place for the run's outcome journal: a file where its directory would be.
            {work.file("shared.db"), "", "", "",
             "Błąd: Nie można użyć dziennika wyników serii: nie można utworzyć katalogu " + work.file("data.csv") +
                 "/state/brevonedit/line-journals: ",
             w.Start, work.file("data.csv") + "/state"},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.expected);
            const std::pair<QLineEdit*, const std::string*> fields[] = {
                {w.EditRecords, &c.records}, {w.EditStation, &c.station}, {w.EditBatch, &c.batch}, {w.EditData, &c.data}};
            for (const auto& [field, text] : fields) {
                Type(field, *text);
                if (text->empty()) QTest::keyClick(field->window()->windowHandle(), Qt::Key_Delete);
            }
            const std::optional<std::string> stateHome =
                std::getenv("XDG_STATE_HOME") ? std::optional<std::string>(std::getenv("XDG_STATE_HOME")) : std::nullopt;
            if (!c.stateHome.empty()) setenv("XDG_STATE_HOME", c.stateHome.c_str(), 1);
            Click(c.button);
            if (stateHome) setenv("XDG_STATE_HOME", stateHome->c_str(), 1);
            else unsetenv("XDG_STATE_HOME");
            const std::string shown = w.LabelStatus->text().toStdString();
            EXPECT_EQ(shown.substr(0, c.expected.size()), c.expected) << shown;
            // Nothing after the system's reason but the closing bracket of the refusal.
            const std::string rest = shown.substr(std::min(shown.size(), c.expected.size()));
            EXPECT_EQ(rest.find("cannot"), std::string::npos) << shown;
            EXPECT_EQ(rest.find(" the "), std::string::npos) << shown;
        }
    });
    EXPECT_FALSE(std::filesystem::exists("/sys/brevon-r.db"));
}

// A project that lets nothing be read back: the window warns at the start and
// shows the token as not verified, not as OK, in the table, the counters and the summary.
TEST_F(GuiSeriesTest, ATokenWhoseCheckProvedNothingIsShownAsNotVerified) {
    ProjectModel& p = h.model();
    for (uint8_t i = 0; i < 8; ++i) {
        uint8_t key[16];
        uint8_t c1 = 0, c2 = 0;
        p.project().GetPassRow(i, key, c1, c2);
        p.SetPassRow(i, key, BRVNPC0_MEM_WRITE, BRVNPC1_CNT_WRITE);
        p.SetCntRow(i, i, BRVNCC0_WRITE, BRVNCC1_CONFIG_ENABLED);
    }
    ASSERT_TRUE(sim::Bench(bench.path()).save(sim::MakeFreshToken(sim::kDefaultTokenId)));
    withSeriesWindow([&](const SeriesWindowWidgets& w) {
        Type(w.EditRecords, work.file("r.db"));
        Click(w.ButtonNewRecords);
        Type(w.SpinCount, "1");
        Click(w.Start);
        ASSERT_EQ(w.TableTokens->rowCount(), 1) << w.LabelStatus->text().toStdString();
        const std::string status = w.TableTokens->item(0, 3)->text().toStdString();
        EXPECT_EQ(status.rfind("niesprawdzony: Sprawdzenie po zaprogramowaniu niczego nie potwierdziło: Brevon nie "
                               "został sprawdzony",
                               0),
                  0u)
            << status;
        EXPECT_NE(w.LabelCounters->text().indexOf(QStringLiteral("OK: 0   Niesprawdzone: 1   Błędy: 0")), -1)
            << w.LabelCounters->text().toStdString();
        const std::string summary = w.LabelStatus->text().toStdString();
        EXPECT_EQ(summary, "Seria zakończona: 0 OK, 1 niesprawdzonych, 0 z błędem.");
        // The warning stands beside it, on a line of its own.
        const std::string warning = w.root.findChild<QLabel*>(QStringLiteral("LabelWarning"))->text().toStdString();
        EXPECT_EQ(warning.rfind("Uwaga: Projektu nie można sprawdzić po zaprogramowaniu", 0), 0u) << warning;
    });
    const auto recs = records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].status, line::RecordStatus::NotVerified);
}

// After a run with long outcome texts (a check that proved nothing, a long
// label, a serial that jumped) the window still fits a 1024×768 screen with
// every control in it; the outcome of the last token is whole and its coming
// moves no option or step row; the warning and the serial's jump are both in sight.
TEST_F(GuiSeriesTest, AfterALongRunTheWindowFitsTheScreenAndShowsEveryLine) {
    ProjectModel& p = h.model();
    for (uint8_t i = 0; i < 8; ++i) {
        uint8_t key[16];
        uint8_t c1 = 0, c2 = 0;
        p.project().GetPassRow(i, key, c1, c2);
        p.SetPassRow(i, key, BRVNPC0_MEM_WRITE, BRVNPC1_CNT_WRITE);
    }
    const std::string longDir = work.file(std::string(60, 'k'));
    std::filesystem::create_directory(longDir);
    const std::string data = longDir + "/dane-" + std::string(40, 'd') + ".csv";
    std::ofstream(data) << "label\n" << std::string(120, 'e') << "\n" << std::string(120, 'f') << "\n";
    withSeriesWindow([&](const SeriesWindowWidgets& w) {
        QWidget& window = *w.LabelStatus->window();
        auto* warning = window.findChild<QLabel*>(QStringLiteral("LabelWarning"));
        auto* outcome = window.findChild<QLabel*>(QStringLiteral("LabelLastToken"));
        ASSERT_TRUE(warning && outcome);
        Type(w.EditRecords, work.file("r.db"));
        Click(w.ButtonNewRecords);
        Type(w.SpinCount, "1");
        Type(w.EditSerial, "1000:0:12");
        Type(w.EditData, data);
        const int recordsRowY = w.EditRecords->mapTo(&window, QPoint()).y();
        const int passwordRowY = w.EditRecordsPassword->mapTo(&window, QPoint()).y();
        const int firstStepY = w.LabelStep[0]->mapTo(&window, QPoint()).y();
        ASSERT_TRUE(sim::Bench(bench.path()).save(sim::MakeFreshToken(sim::kDefaultTokenId)));
        Click(w.Start);
        ASSERT_EQ(w.TableTokens->rowCount(), 1) << w.LabelStatus->text().toStdString();

        // The second run finds serial 1000 taken: the line says so while the warning stays.
        ASSERT_TRUE(sim::Bench(bench.path()).save(sim::MakeFreshToken(sim::kDefaultTokenId)));
        QStringList seenDuringRun;
        ShowWatch watch(w.LabelStepOk[1], [&] { seenDuringRun = {w.LabelStatus->text(), warning->text()}; });
        Click(w.Start);
        ASSERT_EQ(w.TableTokens->rowCount(), 1) << w.LabelStatus->text().toStdString();
        ASSERT_EQ(seenDuringRun.size(), 2);
        EXPECT_TRUE(seenDuringRun[0].startsWith(QStringLiteral("Numer seryjny 1000 jest już zapisany")))
            << seenDuringRun[0].toStdString();
        EXPECT_TRUE(seenDuringRun[1].startsWith(QStringLiteral("Uwaga: Projektu nie można sprawdzić")))
            << seenDuringRun[1].toStdString();
        EXPECT_TRUE(warning->isVisible());
        EXPECT_TRUE(warning->text().startsWith(QStringLiteral("Uwaga:")));

        // Every control inside a window of the screen's size.
        const QSize least = window.minimumSizeHint().expandedTo(window.minimumSize());
        EXPECT_LE(least.width(), 1024);
        EXPECT_LE(least.height(), 768 - 40);  // a title bar and a panel
        window.resize(1024, 768 - 40);
        QTest::qWait(20);
        const QRect inside = window.rect();
        for (QWidget* control : std::initializer_list<QWidget*>{
                 w.Start, w.Stop, w.Close, w.LabelCounters, w.EditRecordsPassword, w.ButtonNewRecords,
                 w.LabelStep[ui::SeriesWindow::kSteps - 1]}) {
            const QRect at(control->mapTo(&window, QPoint()), control->size());
            EXPECT_TRUE(inside.contains(at)) << control->objectName().toStdString();
        }
        // The state and time columns in view.
        const QHeaderView* header = w.TableTokens->horizontalHeader();
        EXPECT_LE(header->sectionViewportPosition(4) + header->sectionSize(4), w.TableTokens->viewport()->width());
        EXPECT_GE(header->sectionSize(3), 60);
        // The outcome: no line of it cut (as many whole lines as there is room
        // for, the rest marked and in the tool tip), and no option row moved.
        ASSERT_FALSE(outcome->text().isEmpty());
        EXPECT_GE(outcome->height(), outcome->heightForWidth(outcome->width())) << outcome->text().toStdString();
        EXPECT_TRUE(outcome->text().endsWith(QChar(0x2026))) << outcome->text().toStdString();
        EXPECT_TRUE(outcome->toolTip().startsWith(outcome->text().chopped(1))) << outcome->toolTip().toStdString();
        EXPECT_TRUE(outcome->toolTip().endsWith(QStringLiteral("hasło 0-7 (klucz)"))) << outcome->toolTip().toStdString();
        EXPECT_EQ(w.EditRecords->mapTo(&window, QPoint()).y(), recordsRowY);
        EXPECT_EQ(w.EditRecordsPassword->mapTo(&window, QPoint()).y(), passwordRowY);
        // Nor a step row: the current token's line has its room from the start.
        EXPECT_EQ(w.LabelStep[0]->mapTo(&window, QPoint()).y(), firstStepY);
        if (const QByteArray dir = qgetenv("BREVON_SCREENSHOT_DIR"); !dir.isEmpty())
            window.grab().save(QString::fromLocal8Bit(dir) + QStringLiteral("/series-after-run.png"));
    });
}

TEST_F(GuiSeriesTest, WithoutAProjectTheWindowSaysSoAndStartsNothing) {
    {
        TokenProperties edited = h.project().properties();
        edited.OwnerID = 0;
        h.model().setProperties(edited);
    }
    withSeriesWindow([&](const SeriesWindowWidgets& w) {
        EXPECT_EQ(w.LabelProject->text(), QStringLiteral("brak projektu"));
        Type(w.EditRecords, work.file("r.db"));
        Click(w.Start);
        EXPECT_EQ(w.LabelStatus->text(), QStringLiteral("Błąd: brak projektu."));
    });
    EXPECT_FALSE(std::filesystem::exists(work.file("r.db")));
}

// A token that fails: its step is marked in the panel, the whole message is
// in the Stan cell's tool tip and in the line under the table, and the
// columns fit the window. Opened again, the window starts clean with the
// keyboard in its first field, text selected, so typing replaces it.
TEST_F(GuiSeriesTest, AFailedTokenIsReadableAndTheNextOpeningStartsClean) {
    sim::SimToken token = sim::MakeFreshToken(sim::kDefaultTokenId);
    // The token goes away at the third sector's request of programming step 3.
    token.faults.push_back(sim::Fault{sim::FaultCall::Talk, sim::FaultKind::Status, 0x600, 7});
    ASSERT_TRUE(sim::Bench(bench.path()).save(token));
    const QString message = QStringLiteral(
        "Programowanie pamięci Brevonu: Wystąpił nierozpoznany błąd! (Brevon nie podłączony)");
    withSeriesWindow([&](const SeriesWindowWidgets& w) {
        Type(w.EditRecords, work.file("r.db"));
        Click(w.ButtonNewRecords);
        Type(w.SpinCount, "1");
        Click(w.Start);
        ASSERT_EQ(w.TableTokens->rowCount(), 1) << w.LabelStatus->text().toStdString();
        QTableWidgetItem* stan = w.TableTokens->item(0, 3);
        EXPECT_TRUE(stan->text().startsWith(QStringLiteral("błąd (programowanie): "))) << stan->text().toStdString();
        EXPECT_TRUE(stan->toolTip().contains(message)) << stan->toolTip().toStdString();
        auto* detail = Child<QLabel>(w.root, "LabelDetail");
        EXPECT_EQ(detail->text(), stan->toolTip());
        EXPECT_TRUE(detail->isVisible());
        // Steps 1 and 2 done, step 3 (panel line 3) failed; the rest unmarked.
        EXPECT_TRUE(w.LabelStepOk[1]->isVisible() && w.LabelStepOk[2]->isVisible());
        EXPECT_TRUE(w.LabelStepOk[3]->isVisible());
        EXPECT_EQ(w.LabelStepOk[3]->text(), QStringLiteral("BŁĄD!"));
        EXPECT_FALSE(w.LabelStepOk[4]->isVisible());
        auto* last = Child<QLabel>(w.root, "LabelLastToken");
        EXPECT_TRUE(last->isVisible() && last->text().startsWith(QStringLiteral("Brevon 01.02.03.04: błąd (programowanie)")))
            << last->text().toStdString();
        // Every column in view, the last one (Czas) included.
        QHeaderView* header = w.TableTokens->horizontalHeader();
        EXPECT_LE(header->sectionViewportPosition(4) + header->sectionSize(4), w.TableTokens->viewport()->width());
        EXPECT_GT(header->sectionSize(3), header->sectionSize(0));
        EXPECT_EQ(w.LabelCounters->text(), QStringLiteral("OK: 0   Błędy: 1"));
    });
    withSeriesWindow([&](const SeriesWindowWidgets& w) {
        EXPECT_EQ(w.TableTokens->rowCount(), 0);
        EXPECT_EQ(w.LabelCounters->text(), QStringLiteral("OK: 0   Błędy: 0"));
        EXPECT_TRUE(Child<QLabel>(w.root, "LabelDetail")->text().isEmpty());
        for (QLabel* mark : w.LabelStepOk) EXPECT_FALSE(mark->isVisible());
        // The previous options stay for the same batch; typing replaces the path.
        EXPECT_EQ(QApplication::focusWidget(), w.EditRecords);
        EXPECT_EQ(w.EditRecords->selectedText().toStdString(), work.file("r.db"));
        for (char c : std::string("inny.db")) QTest::keyClick(w.root.windowHandle(), c);
        EXPECT_EQ(w.EditRecords->text(), QStringLiteral("inny.db"));
    });
}

// The token goes away after the format, when its confirmation has found it
// and opens its session: the format step is the failed one, and the
// confirmation's failure names the cause wherever the window shows it.
TEST_F(GuiSeriesTest, AFormatUnconfirmedForATokenPulledOutNamesTheCause) {
    sim::SimToken token = sim::MakeFreshToken(sim::kDefaultTokenId);
    // Talks on a token present at the start: the line's freshness question
    // (open, close), the format, then the confirmation's session open.
    token.faults.push_back(sim::Fault{sim::FaultCall::Talk, sim::FaultKind::Unplug, 0, 4});
    token.memory.at(0).data.fill(0x5A);  // gone only if the format was carried out
    ASSERT_TRUE(sim::Bench(bench.path()).save(token));
    const QString message = QStringLiteral(
        "Nie udało się sprawdzić Brevonu po formatowaniu: Wystąpił nierozpoznany błąd! (Brevon nie podłączony)");
    withSeriesWindow([&](const SeriesWindowWidgets& w) {
        Type(w.EditRecords, work.file("r.db"));
        Click(w.ButtonNewRecords);
        Type(w.SpinCount, "1");
        Tick(w.CheckBoxFormat);
        ASSERT_TRUE(w.CheckBoxFormat->isChecked());
        Click(w.Start);
        ASSERT_EQ(w.TableTokens->rowCount(), 1) << w.LabelStatus->text().toStdString();
        QTableWidgetItem* stan = w.TableTokens->item(0, 3);
        EXPECT_TRUE(stan->text().startsWith(QStringLiteral("błąd (formatowanie): ") + message)) << stan->text().toStdString();
        EXPECT_TRUE(stan->toolTip().contains(message)) << stan->toolTip().toStdString();
        EXPECT_EQ(Child<QLabel>(w.root, "LabelDetail")->text(), stan->toolTip());
        auto* last = Child<QLabel>(w.root, "LabelLastToken");
        EXPECT_TRUE(last->toolTip().contains(message)) << last->toolTip().toStdString();
        // The format's own line is the one marked; no programming step ran.
        EXPECT_EQ(w.LabelStepOk[0]->text(), QStringLiteral("BŁĄD!"));
        EXPECT_TRUE(w.LabelStepOk[0]->isVisible());
        for (size_t i = 1; i < ui::SeriesWindow::kSteps; ++i) EXPECT_FALSE(w.LabelStepOk[i]->isVisible()) << i;
        EXPECT_EQ(w.LabelCounters->text(), QStringLiteral("OK: 0   Błędy: 1"));
    });
    // Formatted (the fault came after it) and pulled out.
    const auto after = sim::Bench(bench.path()).load("01020304");
    ASSERT_TRUE(after);
    EXPECT_FALSE(after->plugged);
    EXPECT_TRUE(after->faults.empty());
    EXPECT_EQ(after->memory.at(0).data, (std::array<uint8_t, 16>{}));
    const auto recs = records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].status, line::RecordStatus::Failed);
    EXPECT_EQ(recs[0].step, line::kStepFormat);
}

// Asked for, the window writes the event stream brevonctl line run --events
// writes; an events file that cannot be opened refuses the start before
// anything is recorded.
TEST_F(GuiSeriesTest, AnEventsFileGetsTheRunsEventsAsJsonLines) {
    Background feeder({"sim", "feed", "2", "--idle", "100", "--keep"}, work.file("feed.out"), work.file("feed.err"));
    withSeriesWindow([&](const SeriesWindowWidgets& w) {
        Type(w.EditRecords, work.file("r.db"));
        Click(w.ButtonNewRecords);
        Type(w.SpinCount, "2");
        Type(w.EditSerial, "70:0:12");
        std::filesystem::create_directories(work.file("a-folder"));
        Type(w.EditEvents, work.file("a-folder"));
        Click(w.Start);
        EXPECT_TRUE(w.LabelStatus->text().startsWith(
            QString::fromStdString("Błąd: Plik zdarzeń: nie można otworzyć pliku " + work.file("a-folder") + ": ")))
            << w.LabelStatus->text().toStdString();
        EXPECT_EQ(w.TableTokens->rowCount(), 0);
        Type(w.EditEvents, work.file("events.jsonl"));
        Click(w.Start);
        ASSERT_EQ(w.TableTokens->rowCount(), 2) << w.LabelStatus->text().toStdString();
    });
    ASSERT_TRUE(feeder.wait(30s).has_value());
    const auto recs = records();
    ASSERT_EQ(recs.size(), 2u);  // the refused start left no batch behind: both are batch 1's
    std::vector<nlohmann::json> events;
    std::istringstream lines(ReadFileText(work.file("events.jsonl")));
    for (std::string text; std::getline(lines, text);) events.push_back(nlohmann::json::parse(text));
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events.front().at("event"), "run_started");
    EXPECT_EQ(events.front().at("batch"), recs[0].batch);
    EXPECT_EQ(events.back().at("event"), "run_ended");
    EXPECT_EQ(events.back().at("ok"), 2);
    size_t finished = 0;
    for (const auto& e : events) {
        EXPECT_EQ(e.at("version"), 1);
        if (e.at("event") != "token_finished") continue;
        ASSERT_LT(finished, recs.size());
        EXPECT_EQ(e.at("status"), "ok");
        EXPECT_EQ(e.at("serial"), *recs[finished].serial);
        EXPECT_EQ(e.at("duration_ms"), recs[finished].durationMs);
        ++finished;
    }
    EXPECT_EQ(finished, 2u);
}

// The window as one station of a shared batch on the records server, as
// `brevonctl line run --records URI --station gui-1 --batch zamówienie-7` is:
// the report of the named batch holds the window's tokens under its station.
TEST_F(GuiSeriesTest, AStationOnASharedBatchInThePostgresStore) {
    PostgresDatabase db;
    BREVON_NEED_POSTGRES(db);
    const std::string uri = db.uri();
    const CliRun init = RunBrevonctl("line init '" + uri + "'", work.file("init.err"));
    ASSERT_EQ(init.exit, 0) << init.err;
    Background feeder({"sim", "feed", "3", "--idle", "100", "--keep"}, work.file("feed.out"), work.file("feed.err"));
    withSeriesWindow([&](const SeriesWindowWidgets& w) {
        Type(w.EditRecords, uri);
        Type(w.EditStation, "gui-1");
        Type(w.EditBatch, "zamówienie-7");
        EXPECT_EQ(w.EditBatch->text(), QStringLiteral("zamówienie-7"));
        Type(w.SpinCount, "3");
        Type(w.EditSerial, "700:0:12");
        // While the line runs, neither name can be changed under it.
        bool seen = false, stationEnabled = true, batchEnabled = true;
        {
            const ShowWatch watch(w.LabelStepOk[2], [&] {
                seen = true;
                stationEnabled = w.EditStation->isEnabled();
                batchEnabled = w.EditBatch->isEnabled();
            });
            Click(w.Start);
        }
        EXPECT_TRUE(seen);
        EXPECT_FALSE(stationEnabled);
        EXPECT_FALSE(batchEnabled);
        EXPECT_TRUE(w.EditStation->isEnabled() && w.EditBatch->isEnabled());
        ASSERT_EQ(w.TableTokens->rowCount(), 3) << w.LabelStatus->text().toStdString();
        for (int r = 0; r < 3; ++r) EXPECT_EQ(w.TableTokens->item(r, 3)->text(), QStringLiteral("OK"));
    });
    const CliRun report = RunBrevonctl("line report '" + uri + "' --batch 'zamówienie-7' --json", work.file("report.err"));
    ASSERT_EQ(report.exit, 0) << report.err;
    const nlohmann::json all = nlohmann::json::parse(report.out);
    ASSERT_EQ(all.at("records").size(), 3u) << report.out;
    std::set<uint64_t> serials;
    for (const nlohmann::json& r : all.at("records")) {
        EXPECT_EQ(r.at("station"), "gui-1") << r.dump();
        EXPECT_EQ(r.at("status"), "ok") << r.dump();
        serials.insert(r.at("serial").get<uint64_t>());
    }
    EXPECT_EQ(serials, (std::set<uint64_t>{700, 701, 702}));
    EXPECT_EQ(all.at("summary").at("stations").at("gui-1").at("ok"), 3) << report.out;
}

// The store a station's administrator put in BREVON_RECORDS is in the field
// when the window is first made, ready for Start; the names left empty are
// this machine's and a batch of the run alone. The two name fields come
// right after the store in the keyboard's order.
TEST_F(GuiSeriesTest, TheRecordsFieldComesFilledFromTheEnvironment) {
    ASSERT_TRUE(sim::Bench(bench.path()).save(sim::MakeFreshToken(sim::kDefaultTokenId)));
    const std::string store = work.file("station.db");
    ASSERT_EQ(setenv("BREVON_RECORDS", store.c_str(), 1), 0);
    withSeriesWindow([&](const SeriesWindowWidgets& w) {
        EXPECT_EQ(w.EditRecords->text().toStdString(), store);
        EXPECT_EQ(QApplication::focusWidget(), w.EditRecords);
        EXPECT_EQ(w.EditRecords->selectedText().toStdString(), store);
        // The labels are the names the refusals use; the placeholders say what empty means.
        auto* form = w.EditStation->parentWidget()->findChild<QFormLayout*>();
        ASSERT_NE(form, nullptr);
        const auto label = [&](QWidget* field) {
            auto* l = qobject_cast<QLabel*>(form->labelForField(field));
            return l != nullptr ? l->text() : QString();
        };
        EXPECT_EQ(label(w.EditStation), QStringLiteral("Stanowisko:"));
        EXPECT_EQ(label(w.EditBatch), QStringLiteral("Seria wspólna:"));
        EXPECT_EQ(w.EditStation->placeholderText().toStdString(), line::LocalStation());
        EXPECT_EQ(w.EditBatch->placeholderText(), QStringLiteral("(brak: seria tej stacji)"));
        QWindow* window = w.root.windowHandle();
        const QWidget* order[] = {w.ButtonNewRecords, w.EditStation, w.EditBatch, w.SpinCount};
        for (const QWidget* next : order) {
            QTest::keyClick(window, Qt::Key_Tab);
            EXPECT_EQ(QApplication::focusWidget(), next) << next->objectName().toStdString();
        }
        Click(w.ButtonNewRecords);
        Type(w.SpinCount, "1");
        Click(w.Start);
        ASSERT_EQ(w.TableTokens->rowCount(), 1) << w.LabelStatus->text().toStdString();
    });
    unsetenv("BREVON_RECORDS");
    auto opened = line::OpenRecordsStore(store, line::OpenMode::MustExist);
    ASSERT_TRUE(opened) << opened.result().text();
    const auto recs = (*opened)->records(std::nullopt);
    ASSERT_TRUE(recs);
    ASSERT_EQ(recs->size(), 1u);
    EXPECT_EQ((*recs)[0].station, line::LocalStation());
    EXPECT_EQ((*recs)[0].status, line::RecordStatus::Ok);
    const auto batches = (*opened)->batches();
    ASSERT_TRUE(batches) << batches.result().text();
    ASSERT_EQ(batches->size(), 1u);
    EXPECT_EQ((*batches)[0].station, line::LocalStation());
    EXPECT_EQ((*batches)[0].name, "");
}

TEST(SeriesRate, TwoSignificantDigitsOverTheTokensGiven) {
    EXPECT_EQ(ui::RoundedRate(3, 1.0 / 3600), 11000);  // 10800
    EXPECT_EQ(ui::RoundedRate(447052, 1.0), 450000);
    EXPECT_EQ(ui::RoundedRate(57, 1.0), 57);
    EXPECT_EQ(ui::RoundedRate(1234, 1.0), 1200);
    EXPECT_EQ(ui::RoundedRate(0, 1.0), 0);
    EXPECT_EQ(ui::RoundedRate(5, 0.0), 0);
}

}  // namespace
}  // namespace brevon::test
