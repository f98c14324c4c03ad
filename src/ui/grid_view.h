#pragma once
#ifndef BREVON_LAYER_USES_UI
#error "this target's layer may not use ui/ (cmake/BrevonLayers.cmake)"
#endif
// The view of one project table: a QTableView over its ProjectTableModel.
// Whole rows are selected, columns can be resized, nothing is edited in
// place. The view keeps the table's selected row, counted as the grid counts
// it (1 = entry 0, 0 = the header); a rebuild selects row 1 again.
#include <QTableView>

#include "project/project.h"
#include "project/token_operations.h"  // SelectedEntry

namespace brevon::ui {

class ProjectTableModel;

class GridView final : public QTableView {
    Q_OBJECT
public:
    GridView(const Project& project, Table table, QWidget* parent = nullptr);

    Table table() const;

    int selectedRow() const { return selectedRow_; }
    // Selects a row as the program does (no rowSelected); rows outside are ignored.
    void setSelectedRow(int row);
    // The selected row's entry (row 0, the header, wraps to a huge number).
    uint32_t selectedEntry() const { return SelectedEntry(selectedRow_); }

    // The project changed an entry, or the whole table (kWholeTable).
    void tableChanged(int entry);

signals:
    // The user selected a row (mouse or keyboard); selectedRow() already tells which.
    void rowSelected();

protected:
    // A click on the row that is already selected reselects it, as every
    // click on a grid always has.
    void mousePressEvent(QMouseEvent* event) override;

private:
    void followSelection();
    void currentRowChanged(const QModelIndex& current);

    ProjectTableModel* model_;
    int selectedRow_ = 1;
    bool following_ = false;
};

}  // namespace brevon::ui
