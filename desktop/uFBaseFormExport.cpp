// Export of the focused grid or list: a data grid is handed to the export writer as it is;
// every other kind is first copied into an in-memory table shown by a temporary data grid.
#include "uFBaseForm.h"

#include "rtl/FormatSettings.h"

using namespace vcl;

namespace {

// The in-memory table, its data source and the grid on it, owned by the form and never
// shown; freed when the export returns, also on failure.
struct ExportTable {
    // Creates the table, source and grid with the form as owner and links them table to source to
    // grid. The column list is cleared so the grid shows only the columns added through addColumn.
    explicit ExportTable(TFBaseForm *form)
        : table(new TJvMemoryData(form)), source(new TDataSource(form)), grid(new TDBGrid(form, nullptr))
    {
        source->SetDataSet(table.get());
        grid->SetDataSource(source.get());
        grid->Columns().Clear();
    }
    // Frees the grid before the source it shows, and the source before the table it wraps, whether
    // the export ended normally or by an exception.
    ~ExportTable()
    {
        grid.reset();
        source.reset();
        table.reset();
    }
    // Adds a grid column bound to a field by name; each caller defines the field with the same
    // name before the table opens.
    void addColumn(const QString &fieldName) { grid->Columns().Add().FieldName = fieldName; }

    std::unique_ptr<TJvMemoryData> table;
    std::unique_ptr<TDataSource> source;
    std::unique_ptr<TDBGrid> grid;
};

// Removes every occurrence of the locale's currency string so amounts can parse: with "$" as the
// currency, "$1200" becomes "1200". An empty currency string leaves the text as it is.
QString withoutCurrency(QString text)
{
    const QString &currency = rtl::FormatSettings().CurrencyString;
    if (!currency.isEmpty()) text.remove(currency);
    return text;
}

// Export name of a data grid. It is empty when the name holds GRID in any case or has at most two
// characters. Otherwise a "dbg" prefix, or else the first two characters, is dropped and the rest
// lowered, so "dbgClientes" gives "clientes" and "xxPedidos" gives "pedidos".
QString gridName(const QString &name)
{
    if (name.toUpper().contains(QLatin1String("GRID")) || name.size() <= 2) return {};
    return (name.left(3).toLower() == QLatin1String("dbg") ? name.mid(3) : name.mid(2)).toLower();
}

// Export name of any other control, with the excluded word and the prefix given. It is empty when
// the name contains containsNot (case ignored), has at most two characters or does not start with
// prefix; "lvPedidos" with prefix "lv" gives "pedidos".
QString prefixedName(const QString &name, const QString &containsNot, const QString &prefix)
{
    if (name.toUpper().contains(containsNot.toUpper()) || name.size() <= 2) return {};
    if (name.left(prefix.size()).toLower() != prefix.toLower()) return {};
    return name.mid(prefix.size()).toLower();
}

} // namespace

// Text counts as numeric when it converts to a float once the currency string is removed.
bool TFBaseForm::IsNumericText(const QString &Text) const
{
    double value = 0;
    return rtl::TryStrToFloat(withoutCurrency(Text), value);
}

// A column is numeric only when the text of every item in it is numeric; column 0 reads the
// caption and column c reads sub-item c-1. A list without items gives true, so its columns become
// float fields.
bool TFBaseForm::IsNumericColumn(TListView *ListView, int Column) const
{
    for (int i = ListView->ItemCount() - 1; i >= 0; --i) {
        const TListItem *item = ListView->Items(i);
        const QString value = Column == 0 ? item->Caption() : item->SubItems().Strings(Column - 1);
        if (!IsNumericText(value)) return false;
    }
    return true;
}

// Takes the trimmed caption, or "Campo" when it is blank, and appends "1" until no field
// definition has that name: a second "Total" becomes "Total1" and a third "Total11".
QString TFBaseForm::UniqueFieldName(TJvMemoryData *Table, const QString &Caption) const
{
    QString name = Caption.trimmed();
    if (name.isEmpty()) name = QStringLiteral("Campo");
    while (Table->FieldDefs().IndexOf(name) >= 0) name += QLatin1Char('1');
    return name;
}

// Resets the bar to 0 of max, shows it and puts the walk message in status panel 2.
void TFBaseForm::startProgress(int max)
{
    pbProgreso->SetPosition(0);
    pbProgreso->SetMax(max);
    pbProgreso->setVisible(true);
    sbBaseMain->Panels(2)->SetText(QStringLiteral("Recorriendo lista de datos ..."));
    // Painted now: the walk that follows lets no message through until it ends, and the
    // pending events below run before any paint that was only asked for.
    sbBaseMain->repaint();
    Application()->ProcessMessages();
}

// Clears panel 2 and rewinds the bar; the bar stays visible.
void TFBaseForm::endProgress()
{
    sbBaseMain->Panels(2)->SetText(QString());
    pbProgreso->SetPosition(0);
}

void TFBaseForm::ExportDBGrid(TDBGrid *, const QString &) {}

void TFBaseForm::ExportListView(TListView *ListView)
{
    // The writer gets a grid that is freed when this method returns.
    ExportTable t(this);
    ListView->BeginUpdate();
    // Restores the list's painting on every exit, exceptions included.
    struct ResumeUpdates {
        TListView *view;
        ~ResumeUpdates() { view->EndUpdate(); }
    } resume{ListView};

    for (int c = 0; c < ListView->ColumnCount(); ++c) {
        // Numeric columns become float fields and all others strings of 255 characters. Field
        // order matches column order, which the Fields(c) calls below rely on.
        const bool numeric = IsNumericColumn(ListView, c);
        const QString name = UniqueFieldName(t.table.get(), ListView->Columns(c)->Caption());
        if (numeric)
            t.table->FieldDefs().Add(name, ftFloat);
        else
            t.table->FieldDefs().Add(name, ftString, 255);
        t.addColumn(name);
    }
    t.table->Open();
    startProgress(ListView->ItemCount());
    // Items are copied from last to first, one inserted record each, stepping the bar once per
    // item.
    for (int i = ListView->ItemCount() - 1; i >= 0; --i) {
        const TListItem *item = ListView->Items(i);
        t.table->Insert();
        for (int c = 0; c < ListView->ColumnCount(); ++c) {
            // An item with fewer sub-items than columns leaves its remaining fields unset.
            if (c > 0 && c - 1 >= item->SubItems().Count()) break;
            const QString text = withoutCurrency(c == 0 ? item->Caption() : item->SubItems().Strings(c - 1));
            double number = 0;
            // Each cell is stored as a float when its currency-free text parses, and otherwise as
            // that text.
            if (rtl::TryStrToFloat(text, number))
                t.table->Fields(c)->SetAsFloat(number);
            else
                t.table->Fields(c)->SetAsString(text);
        }
        pbProgreso->StepBy(1);
    }
    endProgress();
    // "lvPedidos" exports as "pedidos"; a name holding LISTVIEW gives an empty name.
    ExportDBGrid(t.grid.get(), prefixedName(ListView->Name(), QStringLiteral("LISTVIEW"), QStringLiteral("lv")));
}

void TFBaseForm::ExportStringGrid(TStringGrid *StringGrid)
{
    ExportTable t(this);
    // Every column becomes a string field named after its heading cell in row 0.
    for (int c = 0; c < StringGrid->ColCount(); ++c) {
        const QString name = UniqueFieldName(t.table.get(), StringGrid->Cells(c, 0));
        t.table->FieldDefs().Add(name, ftString);
        t.addColumn(name);
    }
    t.table->Open();
    startProgress(StringGrid->RowCount());
    // Row 0 holds the headings; the last row is not copied.
    for (int r = StringGrid->RowCount() - 2; r >= 1; --r) {
        t.table->Insert();
        for (int c = 0; c < StringGrid->ColCount(); ++c) {
            const QString cell = StringGrid->Cells(c, r);
            double number = 0;
            // A numeric cell is stored as its currency-free value rewritten by FormatG15; any
            // other cell keeps its text unchanged.
            if (rtl::TryStrToFloat(withoutCurrency(cell), number))
                t.table->Fields(c)->SetAsString(rtl::FormatG15(number));
            else
                t.table->Fields(c)->SetAsString(cell);
        }
        pbProgreso->StepBy(1);
    }
    endProgress();
    // An "sg" prefix is dropped; a name containing GRID gives an empty name.
    ExportDBGrid(t.grid.get(), prefixedName(StringGrid->Name(), QStringLiteral("GRID"), QStringLiteral("sg")));
}

void TFBaseForm::ExportStrings(const QStringList &Lines, const QString &AClassName, const QString &ControlName,
                               const QString &TypePrefix)
{
    ExportTable t(this);
    // Every line goes into the single string column Columna1, from the last line to the first.
    t.table->FieldDefs().Add(QStringLiteral("Columna1"), ftString);
    t.addColumn(QStringLiteral("Columna1"));
    t.table->Open();
    startProgress(int(Lines.size()));
    for (int i = int(Lines.size()) - 1; i >= 0; --i) {
        t.table->Insert();
        t.table->Fields(0)->SetAsString(Lines[i]);
        pbProgreso->StepBy(1);
    }
    endProgress();
    // The control's class name is the excluded word here, so a control name containing it yields
    // an empty export name.
    ExportDBGrid(t.grid.get(), prefixedName(ControlName, AClassName, TypePrefix));
}

void TFBaseForm::ExportListBox(TListBox *ListBox)
{
    // Items are exported as lines, and an "lb" prefix is dropped from the export name.
    ExportStrings(ListBox->Items(), QString::fromStdString(ListBox->ClassName()), ListBox->Name(),
                  QStringLiteral("lb"));
}

void TFBaseForm::ExportMemo(TMemo *Memo)
{
    ExportStrings(Memo->Lines(), QString::fromStdString(Memo->ClassName()), Memo->Name(), QStringLiteral("mem"));
}

void TFBaseForm::ExportSynEdit(TSynEdit *SynEdit)
{
    ExportStrings(SynEdit->Lines(), QString::fromStdString(SynEdit->ClassName()), SynEdit->Name(),
                  QStringLiteral("syn"));
}

// Enables export only for a focused control of a handled kind that has something to export: a data
// grid on an open, non-empty dataset; a list view with items; a string grid with rows; a list box
// with items; or a memo or editor whose text is not blank.
void TFBaseForm::acExportUpdate(TComponent *)
{
    TControl *c = Screen()->ActiveControl();
    bool enabled = false;
    if (auto *grid = dynamic_cast<TDBGrid *>(c)) {
        const TDataSet *ds = grid->DataSource() ? grid->DataSource()->DataSet() : nullptr;
        enabled = ds && ds->Active() && !ds->IsEmpty();
    } else if (auto *list = dynamic_cast<TListView *>(c)) {
        enabled = list->ItemCount() > 0;
    } else if (auto *stringGrid = dynamic_cast<TStringGrid *>(c)) {
        enabled = stringGrid->RowCount() > 0;
    } else if (auto *listBox = dynamic_cast<TListBox *>(c)) {
        enabled = listBox->count() > 0;
    } else if (auto *memo = dynamic_cast<TMemo *>(c)) {
        enabled = !memo->Text().trimmed().isEmpty();
    } else if (auto *editor = dynamic_cast<TSynEdit *>(c)) {
        enabled = !editor->Text().trimmed().isEmpty();
    }
    acExport->SetEnabled(enabled);
}

// Picks the writer by the focused control's kind, in the same order as acExportUpdate; any other
// control exports nothing.
void TFBaseForm::acExportExecute(TComponent *)
{
    TControl *c = Screen()->ActiveControl();
    if (auto *grid = dynamic_cast<TDBGrid *>(c))
        ExportDBGrid(grid, gridName(grid->Name()));
    else if (auto *list = dynamic_cast<TListView *>(c))
        ExportListView(list);
    else if (auto *stringGrid = dynamic_cast<TStringGrid *>(c))
        ExportStringGrid(stringGrid);
    else if (auto *listBox = dynamic_cast<TListBox *>(c))
        ExportListBox(listBox);
    else if (auto *memo = dynamic_cast<TMemo *>(c))
        ExportMemo(memo);
    else if (auto *editor = dynamic_cast<TSynEdit *>(c))
        ExportSynEdit(editor);
}

// Min, Max and AllowContinue are ignored and the bar's own maximum is shown, so text "Rows" at 40
// of a 200 bar reads "Rows (40/200)". Pending messages then run so the bar and panel repaint.
void TFBaseForm::FOnExportProgress(TComponent *, int, int, int Position, const QString &Text, bool &)
{
    pbProgreso->SetPosition(Position);
    sbBaseMain->Panels(2)->SetText(QStringLiteral("%1 (%2/%3)").arg(Text).arg(Position).arg(pbProgreso->Max()));
    Application()->ProcessMessages();
}

// Returns the index of the first top-level item bound to acExport, or -1 when there is none.
int TFBaseForm::ExportItemIndex(TPopupMenu *Menu) const
{
    for (int i = 0; i < Menu->Count(); ++i)
        if (Menu->Items(i)->Action() == acExport) return i;
    return -1;
}

// Appends a separator and an item that runs acExport; both are owned by the menu.
void TFBaseForm::AddExportItems(TPopupMenu *Menu)
{
    auto *separator = new TMenuItem(Menu);
    separator->SetCaption(QStringLiteral("-"));
    Menu->Add(separator);
    auto *item = new TMenuItem(Menu);
    item->SetAction(acExport);
    Menu->Add(item);
}

// A control without a menu gets the shared pmExport. A control with its own menu gets the export
// item appended once, because a menu that already holds it is left unchanged.
void TFBaseForm::addExport(TControl *control)
{
    if (!control->PopupMenu())
        control->SetPopupMenu(pmExport);
    else if (ExportItemIndex(control->PopupMenu()) < 0)
        AddExportItems(control->PopupMenu());
}

// Walks every component the form owns.
void TFBaseForm::PrepareControls()
{
    for (rtl::TComponent *component : components()) {
        // Date edits receive their four calendar button hints as one comma text.
        if (auto *dateEdit = dynamic_cast<TJvDateEdit *>(component))
            dateEdit->SetCalendarHintsCommaText(
                QStringLiteral("\"Año anterior\",\"Mes anterior\",\"Mes siguiente\",\"Año siguiente\""));
        if (auto *jvGrid = dynamic_cast<TJvDBGrid *>(component)) jvGrid->UseThemedHighlighting = false;
        // Data grids, list views and string grids get the export entry on their own menus.
        if (dynamic_cast<TDBGrid *>(component) || dynamic_cast<TListView *>(component) ||
            dynamic_cast<TStringGrid *>(component)) {
            addExport(dynamic_cast<TControl *>(component));
        } else {
            // Other kinds are handled through the form's active control rather than the component
            // itself, and only when that control is a list box, memo or editor. The check in
            // addExport keeps repeated passes from adding the item twice.
            TControl *active = ActiveControl();
            if (dynamic_cast<TListBox *>(active) || dynamic_cast<TMemo *>(active) || dynamic_cast<TSynEdit *>(active))
                addExport(active);
        }
    }
}
