#include "ui/grid_view.h"

#include <QFontDatabase>
#include <QHeaderView>
#include <QMouseEvent>

#include "project/project.h"
#include "project/text_grid.h"

namespace brevon::ui {

GridModel::GridModel(TextGrid& grid, QObject* parent)
    : QAbstractTableModel(parent), grid_(grid), rows_(grid.rowCount() - 1) {}

int GridModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : rows_; }

int GridModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : grid_.columnCount(); }

QVariant GridModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid()) return {};
    if (role == Qt::DisplayRole) return QString::fromStdString(grid_.cell(index.column(), index.row() + 1));
    // The index column is fixed, like the header row.
    if (role == Qt::BackgroundRole && index.column() == 0) return QPalette().button();
    return {};
}

QVariant GridModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (role != Qt::DisplayRole || orientation != Qt::Horizontal) return {};
    return QString::fromStdString(grid_.cell(section, 0));
}

void GridModel::gridChanged() {
    const int rows = grid_.rowCount() - 1;
    if (rows != rows_) {
        beginResetModel();
        rows_ = rows;
        endResetModel();
        return;
    }
    if (rows_ > 0) emit dataChanged(index(0, 0), index(rows_ - 1, grid_.columnCount() - 1), {Qt::DisplayRole});
}

GridView::GridView(TextGrid& grid, std::span<const int> columnWidths, QWidget* parent)
    : QTableView(parent), grid_(grid), model_(new GridModel(grid, this)) {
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
    for (size_t c = 0; c < columnWidths.size(); ++c) setColumnWidth(static_cast<int>(c), columnWidths[c]);

    connect(selectionModel(), &QItemSelectionModel::currentRowChanged, this,
            [this](const QModelIndex& current, const QModelIndex&) { currentRowChanged(current); });
    // A reset forgets the current index; the grid's selection is put back.
    connect(model_, &QAbstractItemModel::modelReset, this, [this] { followGridSelection(); });

    grid_.onChanged = [this] { gridChanged(); };
    followGridSelection();
}

GridView::~GridView() { grid_.onChanged = nullptr; }

void GridView::gridChanged() {
    model_->gridChanged();
    followGridSelection();
}

void GridView::followGridSelection() {
    const int row = grid_.selectedRow() - 1;
    if (row < 0 || row >= model_->rowCount()) return;
    if (currentIndex().isValid() && currentIndex().row() == row) return;
    following_ = true;
    const QModelIndex target = model_->index(row, currentIndex().isValid() ? currentIndex().column() : 0);
    selectionModel()->setCurrentIndex(target, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    following_ = false;
}

void GridView::mousePressEvent(QMouseEvent* event) {
    const int before = currentIndex().isValid() ? currentIndex().row() : -1;
    QTableView::mousePressEvent(event);
    const QModelIndex hit = indexAt(event->position().toPoint());
    if (hit.isValid() && hit.row() == before && currentIndex().row() == before) {
        grid_.setSelectedRow(before + 1);
        emit rowSelected();
    }
}

void GridView::currentRowChanged(const QModelIndex& current) {
    if (following_ || !current.isValid()) return;
    grid_.setSelectedRow(current.row() + 1);
    emit rowSelected();
}

}  // namespace brevon::ui
