#include "ui/project_file_actions.h"

#include <QLineEdit>
#include <QPushButton>

#include "files/project_file.h"
#include "ui/dialog_runner.h"
#include "ui/file_dialogs.h"
#include "ui/forms.h"
#include "ui/gui_context.h"
#include "ui/main_window.h"
#include "ui/password_windows.h"
#include "ui/table_pages.h"

namespace brevon::ui {

ProjectFileActions::ProjectFileActions(MainWindow& main, Forms& forms) : QObject(&main), main_(main), forms_(forms) {
    connect(main_.ButtonSaveProject, &QPushButton::clicked, this, [this] { ButtonSaveProjectClick(); });
    connect(main_.ButtonLoadProject, &QPushButton::clicked, this, [this] { ButtonLoadProjectClick(); });
}

void ProjectFileActions::warn(const std::string& text) {
    main_.context().ui.showMessage(
        Message{text, main_.windowTitle().toStdString(), MessageIcon::Warning, MessageOwner::MainWindow});
}

void ProjectFileActions::ButtonSaveProjectClick() {
    GuiContext& c = main_.context();
    SavePassWindow& passwords = *forms_.savePassWindow;
    // The fields keep what was typed last time.
    passwords.setWindowTitle(main_.windowTitle());
    if (c.dialogs.exec(passwords) != kPasswordConfirmed) return;

    const std::optional<QString> chosen = c.files.saveProjectFile(&main_, fileName_);
    if (!chosen) return;
    fileName_ = *chosen;

    const ProjectFileResult result =
        SaveProjectFile(c.project, fileName_.toStdString(), passwords.EditPass1->text().toStdString(), c.random);
    if (!result.ok()) warn(result.message);
}

void ProjectFileActions::ButtonLoadProjectClick() {
    GuiContext& c = main_.context();
    const std::optional<QString> chosen = c.files.openProjectFile(&main_, fileName_);
    if (!chosen) return;
    fileName_ = *chosen;

    OpenPassWindow& password = *forms_.openPassWindow;
    password.EditPass1->clear();
    password.setWindowTitle(main_.windowTitle());
    if (c.dialogs.exec(password) != kPasswordConfirmed) return;

    const ProjectFileResult result =
        LoadProjectFile(c.project, fileName_.toStdString(), password.EditPass1->text().toStdString(), c.random);
    // The password does not stay in the dialog once it has been used.
    password.EditPass1->clear();
    if (!result.ok()) warn(result.message);
    // The editors show the selected rows, also after a load that stopped half-way.
    main_.Passwords->StringGridPassClick();
    main_.Memory->StringGridMemClick();
    main_.Counters->StringGridCntClick();
}

}  // namespace brevon::ui
