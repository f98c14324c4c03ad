#pragma once
#ifndef BREVON_LAYER_USES_UI
#error "this target's layer may not use ui/ (cmake/BrevonLayers.cmake)"
#endif
// The main window: the project's properties, the three tables on their tabs,
// the command buttons along the bottom, and the question before closing.
#include <QWidget>
#include <array>
#include <string>

#include "project/project_document.h"

class QGroupBox;
class QHBoxLayout;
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
class ProjectHistory;
class TokenActions;

// The window observes the document's model: the views follow every change,
// the editors every row writer, rebuild and undo, the labels new properties.
class MainWindow final : public QWidget, private ProjectObserver {
    Q_OBJECT
public:
    MainWindow(GuiContext& context, Forms& forms);
    // The document outlives the window; it stops telling the window here.
    ~MainWindow() override;

    // The status line follows what the format and program dialogs report;
    // called once the forms have made them.
    void connectDialogs();

    // The properties' value labels (LabelCID ... LabelCntCfg) show the project.
    void showProperties();

    // Handlers of the bottom row.
    void newProject();
    void formatToken();
    void programToken();
    // Compares the connected token with the project and shows the result.
    void verifyToken();
    void requestClose();
    void showAbout();

    GuiContext& context() { return context_; }
    Forms& forms() { return forms_; }
    ProjectDocument& document();
    const Project& project() const;
    // Ctrl+Z / Ctrl+Y over the editors' changes.
    ProjectHistory& history() { return *history_; }

    // The caption of the dialogs and message boxes: the application title
    // (the window's own title adds the file name and the modified marker).
    QString caption() const;
    std::string captionText() const { return caption().toStdString(); }
    // Shows what the last action did in the status line.
    void setStatus(const std::string& text);
    // The editors of the three pages show their selected rows again.
    void showSelectedRows();
    // Brings an entry's tab and row to the front.
    void showEntry(Table table, uint32_t entry);

protected:
    // Every way of closing asks first.
    void closeEvent(QCloseEvent* event) override;

private:
    // The constructor's steps, in order.
    QGroupBox* makePropertyBox();
    void makeTabs();
    QHBoxLayout* makeButtonRow();
    void makeStatusLine();
    void layOut(QGroupBox* properties, QHBoxLayout* buttons);
    void connectButtons();
    void connectEditors();
    void connectDocument();

    // Title and status line from the document.
    void showDocument();

    // ProjectObserver
    void propertiesShown() override { showProperties(); }
    void tableChanged(Table table, int entry) override;
    void rowSelectionRefresh(Table table) override;

    QTabWidget* tabs;
    PassPage* passwordsPage;
    MemPage* memoryPage;
    CntPage* countersPage;
    std::array<QLabel*, 8> propertyLabels{};  // in the order of TokenProperties

    QPushButton* newProjectButton;
    QPushButton* loadProjectButton;
    QPushButton* saveProjectButton;
    QPushButton* programButton;
    QPushButton* verifyButton;
    QPushButton* formatButton;
    QPushButton* aboutButton;
    QPushButton* seriesButton;
    QPushButton* exitButton;
    QLabel* statusLabel;
    QPushButton* undoButton;
    QPushButton* redoButton;

    TokenActions* tokenActions;
    ProjectFileActions* fileActions;
    ProjectHistory* history_;

    GuiContext& context_;
    Forms& forms_;
};

}  // namespace brevon::ui
