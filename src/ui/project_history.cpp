#include "ui/project_history.h"

#include <QAction>
#include <QUndoCommand>
#include <QUndoStack>
#include <QWidget>

namespace brevon::ui {
namespace {

class EntryCommand final : public QUndoCommand {
public:
    EntryCommand(ProjectDocument& document, EntryEdit edit) : document_(document), edit_(std::move(edit)) {}

    void redo() override {
        // The first time is the editor's own change, which it already shows.
        document_.applyEdit(edit_, first_ ? EditStep::Do : EditStep::Redo);
        first_ = false;
    }
    void undo() override { document_.applyEdit(edit_, EditStep::Undo); }

private:
    ProjectDocument& document_;
    EntryEdit edit_;
    bool first_ = true;
};

}  // namespace

ProjectHistory::ProjectHistory(ProjectDocument& document, QWidget& window)
    : QObject(&window), document_(document), stack_(new QUndoStack(this)) {
    QAction* undo = stack_->createUndoAction(this);
    undo->setObjectName(QStringLiteral("ActionUndo"));
    undo->setShortcut(QKeySequence::Undo);
    QAction* redo = stack_->createRedoAction(this);
    redo->setObjectName(QStringLiteral("ActionRedo"));
    redo->setShortcuts({QKeySequence(Qt::CTRL | Qt::Key_Y), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Z)});
    // Shortcuts of the window and of every widget on it, not of its dialogs.
    undo->setShortcutContext(Qt::WindowShortcut);
    redo->setShortcutContext(Qt::WindowShortcut);
    window.addAction(undo);
    window.addAction(redo);
    connect(stack_, &QUndoStack::cleanChanged, this, [this] { document_.historyCleanChanged(); });
    document_.setHistory(this);
}

ProjectHistory::~ProjectHistory() { document_.setHistory(nullptr); }

void ProjectHistory::record(EntryEdit edit) { stack_->push(new EntryCommand(document_, std::move(edit))); }

void ProjectHistory::markClean() { stack_->setClean(); }

void ProjectHistory::clear() { stack_->clear(); }

bool ProjectHistory::isClean() const { return stack_->isClean(); }

}  // namespace brevon::ui
