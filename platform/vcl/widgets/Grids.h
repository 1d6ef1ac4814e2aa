// The string grid and the data grids. A data grid shows the records of its data source's data
// set; its columns are bound to fields by name (all fields, in order, when it has none).
#pragma once

#include "vcl/widgets/Controls.h"
#include "vcl/widgets/DB.h"

#include <QTableView>
#include <QTableWidget>

#include <memory>

namespace vcl {

// Cells addressed (column, row) as the platform's grid does; row 0 holds the headings.
class TStringGrid : public QTableWidget, public TCustomGrid {
public:
    TStringGrid(rtl::TComponent *owner, QWidget *parent);
    std::string ClassName() const override { return "TStringGrid"; }

    int ColCount() const { return columnCount(); }
    void SetColCount(int count) { setColumnCount(count); }
    int RowCount() const { return rowCount(); }
    void SetRowCount(int count) { setRowCount(count); }
    QString Cells(int col, int row) const;
    void SetCells(int col, int row, const QString &text);
};

class TColumn {
public:
    QString FieldName;
    QString Title;
};

class TDBGridColumns {
public:
    int Count() const { return int(columns_.size()); }
    TColumn &Items(int index) { return columns_.at(size_t(index)); }
    const TColumn &Items(int index) const { return columns_.at(size_t(index)); }
    TColumn &Add();
    void Clear();

private:
    friend class TDBGrid;
    std::function<void()> changed_;
    std::vector<TColumn> columns_;
};

class TDBGrid : public QTableView, public TCustomGrid {
public:
    TDBGrid(rtl::TComponent *owner, QWidget *parent);
    ~TDBGrid() override;
    std::string ClassName() const override { return "TDBGrid"; }

    TDataSource *DataSource() const { return dataSource_; }
    void SetDataSource(TDataSource *source);
    TDBGridColumns &Columns() { return columns_; }

    // The field of the current column (nullptr without data or columns).
    TField *SelectedField() const;
    void SetSelectedIndex(int column);

    // The field shown in a grid column.
    TField *columnField(int column) const;
    int visibleColumnCount() const;

private:
    class Model;
    void refresh();
    QPointer<TDataSource> dataSource_;
    TDBGridColumns columns_;
    Model *model_;
    int selectedIndex_ = 0;
};

class TJvDBGrid : public TDBGrid {
public:
    using TDBGrid::TDBGrid;
    std::string ClassName() const override { return "TJvDBGrid"; }
    bool UseThemedHighlighting = true;
};

} // namespace vcl
