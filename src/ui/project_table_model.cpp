/*
 * Serves one project table to a Qt view without copying it: texts are made from the project on
 * request, and only the row count is remembered. Whoever changes the project must therefore call
 * entryChanged or tableRebuilt, or the view keeps showing old texts.
 */
#include "ui/project_table_model.h"

#include <QPalette>

#include "project/cell_format.h"

namespace brevon::ui {

ProjectTableModel::ProjectTableModel(const Project& project, Table table, QObject* parent)
    : QAbstractTableModel(parent), project_(project), table_(table), rows_(static_cast<int>(project.entryCount(table))) {}

// A valid parent is a cell, and the cells of a flat table have no children.
int ProjectTableModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : rows_; }

int ProjectTableModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : TableColumnCount(table_);
}

QVariant ProjectTableModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid()) return {};
    // CellText counts rows from 1 and keeps row 0 for the captions, so model row 0 asks for row 1.
    if (role == Qt::DisplayRole)
        return QString::fromStdString(CellText(project_, table_, index.column(), index.row() + 1));
    // The index column is fixed, like the header row.
    if (role == Qt::BackgroundRole && index.column() == 0) return QPalette().button();
    return {};
}

QVariant ProjectTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (role != Qt::DisplayRole || orientation != Qt::Horizontal) return {};
    return QString::fromStdString(CellText(project_, table_, section, 0));
}

void ProjectTableModel::entryChanged(int entry) {
    if (entry < 0 || entry >= rows_) return;
    emit dataChanged(index(entry, 0), index(entry, columnCount() - 1), {Qt::DisplayRole});
}

void ProjectTableModel::tableRebuilt() {
    const int rows = static_cast<int>(project_.entryCount(table_));
    if (rows != rows_) {
        // rows_ changes only between the two reset calls, so views drop their old indexes before
        // the new count applies.
        beginResetModel();
        rows_ = rows;
        endResetModel();
        return;
    }
    if (rows_ > 0) emit dataChanged(index(0, 0), index(rows_ - 1, columnCount() - 1), {Qt::DisplayRole});
}

}  // namespace brevon::ui
