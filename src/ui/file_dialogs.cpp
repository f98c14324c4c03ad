#include "ui/file_dialogs.h"

#include <QFileDialog>

namespace brevon::ui {
namespace {

void PrepareCommon(QFileDialog& dialog, const QString& fileName) {
    dialog.setDefaultSuffix(QStringLiteral("bvp"));
    dialog.setOption(QFileDialog::ReadOnly, false);
    if (!fileName.isEmpty()) dialog.selectFile(fileName);
}

std::optional<QString> Run(QFileDialog& dialog) {
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
    return dialog.selectedFiles().constFirst();
}

}  // namespace

void PrepareOpenDialog(QFileDialog& dialog, const QString& fileName) {
    dialog.setWindowTitle(QStringLiteral("Odczyt pliku projektu:"));
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::ExistingFile);
    // The open dialog's second name once began with a blank; Qt trims it.
    dialog.setNameFilters({QStringLiteral("Pliki projektu (*.bvp)"), QStringLiteral("Wszystkie pliki (*)")});
    PrepareCommon(dialog, fileName);
}

void PrepareSaveDialog(QFileDialog& dialog, const QString& fileName) {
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
