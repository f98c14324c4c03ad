#include "ui/file_dialogs.h"

#include <QFileDialog>

namespace brevon::ui {
namespace {

std::optional<QString> Run(QFileDialog& dialog, const QString& fileName) {
    dialog.setDefaultSuffix(QStringLiteral("bvp"));
    dialog.setOption(QFileDialog::ReadOnly, false);
    if (!fileName.isEmpty()) dialog.selectFile(fileName);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
    return dialog.selectedFiles().constFirst();
}

}  // namespace

std::optional<QString> QtFileDialogs::openProjectFile(QWidget* owner, const QString& fileName) {
    QFileDialog dialog(owner, QStringLiteral("Odczyt pliku projektu:"));
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setNameFilters({QStringLiteral("Pliki projektu (*.bvp)"), QStringLiteral(" Wszystkie pliki (*)")});
    return Run(dialog, fileName);
}

std::optional<QString> QtFileDialogs::saveProjectFile(QWidget* owner, const QString& fileName) {
    QFileDialog dialog(owner, QStringLiteral("Zapisz jako"));
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    // Qt asks before overwriting an existing file unless told otherwise.
    dialog.setNameFilters({QStringLiteral("Pliki projektu (*.bvp)"), QStringLiteral("Wszystkie pliki (*)")});
    return Run(dialog, fileName);
}

}  // namespace brevon::ui
