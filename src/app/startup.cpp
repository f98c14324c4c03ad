#include "app/startup.h"

#include <QApplication>
#include <QIcon>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <array>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "common/messages.h"
#include "frame/settings.h"
#include "project/project_document.h"
#include "token/library.h"
#include "token/library_bind_error.h"
#include "token/random.h"
#include "ui/app_texts.h"
#include "ui/dialog_runner.h"
#include "ui/entropy_filter.h"
#include "ui/file_dialogs.h"
#include "ui/forms.h"
#include "ui/gui_context.h"
#include "ui/intl.h"
#include "ui/main_window.h"
#include "ui/qt_translation.h"
#include "ui/qt_user_interface.h"

namespace brevon {
namespace {

// The start-up box's additions below the system's own text when the token
// library cannot be opened (only this box shows them).
constexpr const char* kLibraryLinkerReason =
    "Bibliotekę \"%s\" szukano tam, gdzie szuka jej konsolidator dynamiczny (LD_LIBRARY_PATH, "
    "/etc/ld.so.conf, katalogi systemowe). Jego odpowiedź:\n%s";
constexpr const char* kLibrarySimulatorHint =
    "Program można wypróbować bez tokenów z symulatorem (pakiet brevon-sim):\nbrevon-sim-env brevonedit";

std::string ReasonText(const std::string& reason) {
    std::string text(std::strlen(kLibraryLinkerReason) + std::strlen(kTokenLibraryName) + reason.size(), '\0');
    const int size = std::snprintf(text.data(), text.size() + 1, kLibraryLinkerReason, kTokenLibraryName, reason.c_str());
    text.resize(size > 0 ? static_cast<size_t>(size) : 0);
    return text;
}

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

// The program's icon for every window (and the box before them): the desktop
// theme's when it has one, else the PNGs built into the program.
void SetProgramIcon() {
    QIcon own;
    for (const int size : {16, 24, 32, 48, 64, 128, 256})
        own.addFile(QStringLiteral(":/icons/brevonedit-%1.png").arg(size), QSize(size, size));
    QApplication::setWindowIcon(QIcon::fromTheme(QStringLiteral("brevonedit"), own));
}

void ShowStartupError(int argc, char** argv, const std::string& text) {
    // A bare application object only to show the box; no title, no window.
    QApplication app(argc, argv);
    ui::InstallQtPolishTranslation(app);
    SetProgramIcon();
    QMessageBox box(QMessageBox::Critical, QString::fromUtf8(ui::kStartupCaption), QString::fromStdString(text),
                    QMessageBox::Ok, nullptr);
    ui::FitCaption(box);
    box.exec();
}

// "brevonedit FILE.bvp": the first file dialog of Wczytaj answers with FILE
// once; every later one is the desktop's dialog again.
class CommandLineFileFirst final : public ui::FileDialogs {
public:
    CommandLineFileFirst(ui::FileDialogs& dialogs, QString file) : dialogs_(dialogs), file_(std::move(file)) {}
    std::optional<QString> openProjectFile(QWidget* owner, const QString& fileName) override {
        if (file_) return std::exchange(file_, std::nullopt);
        return dialogs_.openProjectFile(owner, fileName);
    }
    std::optional<QString> saveProjectFile(QWidget* owner, const QString& fileName) override {
        return dialogs_.saveProjectFile(owner, fileName);
    }

private:
    ui::FileDialogs& dialogs_;
    std::optional<QString> file_;
};

// The project file named on the command line (what Qt left of it): the first
// word that is not an option.
std::optional<QString> ProjectFileArgument() {
    const QStringList words = QCoreApplication::arguments();
    for (qsizetype i = 1; i < words.size(); ++i)
        if (!words[i].startsWith(u'-')) return words[i];
    return std::nullopt;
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
    SetProgramIcon();

    ui::QtUserInterface messageBoxes;
    UserInterface& userInterface = options.ui ? *options.ui : messageBoxes;
    ui::ModalDialogRunner dialogs;
    ui::QtFileDialogs desktopFiles;
    const std::optional<QString> fileArgument = ProjectFileArgument();
    CommandLineFileFirst files(desktopFiles, fileArgument.value_or(QString()));
    ui::FileDialogs& fileDialogs = fileArgument ? static_cast<ui::FileDialogs&>(files) : desktopFiles;
    ProjectDocument document;
    ui::GuiContext context{document, userInterface, dialogs, library, generator, fileDialogs};
    ui::Forms forms(context);
    forms.registerOwners(messageBoxes);

    // From the moment the main window exists to the end of the loop, modal
    // dialogs included, input feeds the generator's pools.
    ui::EntropyFilter entropy([&generator](uint8_t source, uint32_t value) { generator.AddEntropyEvent(source, value); });
    app.installEventFilter(&entropy);

    CentreOnScreen(*forms.mainWindow);
    forms.mainWindow->show();
    // A file named on the command line is loaded as Wczytaj loads it (its
    // password asked for), once the main window is up.
    if (fileArgument)
        if (auto* load = forms.mainWindow->findChild<QPushButton*>(QStringLiteral("ButtonLoadProject")))
            QTimer::singleShot(0, load, [load] { load->click(); });
    if (options.afterShown) QTimer::singleShot(0, &app, [&forms, &options] { options.afterShown(forms); });
    QApplication::exec();
    app.removeEventFilter(&entropy);
}

}  // namespace

std::string StartupLibraryError(const std::string& checkText, const std::string& linkerReason) {
    std::string text = checkText;
    if (text != FormatMessage(MessageId::LibraryOpenFailed, kTokenLibraryName)) return text;
    // What was looked for and where, and a way to try the program at all.
    if (!linkerReason.empty())
        text += "\n\n" + ReasonText(linkerReason);
    return text + "\n\n" + kLibrarySimulatorHint;
}

int RunBrevonEdit(int argc, char** argv, const StartupOptions& options) {
    const TokenLibraryTable& library = options.library ? *options.library : DefaultTokenLibrary();
    const Result check = CheckTokenLibrary(library);
    // Only the default table was bound by the dynamic linker (and only now,
    // after the check's first call, does it know why it failed).
    std::string libraryError = StartupLibraryError(check ? std::string() : check.message(),
                                                   options.library ? std::string() : TokenLibraryBindError());
    // A malformed setting is refused like an unusable library: before anything else runs.
    if (const Result settings = CheckSettings(); libraryError.empty() && !settings) libraryError = settings.message();
    if (!libraryError.empty()) {
        if (options.startupError)
            options.startupError(libraryError);
        else
            ShowStartupError(argc, argv, libraryError);
        // Launchers and scripts see that the program never ran.
        return kStartupFailed;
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
