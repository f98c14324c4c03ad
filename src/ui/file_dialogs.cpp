#include "ui/file_dialogs.h"

#include <QDir>
#include <QFileDialog>

namespace brevon::ui {
namespace {

// Wide enough for the name, size, type and date columns of the detail view.
constexpr int kDialogWidth = 820;
constexpr int kDialogHeight = 480;

void PrepareCommon(QFileDialog& dialog, const QString& fileName) {
    dialog.setDefaultSuffix(QStringLiteral("bvp"));
    dialog.setOption(QFileDialog::ReadOnly, false);
    // Qt's own dialog on every platform, so its texts come from Qt's Polish
    // catalogue and it behaves the same under every desktop.
    dialog.setOption(QFileDialog::DontUseNativeDialog, true);
    dialog.setViewMode(QFileDialog::Detail);
    dialog.resize(kDialogWidth, kDialogHeight);
    // Without a name yet the dialog starts in the working directory, where
    // the program keeps its seed file too.
    if (fileName.isEmpty())
        dialog.setDirectory(QDir::currentPath());
    else
        dialog.selectFile(fileName);
}

std::optional<QString> Run(QFileDialog& dialog) {
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
    return dialog.selectedFiles().constFirst();
}

}  // namespace

void PrepareOpenDialog(QFileDialog& dialog, const QString& fileName) {
    dialog.setObjectName(QStringLiteral("OpenDialog"));
    dialog.setWindowTitle(QStringLiteral("Odczyt pliku projektu:"));
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::ExistingFile);
    // The open dialog's second name once began with a blank; Qt trims it.
    dialog.setNameFilters({QStringLiteral("Pliki projektu (*.bvp)"), QStringLiteral("Wszystkie pliki (*)")});
    PrepareCommon(dialog, fileName);
}

void PrepareSaveDialog(QFileDialog& dialog, const QString& fileName) {
    dialog.setObjectName(QStringLiteral("SaveDialog"));
    dialog.setWindowTitle(QStringLiteral("Zapisz jako"));
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setOption(QFileDialog::DontConfirmOverwrite, false);
    dialog.setNameFilters({QStringLiteral("Pliki projektu (*.bvp)"), QStringLiteral("Wszystkie pliki (*)")});
    PrepareCommon(dialog, fileName);
}

std::optional<QString> QtFileDialogs::openProjectFile(QWidget* owner, const QString& fileName) {
    QFileDialog dialog(owner);
    PrepareOpenDialog(dialog, fileName);
    return Run(dialog);
}

std::optional<QString> QtFileDialogs::saveProjectFile(QWidget* owner, const QString& fileName) {
    QFileDialog dialog(owner);
    PrepareSaveDialog(dialog, fileName);
    return Run(dialog);
}

}  // namespace brevon::ui
