#include "project/text_grid.h"

#include <algorithm>

namespace brevon {

namespace {
// Out-of-range reads see an empty cell, like a grid that was never filled.
const std::string kNoCell;
}  // namespace

TextGrid::TextGrid(int columns, int rows)
    : columns_(std::max(columns, 1)),
      cells_(static_cast<size_t>(std::max(rows, 1)), std::vector<std::string>(static_cast<size_t>(columns_))) {}

void TextGrid::setRowCount(int rows) {
    rows = std::max(rows, 1);  // the header row always stays
    if (rows == rowCount()) return;
    cells_.resize(static_cast<size_t>(rows), std::vector<std::string>(static_cast<size_t>(columns_)));
    // A grid keeps its selection inside the rows it has.
    if (selectedRow_ >= rows) selectedRow_ = rows - 1;
    if (onCellsChanged) onCellsChanged();
    changed();
}

const std::string& TextGrid::cell(int column, int row) const {
    if (column < 0 || column >= columns_ || row < 0 || row >= rowCount()) return kNoCell;
    return cells_[static_cast<size_t>(row)][static_cast<size_t>(column)];
}

void TextGrid::setCell(int column, int row, std::string text) {
    if (column < 0 || column >= columns_ || row < 0 || row >= rowCount()) return;
    std::string& cell = cells_[static_cast<size_t>(row)][static_cast<size_t>(column)];
    const bool differs = cell != text;
    cell = std::move(text);
    if (differs && onCellsChanged) onCellsChanged();
    changed();
}

void TextGrid::setSelectedRow(int row) {
    if (row < 0 || row >= rowCount()) return;
    selectedRow_ = row;
    changed();
}

void TextGrid::changed() {
    if (onChanged) onChanged();
}

}  // namespace brevon
