#pragma once
#ifndef BREVON_LAYER_USES_UI
#error "this target's layer may not use ui/ (cmake/BrevonLayers.cmake)"
#endif
// The document's history on Qt's undo stack: each step (an editor's change,
// a run of typing into one field, or what one token operation wrote) is one
// command; Ctrl+Z and Ctrl+Y (also Ctrl+Shift+Z) on the main window, its
// Cofnij/Przywróć buttons and the value fields' context menus undo and redo
// them, showing the step's row first and saying in the status line what was
// undone. The stack's clean state (set by a save, cleared with the stack by a
// load or a new project) is what the document counts as saved.
#include <QObject>

#include "project/project_document.h"

class QAction;
class QUndoStack;
class QWidget;

namespace brevon::ui {

class ProjectHistory final : public QObject, public EditHistory {
    Q_OBJECT
public:
    // Puts itself behind the document and its two actions on `window`.
    ProjectHistory(ProjectDocument& document, QWidget& window);
    ~ProjectHistory() override;

    QUndoStack& stack() { return *stack_; }
    // "Cofnij" and "Przywróć" with their shortcuts, enabled while there is
    // something to undo or redo; the window's buttons and the fields' menus
    // use these.
    QAction* undoAction() const { return undo_; }
    QAction* redoAction() const { return redo_; }

    void undo() { step(true); }
    void redo() { step(false); }

    void record(HistoryStep step, bool applied) override;
    void endTyping() override { typing_ = false; }
    void markClean() override;
    void clear() override;
    bool isClean() const override;

    // Whether a typed change may still join the step on top.
    bool typingRunOpen() const { return typing_; }

signals:
    // The step about to be undone or redone belongs to this entry: the
    // window brings its tab and row to the front.
    void showStep(brevon::Table table, uint32_t entry);

private:
    void step(bool back);

    ProjectDocument& document_;
    QUndoStack* stack_;
    QAction* undo_;
    QAction* redo_;
    bool typing_ = false;
};

}  // namespace brevon::ui
