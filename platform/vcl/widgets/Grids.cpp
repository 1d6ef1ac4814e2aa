/*
 * Implements a string grid over QTableWidget and a data grid over QTableView with a private table
 * model. The model keeps no data: it asks the grid for rows, which come from the active data set
 * of the data source; for columns, which come from the column list or, when that is empty, from
 * all fields; and for cells, which are the data set's display values. A change to the column list
 * or a notification from the data source resets the model, and the current cell is kept where it
 * still exists.
 */
#include "vcl/widgets/Grids.h"

#include <QAbstractTableModel>
#include <QHeaderView>

namespace vcl {

// ---- string grid

TStringGrid::TStringGrid(rtl::TComponent *owner, QWidget *parent) : QTableWidget(5, 5, parent), TCustomGrid(this, owner)
{
    // Qt's headers are hidden because the headings live in row 0 of the cells.
    horizontalHeader()->hide();
    verticalHeader()->hide();
    // Tab moves the focus to the next control instead of to the next cell.
    setTabKeyNavigation(false);
}

QString TStringGrid::Cells(int col, int row) const
{
    // Qt addresses cells (row, column), the reverse of this method's order. A cell that was never
    // set reads as empty.
    const QTableWidgetItem *it = item(row, col);
    return it ? it->text() : QString();
}

void TStringGrid::SetCells(int col, int row, const QString &text)
{
    QTableWidgetItem *it = item(row, col);
    if (!it) {
        // Items are created only when a cell is first written.
        it = new QTableWidgetItem;
        setItem(row, col, it);
    }
    it->setText(text);
}

// ---- data grid

class TDBGrid::Model : public QAbstractTableModel {
public:
    explicit Model(TDBGrid *grid) : QAbstractTableModel(grid), grid_(grid) {}

    int rowCount(const QModelIndex &parent) const override
    {
        const TDataSet *ds = dataSet();
        // Child indexes have no rows, and neither does a missing or inactive data set.
        return parent.isValid() || !ds ? 0 : ds->displayRowCount();
    }
    int columnCount(const QModelIndex &parent) const override
    {
        return parent.isValid() ? 0 : grid_->visibleColumnCount();
    }
    QVariant data(const QModelIndex &index, int role) const override
    {
        if (role != Qt::DisplayRole) return {};
        // Fields are looked up anew on each call, so a column that names no existing field shows
        // empty cells.
        const TField *f = grid_->columnField(index.column());
        return f ? dataSet()->displayValue(index.row(), f->Index()) : QVariant();
    }
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override
    {
        if (role != Qt::DisplayRole || orientation != Qt::Horizontal) return {};
        // With explicit columns the heading is the Title, or else the FieldName even when no such
        // field exists.
        if (grid_->columns_.Count() > 0) {
            const TColumn &c = grid_->columns_.Items(section);
            return c.Title.isEmpty() ? c.FieldName : c.Title;
        }
        const TField *f = grid_->columnField(section);
        return f ? f->FieldName() : QString();
    }
    void reset()
    {
        // An empty reset makes the view query counts and data again, since the model stores
        // nothing.
        beginResetModel();
        endResetModel();
    }

private:
    TDataSet *dataSet() const
    {
        TDataSet *ds = grid_->dataSource_ ? grid_->dataSource_->DataSet() : nullptr;
        // An inactive data set counts as none.
        return ds && ds->Active() ? ds : nullptr;
    }
    TDBGrid *grid_;
};

void TDBGridColumns::Clear()
{
    columns_.clear();
    if (changed_) changed_();
}

TColumn &TDBGridColumns::Add()
{
    columns_.emplace_back();
    if (changed_) changed_();
    // The reference stays valid only until the next Add or Clear, since the vector may reallocate.
    return columns_.back();
}

TDBGrid::TDBGrid(rtl::TComponent *owner, QWidget *parent)
    : QTableView(parent), TCustomGrid(this, owner), model_(new Model(this))
{
    setModel(model_);
    verticalHeader()->hide();
    setTabKeyNavigation(false);
    setSelectionMode(QAbstractItemView::SingleSelection);
    // Every Add or Clear of the columns refreshes the grid.
    columns_.changed_ = [this] { refresh(); };
}

// Unhooked so that nothing refreshes a grid that is being destroyed.
TDBGrid::~TDBGrid() { columns_.changed_ = nullptr; }

void TDBGrid::refresh()
{
    const QModelIndex current = currentIndex();
    model_->reset();
    // The row is clamped to the last row; for example, row 9 after a shrink to 5 rows becomes row
    // 4. With no rows, row 0 gives an invalid index and no current cell.
    if (current.isValid() && current.column() < model_->columnCount({}))
        setCurrentIndex(model_->index(std::min(current.row(), std::max(0, model_->rowCount({}) - 1)), current.column()));
}

void TDBGrid::SetDataSource(TDataSource *source)
{
    dataSource_ = source;
    // Notifications from the data source refresh the grid.
    if (source) source->addListener(this, [this] { refresh(); });
    refresh();
}

int TDBGrid::visibleColumnCount() const
{
    // Explicit columns win; otherwise there is one column per field of an active data set.
    if (columns_.Count() > 0) return columns_.Count();
    const TDataSet *ds = dataSource_ ? dataSource_->DataSet() : nullptr;
    return ds && ds->Active() ? ds->FieldCount() : 0;
}

TField *TDBGrid::columnField(int column) const
{
    const TDataSet *ds = dataSource_ ? dataSource_->DataSet() : nullptr;
    if (!ds || !ds->Active() || column < 0) return nullptr;
    if (columns_.Count() > 0)
        return column < columns_.Count() ? ds->FindField(columns_.Items(column).FieldName) : nullptr;
    return column < ds->FieldCount() ? ds->Fields(column) : nullptr;
}

TField *TDBGrid::SelectedField() const
{
    const QModelIndex current = currentIndex();
    // selectedIndex_ is used only while the view has no current cell.
    return columnField(current.isValid() ? current.column() : selectedIndex_);
}

void TDBGrid::SetSelectedIndex(int column)
{
    selectedIndex_ = column;
    // Without a current cell the selection goes to row 0.
    const int row = currentIndex().isValid() ? currentIndex().row() : 0;
    setCurrentIndex(model_->index(row, column));
}

} // namespace vcl
