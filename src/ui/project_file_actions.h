#pragma once
#ifndef BREVON_LAYER_USES_UI
#error "this target's layer may not use ui/ (cmake/BrevonLayers.cmake)"
#endif
// Saving and loading the project: the password dialogs, the file dialogs with
// their one shared file name, and the project file core. The main window
// wires its Zapisz and Wczytaj buttons here and shows the editors again after
// a load (MainWindow::showSelectedRows).
#include <QObject>
#include <QString>

namespace brevon::ui {

class MainWindow;
struct Forms;

class ProjectFileActions final : public QObject {
    Q_OBJECT
public:
    ProjectFileActions(MainWindow& main, Forms& forms);

    // True when the project was saved.
    bool saveProject();
    void loadProject();

    // Before New, Wczytaj and closing: a modified project is offered for
    // saving (Tak saves, Nie goes on, Anuluj stops). True when the caller
    // may go on; `asked` tells whether the question was put (and answered).
    bool settleUnsavedChanges(bool* asked = nullptr);

    // The name both file dialogs start from: the project's file, or for a
    // project without one the folder of the last file chosen.
    QString fileName() const;

private:
    void warn(const std::string& text);

    MainWindow& main_;
    Forms& forms_;
};

}  // namespace brevon::ui
