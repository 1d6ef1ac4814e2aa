/*
 * Holds the in-memory table, its fields and its change notifications. TField reads and writes
 * through its TDataSet: the edit buffer while inserting or editing, otherwise the current record.
 * Field values travel as QVariant and are converted by the field's type. Each state or data change
 * calls dataChanged, which notifies every TDataSource still pointed at this set, and each source
 * calls its listeners whose context objects are still alive.
 */
#include "vcl/widgets/DB.h"

#include "rtl/FormatSettings.h"

namespace vcl {

void TFieldDefs::Add(const QString &name, TFieldType dataType, int size) { defs_.push_back({name, dataType, size}); }

int TFieldDefs::IndexOf(const QString &name) const
{
    // Name matching ignores case, and the first match wins.
    for (size_t i = 0; i < defs_.size(); ++i)
        if (defs_[i].Name.compare(name, Qt::CaseInsensitive) == 0) return int(i);
    return -1;
}

// ---- fields

namespace {

bool isNumber(TFieldType type) { return type == ftFloat || type == ftCurrency || type == ftInteger; }

} // namespace

QVariant TField::value() const
{
    const TDataSet &ds = *dataSet_;
    // While inserting or editing, the field reads the unposted buffer, so a grid and the code see
    // typed values before Post.
    if (ds.state_ == dsInsert || ds.state_ == dsEdit) return ds.buffer_.at(size_t(index_));
    // Without a current record the value is a null QVariant, which AsString turns into "" and
    // AsFloat into 0.
    if (ds.current_ < 0 || ds.current_ >= int(ds.records_.size())) return {};
    return ds.records_[size_t(ds.current_)].at(size_t(index_));
}

void TField::setValue(const QVariant &value)
{
    TDataSet &ds = *dataSet_;
    if (ds.state_ != dsInsert && ds.state_ != dsEdit)
        throw EDatabaseError("Dataset not in edit or insert mode");
    ds.buffer_.at(size_t(index_)) = value;
    // Each assignment notifies the sources at once.
    ds.dataChanged();
}

QString TField::AsString() const
{
    const QVariant v = value();
    if (v.isNull()) return {};
    // Integer and currency values are formatted through FloatToStr like floats.
    if (isNumber(def_.DataType)) return rtl::FloatToStr(v.toDouble());
    return v.toString();
}

void TField::SetAsString(const QString &text)
{
    if (isNumber(def_.DataType)) {
        // An empty text stores null in a number field instead of failing conversion.
        if (text.isEmpty()) {
            setValue(QVariant());
            return;
        }
        double number = 0;
        if (!rtl::TryStrToFloat(text, number))
            throw rtl::EConvertError("'" + text.toStdString() + "' is not a valid floating point value");
        setValue(number);
        return;
    }
    // With Size 3, "abcdef" is stored as "abc"; Size 0 keeps the whole text.
    setValue(def_.Size > 0 ? text.left(def_.Size) : text);
}

double TField::AsFloat() const
{
    const QVariant v = value();
    if (v.isNull()) return 0;
    if (isNumber(def_.DataType)) return v.toDouble();
    double number = 0;
    // A text field is parsed on each read, so non-numeric text raises EConvertError.
    if (!rtl::TryStrToFloat(v.toString(), number))
        throw rtl::EConvertError("'" + v.toString().toStdString() + "' is not a valid floating point value");
    return number;
}

void TField::SetAsFloat(double number)
{
    if (isNumber(def_.DataType))
        setValue(number);
    else
        SetAsString(rtl::FloatToStr(number));
}

// ---- data set

TDataSet::TDataSet(rtl::TComponent *owner) : QObject(ObjectOf(owner)), TComponent(this, owner) {}

TDataSet::~TDataSet() = default;

void TDataSet::checkActive() const
{
    if (state_ == dsInactive) throw EDatabaseError("Cannot perform this operation on a closed dataset");
}

void TDataSet::Open()
{
    // Reopening an open set keeps its fields and records; definitions added meanwhile take effect
    // only after Close and Open.
    if (Active()) return;
    fields_.clear();
    for (int i = 0; i < fieldDefs_.Count(); ++i)
        fields_.emplace_back(new TField(this, fieldDefs_.Items(i), i));
    records_.clear();
    state_ = dsBrowse;
    current_ = -1;
    eof_ = true;
    dataChanged();
}

void TDataSet::Close()
{
    state_ = dsInactive;
    records_.clear();
    buffer_.clear();
    current_ = -1;
    eof_ = true;
    dataChanged();
}

TField *TDataSet::FindField(const QString &name) const
{
    for (const auto &f : fields_)
        if (f->FieldName().compare(name, Qt::CaseInsensitive) == 0) return f.get();
    return nullptr;
}

TField *TDataSet::FieldByName(const QString &name) const
{
    TField *f = FindField(name);
    if (!f) throw EDatabaseError("Field '" + name.toStdString() + "' not found");
    return f;
}

void TDataSet::checkBrowseMode()
{
    checkActive();
    // Navigation and Insert or Append post any pending insert or edit first.
    if (state_ == dsInsert || state_ == dsEdit) Post();
}

void TDataSet::First()
{
    checkBrowseMode();
    current_ = records_.empty() ? -1 : 0;
    eof_ = records_.empty();
    dataChanged();
}

void TDataSet::Next()
{
    checkBrowseMode();
    // At the last record Next only sets Eof. With two records and current 1, current stays 1.
    if (current_ + 1 < int(records_.size()))
        ++current_;
    else
        eof_ = true;
    dataChanged();
}

void TDataSet::Last()
{
    checkBrowseMode();
    current_ = int(records_.size()) - 1;
    eof_ = records_.empty();
    dataChanged();
}

void TDataSet::Insert()
{
    checkBrowseMode();
    // Insert places the record before the current one. With three records and current 1, Post puts
    // it at index 1 and makes it current.
    insertAt_ = current_ < 0 ? 0 : current_;
    // The buffer gets one null value per field.
    buffer_.assign(fields_.size(), QVariant());
    state_ = dsInsert;
    eof_ = false;
    dataChanged();
}

void TDataSet::Append()
{
    checkBrowseMode();
    insertAt_ = int(records_.size());
    buffer_.assign(fields_.size(), QVariant());
    state_ = dsInsert;
    eof_ = false;
    dataChanged();
}

void TDataSet::Edit()
{
    checkActive();
    // Editing during an insert or edit is a no-op; on an empty position Edit becomes Append.
    if (state_ != dsBrowse) return;
    if (current_ < 0) {
        Append();
        return;
    }
    buffer_ = records_[size_t(current_)];
    state_ = dsEdit;
    dataChanged();
}

void TDataSet::Post()
{
    checkActive();
    if (state_ == dsInsert) {
        records_.insert(records_.begin() + insertAt_, buffer_);
        current_ = insertAt_;
    } else if (state_ == dsEdit) {
        records_[size_t(current_)] = buffer_;
    } else {
        // Posting in browse mode changes nothing and sends no notification.
        return;
    }
    state_ = dsBrowse;
    eof_ = false;
    dataChanged();
}

void TDataSet::Cancel()
{
    if (state_ != dsInsert && state_ != dsEdit) return;
    // Cancel drops the buffer's changes just by leaving dsInsert or dsEdit.
    state_ = dsBrowse;
    dataChanged();
}

int TDataSet::displayRowCount() const { return int(records_.size()) + (state_ == dsInsert ? 1 : 0); }

QVariant TDataSet::displayValue(int row, int field) const
{
    const TField *f = fields_.at(size_t(field)).get();
    QVariant v;
    // The pending insert occupies row insertAt_, and later rows shift down by one. With insertAt_
    // 1, row 2 shows record 1.
    if (state_ == dsInsert && row == insertAt_)
        v = buffer_.at(size_t(field));
    else {
        const int r = (state_ == dsInsert && row > insertAt_) ? row - 1 : row;
        if (r < 0 || r >= int(records_.size())) return {};
        if (state_ == dsEdit && r == current_)
            v = buffer_.at(size_t(field));
        else
            v = records_[size_t(r)].at(size_t(field));
    }
    // Null shows as an empty string, and numbers are formatted as in AsString.
    if (v.isNull()) return QString();
    return isNumber(f->DataType()) ? rtl::FloatToStr(v.toDouble()) : v.toString();
}

void TDataSet::dataChanged()
{
    // A destroyed source is null, and a source pointed at another set stays listed but is skipped
    // by the dataSet_ check.
    for (const auto &s : sources_)
        if (s && s->dataSet_ == this) s->notify();
}

// ---- data source

TDataSource::TDataSource(rtl::TComponent *owner) : QObject(ObjectOf(owner)), TComponent(this, owner) {}

void TDataSource::SetDataSet(TDataSet *dataSet)
{
    dataSet_ = dataSet;
    // The source registers with the new set so its dataChanged reaches it.
    if (dataSet) dataSet->sources_.emplace_back(this);
    notify();
}

void TDataSource::addListener(QObject *context, std::function<void()> listener)
{
    listeners_.emplace_back(context, std::move(listener));
}

void TDataSource::notify()
{
    // Listeners whose context object has been destroyed are skipped.
    for (const auto &[context, listener] : listeners_)
        if (context) listener();
}

} // namespace vcl
