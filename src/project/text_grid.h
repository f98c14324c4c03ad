#pragma once
// A headless text grid: the store of a project table, shown by the GUI's grid
// views. Row 0 is the fixed header, column 0 the index column.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace brevon {

class TextGrid {
public:
    TextGrid(int columns, int rows);

    int columnCount() const { return columns_; }
    int rowCount() const { return static_cast<int>(cells_.size()); }
    void setRowCount(int rows);  // new rows are empty texts

    const std::string& cell(int column, int row) const;
    void setCell(int column, int row, std::string text);

    int selectedRow() const { return selectedRow_; }
    void setSelectedRow(int row);

    // Lets a view repaint; called after any change of cells, rows or selection.
    std::function<void()> onChanged;
    // After a cell's text or the row count has really changed (not the
    // selection); the project's document follows its modified state by it.
    std::function<void()> onCellsChanged;

private:
    void changed();
    int columns_;
    std::vector<std::vector<std::string>> cells_;
    int selectedRow_ = 1;
};

}  // namespace brevon
