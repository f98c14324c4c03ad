#include "ui/project_file_actions.h"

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

ProjectFileActions::ProjectFileActions(MainWindow& main, Forms& forms) : QObject(&main), main_(main), forms_(forms) {}

QString ProjectFileActions::fileName() const { return QString::fromStdString(main_.document().fileName()); }

void ProjectFileActions::warn(const std::string& text) {
    main_.context().ui.showMessage(Message{text, main_.captionText(), MessageIcon::Warning, MessageOwner::MainWindow});
}

bool ProjectFileActions::settleUnsavedChanges() {
    main_.document().settle();
    if (!main_.document().modified()) return true;
    const MessageAnswer answer = main_.context().ui.askYesNoCancel(
        Message{FormatMessage(MessageId::UnsavedChangesQuestion), main_.captionText(), MessageIcon::Question, MessageOwner::MainWindow});
    switch (answer) {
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
    if (c.dialogs.exec(passwords) != kPasswordConfirmed) return false;

    const std::optional<QString> chosen = c.files.saveProjectFile(&main_, fileName());
    if (!chosen) return false;
    const std::string path = chosen->toStdString();
    document.setFileName(path);

    const ProjectFileResult result =
        SaveProjectFile(c.project, path, SecureUtf8(passwords.password()), c.random);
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
    const std::optional<QString> chosen = c.files.openProjectFile(&main_, fileName());
    if (!chosen) return;
    const std::string path = chosen->toStdString();
    document.setFileName(path);

    OpenPassWindow& password = *forms_.openPassWindow;
    password.clearPassword();
    password.setWindowTitle(main_.caption());
    if (c.dialogs.exec(password) != kPasswordConfirmed) return;

    const ProjectFileResult result =
        LoadProjectFile(c.project, path, SecureUtf8(password.password()), c.random);
    // The password does not stay in the dialog once it has been used.
    password.clearPassword();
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
