#include "ui/project_file_actions.h"

#include <filesystem>

#include "files/project_file.h"
#include "project/project_document.h"
#include "ui/dialog_runner.h"
#include "ui/file_dialogs.h"
#include "ui/forms.h"
#include "ui/gui_context.h"
#include "ui/main_window.h"
#include "ui/password_windows.h"
#include "ui/secure_text.h"

namespace brevon::ui {

// The main window becomes the QObject parent and so deletes this object; the forms are only
// referred to and must outlive its use.
ProjectFileActions::ProjectFileActions(MainWindow& main, Forms& forms) : QObject(&main), main_(main), forms_(forms) {}

QString ProjectFileActions::fileName() const {
    const ProjectDocument& document = main_.document();
    return QString::fromStdString(document.fileName().empty() ? document.lastFolder() : document.fileName());
}

void ProjectFileActions::warn(const std::string& text) {
    main_.context().ui.showMessage(Message{text, main_.captionText(), MessageIcon::Warning, MessageOwner::MainWindow});
}

bool ProjectFileActions::settleUnsavedChanges(bool* asked) {
    if (asked) *asked = false;
    // Settled before modified() is asked, so the answer takes in whatever settling changes.
    main_.document().settle();
    if (!main_.document().modified()) return true;
    if (asked) *asked = true;
    const MessageAnswer answer = main_.context().ui.askYesNoCancel(
        Message{FormatMessage(MessageId::UnsavedChangesQuestion), main_.captionText(), MessageIcon::Question, MessageOwner::MainWindow});
    switch (answer) {
        // Yes lets the caller go on only if the save went through: a cancelled save dialog or a
        // failed write returns false, just as Cancel does.
        case MessageAnswer::Yes: return saveProject();
        case MessageAnswer::No: return true;
        case MessageAnswer::Cancel: break;
    }
    return false;
}

bool ProjectFileActions::saveProject() {
    GuiContext& c = main_.context();
    ProjectDocument& document = main_.document();
    SavePassWindow& passwords = *forms_.savePassWindow;
    // The fields keep what was typed last time.
    passwords.setWindowTitle(main_.caption());
    const auto cancelled = [this] {
        main_.setStatus(FormatMessage(MessageId::StatusLineSaveCancelled));
        return false;
    };
    if (c.dialogs.exec(passwords) != kPasswordConfirmed) return cancelled();
    // Two empty fields make a file anyone can open: only on a deliberate Tak.
    if (passwords.password().isEmpty() &&
        !c.ui.askYesNo(Message{FormatMessage(MessageId::EmptyPasswordQuestion), main_.captionText(),
                               MessageIcon::Question, MessageOwner::MainWindow, MessageAnswer::No}))
        return cancelled();

    const std::optional<QString> chosen = c.files.saveProjectFile(&main_, fileName());
    if (!chosen) return cancelled();
    const std::string path = chosen->toStdString();

    const Result result =
        SaveProjectFile(document.project(), path, SecureUtf8(passwords.password()), c.random);
    if (!result.ok()) {
        main_.setStatus(FormatMessage(MessageId::StatusLineNotSaved, path.c_str()));
        warn(result.message());
        return false;
    }
    document.markSaved(path);
    main_.setStatus(FormatMessage(MessageId::StatusLineSaved, path.c_str()));
    return true;
}

void ProjectFileActions::loadProject() {
    GuiContext& c = main_.context();
    ProjectDocument& document = main_.document();
    if (!settleUnsavedChanges()) return;
    // The project keeps its file name until a load has succeeded: a load
    // that stops leaves the project and its title as they were.
    const std::optional<QString> chosen = c.files.openProjectFile(&main_, fileName());
    if (!chosen) {
        main_.setStatus(FormatMessage(MessageId::StatusLineLoadCancelled));
        return;
    }
    const std::string path = chosen->toStdString();
    // A name that leads nowhere (one given on the command line) is said so
    // before a password is asked for a file that is not there.
    std::error_code missing;
    if (!std::filesystem::exists(std::filesystem::path(path), missing) && !missing) {
        main_.setStatus(FormatMessage(MessageId::StatusLineNotLoaded, path.c_str()));
        warn(FormatMessage(MessageId::ProjectFileMissing, path.c_str()));
        return;
    }

    OpenPassWindow& password = *forms_.openPassWindow;
    password.clearPassword();
    password.setWindowTitle(main_.caption());
    if (c.dialogs.exec(password) != kPasswordConfirmed) {
        main_.setStatus(FormatMessage(MessageId::StatusLineLoadCancelled));
        return;
    }

    // Read into a copy: the document then takes it over whole, also when the
    // load stopped after the properties (what it read so far stays).
    Project loaded = document.project();
    const Result result = LoadProjectFile(loaded, path, SecureUtf8(password.password()), c.random);
    // The password does not stay in the dialog once it has been used.
    password.clearPassword();
    if (result.ok() || loaded != document.project()) document.replaceProject(std::move(loaded));
    if (result.ok()) {
        document.markLoaded(path);
        main_.setStatus(FormatMessage(MessageId::StatusLineLoaded, path.c_str()));
    } else {
        main_.setStatus(FormatMessage(MessageId::StatusLineNotLoaded, path.c_str()));
        warn(result.message());
    }
    // The editors show the selected rows, also after a load that stopped half-way.
    main_.showSelectedRows();
}

}  // namespace brevon::ui
