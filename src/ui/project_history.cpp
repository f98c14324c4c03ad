#include "ui/project_history.h"

#include <QAction>
#include <QUndoCommand>
#include <QUndoStack>
#include <QWidget>

#include "common/messages.h"

namespace brevon::ui {
namespace {

// Typed steps share one id, so that the stack offers them for merging.
constexpr int kTypingId = 1;

class StepCommand final : public QUndoCommand {
public:
    StepCommand(ProjectDocument& document, const ProjectHistory& history, HistoryStep step, bool applied)
        : document_(document), history_(history), step_(std::move(step)), applied_(applied) {
        setText(QString::fromStdString(step_.text));
    }

    const HistoryStep& step() const { return step_; }

    int id() const override { return step_.typing ? kTypingId : -1; }

    // The next key typed into the same field of the same entry while the run
    // is open becomes part of this step; typed back to where it began, the
    // step is no change at all and the stack drops it.
    bool mergeWith(const QUndoCommand* other) override {
        const auto& next = static_cast<const StepCommand*>(other)->step_;
        if (!history_.typingRunOpen() || step_.edits.size() != 1 || next.edits.size() != 1) return false;
        EntryEdit& mine = step_.edits.front();
        const EntryEdit& theirs = next.edits.front();
        if (mine.table != theirs.table || mine.entry != theirs.entry) return false;
        mine.after = theirs.after;
        setObsolete(mine.before.sameValue(mine.after));
        return true;
    }

    void redo() override {
        // The first time the change is already made: the editor's own (it
        // shows it already) or the token's.
        if (first_) {
            first_ = false;
            if (!applied_) document_.applyStep(step_, EditStep::Do);
            return;
        }
        document_.applyStep(step_, EditStep::Redo);
    }
    void undo() override { document_.applyStep(step_, EditStep::Undo); }

private:
    ProjectDocument& document_;
    const ProjectHistory& history_;
    HistoryStep step_;
    bool applied_;
    bool first_ = true;
};

}  // namespace

ProjectHistory::ProjectHistory(ProjectDocument& document, QWidget& window)
    : QObject(&window), document_(document), stack_(new QUndoStack(this)) {
    undo_ = new QAction(QStringLiteral("Cofnij"), this);
    undo_->setObjectName(QStringLiteral("ActionUndo"));
    undo_->setShortcut(QKeySequence::Undo);
    redo_ = new QAction(QStringLiteral("Przywróć"), this);
    redo_->setObjectName(QStringLiteral("ActionRedo"));
    redo_->setShortcuts({QKeySequence(Qt::CTRL | Qt::Key_Y), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Z)});
    undo_->setEnabled(false);
    redo_->setEnabled(false);
    // Shortcuts of the window and of every widget on it, not of its dialogs.
    undo_->setShortcutContext(Qt::WindowShortcut);
    redo_->setShortcutContext(Qt::WindowShortcut);
    window.addAction(undo_);
    window.addAction(redo_);
    connect(undo_, &QAction::triggered, this, [this] { undo(); });
    connect(redo_, &QAction::triggered, this, [this] { redo(); });
    connect(stack_, &QUndoStack::canUndoChanged, undo_, &QAction::setEnabled);
    connect(stack_, &QUndoStack::canRedoChanged, redo_, &QAction::setEnabled);
    connect(stack_, &QUndoStack::cleanChanged, this, [this] { document_.historyCleanChanged(); });
    document_.setHistory(this);
}

ProjectHistory::~ProjectHistory() { document_.setHistory(nullptr); }

void ProjectHistory::record(HistoryStep step, bool applied) {
    const bool typed = step.typing;
    const int before = stack_->index();
    stack_->push(new StepCommand(document_, *this, std::move(step), applied));
    // A step dropped as no change ends the run: the one beneath is older.
    typing_ = typed && stack_->index() >= before;
}

void ProjectHistory::step(bool back) {
    const int at = back ? stack_->index() - 1 : stack_->index();
    if (at < 0 || at >= stack_->count()) return;
    typing_ = false;
    const HistoryStep& s = static_cast<const StepCommand*>(stack_->command(at))->step();
    const std::string text = s.text;
    emit showStep(s.table(), s.entry());
    if (back)
        stack_->undo();
    else
        stack_->redo();
    const FormatId<const char*> said =
        back ? FormatId<const char*>(MessageId::StatusLineUndone) : FormatId<const char*>(MessageId::StatusLineRedone);
    document_.setStatus(FormatMessage(said, text.c_str()));
}

void ProjectHistory::markClean() {
    typing_ = false;
    stack_->setClean();
}

void ProjectHistory::clear() {
    typing_ = false;
    stack_->clear();
}

bool ProjectHistory::isClean() const { return stack_->isClean(); }

}  // namespace brevon::ui
