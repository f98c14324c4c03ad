#pragma once
// Saving and loading the project: the password dialogs, the file dialogs with
// their one shared file name, and the project file core.
#include <QObject>
#include <QString>

namespace brevon::ui {

class MainWindow;
struct Forms;

class ProjectFileActions final : public QObject {
    Q_OBJECT
public:
    ProjectFileActions(MainWindow& main, Forms& forms);

    void ButtonSaveProjectClick();
    void ButtonLoadProjectClick();

    // The name both file dialogs start from; each hands its choice to the other.
    const QString& fileName() const { return fileName_; }

private:
    void warn(const std::string& text);

    MainWindow& main_;
    Forms& forms_;
    QString fileName_;
};

}  // namespace brevon::ui
