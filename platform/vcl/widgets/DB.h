// Datasets and data sources: an in-memory table (the JVCL memory dataset) with field
// definitions, a current record, insert-before-current, append and post.
#pragma once

#include "rtl/SysUtils.h"
#include "vcl/widgets/Controls.h"

#include <QObject>
#include <QPointer>
#include <QVariant>

#include <functional>
#include <memory>
#include <vector>

namespace vcl {

class EDatabaseError : public rtl::Exception {
public:
    using rtl::Exception::Exception;
};

enum class TFieldType { ftUnknown, ftString, ftInteger, ftFloat, ftCurrency, ftBoolean, ftDate, ftDateTime };
using enum TFieldType;

enum class TDataSetState { dsInactive, dsBrowse, dsEdit, dsInsert };
using enum TDataSetState;

struct TFieldDef {
    QString Name;
    TFieldType DataType = ftUnknown;
    int Size = 0;
};

class TFieldDefs {
public:
    void Add(const QString &name, TFieldType dataType, int size = 0);
    int Count() const { return int(defs_.size()); }
    const TFieldDef &Items(int index) const { return defs_.at(size_t(index)); }
    // Index of the definition of that name (ignoring case), -1 when there is none.
    int IndexOf(const QString &name) const;
    void Clear() { defs_.clear(); }

private:
    std::vector<TFieldDef> defs_;
};

class TDataSet;

class TField {
public:
    QString FieldName() const { return def_.Name; }
    TFieldType DataType() const { return def_.DataType; }
    int Size() const { return def_.Size; }
    int Index() const { return index_; }

    bool IsNull() const { return value().isNull(); }
    // A text field holds its text (cut to Size when Size is set); a number field its number.
    QString AsString() const;
    void SetAsString(const QString &text);
    double AsFloat() const;
    void SetAsFloat(double value);
    QVariant Value() const { return value(); }

private:
    friend class TDataSet;
    TField(TDataSet *dataSet, const TFieldDef &def, int index) : dataSet_(dataSet), def_(def), index_(index) {}
    QVariant value() const;
    void setValue(const QVariant &value);
    TDataSet *dataSet_;
    TFieldDef def_;
    int index_;
};

class TDataSource;

// The records live in memory; fields are made from the field definitions when the set opens.
class TDataSet : public QObject, public TComponent {
public:
    explicit TDataSet(rtl::TComponent *owner);
    ~TDataSet() override;
    std::string ClassName() const override { return "TDataSet"; }

    TFieldDefs &FieldDefs() { return fieldDefs_; }
    void Open();
    void Close(); // the records go with it
    bool Active() const { return state_ != dsInactive; }
    TDataSetState State() const { return state_; }

    int FieldCount() const { return int(fields_.size()); }
    TField *Fields(int index) const { return fields_.at(size_t(index)).get(); }
    TField *FindField(const QString &name) const;
    // Raises EDatabaseError "Field 'x' not found" for an unknown name.
    TField *FieldByName(const QString &name) const;

    // Posted records (a record being inserted is not counted).
    int RecordCount() const { return int(records_.size()); }
    bool IsEmpty() const { return records_.empty() && state_ != dsInsert; }
    int RecNo() const { return current_; } // 0-based; -1 when there is none

    // Navigation posts a pending insert or edit first.
    void First();
    void Next();
    void Last();
    bool Eof() const { return eof_; }

    // A new record before the current one (the first when the table is empty).
    void Insert();
    // A new record after the last.
    void Append();
    void Edit();
    void Post();
    void Cancel();

    // Rows as a grid shows them: the posted records with a pending insert at its place.
    int displayRowCount() const;
    QVariant displayValue(int row, int field) const;

private:
    friend class TField;
    friend class TDataSource;
    void checkActive() const;
    void checkBrowseMode();
    void dataChanged();

    TFieldDefs fieldDefs_;
    std::vector<std::unique_ptr<TField>> fields_;
    std::vector<std::vector<QVariant>> records_;
    std::vector<QVariant> buffer_;
    TDataSetState state_ = dsInactive;
    int current_ = -1;
    int insertAt_ = 0;
    bool eof_ = true;
    std::vector<QPointer<TDataSource>> sources_;
};

class TJvMemoryData : public TDataSet {
public:
    using TDataSet::TDataSet;
    std::string ClassName() const override { return "TJvMemoryData"; }
};

class TDataSource : public QObject, public TComponent {
public:
    explicit TDataSource(rtl::TComponent *owner);
    std::string ClassName() const override { return "TDataSource"; }
    TDataSet *DataSet() const { return dataSet_; }
    void SetDataSet(TDataSet *dataSet);

    // Called whenever the data set's data or state changes, or another set is assigned.
    void addListener(QObject *context, std::function<void()> listener);

private:
    friend class TDataSet;
    void notify();
    QPointer<TDataSet> dataSet_;
    std::vector<std::pair<QPointer<QObject>, std::function<void()>>> listeners_;
};

class TJvDataSource : public TDataSource {
public:
    using TDataSource::TDataSource;
    std::string ClassName() const override { return "TJvDataSource"; }
};

} // namespace vcl
