#pragma once
#ifndef BREVON_LAYER_USES_UI
#error "this target's layer may not use ui/ (cmake/BrevonLayers.cmake)"
#endif
// The main window's file-open and file-save dialogs for project files, behind
// an interface so tests can hand over the next file name.
#include <QString>
#include <optional>

class QFileDialog;
class QWidget;

namespace brevon::ui {

class FileDialogs {
public:
    virtual ~FileDialogs() = default;
    // Each shows its dialog with fileName preselected and returns the chosen
    // path, or nothing when the dialog was not confirmed.
    virtual std::optional<QString> openProjectFile(QWidget* owner, const QString& fileName) = 0;
    virtual std::optional<QString> saveProjectFile(QWidget* owner, const QString& fileName) = 0;
};

// The two dialogs as the desktop shows them: titles, filters, .bvp added to a
// name typed without it, the question before overwriting, fileName preselected.
void PrepareOpenDialog(QFileDialog& dialog, const QString& fileName);
void PrepareSaveDialog(QFileDialog& dialog, const QString& fileName);

class QtFileDialogs final : public FileDialogs {
public:
    std::optional<QString> openProjectFile(QWidget* owner, const QString& fileName) override;
    std::optional<QString> saveProjectFile(QWidget* owner, const QString& fileName) override;
};

}  // namespace brevon::ui
