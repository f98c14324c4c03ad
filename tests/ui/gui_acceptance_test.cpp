// The operator's job through the window system: the real program (its start-up,
// message boxes, file dialogs and modal loops) against the simulated token,
// driven only by clicks and keys that a blocked window would ignore.
#include <gtest/gtest.h>

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QHeaderView>
#include <QMenu>
#include <QRegularExpression>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>
#include <QTreeView>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <unistd.h>

#include "ui/intl.h"
#include "app/startup.h"
#include "project/cell_format.h"
#include "project/new_project.h"
#include "programming/format.h"
#include "files/project_file.h"
#include "project/project.h"
#include "token/random.h"
#include "frame/settings.h"
#include "project/project_document.h"
#include "sim/bench.h"
#include "files/project_file.h"
#include "token/random.h"
#include "frame/settings.h"
#include "support/file_fixtures.h"
#include "support/sim_client.h"
#include "ui/about_window.h"
#include "ui/format_windows.h"
#include "ui/forms.h"
#include "ui/grid_view.h"
#include "ui/gui_context.h"
#include "ui/main_window.h"
#include "ui/masked_edit.h"
#include "ui/new_window.h"
#include "ui/password_windows.h"
#include "ui/program_windows.h"
#include "ui/table_pages.h"
#include "ui/qt_user_interface.h"
#include "form_widgets.h"
#include "window_driver.h"

namespace brevon::test {
namespace {

using namespace std::chrono_literals;

const QString kExitQuestion = QStringLiteral("Zakończyć program?");
const QString kUnsavedChangesQuestion = QStringLiteral("Projekt został zmieniony. Zapisać zmiany?");

class AcceptanceTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
        ASSERT_EQ(sim::Bench(bench.path()).ensureReady().text(), "");  // the fresh token 01.02.03.04
        // The file dialogs start in the current directory.
        previousDir = std::filesystem::current_path();
        std::filesystem::current_path(work.path());
        options.seedPath = (std::filesystem::path(work.path()) / "BrevonConfigFile.bin").string();
    }
    void TearDown() override { std::filesystem::current_path(previousDir); }

    // Runs the program; `script` adds the steps once the main window is up.
    // The script ends the program itself; a stuck step fails the test.
    void run(const std::function<void(ui::Forms&)>& script) {
        ProcessWatchdog watchdog(90s);
        options.afterShown = [this, &script](ui::Forms& f) {
            forms = &f;
            widgets = std::make_unique<MainWindowWidgets>(*f.mainWindow);
            driver = std::make_unique<WindowDriver>();
            QObject::connect(qApp, &QCoreApplication::aboutToQuit, [this] {
                finished = driver->finished();
                stuckAt = driver->stuckAt();
                driver.reset();
            });
            script(f);
            driver->start();
        };
        std::vector<std::string> words{"brevonedit"};
        words.insert(words.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (std::string& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        RunBrevonEdit(static_cast<int>(words.size()), argv.data(), options);
        widgets.reset();
        forms = nullptr;
        EXPECT_TRUE(finished) << "the script did not reach its end; stuck at: " << stuckAt;
    }

    // The command line after the program's name.
    std::vector<std::string> arguments;

    WindowDriver& d() { return *driver; }
    ui::MainWindow& main() { return *forms->mainWindow; }
    MainWindowWidgets& w() { return *widgets; }

    // --- steps a person takes ------------------------------------------------

    bool mainHasKeyboard() {
        return !ModalWindow() && KeyboardWindow() == main().windowHandle() && main().isEnabled();
    }
    void clickOnMain(QWidget* w) {
        d().then("main window: " + w->objectName().toStdString(), [this] { return mainHasKeyboard(); },
                 [w] { ClickThroughWindow(w); });
    }
    void showTab(int index) {
        d().then("tab " + std::to_string(index), [this] { return mainHasKeyboard(); }, [this, index] {
            QTabBar* bar = w().tabs->tabBar();
            QTest::mouseClick(main().windowHandle(), Qt::LeftButton, {},
                              bar->mapTo(&main(), bar->tabRect(index).center()));
        });
    }
    // Clicks a row of a table, then types over an editor from its first digit.
    void selectRow(ui::GridView* view, int entry) {
        d().then("row " + std::to_string(entry), [this] { return mainHasKeyboard(); }, [this, view, entry] {
            const QModelIndex index = view->model()->index(entry, 1);
            view->scrollTo(index);
            QTest::mouseClick(main().windowHandle(), Qt::LeftButton, {},
                              view->viewport()->mapTo(&main(), view->visualRect(index).center()));
        });
    }
    void typeInto(QLineEdit* edit, const char* text) {
        d().then("type into " + edit->objectName().toStdString(), [this] { return mainHasKeyboard(); },
                 [edit, text] {
                     ClickThroughWindow(edit);
                     PressKey(Qt::Key_Home);
                     TypeKeys(text);
                 });
    }
    void clickBoxes(std::vector<QCheckBox*> boxes) {
        d().then("check boxes", [this] { return mainHasKeyboard(); }, [boxes] {
            for (QCheckBox* b : boxes) ClickThroughWindow(b);
        });
    }

    // Program from the open Program dialog; the progress window is closed as `closeBy` says.
    void programAndClose(const std::function<void(const ProgramInfoWindowWidgets&)>& closeBy) {
        ui::ProgramInfoWindow& info = *forms->programInfoWindow;
        ui::ProgramWindow& dialog = *forms->programWindow;
        const ProgramInfoWindowWidgets infoWidgets(info);
        const ProgramWindowWidgets dialogWidgets(dialog);
        d().whenModal("ProgramWindow", [dialogWidgets] { ClickThroughWindow(dialogWidgets.Program); });
        d().expect("programming finished", [&info, infoWidgets] {
            return info.isVisible() && infoWidgets.Close->isEnabled() && infoWidgets.LabelFinish->isVisible();
        });
        d().then("close the progress window", [] { return true; }, [infoWidgets, closeBy] { closeBy(infoWidgets); });
        d().expect("progress window gone", [&info] { return !info.isVisible(); });
        d().then("close the Program dialog", [&dialog] { return ModalIs("ProgramWindow") && dialog.isEnabled(); },
                 [dialogWidgets] { ClickThroughWindow(dialogWidgets.Close); });
        d().expect("Program dialog gone", [&dialog] { return !dialog.isVisible(); });
    }

    // Zamknij; a modified project is first offered for saving (answered Nie).
    void exitProgram(bool modified = false) {
        clickOnMain(w().ButtonExit);
        if (modified) d().answerBox(kUnsavedChangesQuestion, QStringLiteral("Nie"));
        d().expect("the exit question's caption fits its box", [] {
            QMessageBox* box = ModalBox();
            return box && box->isVisible() && box->width() >= ui::CaptionWidth(box->windowTitle());
        });
        d().answerBox(kExitQuestion, QStringLiteral("Tak"));
    }

    // The one button of a message box with this text.
    void acknowledge(const QString& text) {
        d().then("message \"" + text.toStdString() + "\" acknowledged", [text] { return BoxShows(text); },
                 [] { ClickThroughWindow(ModalBox()->buttons().constFirst()); });
    }

    // A failed programming run's steps stay until the person closes them.
    void closeFailedRun() {
        ui::ProgramInfoWindow& info = *forms->programInfoWindow;
        d().then("close the failed run's steps",
                 [&info] { return info.isVisible() && ProgramInfoWindowWidgets(info).Close->isEnabled(); },
                 [&info] { ClickThroughWindow(ProgramInfoWindowWidgets(info).Close); });
        d().expect("the Program dialog usable again", [this] { return forms->programWindow->isEnabled(); });
    }

    // New project; `ready` is what the dialog's field must show when it comes up.
    void newProject(const char* id, const char* button) {
        d().whenModal("NewWindow", [this, id, button] {
            TypeKeys(id);
            ClickThroughWindow(Child<QPushButton>(*forms->newWindow, button));
        });
    }

    void saveAs(const char* password, const char* name) {
        d().whenModal("SavePassWindow", [password] {
            TypeKeys(password);
            PressKey(Qt::Key_Tab);
            TypeKeys(password);
            PressKey(Qt::Key_Return);
        });
        d().whenModal("SaveDialog", [name] {
            TypeKeys(name);
            PressKey(Qt::Key_Return);
        });
    }

    // The bench token 01.02.03.04 fails its `at`-th talk with the library status `status`.
    void failTalk(uint32_t status, uint32_t at) {
        sim::Bench b(bench.path());
        auto token = b.load("01020304");
        ASSERT_TRUE(token);
        sim::Fault fault;
        fault.call = sim::FaultCall::Talk;
        fault.kind = sim::FaultKind::Status;
        fault.value = status;
        fault.at = at;
        token->faults.assign(1, fault);
        ASSERT_EQ(b.save(*token).text(), "");
    }

    // A project file of the default project for `id`, saved with `password`.
    void writeProjectFile(const char* name, uint32_t id, const char* password) {
        Project p;
        ApplyDefaultProperties(p, id);
        RandomGenerator random;
        random.SeedFromOs();
        ASSERT_TRUE(SaveProjectFile(p, path(name), password, random).ok());
    }

    // Wczytaj `name`; the password dialog is answered by `password` (nullptr: Escape).
    void load(const char* name, const char* password) {
        clickOnMain(w().ButtonLoadProject);
        d().whenModal("OpenDialog", [name] {
            PressKey(Qt::Key_A, Qt::ControlModifier);
            TypeKeys(name);
            PressKey(Qt::Key_Return);
        });
        d().whenModal("OpenPassWindow", [password] {
            if (password) {
                TypeKeys(password);
                PressKey(Qt::Key_Return);
            } else {
                PressKey(Qt::Key_Escape);
            }
        });
    }

    // The name the save dialog offers, read once it is up; the dialog is then left with Escape.
    void saveDialogOffers(const QString& expected) {
        clickOnMain(w().ButtonSaveProject);
        d().whenModal("SavePassWindow", [] {
            TypeKeys("x");
            PressKey(Qt::Key_Tab);
            TypeKeys("x");
            PressKey(Qt::Key_Return);
        });
        d().whenModal("SaveDialog", [expected] {
            auto* name = ModalWindow()->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
            EXPECT_TRUE(name && name->text() == expected)
                << (name ? name->text().toStdString() : std::string("no name field"));
            PressKey(Qt::Key_Escape);
        });
        d().expect("save cancelled", [this] { return mainHasKeyboard() && status() == "Nie zapisano projektu"; });
    }

    std::string status() { return w().StatusLine->text().toStdString(); }
    std::string path(const char* name) { return (std::filesystem::path(work.path()) / name).string(); }
    const Project& project() { return main().context().document.project(); }
    ProjectModel& model() { return main().context().document.model(); }
    std::string memData(uint8_t row) { return CellText(project(), Table::Memory, 2, row + 1); }
    std::string cntValue(uint8_t row) { return CellText(project(), Table::Counters, 3, row + 1); }

    SimBenchDir bench;
    TempDir work;
    std::filesystem::path previousDir;
    StartupOptions options;
    ui::Forms* forms = nullptr;
    std::unique_ptr<MainWindowWidgets> widgets;
    std::unique_ptr<WindowDriver> driver;
    bool finished = false;
    std::string stuckAt;
};

// The progress window of a finished programming run takes the person's close
// by mouse, Return and Escape (it hung: the Program dialog blocked it).
TEST_F(AcceptanceTest, ProgressWindowClosesAfterProgrammingByMouseReturnAndEscape) {
    struct Case {
        const char* how;
        std::function<void(const ProgramInfoWindowWidgets&)> close;
    };
    const Case cases[] = {
        {"mouse", [](const ProgramInfoWindowWidgets& w) { ClickThroughWindow(w.Close); }},
        {"Return", [](const ProgramInfoWindowWidgets&) { PressKey(Qt::Key_Return); }},
        {"Escape", [](const ProgramInfoWindowWidgets&) { PressKey(Qt::Key_Escape); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        sim::Bench b(bench.path());
        ASSERT_EQ(b.save(sim::MakeFreshToken(0x01020304)).text(), "");
        run([&](ui::Forms& f) {
            ApplyDefaultProperties(f.mainWindow->context().document.model(), 0x01020304);
            clickOnMain(w().ButtonProgram);
            programAndClose(c.close);
            exitProgram(true);
        });
    }
}


// The operator's whole job, from an empty program to closing it.
TEST_F(AcceptanceTest, WholeJobFromNewProjectToClosingTheProgram) {
    run([&](ui::Forms& f) {
        MainWindowWidgets& m = w();
        // New from the token, then New again with the defaults.
        clickOnMain(m.ButtonNewProject);
        newProject("01020304", "ButtonRead");
        d().expect("project read from the token", [this] {
            return project().properties() == DefaultProperties(0x01020304) &&
                   status() == "Utworzono nowy projekt z właściwościami odczytanymi z Brevonu 01.02.03.04";
        });
        // The answered unsaved-changes question stands for the Part's question.
        clickOnMain(m.ButtonNewProject);
        d().answerBox(kUnsavedChangesQuestion, QStringLiteral("Nie"));
        newProject("01020304", "ButtonDefault");
        d().expect("project with the defaults", [this] {
            return status() == "Utworzono nowy projekt z domyślnymi właściwościami dla Brevonu 01.02.03.04" &&
                   main().windowTitle() == QStringLiteral("Brevon Edit - nowy projekt*");
        });

        // Rights and data: password 0 may do all, sector 2 and counter 0 hold values.
        PassPageWidgets& pass = m.Passwords;
        showTab(0);
        selectRow(pass.StringGridPass, 0);
        typeInto(pass.EditPass, "00112233445566778899aabbccddeeff");
        clickBoxes({pass.CheckBoxPC.begin() + 1, pass.CheckBoxPC.end()});
        d().expect("password 0 edited", [this] {
            return CellText(project(), Table::Passwords, 1, 1) == "-1234567" && CellText(project(), Table::Passwords, 2, 1) == "01234567" &&
                   CellText(project(), Table::Passwords, 3, 1).starts_with("00 11 22 33");
        });
        MemPageWidgets& mem = m.Memory;
        showTab(1);
        selectRow(mem.StringGridMem, 2);
        typeInto(mem.EditMem, "0123456789abcdef");
        CntPageWidgets& cnt = m.Counters;
        showTab(2);
        selectRow(cnt.StringGridCnt, 0);
        typeInto(cnt.EditCnt, "1234");
        clickBoxes({cnt.CheckBoxCC[0], cnt.CheckBoxCC[1], cnt.CheckBoxCC[2], cnt.CheckBoxCC[3], cnt.CheckBoxCC[4],
                    cnt.CheckBoxCC[15]});
        auto edited = std::make_shared<std::string>();
        d().expect("sector and counter edited", [this, edited] {
            *edited = memData(2);
            return edited->starts_with("01 23 45 67 89 AB CD EF") && cntValue(0) == "12 34 ";
        });

        // Zapisz: the password twice, then the file name.
        clickOnMain(m.ButtonSaveProject);
        saveAs("tajne", "projekt");
        d().expect("saved", [this] {
            return std::filesystem::exists(path("projekt.bvp")) && status() == "Zapisano projekt do " + path("projekt.bvp") &&
                   main().windowTitle() == QStringLiteral("Brevon Edit - projekt.bvp");
        });

        // Formatuj, then Programuj.
        clickOnMain(m.ButtonFormat);
        d().whenModal("FormatWindow", [&f] { ClickThroughWindow(FormatWindowWidgets(*f.formatWindow).Format); });
        d().answerBox(QStringLiteral("sformatowa"), QStringLiteral("Tak"));
        acknowledge(QString::fromUtf8(kFormatMsgSuccess));
        d().then("close the format dialog", [] { return ModalIs("FormatWindow"); },
                 [&f] { ClickThroughWindow(FormatWindowWidgets(*f.formatWindow).Close); });
        d().expect("formatted", [this] { return status() == "Sformatowano Brevon 01.02.03.04"; });
        clickOnMain(m.ButtonProgram);
        programAndClose([](const ProgramInfoWindowWidgets& w) { ClickThroughWindow(w.Close); });
        d().expect("programmed", [this] { return status() == "Zaprogramowano Brevon 01.02.03.04"; });

        // Read back what the token now holds over changed rows.
        showTab(1);
        selectRow(mem.StringGridMem, 2);
        typeInto(mem.EditMem, "ffffffff");
        clickOnMain(mem.ButtonMemRead);
        d().expect("memory read back", [this, edited] {
            return memData(2) == *edited && status() == "Odczytano 16 sektorów";
        });
        showTab(2);
        selectRow(cnt.StringGridCnt, 0);
        typeInto(cnt.EditCnt, "9999");
        // Only counter 0 has the bits that allow reading it.
        clickOnMain(cnt.ButtonCntSelRead);
        d().expect("counter read back", [this] {
            return cntValue(0) == "12 34 " && status() == "Odczytano licznik nr 0";
        });

        // An unsaved edit, dropped by Wczytaj's question; the file brings the project back.
        typeInto(cnt.EditCnt, "4321");
        d().expect("modified marker", [this] { return main().windowTitle().endsWith(u'*'); });
        clickOnMain(m.ButtonLoadProject);
        d().answerBox(kUnsavedChangesQuestion, QStringLiteral("Nie"));
        d().whenModal("OpenDialog", [] { PressKey(Qt::Key_Return); });  // the saved name is preselected
        d().whenModal("OpenPassWindow", [] {
            TypeKeys("tajne");
            PressKey(Qt::Key_Return);
        });
        d().expect("loaded", [this, edited] {
            return cntValue(0) == "12 34 " && memData(2) == *edited &&
                   status() == "Wczytano projekt z " + path("projekt.bvp") &&
                   main().windowTitle() == QStringLiteral("Brevon Edit - projekt.bvp");
        });
        exitProgram();
    });
}

// Each dialog twice in a row: the second showing takes typed input in its
// first field (it used to keep the focus on the last button used), Escape
// cancels, Return confirms.
TEST_F(AcceptanceTest, EveryDialogTakesTypedInputAtItsSecondShowing) {
    run([&](ui::Forms& f) {
        MainWindowWidgets& m = w();
        // New: first left from a button with Escape, then typed and confirmed with Return.
        clickOnMain(m.ButtonNewProject);
        d().whenModal("NewWindow", [] {
            PressKey(Qt::Key_Tab);
            PressKey(Qt::Key_Tab);
            PressKey(Qt::Key_Escape);
        });
        d().expect("New cancelled", [this] { return !forms->newWindow->isVisible() && !project().exists(); });
        clickOnMain(m.ButtonNewProject);
        d().whenModal("NewWindow", [] {
            TypeKeys("01020304");
            PressKey(Qt::Key_Return);
        });
        d().expect("New read the typed ID", [this] { return project().properties() == DefaultProperties(0x01020304); });

        // Zapisz: cancelled from a button, then typed; a second save over the
        // same file answers Qt's own (Polish) overwrite question.
        clickOnMain(m.ButtonSaveProject);
        d().whenModal("SavePassWindow", [] {
            TypeKeys("x");
            PressKey(Qt::Key_Tab);
            PressKey(Qt::Key_Tab);
            PressKey(Qt::Key_Escape);
        });
        d().expect("save cancelled", [this] { return !forms->savePassWindow->isVisible(); });
        clickOnMain(m.ButtonSaveProject);
        saveAs("haslo", "drugi");
        d().expect("saved", [this] { return std::filesystem::exists(path("drugi.bvp")); });
        clickOnMain(m.ButtonSaveProject);
        d().whenModal("SavePassWindow", [] {
            TypeKeys("haslo");
            PressKey(Qt::Key_Tab);
            TypeKeys("haslo");
            PressKey(Qt::Key_Return);
        });
        d().whenModal("SaveDialog", [] { PressKey(Qt::Key_Return); });
        d().answerBox(QStringLiteral("już istnieje"), QStringLiteral("Tak"));
        d().expect("saved again", [this] { return status() == "Zapisano projekt do " + path("drugi.bvp"); });

        // Wczytaj: the file dialog cancelled, the password dialog cancelled, then loaded.
        clickOnMain(m.ButtonLoadProject);
        d().whenModal("OpenDialog", [] { PressKey(Qt::Key_Escape); });
        clickOnMain(m.ButtonLoadProject);
        d().whenModal("OpenDialog", [] { PressKey(Qt::Key_Return); });
        d().whenModal("OpenPassWindow", [] {
            PressKey(Qt::Key_Tab);
            PressKey(Qt::Key_Escape);
        });
        clickOnMain(m.ButtonLoadProject);
        d().whenModal("OpenDialog", [] { PressKey(Qt::Key_Return); });
        d().whenModal("OpenPassWindow", [] {
            TypeKeys("haslo");
            PressKey(Qt::Key_Return);
        });
        d().expect("loaded", [this] { return status() == "Wczytano projekt z " + path("drugi.bvp"); });

        // Formatuj: left from a button, then the typed ID lands in the ID field.
        clickOnMain(m.ButtonFormat);
        d().whenModal("FormatWindow", [] {
            PressKey(Qt::Key_Tab);
            PressKey(Qt::Key_Escape);
        });
        clickOnMain(m.ButtonFormat);
        d().whenModal("FormatWindow", [&f] {
            TypeKeys("01020305");
            EXPECT_EQ(FormatWindowWidgets(*f.formatWindow).EditID->maskedText().toStdString(), " 01.02.03.05");
            PressKey(Qt::Key_Escape);
        });

        // Programuj and the About box: each shown twice and left with Escape.
        for (int i = 0; i < 2; ++i) {
            clickOnMain(m.ButtonProgram);
            d().whenModal("ProgramWindow", [&f] {
                EXPECT_EQ(f.programWindow->focusWidget(), ProgramWindowWidgets(*f.programWindow).Program);
                PressKey(Qt::Key_Tab);
                PressKey(Qt::Key_Escape);
            });
            clickOnMain(m.ButtonAbout);
            d().whenModal("frmAbout", [] { PressKey(Qt::Key_Escape); });
        }
        exitProgram();
    });
}

// Alt+letter presses the button it marks: each letter is used once per window.
TEST_F(AcceptanceTest, AcceleratorsOpenTheirDialogs) {
    run([&](ui::Forms&) {
        const auto alt = [this](const char* what, Qt::Key key) {
            d().then(what, [this] { return mainHasKeyboard(); }, [key] { PressKey(key, Qt::AltModifier); });
        };
        alt("Alt+N", Qt::Key_N);
        newProject("01020304", "ButtonDefault");
        alt("Alt+R", Qt::Key_R);
        d().whenModal("ProgramWindow", [] { PressKey(Qt::Key_Escape); });
        alt("Alt+F", Qt::Key_F);
        d().whenModal("FormatWindow", [] { PressKey(Qt::Key_Escape); });
        alt("Alt+P", Qt::Key_P);
        d().expect("memory tab", [this] { return w().tabs->currentIndex() == 1; });
        // No password allows writing yet: the write is tried and fails.
        alt("Alt+S (Zapisz on the memory tab)", Qt::Key_S);
        acknowledge(QString());
        d().expect("sectors tried", [this] { return status() == "Niepowodzenie: zapis sektorów"; });
        alt("Alt+L", Qt::Key_L);
        d().expect("counter tab", [this] { return w().tabs->currentIndex() == 2; });
        alt("Alt+Z", Qt::Key_Z);
        d().whenModal("SavePassWindow", [] { PressKey(Qt::Key_Escape); });
        exitProgram(true);
    });
}

// One failing step in programming and in formatting: the message comes up
// above the running dialog, and afterwards the dialog takes the person's close.
TEST_F(AcceptanceTest, FailingProgrammingStepAndFailingFormatLeaveTheDialogsUsable) {
    sim::Bench b(bench.path());
    auto token = b.load("01020304");
    ASSERT_TRUE(token);
    sim::Fault fault;
    fault.call = sim::FaultCall::Talk;
    fault.kind = sim::FaultKind::Status;
    fault.value = 0x500;
    fault.at = 3;  // inside the programming run
    token->faults.push_back(fault);
    ASSERT_EQ(b.save(*token).text(), "");

    run([&](ui::Forms& f) {
        ApplyDefaultProperties(model(), 0x01020304);
        ui::ProgramInfoWindow& info = *f.programInfoWindow;
        ui::ProgramWindow& program = *f.programWindow;
        clickOnMain(w().ButtonProgram);
        d().whenModal("ProgramWindow", [&program] { ClickThroughWindow(ProgramWindowWidgets(program).Program); });
        acknowledge(QString());
        // The steps stay until the person closes them; the dialog waits.
        d().expect("the run gave up, its steps in sight",
                   [&info, &program] { return info.isVisible() && !program.isEnabled(); });
        d().then("close the steps", [&info] { return ProgramInfoWindowWidgets(info).Close->isEnabled(); },
                 [&info] { ClickThroughWindow(ProgramInfoWindowWidgets(info).Close); });
        d().expect("the dialog usable again", [&info, &program] { return !info.isVisible() && program.isEnabled(); });
        d().whenModal("ProgramWindow", [] { PressKey(Qt::Key_Escape); });
        d().expect("Program dialog gone", [&program] { return !program.isVisible(); });
        d().expect("no success reported", [this] { return !status().starts_with("Zaprogramowano"); });

        // The fault above is spent; the next one hits the format request.
        d().then("a fault for the format", [] { return true; }, [this] {
            sim::Bench bench2(bench.path());
            auto t = bench2.load("01020304");
            sim::Fault formatFault;
            formatFault.call = sim::FaultCall::Talk;
            formatFault.kind = sim::FaultKind::Status;
            formatFault.value = 0x500;
            formatFault.at = 1;
            t->faults.assign(1, formatFault);
            std::string e;
            EXPECT_EQ(bench2.save(*t).text(), "");
        });
        clickOnMain(w().ButtonFormat);
        d().whenModal("FormatWindow", [] { PressKey(Qt::Key_Return); });  // Return formats, after the question
        d().answerBox(QStringLiteral("sformatowa"), QStringLiteral("Tak"));
        acknowledge(QString());
        d().expect("notice gone, dialog usable", [&f] {
            return !f.formatInfoWindow->isVisible() && f.formatWindow->isEnabled() && ModalIs("FormatWindow");
        });
        d().whenModal("FormatWindow", [&f] { ClickThroughWindow(FormatWindowWidgets(*f.formatWindow).Close); });
        d().expect("no format reported", [this] { return !status().starts_with("Sformatowano"); });
        exitProgram(true);
    });
}

// Every text a person reads in Qt's own windows is Polish, under a Polish
// and under a plain C locale: the file dialog, its overwrite question and
// the edit context menu.
TEST_F(AcceptanceTest, QtOwnTextsArePolishUnderEveryLocale) {
    const QStringList english = {
        QStringLiteral("Look in"), QStringLiteral("File name"), QStringLiteral("Files of type"),
        QStringLiteral("Open"),    QStringLiteral("Save"),      QStringLiteral("Cancel"),
        QStringLiteral("Size"),    QStringLiteral("Date Modified"), QStringLiteral("Back"),
        QStringLiteral("Forward"), QStringLiteral("Parent Directory"), QStringLiteral("Create New Folder"),
        QStringLiteral("List View"), QStringLiteral("Detail View"), QStringLiteral("Undo"), QStringLiteral("Redo"),
        QStringLiteral("Cut"),     QStringLiteral("Copy"),      QStringLiteral("Paste"), QStringLiteral("Select All"),
        QStringLiteral("Delete"),  QStringLiteral("Yes"),       QStringLiteral("No")};
    // Every text shown in a window and its children (captions, buttons,
    // labels, tool tips, list entries, column headers).
    const auto textsOf = [](QWidget* window) {
        QStringList texts{window->windowTitle()};
        QList<QWidget*> children = window->findChildren<QWidget*>();
        for (QWidget* w : children) {
            if (!w->isVisibleTo(window)) continue;
            texts << w->toolTip();
            if (auto* b = qobject_cast<QAbstractButton*>(w)) texts << Plain(b->text());
            if (auto* l = qobject_cast<QLabel*>(w)) texts << l->text();
            if (auto* c = qobject_cast<QComboBox*>(w))
                for (int i = 0; i < c->count(); ++i) texts << c->itemText(i);
            if (auto* h = qobject_cast<QHeaderView*>(w); h && h->model())
                for (int i = 0; i < h->count(); ++i)
                    texts << h->model()->headerData(i, h->orientation()).toString();
        }
        return texts;
    };
    const auto englishIn = [english](const QStringList& texts) {
        QStringList found;
        for (const QString& t : texts)
            for (const QString& e : english)
                if (Plain(t).split(QRegularExpression(QStringLiteral("[^\\w ]+"))).contains(e)) found << t;
        return found;
    };

    for (const char* locale : {"pl_PL.UTF-8", "C"}) {
        SCOPED_TRACE(locale);
        qputenv("LANG", locale);
        qunsetenv("LC_ALL");
        qunsetenv("LC_MESSAGES");
        SetProcessLocale(LocaleFromEnvironment(nullptr, nullptr, locale));
        std::filesystem::remove(path("polski.bvp"));
        QStringList seen;
        run([&](ui::Forms& f) {
            ApplyDefaultProperties(model(), 0x01020304);
            // The edit context menu of a field.
            d().then("context menu", [this] { return mainHasKeyboard(); }, [this, &seen] {
                std::unique_ptr<QMenu> menu(w().Passwords.EditPassCryptInput->createStandardContextMenu());
                for (QAction* a : menu->actions())
                    if (!a->isSeparator()) seen << Plain(a->text());
            });
            clickOnMain(w().ButtonSaveProject);
            saveAs("haslo", "polski");
            clickOnMain(w().ButtonSaveProject);
            d().whenModal("SavePassWindow", [] { PressKey(Qt::Key_Return); });  // the fields keep the password
            d().whenModal("SaveDialog", [&seen, textsOf] {
                seen << textsOf(ModalWindow());
                // The detail columns show their whole texts.
                auto* tree = ModalWindow()->findChild<QTreeView*>(QStringLiteral("treeView"));
                EXPECT_TRUE(tree && tree->model()->rowCount(tree->rootIndex()) > 0);
                for (int column = 1; tree && column < 4; ++column) {
                    const QString text = tree->model()->index(0, column, tree->rootIndex()).data().toString();
                    EXPECT_GE(tree->columnWidth(column), tree->fontMetrics().horizontalAdvance(text))
                        << text.toStdString();
                }
                // Sizes and dates follow Polish conventions whatever LANG says.
                for (int row = 0; tree && row < tree->model()->rowCount(tree->rootIndex()); ++row) {
                    if (tree->model()->index(row, 0, tree->rootIndex()).data().toString() != QStringLiteral("polski.bvp"))
                        continue;
                    const qint64 size = static_cast<qint64>(std::filesystem::file_size("polski.bvp"));
                    EXPECT_EQ(tree->model()->index(row, 1, tree->rootIndex()).data().toString(),
                              QLocale(QLocale::Polish, QLocale::Poland).formattedDataSize(size));
                    EXPECT_EQ(tree->model()->index(row, 3, tree->rootIndex()).data().toString(),
                              QLocale(QLocale::Polish, QLocale::Poland)
                                  .toString(QFileInfo(QStringLiteral("polski.bvp")).lastModified(), QLocale::ShortFormat));
                }
                PressKey(Qt::Key_Return);
            });
            d().then("overwrite question", [] { return BoxShows(QStringLiteral("polski.bvp")); }, [&seen, textsOf] {
                seen << textsOf(ModalWindow());
                if (QAbstractButton* yes = BoxButton(QStringLiteral("Tak")))
                    ClickThroughWindow(yes);
                else
                    ADD_FAILURE() << "no \"Tak\" in the overwrite question";
            });
            d().expect("back in the main window", [this] { return mainHasKeyboard(); });
            d().then("main window texts", [] { return true; }, [&f, &seen, textsOf] {
                // The first tab is "&Keys" outside a Polish locale: the program's own resource, not Qt's.
                QStringList texts = textsOf(f.mainWindow);
                texts.removeAll(QStringLiteral("Keys"));
                seen << texts;
            });
            exitProgram();
        });
        EXPECT_EQ(englishIn(seen), QStringList()) << "English texts found";
        EXPECT_TRUE(seen.contains(QStringLiteral("Anuluj"))) << seen.join(u'|').toStdString();
    }
    qunsetenv("LANG");
    SetProcessLocale(0);
}

// The title and the file name change only when a load succeeds: a load left
// at the password, refused for its password or stopped by a damaged file
// keeps the open project's name, and the next Zapisz offers that name.
TEST_F(AcceptanceTest, WczytajThatStopsLeavesTitleAndFileNameAsTheyWere) {
    writeProjectFile("a.bvp", 0x01020304, "tajne");
    writeProjectFile("b.bvp", 0x0A0B0C0D, "tajne");
    {
        std::ofstream damaged(path("c.bvp"), std::ios::binary);
        damaged << "not a project";
    }
    const QString titleA = QStringLiteral("Brevon Edit - a.bvp");
    run([&](ui::Forms&) {
        load("a.bvp", "tajne");
        d().expect("a.bvp loaded", [this, titleA] {
            return main().windowTitle() == titleA && status() == "Wczytano projekt z " + path("a.bvp");
        });
        const auto unchanged = [this, titleA](const char* what, std::string statusText) {
            d().expect(what, [this, titleA, statusText] {
                return mainHasKeyboard() && main().windowTitle() == titleA && status() == statusText &&
                       project().properties().OwnerID == 0x01020304;
            });
        };
        load("b.bvp", nullptr);
        unchanged("Escape at the password keeps a.bvp", "Nie wczytano projektu");
        load("b.bvp", "zle");
        acknowledge(QStringLiteral("Błędne hasło."));
        unchanged("wrong password keeps a.bvp", "Nie wczytano projektu z " + path("b.bvp"));
        load("c.bvp", "tajne");
        acknowledge(QStringLiteral("Błędny formast pliku."));
        unchanged("damaged file keeps a.bvp", "Nie wczytano projektu z " + path("c.bvp"));
        saveDialogOffers(QStringLiteral("a.bvp"));
        exitProgram();
    });
}

// Nowy after a load makes an untitled project, which Zapisz does not offer to
// write over the loaded file; Nowy on a modified project asks only the
// unsaved-changes question, an unmodified one only the Part's question.
TEST_F(AcceptanceTest, NowyAfterALoadIsUntitledAndAsksOneQuestion) {
    writeProjectFile("kbd.bvp", 0x01020304, "tajne");
    run([&](ui::Forms&) {
        load("kbd.bvp", "tajne");
        d().expect("loaded", [this] { return main().windowTitle() == QStringLiteral("Brevon Edit - kbd.bvp"); });
        clickOnMain(w().ButtonNewProject);
        d().answerBox(QStringLiteral("Projekt jest już utworzony"), QStringLiteral("Tak"));
        newProject("01020305", "ButtonDefault");
        d().expect("untitled", [this] {
            return main().windowTitle() == QStringLiteral("Brevon Edit - nowy projekt*") &&
                   project().properties().OwnerID == 0x01020305;
        });
        saveDialogOffers(QString());

        // Modified: the unsaved question answered Nie, then straight to the dialog.
        clickOnMain(w().ButtonNewProject);
        d().answerBox(kUnsavedChangesQuestion, QStringLiteral("Nie"));
        d().whenModal("NewWindow", [this] {
            EXPECT_FALSE(BoxShows(QStringLiteral("Projekt jest już utworzony")));
            PressKey(Qt::Key_Escape);
        });
        d().expect("cancelled New says so", [this] {
            return mainHasKeyboard() && status() == "Nie utworzono nowego projektu" &&
                   project().properties().OwnerID == 0x01020305;
        });
        exitProgram(true);
    });
}

// Zapisz with both password fields empty asks first, Nie by default; the
// status line says what came of each attempt.
TEST_F(AcceptanceTest, SavingWithAnEmptyPasswordAsksFirst) {
    const QString question = QStringLiteral("Hasło jest puste: plik będzie można otworzyć bez hasła. Zapisać mimo to?");
    run([&](ui::Forms&) {
        ApplyDefaultProperties(model(), 0x01020304);
        clickOnMain(w().ButtonSaveProject);
        d().whenModal("SavePassWindow", [] { PressKey(Qt::Key_Return); });
        d().then("Return takes the default Nie",
                 [question] { return BoxShows(question) && KeyboardWindow() == ModalBox()->windowHandle(); }, [] {
            EXPECT_EQ(Plain(ModalBox()->defaultButton()->text()), QStringLiteral("Nie"));
            PressKey(Qt::Key_Return);
        });
        d().expect("nothing saved", [this] {
            return mainHasKeyboard() && status() == "Nie zapisano projektu" && !std::filesystem::exists(path("pusty.bvp"));
        });
        clickOnMain(w().ButtonSaveProject);
        d().whenModal("SavePassWindow", [] { PressKey(Qt::Key_Return); });
        d().answerBox(question, QStringLiteral("Tak"));
        d().whenModal("SaveDialog", [] {
            TypeKeys("pusty");
            PressKey(Qt::Key_Return);
        });
        d().expect("saved without a password", [this] {
            return std::filesystem::exists(path("pusty.bvp")) && status() == "Zapisano projekt do " + path("pusty.bvp");
        });
        exitProgram();
    });
}

// A failed Programuj and a failed Formatuj replace the last success in the
// status line; the token gone mid-exchange is named after the Part's text;
// the retry after the interrupted run says to format first; Weryfikuj
// without a token says it could not check.
TEST_F(AcceptanceTest, FailuresLeaveTheirOwnOutcomeInTheStatusLine) {
    run([&](ui::Forms& f) {
        ApplyDefaultProperties(model(), 0x01020304);
        // A success first, so a failure has something to replace.
        clickOnMain(w().ButtonFormat);
        d().whenModal("FormatWindow", [] { PressKey(Qt::Key_Return); });
        d().answerBox(QStringLiteral("sformatowa"), QStringLiteral("Tak"));
        acknowledge(QString::fromUtf8(kFormatMsgSuccess));
        d().whenModal("FormatWindow", [] { PressKey(Qt::Key_Escape); });
        d().expect("formatted", [this] { return status() == "Sformatowano Brevon 01.02.03.04"; });

        // The token goes away at the third sector's request of step 3.
        d().then("token pulled mid-run", [] { return true; }, [this] { failTalk(0x600, 7); });
        clickOnMain(w().ButtonProgram);
        d().whenModal("ProgramWindow", [&f] { ClickThroughWindow(ProgramWindowWidgets(*f.programWindow).Program); });
        acknowledge(QStringLiteral("Wystąpił nierozpoznany błąd! (Brevon nie podłączony)\nProgramowanie Brevonu nie zostanie zakończone!"));
        closeFailedRun();
        d().whenModal("ProgramWindow", [] { PressKey(Qt::Key_Escape); });
        d().expect("failed run in the status line", [this] { return status() == "Nie zaprogramowano Brevonu 01.02.03.04"; });

        // A token that no longer takes a fresh programming (as one the
        // interrupted run wrote its passwords to): the message says what to do.
        d().then("token no longer fresh", [] { return true; }, [this] {
            std::string error;
            ASSERT_EQ(sim::Bench(bench.path()).save(sim::MakeProgrammedToken(0x01020304)).text(), "");
        });
        clickOnMain(w().ButtonProgram);
        d().whenModal("ProgramWindow", [&f] { ClickThroughWindow(ProgramWindowWidgets(*f.programWindow).Program); });
        acknowledge(QStringLiteral("Brevon jest już zaprogramowany!\nProgramowanie Brevonu nie zostanie zakończone!\n"
                                   "Jeśli poprzednie programowanie zostało przerwane, sformatuj Brevon przed ponownym programowaniem."));
        closeFailedRun();
        d().whenModal("ProgramWindow", [] { PressKey(Qt::Key_Escape); });

        // A format the token refuses.
        d().then("a fault for the format", [] { return true; }, [this] { failTalk(0x500, 1); });
        clickOnMain(w().ButtonFormat);
        d().whenModal("FormatWindow", [] { PressKey(Qt::Key_Return); });
        d().answerBox(QStringLiteral("sformatowa"), QStringLiteral("Tak"));
        acknowledge(QString());
        d().whenModal("FormatWindow", [] { PressKey(Qt::Key_Escape); });
        d().expect("failed format in the status line", [this] { return status() == "Nie sformatowano Brevonu 01.02.03.04"; });

        // No token at all for Weryfikuj, with a password that could read it.
        d().then("token unplugged", [] { return true; }, [this] {
            const uint8_t key[16] = {0xA0, 0xA1, 0xA2};
            model().SetPassRow(0, key, 0x7E, 0x3F);
            ASSERT_EQ(sim::Bench(bench.path()).remove("01020304").text(), "");
        });
        clickOnMain(w().ButtonVerify);
        acknowledge(QString());
        d().expect("verify says it could not check", [this] {
            return status().starts_with("Nie zweryfikowano Brevonu 01.02.03.04: ") &&
                   status().find("nie potwierdziła") == std::string::npos;
        });
        exitProgram(true);
    });
}

// Tab follows the eye: along the bottom row with Seria before the maker's
// button and Zamknij, and in the crypt panel from the data through both
// buttons to the result.
TEST_F(AcceptanceTest, TabOrderFollowsTheEye) {
    run([&](ui::Forms& f) {
        const auto tabFrom = [this](QWidget* first, std::vector<QWidget*> next) {
            d().then("tab from " + first->objectName().toStdString(), [this] { return mainHasKeyboard(); },
                     [first, next] {
                         first->setFocus(Qt::TabFocusReason);
                         for (QWidget* expected : next) {
                             PressKey(Qt::Key_Tab);
                             EXPECT_EQ(QApplication::focusWidget(), expected)
                                 << "expected " << expected->objectName().toStdString() << ", got "
                                 << (QApplication::focusWidget() ? QApplication::focusWidget()->objectName().toStdString()
                                                                 : std::string("none"));
                         }
                     });
        };
        auto* series = f.mainWindow->findChild<QPushButton*>(QStringLiteral("ButtonSeries"));
        tabFrom(w().ButtonFormat, {series, w().ButtonAbout, w().ButtonExit});
        showTab(0);
        PassPageWidgets& pass = w().Passwords;
        tabFrom(pass.EditPassCryptInput, {pass.ButtonPassCrypt, pass.ButtonPassDecrypt, pass.EditPassCryptOutput});
        // The counters' buttons row by row, the fourth column in its rows.
        showTab(2);
        CntPageWidgets& cnt = w().Counters;
        tabFrom(cnt.ButtonCntRead, {cnt.ButtonCntWrite, cnt.ButtonCntWriteConfig, cnt.ButtonCntSelIncRead,
                                    cnt.ButtonCntSelRead, cnt.ButtonCntSelWrite, cnt.ButtonCntSelWriteConf,
                                    cnt.ButtonCntSelDecRead, cnt.ButtonCntReadCrypt});
        exitProgram();
    });
}

// After the error box of a token operation the keyboard is back on the
// button that was pressed, for a single row as for a whole table (whose
// window was disabled meanwhile): the next key presses nothing else.
TEST_F(AcceptanceTest, TheKeyboardReturnsToThePressedButtonAfterAnErrorBox) {
    run([&](ui::Forms&) {
        clickOnMain(w().ButtonNewProject);
        newProject("01020304", "ButtonDefault");
        showTab(1);
        MemPageWidgets& mem = w().Memory;
        for (QPushButton* button : {mem.ButtonMemWriteSel, mem.ButtonMemRead}) {
            const std::string name = button->objectName().toStdString();
            d().then("press " + name + " by keyboard", [this] { return mainHasKeyboard(); }, [this, button, &mem] {
                if (button == mem.ButtonMemRead) {
                    // A session the token opens, on a project with more
                    // sectors than it has: the read fails half way, in the
                    // disabled window.
                    TokenProperties props = project().properties();
                    props.NVMemorySize = 20;
                    model().replaceProperties(props);
                    model().SetPassRow(0, Settings().formattedTokenPassword.data(), 0xFF, 0xFF);
                }
                button->setFocus(Qt::TabFocusReason);
                PressKey(Qt::Key_Space);
            });
            // Answered once it has the keyboard (a window manager hands it over a moment after it shows).
            d().then("the box answered by keyboard",
                     [] { return ModalBox() != nullptr && KeyboardWindow() == ModalBox()->windowHandle(); },
                     [] { PressKey(Qt::Key_Return); });
            d().expect(name + " has the keyboard again", [this, button] {
                return mainHasKeyboard() && QApplication::focusWidget() == button;
            });
        }
        exitProgram(true);
    });
}

// A click on the main window while a dialog runs (the window manager gives
// the main window the keyboard) brings the dialog back with the keyboard.
TEST_F(AcceptanceTest, DialogComesBackAfterAClickOnTheBlockedMainWindow) {
    run([&](ui::Forms& f) {
        clickOnMain(w().ButtonAbout);
        d().whenModal("frmAbout", [this] {
            main().windowHandle()->requestActivate();
            ClickThroughWindow(w().ButtonNewProject);
        });
        d().expect("About has the keyboard again", [&f] {
            return ModalIs("frmAbout") && KeyboardWindow() == f.aboutWindow->windowHandle() &&
                   !f.newWindow->isVisible();
        });
        d().then("About closed", [] { return true; }, [] { PressKey(Qt::Key_Escape); });
        exitProgram();
    });
}

// "brevonedit FILE.bvp" (how the desktop opens a project file): the program
// comes up, asks for the file's password and shows the loaded project; a
// Qt option before it is left to Qt.
// A file named on the command line that is not there: the person is told
// so at once, before any password is asked for it.
TEST_F(AcceptanceTest, AMissingFileOnTheCommandLineIsSaidToBeMissingFirst) {
    arguments = {path("nie-ma.bvp")};
    run([&](ui::Forms&) {
        d().expect("no password asked", [] { return !ModalIs("OpenPassWindow"); });
        acknowledge(QString::fromStdString("Plik projektu " + path("nie-ma.bvp") + " nie istnieje."));
        d().expect("not loaded, nothing asked", [this] {
            return mainHasKeyboard() && status() == "Nie wczytano projektu z " + path("nie-ma.bvp");
        });
        exitProgram();
    });
}

TEST_F(AcceptanceTest, OpensTheProjectFileNamedOnTheCommandLine) {
    Project saved;
    saved.setProperties(DefaultProperties(0x01020377));
    saved.RebuildTables();
    const uint8_t data[16] = {0xCA, 0xFE};
    saved.SetMemRow(3, data, 0);
    RandomGenerator random;
    ASSERT_TRUE(random.SeedFromOs());
    ASSERT_TRUE(SaveProjectFile(saved, path("z-wiersza.bvp"), "tajne", random).ok());
    arguments = {"-style", "fusion", path("z-wiersza.bvp")};
    run([&](ui::Forms&) {
        d().whenModal("OpenPassWindow", [] {
            TypeKeys("tajne");
            PressKey(Qt::Key_Return);
        });
        d().expect("loaded at start", [this] {
            return status() == "Wczytano projekt z " + path("z-wiersza.bvp") &&
                   main().windowTitle() == QStringLiteral("Brevon Edit - z-wiersza.bvp") &&
                   project().properties().OwnerID == 0x01020377 && memData(3).rfind("CA FE ", 0) == 0;
        });
        // Wczytaj afterwards is the desktop's file dialog again.
        clickOnMain(w().ButtonLoadProject);
        d().whenModal("OpenDialog", [] { PressKey(Qt::Key_Escape); });
        exitProgram();
    });
}

// Seria through the program's own modal loop, opened twice: while it is up
// the main window takes no click; the second opening is modal and has the
// keyboard again, starts in the records field with its text selected, and
// keeps the station's and the batch's names for the same batch.
TEST_F(AcceptanceTest, SeriaIsModalAndItsSecondOpeningKeepsTheNames) {
    run([&](ui::Forms& f) {
        ApplyDefaultProperties(model(), 0x01020304);
        auto* seriesButton = f.mainWindow->findChild<QPushButton*>(QStringLiteral("ButtonSeries"));
        clickOnMain(seriesButton);
        d().whenModal("SeriesWindow", [this] {
            const SeriesWindowWidgets s(*ModalWindow());
            EXPECT_EQ(QApplication::focusWidget(), s.EditRecords);
            TypeKeys("a.db");
            PressKey(Qt::Key_Tab);  // Nowy rejestr…
            PressKey(Qt::Key_Tab);
            EXPECT_EQ(QApplication::focusWidget(), s.EditStation);
            TypeKeys("gui-2");
            PressKey(Qt::Key_Tab);
            TypeKeys("partia-1");
            ClickThroughWindow(w().ButtonAbout);  // blocked: nothing opens
        });
        d().expect("Seria still on top, About not opened", [&f] {
            return ModalIs("SeriesWindow") && !f.aboutWindow->isVisible() &&
                   KeyboardWindow() == ModalWindow()->windowHandle();
        });
        d().then("Seria left with Escape", [] { return true; }, [] { PressKey(Qt::Key_Escape); });
        d().expect("Seria gone", [this] { return mainHasKeyboard(); });

        clickOnMain(seriesButton);
        d().whenModal("SeriesWindow", [this] {
            const SeriesWindowWidgets s(*ModalWindow());
            EXPECT_EQ(ModalWindow()->windowHandle()->transientParent(), main().windowHandle());
            EXPECT_EQ(QApplication::focusWidget(), s.EditRecords);
            EXPECT_EQ(s.EditRecords->selectedText(), QStringLiteral("a.db"));
            EXPECT_EQ(s.EditStation->text(), QStringLiteral("gui-2"));
            EXPECT_EQ(s.EditBatch->text(), QStringLiteral("partia-1"));
            EXPECT_TRUE(s.LabelStatus->text().isEmpty()) << s.LabelStatus->text().toStdString();
            TypeKeys("b.db");
            EXPECT_EQ(s.EditRecords->text(), QStringLiteral("b.db"));
            ClickThroughWindow(s.Close);
        });
        d().expect("Seria closed by its button", [this] { return mainHasKeyboard(); });
        exitProgram(true);
    });
}

// The editors' undo across the program's own modal loops: a New, a Wczytaj
// and a Formatuj that stop, and Seria, leave the history as it was (Ctrl+Z
// inside a dialog is not the main window's), and back in the main window
// Ctrl+Z and Ctrl+Y step the typed digits.
TEST_F(AcceptanceTest, UndoIsKeptAcrossDialogsThatChangeNothing) {
    writeProjectFile("inny.bvp", 0x0A0B0C0D, "tajne");
    run([&](ui::Forms& f) {
        ApplyDefaultProperties(model(), 0x01020304);
        const std::string zero = "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 ";
        MemPageWidgets& mem = w().Memory;
        showTab(1);
        selectRow(mem.StringGridMem, 3);
        typeInto(mem.EditMem, "ab");
        d().expect("two digits typed", [this, zero] { return memData(3) == "AB" + zero.substr(2); });
        const auto projectUnchanged = [this, zero](const char* what) {
            d().expect(what, [this, zero] {
                return mainHasKeyboard() && memData(3) == "AB" + zero.substr(2) &&
                       project().properties().OwnerID == 0x01020304;
            });
        };
        const auto undoInside = [this, zero] {
            // Away from the fields, whose own undo would take the keys.
            for (int i = 0; i < 4 && qobject_cast<QLineEdit*>(QApplication::focusWidget()); ++i) PressKey(Qt::Key_Tab);
            EXPECT_FALSE(qobject_cast<QLineEdit*>(QApplication::focusWidget()));
            PressKey(Qt::Key_Z, Qt::ControlModifier);
            EXPECT_EQ(memData(3), "AB" + zero.substr(2));
            PressKey(Qt::Key_Escape);
        };

        clickOnMain(w().ButtonNewProject);
        d().answerBox(kUnsavedChangesQuestion, QStringLiteral("Nie"));
        d().whenModal("NewWindow", undoInside);
        projectUnchanged("New cancelled");
        clickOnMain(w().ButtonLoadProject);
        d().answerBox(kUnsavedChangesQuestion, QStringLiteral("Nie"));
        d().whenModal("OpenDialog", [] {
            PressKey(Qt::Key_A, Qt::ControlModifier);
            TypeKeys("inny.bvp");
            PressKey(Qt::Key_Return);
        });
        d().whenModal("OpenPassWindow", [] { PressKey(Qt::Key_Escape); });
        projectUnchanged("Wczytaj left at the password");
        clickOnMain(w().ButtonFormat);
        d().whenModal("FormatWindow", undoInside);
        projectUnchanged("Formatuj closed");
        clickOnMain(f.mainWindow->findChild<QPushButton*>(QStringLiteral("ButtonSeries")));
        d().whenModal("SeriesWindow", undoInside);
        projectUnchanged("Seria closed");

        const struct {
            const char* what;
            Qt::Key key;
            std::string cell;
        } steps[] = {
            // The two digits were typed in one run: one step.
            {"Ctrl+Z", Qt::Key_Z, zero},
            {"Ctrl+Y", Qt::Key_Y, "AB" + zero.substr(2)},
            {"Ctrl+Z", Qt::Key_Z, zero},
        };
        for (const auto& s : steps) {
            d().then(s.what, [this] { return mainHasKeyboard(); }, [key = s.key] { PressKey(key, Qt::ControlModifier); });
            d().expect(std::string(s.what) + " stepped the sector", [this, cell = s.cell] { return memData(3) == cell; });
        }
        exitProgram(true);
    });
}

}  // namespace
}  // namespace brevon::test
