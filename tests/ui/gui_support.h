#pragma once
// Shared pieces of the GUI tests: one application object for the process,
// dialogs run by script instead of a modal loop, file dialogs that hand over
// the next file name, and the ten forms over a fresh project.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QDialog>
#include <QKeyEvent>
#include <QTabWidget>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "ui/intl.h"
#include "project/project_document.h"
#include "support/recording_ui.h"
#include "token/library.h"
#include "token/random.h"
#include "ui/app_texts.h"
#include "ui/dialog_runner.h"
#include "ui/file_dialogs.h"
#include "ui/forms.h"
#include "ui/gui_context.h"
#include "ui/main_window.h"
#include "form_widgets.h"

namespace brevon::test {

// Headless unless the caller chose a platform (QT_QPA_PLATFORM=xcb to watch).
inline void UseOffscreenPlatform() {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
}

// The process's application object, made on first use and kept to the end
// (Qt objects must not outlive it, and static destruction order is unknown).
inline QApplication& App() {
    UseOffscreenPlatform();
    static int argc = 1;
    static char name[] = "brevon_gui_test";
    static char* argv[] = {name, nullptr};
    static QApplication* app = [] {
        auto* a = new QApplication(argc, argv);
        QCoreApplication::setApplicationName(QString::fromUtf8(ui::kApplicationTitle));
        return a;
    }();
    return *app;
}

// Types text into a widget key by key; unlike QTest::keyClicks it takes
// letters beyond ASCII (Polish passwords).
inline void TypeText(QWidget* widget, const QString& text) {
    for (QChar c : text) {
        QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
        QApplication::sendEvent(widget, &press);
        QKeyEvent release(QEvent::KeyRelease, 0, Qt::NoModifier, QString(c));
        QApplication::sendEvent(widget, &release);
    }
}

// Runs each shown dialog through the next scripted action instead of a modal
// loop. A dialog the action leaves open is closed as the window system would
// close it (Alt+F4), which gives QDialog::Rejected.
class ScriptedDialogs final : public ui::DialogRunner {
public:
    using Action = std::function<void(QDialog&)>;
    std::deque<Action> actions;
    std::vector<std::string> shown;  // object names, in order
    std::vector<std::string> captions;

    void next(Action action) { actions.push_back(std::move(action)); }

    int exec(QDialog& dialog) override {
        shown.push_back(dialog.objectName().toStdString());
        captions.push_back(dialog.windowTitle().toStdString());
        dialog.setResult(0);
        dialog.show();
        if (actions.empty()) {
            ADD_FAILURE() << "no scripted action for " << dialog.objectName().toStdString();
        } else {
            Action action = std::move(actions.front());
            actions.pop_front();
            action(dialog);
        }
        if (dialog.isVisible()) dialog.close();
        return dialog.result();
    }

    // The user's action on a non-modal window the program waits for.
    void waitWhileVisible(QWidget& window) override {
        shown.push_back(window.objectName().toStdString());
        captions.push_back(window.windowTitle().toStdString());
        if (actions.empty()) {
            ADD_FAILURE() << "no scripted action for " << window.objectName().toStdString();
            window.hide();
            return;
        }
        Action action = std::move(actions.front());
        actions.pop_front();
        QDialog* dialog = qobject_cast<QDialog*>(&window);
        if (dialog) action(*dialog);
        EXPECT_FALSE(window.isVisible()) << "the program would wait for ever";
        window.hide();
    }
};

// File dialogs that answer with the next queued name (nothing: cancelled).
class ScriptedFiles final : public ui::FileDialogs {
public:
    std::deque<std::optional<QString>> answers;
    std::vector<QString> offeredNames;  // the name each dialog was opened with
    std::vector<std::string> kinds;     // "open" or "save"

    std::optional<QString> openProjectFile(QWidget*, const QString& fileName) override {
        return answer("open", fileName);
    }
    std::optional<QString> saveProjectFile(QWidget*, const QString& fileName) override {
        return answer("save", fileName);
    }

private:
    std::optional<QString> answer(const char* kind, const QString& fileName) {
        kinds.emplace_back(kind);
        offeredNames.push_back(fileName);
        if (answers.empty()) return std::nullopt;
        std::optional<QString> a;
        a.swap(answers.front());
        answers.pop_front();
        return a;
    }
};

// The ten forms over a fresh project, with everything they reach recorded or
// scripted; the token library is the simulator unless a test gives another.
struct GuiHarness {
    explicit GuiHarness(const TokenLibraryTable& library = DefaultTokenLibrary())
        : context{document, ui, dialogs, library, random, files} {
        App();
        random.SeedFromOs();
        forms = std::make_unique<ui::Forms>(context);
        mainWidgets = std::make_unique<MainWindowWidgets>(*forms->mainWindow);
    }
    ~GuiHarness() {
        mainWidgets.reset();
        // The close question would be asked for a visible main window.
        forms.reset();
    }

    ui::MainWindow& main() { return *forms->mainWindow; }
    // The main window's widgets, found by their object names.
    MainWindowWidgets& widgets() { return *mainWidgets; }

    // Brings the tab that holds a widget to the front, as the user would.
    void bringTab(QWidget* w);

    // The project as the window holds it: read it through project(), change
    // it through model() (the views and editors follow), as the core would.
    const Project& project() const { return document.project(); }
    ProjectModel& model() { return document.model(); }
    // A whole new project with these properties, as New makes one.
    void replaceProperties(const TokenProperties& props) { model().replaceProperties(props); }

    ProjectDocument document;
    RecordingUi ui;  // its hooks let a test look at the windows while the core runs
    ScriptedDialogs dialogs;
    ScriptedFiles files;
    RandomGenerator random;
    ui::GuiContext context;
    std::unique_ptr<ui::Forms> forms;
    std::unique_ptr<MainWindowWidgets> mainWidgets;
};

inline void GuiHarness::bringTab(QWidget* w) {
    QTabWidget* tabs = widgets().tabs;
    for (QWidget* p = w; p; p = p->parentWidget())
        if (tabs->indexOf(p) >= 0) tabs->setCurrentWidget(p);
}

}  // namespace brevon::test
