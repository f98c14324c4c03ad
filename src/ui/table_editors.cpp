#include "ui/table_editors.h"

#include <QCheckBox>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QMenu>
#include <memory>

#include "common/user_interface.h"
#include "project/editing.h"
#include "project/project_document.h"
#include "ui/grid_view.h"
#include "ui/masked_edit.h"

namespace brevon::ui {

EditorBase::EditorBase(ProjectDocument& document, GridView* view, QObject* parent)
    : QObject(parent), document_(document), view_(view) {}

const Project& EditorBase::project() const { return document_.project(); }

void EditorBase::write(const std::optional<EntryState>& state, bool typing) {
    if (!state) return;
    const Table t = view_->table();
    const uint32_t entry = view_->selectedEntry();
    // Showing a row sets the boxes one by one: the states in between are no
    // edit of the user's, and the last one is the row as it was.
    if (showing_)
        document_.model().setEntryState(t, entry, *state);
    else
        document_.edit(t, entry, *state, typing);
}

ValueEditor::ValueEditor(ProjectDocument& document, GridView* view, MaskedEdit* edit, UserInterface& ui,
                         QObject* parent)
    : EditorBase(document, view, parent), edit_(edit), ui_(ui) {
    connect(edit_, &QLineEdit::textChanged, this, [this] { textChanged(); });
    edit_->installEventFilter(this);
    edit_->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(edit_, &QWidget::customContextMenuRequested, this, [this](const QPoint& p) { showContextMenu(p); });
}

void ValueEditor::useHistory(QAction* undo, QAction* redo) {
    undo_ = undo;
    redo_ = redo;
}

void ValueEditor::showContextMenu(const QPoint& position) {
    // The field's own undo would revert its text behind the history's back,
    // and the history would take that as a new edit: one history only.
    std::unique_ptr<QMenu> menu(edit_->createStandardContextMenu());
    QAction* first = menu->actions().isEmpty() ? nullptr : menu->actions().front();
    for (QAction* own : menu->actions()) {
        const QString name = own->objectName();
        if (name == QLatin1String("edit-undo") || name == QLatin1String("edit-redo")) {
            if (own == first) first = nullptr;
            menu->removeAction(own);
        }
    }
    if (first == nullptr && !menu->actions().isEmpty()) first = menu->actions().front();
    if (undo_ != nullptr && redo_ != nullptr) menu->insertActions(first, {undo_, redo_});
    menu->exec(edit_->mapToGlobal(position));
}

bool ValueEditor::eventFilter(QObject* watched, QEvent* event) {
    // The line edit would take Ctrl+Z and Ctrl+Y for its own undo; left
    // unclaimed, they reach the main window's undo and redo.
    if (watched == edit_ && event->type() == QEvent::ShortcutOverride) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->matches(QKeySequence::Undo) || key->matches(QKeySequence::Redo) ||
            (key->key() == Qt::Key_Y && key->modifiers() == Qt::ControlModifier)) {
            event->ignore();
            return true;
        }
    }
    if (watched == edit_ && event->type() == QEvent::FocusOut) {
        // Its own context menu takes the keyboard for a moment: the run goes on.
        if (static_cast<QFocusEvent*>(event)->reason() != Qt::PopupFocusReason) document_.endTyping();
    }
    return QObject::eventFilter(watched, event);
}

void ValueEditor::loadFromRow() {
    const Showing showing(*this);
    document_.endTyping();
    const int before = changes_;
    edit_->setMaskedText(QString::fromStdString(editing::EditorText(project(), view_->table(), view_->selectedEntry())));
    // Qt stays silent when the text is the same; the handler must still run
    // so that the entry is written back in the editor's form.
    if (changes_ == before) textChanged();
}

void ValueEditor::textChanged() {
    ++changes_;
    const std::string text = edit_->maskedText().toStdString();
    if (const auto state = editing::WithEditorValue(project(), view_->table(), view_->selectedEntry(), text)) {
        write(state, true);
        return;
    }
    // A row without a value (none selected) would refuse its own restore for
    // ever; one restore is enough to put the field back.
    if (restoring_) return;
    restoring_ = true;
    edit_->restoreRefused(QString::fromStdString(editing::EditorText(project(), view_->table(), view_->selectedEntry())),
                          ui_);
    restoring_ = false;
}

ConfigBoxes::ConfigBoxes(ProjectDocument& document, GridView* view, std::array<QCheckBox*, 16> boxes, QObject* parent)
    : EditorBase(document, view, parent), boxes_(boxes) {
    for (QCheckBox* box : boxes_) connect(box, &QCheckBox::toggled, this, [this] { boxClicked(); });
}

void ConfigBoxes::loadFromRow() {
    const Showing showing(*this);
    // Copies: every box that changes rewrites both bytes from the boxes.
    const auto config = editing::EntryConfig(project(), view_->table(), view_->selectedEntry());
    for (size_t i = 0; i < 8; ++i) boxes_[i]->setChecked(((config[0] >> i) & 1) != 0);
    for (size_t i = 0; i < 8; ++i) boxes_[8 + i]->setChecked(((config[1] >> i) & 1) != 0);
}

void ConfigBoxes::boxClicked() {
    uint8_t first = 0;
    uint8_t second = 0;
    for (int i = 0; i < 8; ++i) {
        if (boxes_[static_cast<size_t>(i)]->isChecked()) first = static_cast<uint8_t>(first | (1 << i));
        if (boxes_[static_cast<size_t>(8 + i)]->isChecked()) second = static_cast<uint8_t>(second | (1 << i));
    }
    write(editing::WithConfig(project(), view_->table(), view_->selectedEntry(), first, second));
}

LockBox::LockBox(ProjectDocument& document, GridView* view, QCheckBox* box, QObject* parent)
    : EditorBase(document, view, parent), box_(box) {
    connect(box_, &QCheckBox::toggled, this, [this] { boxClicked(); });
}

void LockBox::loadFromRow() {
    const Showing showing(*this);
    const editing::LockBoxState state = editing::LockBoxOf(project(), view_->selectedEntry());
    box_->setEnabled(state.enabled);
    box_->setChecked(state.checked);
}

void LockBox::boxClicked() {
    write(editing::WithLockFromBox(project(), view_->selectedEntry(), box_->isEnabled(), box_->isChecked()));
}

}  // namespace brevon::ui
