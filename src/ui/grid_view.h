#pragma once
// The view of one headless table: a QTableView over a thin model that reads
// the TextGrid's cells directly. Grid row 0 is the header, so model row r is
// grid row r + 1. Whole rows are selected, columns can be resized, nothing is
// edited in place.
#include <QAbstractTableModel>
#include <QTableView>
#include <span>

namespace brevon {
class TextGrid;
}

namespace brevon::ui {

class GridModel final : public QAbstractTableModel {
    Q_OBJECT
public:
    explicit GridModel(TextGrid& grid, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

    // Called after every change of the grid: a changed row count resets the
    // model, anything else repaints the visible cells.
    void gridChanged();

private:
    TextGrid& grid_;
    int rows_;
};

class GridView final : public QTableView {
    Q_OBJECT
public:
    // The view becomes the grid's one change listener until it is destroyed.
    GridView(TextGrid& grid, std::span<const int> columnWidths, QWidget* parent = nullptr);
    ~GridView() override;

    TextGrid& grid() { return grid_; }

signals:
    // The user selected a row (mouse or keyboard); the grid's selected row is
    // already updated.
    void rowSelected();

protected:
    // A click on the row that is already selected reselects it, as every
    // click on a grid always has.
    void mousePressEvent(QMouseEvent* event) override;

private:
    void gridChanged();
    void followGridSelection();
    void currentRowChanged(const QModelIndex& current);

    TextGrid& grid_;
    GridModel* model_;
    bool following_ = false;
};

}  // namespace brevon::ui
