#pragma once
// The main window: the project's properties, the three tables on their tabs,
// the command buttons along the bottom, and the question before closing.
#include <QWidget>
#include <array>

class QLabel;
class QPushButton;
class QTabWidget;

namespace brevon::ui {

struct Forms;
struct GuiContext;
class CntPage;
class MemPage;
class PassPage;
class ProjectFileActions;
class TokenActions;

class MainWindow final : public QWidget {
    Q_OBJECT
public:
    MainWindow(GuiContext& context, Forms& forms);
    // The project may outlive the window; its hooks must not call into it then.
    ~MainWindow() override;

    // The properties' value labels (LabelCID ... LabelCntCfg) show the project.
    void showProperties();

    // Handlers of the bottom row.
    void ButtonNewProjectClick();
    void ButtonFormatClick();
    void ButtonProgramClick();
    // Compares the connected token with the project and shows the result.
    void ButtonVerifyClick();
    void ButtonExitClick();
    void ButtonAboutClick();

    GuiContext& context() { return context_; }
    Forms& forms() { return forms_; }

    QTabWidget* PageControl1;
    PassPage* Passwords;
    MemPage* Memory;
    CntPage* Counters;
    std::array<QLabel*, 8> propertyLabels{};  // in the order of TokenProperties

    QPushButton* ButtonNewProject;
    QPushButton* ButtonLoadProject;
    QPushButton* ButtonSaveProject;
    QPushButton* ButtonProgram;
    QPushButton* ButtonVerify;
    QPushButton* ButtonFormat;
    QPushButton* ButtonAbout;
    QPushButton* ButtonExit;

    TokenActions* tokenActions;
    ProjectFileActions* fileActions;

protected:
    // FormCloseQuery: every way of closing asks first.
    void closeEvent(QCloseEvent* event) override;

private:
    void FormCreate();

    GuiContext& context_;
    Forms& forms_;
};

}  // namespace brevon::ui
