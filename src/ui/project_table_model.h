#pragma once
#ifndef BREVON_LAYER_USES_UI
#error "this target's layer may not use ui/ (cmake/BrevonLayers.cmake)"
#endif
// One of the project's three tables as a Qt table model: the cell texts of
// cell_format.h over the typed entries, the captions as the header. Model row
// r is entry r (grid row r + 1). Read-only: the editors beside the table
// write the entries.
#include <QAbstractTableModel>

#include "project/project.h"

namespace brevon::ui {

class ProjectTableModel final : public QAbstractTableModel {
    Q_OBJECT
public:
    ProjectTableModel(const Project& project, Table table, QObject* parent = nullptr);

    Table table() const { return table_; }

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

    // After the project changed one entry: that row repaints.
    void entryChanged(int entry);
    // After a rebuild: a changed row count resets the model, anything else
    // repaints every row.
    void tableRebuilt();

private:
    const Project& project_;
    Table table_;
    int rows_;
};

}  // namespace brevon::ui
