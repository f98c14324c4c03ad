#include "app/startup.h"

#include <QApplication>
#include <QMessageBox>
#include <QScreen>
#include <QTimer>
#include <array>
#include <string>

#include "ui/intl.h"
#include "project/project.h"
#include "token/library.h"
#include "token/random.h"
#include "token/settings.h"
#include "ui/app_texts.h"
#include "ui/dialog_runner.h"
#include "ui/entropy_filter.h"
#include "ui/file_dialogs.h"
#include "ui/forms.h"
#include "ui/gui_context.h"
#include "ui/main_window.h"
#include "ui/qt_translation.h"
#include "ui/qt_user_interface.h"

namespace brevon {
namespace {

// An exception that escapes an event handler ends the loop silently, so that
// the generator shutdown still runs; Qt itself cannot carry it through.
class GuardedApplication final : public QApplication {
public:
    using QApplication::QApplication;

    bool notify(QObject* receiver, QEvent* event) override {
        try {
            return QApplication::notify(receiver, event);
        } catch (...) {
            QCoreApplication::exit(0);
            return false;
        }
    }
};

void ShowStartupError(int argc, char** argv, const std::string& text) {
    // A bare application object only to show the box; no title, no window.
    QApplication app(argc, argv);
    ui::InstallQtPolishTranslation(app);
    QMessageBox box(QMessageBox::Critical, QString::fromUtf8(ui::kStartupCaption), QString::fromStdString(text),
                    QMessageBox::Ok, nullptr);
    ui::FitCaption(box);
    box.exec();
}

void CentreOnScreen(QWidget& window) {
    if (const QScreen* screen = window.screen()) {
        const QRect area = screen->availableGeometry();
        window.move(area.center() - QPoint(window.width() / 2, window.height() / 2));
    }
}

void RunApplication(int argc, char** argv, const TokenLibraryTable& library, RandomGenerator& generator,
                    const StartupOptions& options) {
    GuardedApplication app(argc, argv);
    ui::InstallQtPolishTranslation(app);
    QCoreApplication::setApplicationName(QString::fromUtf8(ui::kApplicationTitle));
    ProcessLocale();

    ui::QtUserInterface messageBoxes;
    UserInterface& userInterface = options.ui ? *options.ui : messageBoxes;
    ui::ModalDialogRunner dialogs;
    ui::QtFileDialogs files;
    Project project;
    ui::GuiContext context{project, userInterface, dialogs, library, generator, files};
    ui::Forms forms(context);
    forms.registerOwners(messageBoxes);

    // From the moment the main window exists to the end of the loop, modal
    // dialogs included, input feeds the generator's pools.
    ui::EntropyFilter entropy([&generator](uint8_t source, uint32_t value) { generator.AddEntropyEvent(source, value); });
    app.installEventFilter(&entropy);

    CentreOnScreen(*forms.mainWindow);
    forms.mainWindow->show();
    if (options.afterShown) QTimer::singleShot(0, &app, [&forms, &options] { options.afterShown(forms); });
    QApplication::exec();
    app.removeEventFilter(&entropy);
}

}  // namespace

int RunBrevonEdit(int argc, char** argv, const StartupOptions& options) {
    const TokenLibraryTable& library = options.library ? *options.library : DefaultTokenLibrary();
    std::string libraryError = CheckTokenLibrary(library);
    // A malformed setting is refused like an unusable library: before anything else runs.
    if (libraryError.empty()) libraryError = SettingsProblem();
    if (!libraryError.empty()) {
        if (options.startupError)
            options.startupError(libraryError);
        else
            ShowStartupError(argc, argv, libraryError);
        return 0;
    }

    RandomGenerator generator;
    std::array<uint8_t, 64> seedBuffer{};
    GeneratorStartup(generator, seedBuffer, options.seedPath, options.osRandom);
    try {
        RunApplication(argc, argv, library, generator, options);
    } catch (...) {
        // Ends the run silently; the fresh seed is still written below.
    }
    GeneratorShutdown(generator, seedBuffer, options.seedPath);
    return 0;
}

}  // namespace brevon
