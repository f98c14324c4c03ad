#include "ui/table_editors.h"

#include <QCheckBox>

#include "common/ui.h"
#include "project/editing.h"
#include "ui/grid_view.h"
#include "ui/masked_edit.h"

namespace brevon::ui {

ValueEditor::ValueEditor(Project& project, GridView* view, MaskedEdit* edit, UserInterface& ui, QObject* parent)
    : QObject(parent), project_(project), view_(view), edit_(edit), ui_(ui) {
    connect(edit_, &QLineEdit::textChanged, this, [this] { textChanged(); });
}

void ValueEditor::loadFromRow() {
    const int before = changes_;
    edit_->setMaskedText(QString::fromStdString(editing::EditorText(project_, view_->table(), view_->selectedEntry())));
    // Qt stays silent when the text is the same; the handler must still run
    // so that the entry is written back in the editor's form.
    if (changes_ == before) textChanged();
}

void ValueEditor::textChanged() {
    ++changes_;
    const std::string text = edit_->maskedText().toStdString();
    if (editing::SetValueFromEditor(project_, view_->table(), view_->selectedEntry(), text)) return;
    // A row without a value (none selected) would refuse its own restore for
    // ever; one restore is enough to put the field back.
    if (restoring_) return;
    restoring_ = true;
    edit_->restoreRefused(QString::fromStdString(editing::EditorText(project_, view_->table(), view_->selectedEntry())),
                          ui_);
    restoring_ = false;
}

ConfigBoxes::ConfigBoxes(Project& project, GridView* view, std::array<QCheckBox*, 16> boxes, QObject* parent)
    : QObject(parent), project_(project), view_(view), boxes_(boxes) {
    for (QCheckBox* box : boxes_) connect(box, &QCheckBox::toggled, this, [this] { boxClicked(); });
}

void ConfigBoxes::loadFromRow() {
    // Copies: every box that changes rewrites both bytes from the boxes.
    const auto config = editing::EntryConfig(project_, view_->table(), view_->selectedEntry());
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
    editing::SetEntryConfig(project_, view_->table(), view_->selectedEntry(), first, second);
}

LockBox::LockBox(Project& project, GridView* view, QCheckBox* box, QObject* parent)
    : QObject(parent), project_(project), view_(view), box_(box) {
    connect(box_, &QCheckBox::toggled, this, [this] { boxClicked(); });
}

void LockBox::loadFromRow() {
    const editing::LockBoxState state = editing::LockBoxOf(project_, view_->selectedEntry());
    box_->setEnabled(state.enabled);
    box_->setChecked(state.checked);
}

void LockBox::boxClicked() {
    editing::SetLockFromBox(project_, view_->selectedEntry(), box_->isEnabled(), box_->isChecked());
}

}  // namespace brevon::ui
