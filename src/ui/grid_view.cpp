/*
 * Shows one project table and keeps selectedRow_, counted from 1, in step with Qt's current index,
 * counted from 0. Changes by the user arrive through currentRowChanged or mousePressEvent and emit
 * rowSelected; changes by the program go through followSelection, which stays silent.
 */
#include "ui/grid_view.h"

#include <QFontDatabase>
#include <QHeaderView>
#include <QMouseEvent>

#include "project/cell_format.h"
#include "ui/project_table_model.h"

namespace brevon::ui {

GridView::GridView(const Project& project, Table table, QWidget* parent)
    : QTableView(parent), model_(new ProjectTableModel(project, table, this)) {
    setModel(model_);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setTabKeyNavigation(false);
    setWordWrap(false);
    setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    verticalHeader()->hide();
    verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    verticalHeader()->setDefaultSectionSize(kDefaultRowHeight);
    horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
    horizontalHeader()->setDefaultSectionSize(kDefaultColumnWidth);
    horizontalHeader()->setMinimumSectionSize(kDefaultColumnWidth / 2);
    horizontalHeader()->setHighlightSections(false);
    horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    horizontalHeader()->setStretchLastSection(false);
    const auto widths = ColumnWidths(table);
    for (size_t c = 0; c < widths.size(); ++c) setColumnWidth(static_cast<int>(c), widths[c]);

    connect(selectionModel(), &QItemSelectionModel::currentRowChanged, this,
            [this](const QModelIndex& current, const QModelIndex&) { currentRowChanged(current); });
    // A reset forgets the current index; the selection is put back.
    connect(model_, &QAbstractItemModel::modelReset, this, [this] { followSelection(); });
    followSelection();
}

Table GridView::table() const { return model_->table(); }

// With three entries, rows 0 to 3 are accepted. Row 0 is stored, but the highlight stays where it
// was, since followSelection finds no model row for it.
void GridView::setSelectedRow(int row) {
    if (row < 0 || row > model_->rowCount()) return;
    selectedRow_ = row;
    followSelection();
}

void GridView::tableChanged(int entry) {
    if (entry != kWholeTable) {
        model_->entryChanged(entry);
        return;
    }
    // Set before the rebuild, because a model reset calls followSelection at once and would
    // otherwise bring back the old row.
    selectedRow_ = 1;
    model_->tableRebuilt();
    followSelection();
}

// Moves the highlight to selectedRow_, so 3 becomes model row 2, and keeps the current column.
// following_ is raised around the call because currentRowChanged fires inside it and would emit
// rowSelected.
void GridView::followSelection() {
    const int row = selectedRow_ - 1;
    if (row < 0 || row >= model_->rowCount()) return;
    if (currentIndex().isValid() && currentIndex().row() == row) return;
    following_ = true;
    const QModelIndex target = model_->index(row, currentIndex().isValid() ? currentIndex().column() : 0);
    selectionModel()->setCurrentIndex(target, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    following_ = false;
}

// Qt sends no currentRowChanged for a click on the current row, so that case is signalled here.
// The row is read before the base call, which may move it; a click on another row is thus reported
// only once.
void GridView::mousePressEvent(QMouseEvent* event) {
    const int before = currentIndex().isValid() ? currentIndex().row() : -1;
    QTableView::mousePressEvent(event);
    const QModelIndex hit = indexAt(event->position().toPoint());
    if (hit.isValid() && hit.row() == before && currentIndex().row() == before) {
        selectedRow_ = before + 1;
        emit rowSelected();
    }
}

void GridView::currentRowChanged(const QModelIndex& current) {
    if (following_ || !current.isValid()) return;
    selectedRow_ = current.row() + 1;
    emit rowSelected();
}

}  // namespace brevon::ui
