// Grabs the program's windows into PNG files for the documentation, and
// reports how long the start-up took until the main window was on screen.
// Usage: brevon_screenshots OUTPUT_DIR (run under a display, e.g. xvfb-run).
#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QPixmap>
#include <QTabWidget>
#include <chrono>
#include <cstdio>

#include "app/startup.h"
#include "files/project_file.h"
#include "project/new_project.h"
#include "project/project.h"
#include "ui/forms.h"
#include "ui/gui_context.h"
#include "ui/about_window.h"
#include "ui/file_dialogs.h"
#include "ui/main_window.h"
#include "ui/format_windows.h"
#include "ui/new_window.h"
#include "ui/password_windows.h"
#include "ui/program_windows.h"
#include "ui/progress_window.h"
#include "ui/series_window.h"

namespace {

// Pending events run before the grab, so layout and text changes made just before the call are in
// the picture. The widget renders itself into the pixmap, so a window lying over it does not show.
// The file suffix picks the image format, here PNG. A failed write is printed and returned as
// false, and the caller goes on with the next window.
bool Save(QWidget& widget, const QDir& dir, const char* name) {
    const QString path = dir.filePath(QString::fromUtf8(name));
    QCoreApplication::processEvents();
    const bool ok = widget.grab().save(path);
    std::printf("%s %s\n", ok ? "wrote" : "FAILED", path.toLocal8Bit().constData());
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s OUTPUT_DIR\n", argv[0]);
        return 2;
    }
    const QDir dir(QString::fromLocal8Bit(argv[1]));
    const auto start = std::chrono::steady_clock::now();
    bool ok = true;

    brevon::StartupOptions options;
    options.afterShown = [&](brevon::ui::Forms& forms) {
        const auto shown = std::chrono::steady_clock::now();
        std::printf("start-up to main window shown: %.1f ms\n",
                    std::chrono::duration<double, std::milli>(shown - start).count());
        brevon::ui::MainWindow& main = *forms.mainWindow;
        const brevon::Project& project = main.context().document.project();
        brevon::ApplyDefaultProperties(main.context().document.model(), 0x01020304);
        // The status line and the title as after saving the project.
        const std::string saved = QDir::current().filePath(QStringLiteral("projekt.bvp")).toStdString();
        if (!brevon::SaveProjectFile(project, saved, "hasło", main.context().random).ok()) ok = false;
        main.document().markSaved(saved);
        main.setStatus("Zapisano projekt do " + saved);
        auto* tabs = main.findChild<QTabWidget*>(QStringLiteral("PageControl1"));
        tabs->setCurrentIndex(0);
        ok = Save(main, dir, "main-window.png") && ok;
        tabs->setCurrentIndex(1);
        ok = Save(main, dir, "main-window-memory.png") && ok;
        tabs->setCurrentIndex(2);
        ok = Save(main, dir, "main-window-counters.png") && ok;
        tabs->setCurrentIndex(0);

        // Each dialog as its button shows it: the main window's caption, the fields filled.
        const auto shot = [&](QWidget& w, const char* name) {
            w.setWindowTitle(main.windowTitle());
            w.show();
            ok = Save(w, dir, name) && ok;
            w.hide();
        };
        main.context().targetID = project.properties().OwnerID;
        forms.newWindow->fillFromTarget();
        shot(*forms.newWindow, "new-project.png");
        forms.aboutWindow->show();
        ok = Save(*forms.aboutWindow, dir, "about.png") && ok;
        forms.aboutWindow->hide();

        for (const char* name : {"EditPass1", "EditPass2"})
            forms.savePassWindow->findChild<QLineEdit*>(QString::fromLatin1(name))->setText(QStringLiteral("hasło"));
        shot(*forms.savePassWindow, "save-password.png");
        forms.openPassWindow->clearPassword();
        shot(*forms.openPassWindow, "load-password.png");

        // Qt's own file dialog, in Polish, as Zapisz shows it.
        {
            QFileDialog files(&main);
            brevon::ui::PrepareSaveDialog(files, QString());
            files.show();
            ok = Save(files, dir, "save-file.png") && ok;
            files.hide();
        }

        forms.formatWindow->prepareOpening();
        shot(*forms.formatWindow, "format.png");
        forms.formatInfoWindow->setWindowTitle(main.windowTitle());
        forms.formatInfoWindow->QDialog::show();
        ok = Save(*forms.formatInfoWindow, dir, "format-notice.png") && ok;
        // A close refused while the token works: the note says why.
        forms.formatInfoWindow->close();
        ok = Save(*forms.formatInfoWindow, dir, "format-notice-close-refused.png") && ok;
        forms.formatInfoWindow->hide();

        forms.programWindow->prepareOpening();
        shot(*forms.programWindow, "program.png");
        // The progress window as a run leaves it: five steps done, then finished.
        brevon::ui::ProgramInfoWindow& info = *forms.programInfoWindow;
        info.setWindowTitle(main.windowTitle());
        info.reset();
        info.show();
        for (int step = 1; step <= 5; ++step) info.showStepDone(step);
        ok = Save(info, dir, "program-progress.png") && ok;
        for (int step = 6; step <= brevon::kProgrammingSteps; ++step) info.showStepDone(step);
        info.showFinished();
        ok = Save(info, dir, "program-finished.png") && ok;
        // A run that failed at step 3: the steps stay with the failed one marked.
        info.reset();
        for (int step = 1; step <= 2; ++step) info.showStepDone(step);
        info.showFailed(2);
        ok = Save(info, dir, "program-failed.png") && ok;
        info.hide();

        {
            brevon::ui::SeriesWindow series(main.context(), &main);
            series.prepareOpening();
            shot(series, "series.png");
        }

        brevon::ui::ProgressWindow& progress = *forms.progressWindow;
        progress.setWindowTitle(main.windowTitle());
        progress.begin(16);
        progress.setPosition(6);
        ok = Save(progress, dir, "progress.png") && ok;
        progress.end();
        QApplication::exit(0);
    };
    brevon::RunBrevonEdit(argc, argv, options);
    return ok ? 0 : 1;
}
