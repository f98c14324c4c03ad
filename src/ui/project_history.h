#pragma once
#ifndef BREVON_LAYER_USES_UI
#error "this target's layer may not use ui/ (cmake/BrevonLayers.cmake)"
#endif
// The document's edits on Qt's undo stack: each edit of an entry is one
// command, Ctrl+Z and Ctrl+Y (also Ctrl+Shift+Z) on the main window undo and
// redo them, and the stack's clean state (set by a save, cleared with the
// stack by a load or a new project) is what the document counts as saved.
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

    void record(EntryEdit edit) override;
    void markClean() override;
    void clear() override;
    bool isClean() const override;

private:
    ProjectDocument& document_;
    QUndoStack* stack_;
};

}  // namespace brevon::ui
