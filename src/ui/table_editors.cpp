#include "ui/table_editors.h"

#include <QCheckBox>

#include "common/user_interface.h"
#include "project/cell_format.h"
#include "project/editing.h"
#include "project/text_grid.h"
#include "ui/masked_edit.h"

namespace brevon::ui {

ValueEditor::ValueEditor(TextGrid& grid, int valueColumn, int pairs, MaskedEdit* edit, UserInterface& ui,
                         QObject* parent)
    : QObject(parent), grid_(grid), column_(valueColumn), pairs_(pairs), edit_(edit), ui_(ui) {
    connect(edit_, &QLineEdit::textChanged, this, [this] { textChanged(); });
}

void ValueEditor::loadFromRow() {
    const std::string& cell = grid_.cell(column_, grid_.selectedRow());
    const int before = changes_;
    edit_->setMaskedText(QString::fromStdString(editing::EditorTextFromCell(cell, pairs_)));
    // Qt stays silent when the text is the same; the handler must still run
    // so that the cell is written back in the editor's form.
    if (changes_ == before) textChanged();
}

void ValueEditor::textChanged() {
    ++changes_;
    const std::string text = edit_->maskedText().toStdString();
    if (editing::IsValidEditorText(text, pairs_)) {
        grid_.setCell(column_, grid_.selectedRow(), editing::CellTextFromEditor(text, pairs_));
        return;
    }
    // A cell that does not hold a value would refuse its own restore for
    // ever; one restore is enough to put the field back.
    if (restoring_) return;
    restoring_ = true;
    const std::string& cell = grid_.cell(column_, grid_.selectedRow());
    edit_->restoreRefused(QString::fromStdString(editing::EditorTextFromCell(cell, pairs_)), ui_);
    restoring_ = false;
}

ConfigBoxes::ConfigBoxes(TextGrid& grid, std::array<QCheckBox*, 16> boxes, QObject* parent)
    : QObject(parent), grid_(grid), boxes_(boxes) {
    for (QCheckBox* box : boxes_) connect(box, &QCheckBox::toggled, this, [this] { boxClicked(); });
}

void ConfigBoxes::loadFromRow() {
    const int row = grid_.selectedRow();
    if (editing::NeedsConfigReset(grid_.cell(2, row))) grid_.setCell(2, row, kEmptyConfigText);
    if (editing::NeedsConfigReset(grid_.cell(1, row))) grid_.setCell(1, row, kEmptyConfigText);
    // Copies: every box that changes rewrites both cells from the boxes.
    const uint8_t first = ParseConfig(grid_.cell(1, row));
    const uint8_t second = ParseConfig(grid_.cell(2, row));
    for (int i = 0; i < 8; ++i) boxes_[static_cast<size_t>(i)]->setChecked(((first >> i) & 1) != 0);
    for (int i = 0; i < 8; ++i) boxes_[static_cast<size_t>(8 + i)]->setChecked(((second >> i) & 1) != 0);
}

void ConfigBoxes::boxClicked() {
    uint8_t first = 0;
    uint8_t second = 0;
    for (int i = 0; i < 8; ++i) {
        if (boxes_[static_cast<size_t>(i)]->isChecked()) first = static_cast<uint8_t>(first | (1 << i));
        if (boxes_[static_cast<size_t>(8 + i)]->isChecked()) second = static_cast<uint8_t>(second | (1 << i));
    }
    const int row = grid_.selectedRow();
    grid_.setCell(1, row, FormatConfig(first));
    grid_.setCell(2, row, FormatConfig(second));
}

LockBox::LockBox(TextGrid& grid, QCheckBox* box, QObject* parent) : QObject(parent), grid_(grid), box_(box) {
    connect(box_, &QCheckBox::toggled, this, [this] { boxClicked(); });
}

void LockBox::loadFromRow() {
    const editing::LockBoxState state = editing::LockBoxFromCell(grid_.cell(1, grid_.selectedRow()));
    box_->setEnabled(state.enabled);
    box_->setChecked(state.checked);
}

void LockBox::boxClicked() {
    grid_.setCell(1, grid_.selectedRow(), editing::LockCellFromBox(box_->isEnabled(), box_->isChecked()));
}

}  // namespace brevon::ui
