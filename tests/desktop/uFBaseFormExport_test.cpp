// Export of lists and grids through the base form: what the export writer receives.
#include "uFBaseForm.h"

#include "rtl/FormatSettings.h"
#include "support/EntryForm.h"
#include "support/Sandbox.h"
#include "uFResources.h"

#include <QApplication>
#include <QLabel>
#include <QScreen>
#include <QTimer>

#include <memory>

using namespace vcl;
using testing_support::showActive;
using testing_support::TEntryForm;

namespace {

// What one call of the export writer saw.
struct Exported {
    // Number of times the writer ran; 0 means the export stopped before reaching it.
    int calls = 0;
    QString name;
    std::vector<TFieldDef> fields;
    std::vector<QStringList> rows;
    QString statusText;
    // -1 until the writer runs, so it tells "never called" apart from a position of 0.
    int progressPosition = -1;
};

// The list, grid and memo exports all reach ExportDBGrid with a grid over the dataset they built.
// This override records that dataset and the form's state instead of writing a file.
class TExportForm : public TEntryForm {
public:
    explicit TExportForm(const QString &name = QStringLiteral("ExportForm")) : TEntryForm(nullptr, name) {}
    void ExportDBGrid(TDBGrid *Grid, const QString &Name) override
    {
        ++out.calls;
        out.name = Name;
        // Panel 2's text and the bar's position are captured at the moment the writer starts.
        out.statusText = sbBaseMain->Panels(2)->Text();
        out.progressPosition = pbProgreso->Position();
        TDataSet *ds = Grid->DataSource()->DataSet();
        // With no active dataset only the name and the status are recorded.
        if (!ds || !ds->Active()) return;
        for (int i = 0; i < ds->FieldDefs().Count(); ++i) out.fields.push_back(ds->FieldDefs().Items(i));
        // Every field of the dataset must show as a grid column.
        EXPECT_EQ(Grid->visibleColumnCount(), ds->FieldCount());
        for (ds->First(); !ds->Eof(); ds->Next()) {
            QStringList row;
            for (int f = 0; f < ds->FieldCount(); ++f) row << ds->Fields(f)->AsString();
            out.rows.push_back(row);
        }
    }
    Exported out;
};

// The first cell of each row becomes the item's caption and the rest become subitems. A row
// shorter than the captions leaves subitems missing.
TListView *listView(TExportForm &form, const QString &name, const QStringList &captions,
                    const std::vector<QStringList> &rows)
{
    auto *lv = form.add<TListView>(name);
    for (const QString &c : captions) lv->AddColumn()->SetCaption(c);
    for (const QStringList &r : rows) {
        TListItem *item = lv->AddItem();
        item->SetCaption(r.value(0));
        for (int i = 1; i < r.size(); ++i) item->SubItems().Add(r[i]);
    }
    return lv;
}

// Spanish number format with the euro sign, restored afterwards.
class ExportTest : public ::testing::Test {
protected:
    // FormatSettings() returns the shared settings by reference: the copy taken here is assigned
    // back in TearDown, so the changes do not leak into later tests.
    void SetUp() override
    {
        saved = rtl::FormatSettings();
        rtl::FormatSettings().DecimalSeparator = QLatin1Char(',');
        rtl::FormatSettings().ThousandSeparator = QLatin1Char('.');
        rtl::FormatSettings().CurrencyString = QStringLiteral("€");
    }
    void TearDown() override
    {
        rtl::FormatSettings() = saved;
        Application()->OnMessage = {};
    }
    rtl::TFormatSettings saved;
};

} // namespace

TEST_F(ExportTest, NumericTextFollowsTheFormatSettings)
{
    struct Case {
        const char *text;
        bool numeric;
    };
    // With comma decimals, a currency sign before or after the number, an exponent, and
    // surrounding spaces are all numeric. A thousands separator, a dot decimal, an empty string
    // and a lone currency sign are not.
    for (const Case &c : {Case{"12,50", true}, Case{"12,50 €", true}, Case{"€-3", true}, Case{"1E3", true},
                          Case{"1.250,00", false}, Case{"12.5", false}, Case{"", false}, Case{"€", false},
                          Case{"abc", false}, Case{" 7 ", true}}) {
        TExportForm form;
        EXPECT_EQ(form.IsNumericText(QString::fromUtf8(c.text)), c.numeric) << c.text;
    }
}

// A column whose values are all numeric becomes ftFloat with size 0; any other column becomes
// ftString of 255. The repeated "Importe" caption gets the suffix 1, and the blank caption becomes
// "Campo". Numeric values are rewritten without the currency sign or trailing zeros, so "12,50 €"
// becomes "12,5".
TEST_F(ExportTest, ListViewColumnsAndRows)
{
    std::unique_ptr<TExportForm> form(CreateForm<TExportForm>());
    TListView *lv = listView(*form, "lvVentas", {"Cliente", "Importe", "Importe", "Nota", " "},
                             {{"Ana", "12,50 €", "1", "x", "3"}, {"Luis", "7 €", "2", "", "4"}});
    form->ExportListView(lv);
    const Exported &out = form->out;
    ASSERT_EQ(out.fields.size(), 5u);
    struct Field {
        const char *name;
        TFieldType type;
        int size;
    };
    const std::vector<Field> expected = {{"Cliente", ftString, 255}, {"Importe", ftFloat, 0}, {"Importe1", ftFloat, 0},
                                         {"Nota", ftString, 255}, {"Campo", ftFloat, 0}};
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(out.fields[i].Name, QString::fromLatin1(expected[i].name));
        EXPECT_EQ(out.fields[i].DataType, expected[i].type) << i;
        EXPECT_EQ(out.fields[i].Size, expected[i].size) << i;
    }
    ASSERT_EQ(out.rows.size(), 2u);
    EXPECT_EQ(out.rows[0], QStringList({"Ana", "12,5", "1", "x", "3"}));
    EXPECT_EQ(out.rows[1], QStringList({"Luis", "7", "2", "", "4"}));
    EXPECT_EQ(out.name, QStringLiteral("ventas"));
    EXPECT_EQ(out.statusText, QString());
    // When the writer starts, panel 2 is blank and the bar is visible at 0.
    EXPECT_EQ(out.progressPosition, 0);
    EXPECT_TRUE(form->pbProgreso->isVisibleTo(form.get()));
}

// The action is disabled for a focused list with no items, yet a direct call still reaches the
// writer. With no values to contradict them, both columns are ftFloat, and no rows are sent. The
// default-style name "ListView1" gives an empty export name.
TEST_F(ExportTest, EmptyListViewIsDisabledAndExportsFloatColumnsWithoutRecords)
{
    std::unique_ptr<TExportForm> form(CreateForm<TExportForm>());
    TListView *lv = listView(*form, "ListView1", {"A", "B"}, {});
    showActive(form.get());
    lv->SetFocus();
    form->acExport->Update();
    EXPECT_FALSE(form->acExport->Enabled());
    form->ExportListView(lv);
    ASSERT_EQ(form->out.fields.size(), 2u);
    EXPECT_EQ(form->out.fields[0].DataType, ftFloat);
    EXPECT_EQ(form->out.fields[1].DataType, ftFloat);
    EXPECT_TRUE(form->out.rows.empty());
    EXPECT_EQ(form->out.name, QString());
}

// The second row lacks its subitem, so the export throws before the writer runs. The list's update
// count returning to 0 shows that the update bracket is closed even on this path.
TEST_F(ExportTest, MissingSubItemStopsTheExportBeforeAnyRecord)
{
    std::unique_ptr<TExportForm> form(CreateForm<TExportForm>());
    TListView *lv = listView(*form, "lvDatos", {"A", "B"}, {{"1", "2"}, {"3"}});
    EXPECT_THROW(form->ExportListView(lv), EStringListError);
    EXPECT_EQ(form->out.calls, 0);
    EXPECT_EQ(lv->UpdateCount(), 0);
    EXPECT_TRUE(lv->updatesEnabled());
}

// Row 0 supplies the field names, and the last row is never exported. With 4 rows (headings, uno,
// dos, tres), uno and dos go out; with 2 rows nothing does. The fields stay ftString, yet values
// are still normalized, as "1,50 €" becoming "1,5" shows.
TEST_F(ExportTest, StringGridCopiesRowsBetweenHeadingsAndLastRow)
{
    struct Case {
        int rows;
        std::vector<QStringList> expected;
    };
    for (const Case &c : {Case{3, {{"uno", "1,5"}}}, Case{2, {}}, Case{4, {{"uno", "1,5"}, {"dos", "2000000"}}}}) {
        SCOPED_TRACE(c.rows);
        std::unique_ptr<TExportForm> form(CreateForm<TExportForm>());
        auto *sg = form->add<TStringGrid>("sgLineas");
        sg->SetColCount(2);
        sg->SetRowCount(c.rows);
        const QStringList cells[] = {{"Nombre", "Precio"}, {"uno", "1,50 €"}, {"dos", "2000000,0"}, {"tres", "9"}};
        for (int r = 0; r < c.rows; ++r)
            for (int col = 0; col < 2; ++col) sg->SetCells(col, r, cells[std::min(r, 3)][col]);
        form->ExportStringGrid(sg);
        EXPECT_EQ(form->out.rows, c.expected);
        ASSERT_EQ(form->out.fields.size(), 2u);
        EXPECT_EQ(form->out.fields[1].Name, QStringLiteral("Precio"));
        EXPECT_EQ(form->out.fields[1].DataType, ftString);
        EXPECT_EQ(form->out.name, QStringLiteral("lineas"));
    }
}

// A memo becomes a single field named Columna1 with one row per line; the empty line is kept as an
// empty row.
TEST_F(ExportTest, LinesArriveInOrder)
{
    std::unique_ptr<TExportForm> form(CreateForm<TExportForm>());
    auto *memo = form->add<TMemo>("memNotas");
    memo->SetLines({"primera", "segunda", "", "cuarta"});
    form->ExportMemo(memo);
    ASSERT_EQ(form->out.fields.size(), 1u);
    EXPECT_EQ(form->out.fields[0].Name, QStringLiteral("Columna1"));
    EXPECT_EQ(form->out.rows, (std::vector<QStringList>{{"primera"}, {"segunda"}, {""}, {"cuarta"}}));
    EXPECT_EQ(form->out.name, QStringLiteral("notas"));
}

// Each case focuses a control, updates and executes the action, and checks that exactly one export
// reached the writer under the expected name.
TEST_F(ExportTest, DispatchAndExportNames)
{
    struct Case {
        const char *name;
        std::function<TControl *(TExportForm &, const QString &)> make;
        const char *exportName;
    };
    // The table gets one posted record so that the grid has data and the action can be enabled.
    auto dbGrid = [](TExportForm &f, const QString &n) {
        auto *table = new TJvMemoryData(&f);
        table->FieldDefs().Add("A", ftString, 10);
        table->Open();
        table->Append();
        table->Fields(0)->SetAsString("x");
        table->Post();
        auto *source = new TDataSource(&f);
        source->SetDataSet(table);
        auto *g = f.add<TDBGrid>(n);
        g->SetDataSource(source);
        return static_cast<TControl *>(g);
    };
    auto lv = [](TExportForm &f, const QString &n) { return static_cast<TControl *>(listView(f, n, {"A"}, {{"1"}})); };
    auto memo = [](TExportForm &f, const QString &n) {
        auto *m = f.add<TMemo>(n);
        m->SetLines({"x"});
        return static_cast<TControl *>(m);
    };
    auto listBox = [](TExportForm &f, const QString &n) {
        auto *b = f.add<TListBox>(n);
        b->AddItem("x");
        return static_cast<TControl *>(b);
    };
    auto syn = [](TExportForm &f, const QString &n) {
        auto *s = f.add<TSynEdit>(n);
        s->SetLines({"x"});
        return static_cast<TControl *>(s);
    };
    // A name that holds its type prefix but not its class name keeps the rest: Memo1 gives o1.
    const std::vector<Case> cases = {
        {"dbgClientes", dbGrid, "clientes"}, {"dgVentas", dbGrid, "ventas"},  {"grdVentas", dbGrid, "dventas"},
        {"DBGrid1", dbGrid, ""},              {"lvStatus", lv, "status"},      {"ListView1", lv, ""},
        {"memNotas", memo, "notas"},          {"Memo1", memo, "o1"},             {"lbItems", listBox, "items"},
        {"ListBox1", listBox, ""},            {"synScript", syn, "script"},    {"SynEdit1", syn, "edit1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<TExportForm> form(CreateForm<TExportForm>());
        TControl *control = c.make(*form, QString::fromLatin1(c.name));
        showActive(form.get());
        control->SetFocus();
        form->acExport->Update();
        EXPECT_TRUE(form->acExport->Enabled());
        form->acExport->Execute();
        EXPECT_EQ(form->out.calls, 1);
        EXPECT_EQ(form->out.name, QString::fromLatin1(c.exportName));
    }
}

// The action is disabled for a memo holding only whitespace, for an edit, and for a grid without a
// data source. A string grid with a single row enables it.
TEST_F(ExportTest, EnablingFollowsTheFocusedControl)
{
    std::unique_ptr<TExportForm> form(CreateForm<TExportForm>());
    auto *memo = form->add<TMemo>("memBlank");
    memo->setPlainText("  \n ");
    auto *edit = form->add<TEdit>("edOther");
    auto *grid = form->add<TDBGrid>("dbgNoData");
    auto *sg = form->add<TStringGrid>("sgOne");
    sg->SetRowCount(1);
    showActive(form.get());
    struct Case {
        TControl *control;
        bool enabled;
    };
    for (const Case &c : {Case{memo, false}, Case{edit, false}, Case{grid, false}, Case{sg, true}}) {
        c.control->SetFocus();
        form->acExport->Update();
        EXPECT_EQ(form->acExport->Enabled(), c.enabled) << c.control->Name().toStdString();
    }
}

// A grid's own popup menu gets a separator and the export item appended, and the later
// PrepareControls call does not add them a second time. Controls without a menu get the form's
// pmExport.
TEST_F(ExportTest, PopupMenusGainTheExportItemOnce)
{
    struct TGridForm : TExportForm {
        TGridForm()
        {
            own = new TPopupMenu(this);
            auto *item = new TMenuItem(own);
            item->SetCaption("Refrescar");
            own->Add(item);
            withMenu = add<TDBGrid>("dbgConMenu");
            withMenu->SetPopupMenu(own);
            bare = add<TStringGrid>("sgSinMenu");
            dateEdit = add<TJvDateEdit>("edFecha");
            jvGrid = add<TJvDBGrid>("dbgJv");
        }
        TPopupMenu *own;
        TDBGrid *withMenu;
        TStringGrid *bare;
        TJvDateEdit *dateEdit;
        TJvDBGrid *jvGrid;
    };
    std::unique_ptr<TGridForm> form(CreateForm<TGridForm>());
    // Refrescar, then the separator, then the export item.
    ASSERT_EQ(form->own->Count(), 3);
    EXPECT_EQ(form->own->Items(1)->Caption(), QStringLiteral("-"));
    EXPECT_EQ(form->own->Items(2)->Action(), form->acExport);
    EXPECT_EQ(form->ExportItemIndex(form->own), 2);
    EXPECT_EQ(form->bare->PopupMenu(), form->pmExport);
    EXPECT_EQ(form->jvGrid->PopupMenu(), form->pmExport);
    EXPECT_FALSE(form->jvGrid->UseThemedHighlighting);
    EXPECT_EQ(form->dateEdit->CalendarHints(),
              QStringList({"Año anterior", "Mes anterior", "Mes siguiente", "Año siguiente"}));
    form->PrepareControls();
    EXPECT_EQ(form->own->Count(), 3);
}

// The handler moves the bar to the given position and writes the text followed by
// (position/maximum) into panel 2: 3 of a maximum of 10 gives "(3/10)".
TEST_F(ExportTest, ProgressHandlerShowsPositionOfMaximum)
{
    std::unique_ptr<TExportForm> form(CreateForm<TExportForm>());
    form->pbProgreso->SetMax(10);
    bool go = true;
    form->FOnExportProgress(nullptr, 0, 0, 3, QStringLiteral("Exportando"), go);
    EXPECT_EQ(form->pbProgreso->Position(), 3);
    EXPECT_EQ(form->sbBaseMain->Panels(2)->Text(), QStringLiteral("Exportando (3/10)"));
}

TEST_F(ExportTest, ScreenshotOfABaseFormWithAListView)
{
    std::unique_ptr<TFResources> resources;
    // A resources form is created only when no global one exists; the unique_ptr frees it at the
    // end of the test.
    if (!FResources) resources = std::make_unique<TFResources>(nullptr);
    std::unique_ptr<TExportForm> form(CreateForm<TExportForm>(QStringLiteral("FVentas")));
    form->SetCaption("Ventas");
    form->lbBaseCaption->SetCaption("Ventas del día");
    form->lbBaseCaption->adjustSize();
    TListView *lv = listView(*form, "lvVentas", {"Cliente", "Fecha", "Importe"},
                             {{"Ana García", "01/03/2024", "12,50 €"},
                              {"Luis Pérez", "02/03/2024", "7,00 €"},
                              {"Comercial Norte", "03/03/2024", "1.250,00 €"}});
    for (int c = 0; c < 3; ++c) lv->Columns(c)->SetWidth(180);
    form->pbProgreso->show();
    form->pbProgreso->SetPosition(40);
    form->sbBaseMain->Panels(0)->SetText("Listo");
    showActive(form.get());
    const QImage shot = form->grab().toImage();
    EXPECT_EQ(shot.width(), 667);
    EXPECT_TRUE(shot.save(QStringLiteral(TEST_ARTIFACT_DIR "/base-form-list-view.png")));
}

// The window as the screen shows it: the list, whose painting the export holds, keeps what
// it showed before (a grab of the widget would paint it anew).
QImage onScreen(QWidget *w)
{
    // Grabbing from the screen by window id captures what was last painted, not a fresh render of
    // the widget.
    return w->screen()->grabWindow(w->winId()).toImage();
}

// The progress texts of an export show whole in the last status panel, which takes the rest
// of the bar: while the list is walked, and while a writer reports its progress.
TEST_F(ExportTest, ProgressTextsShowWholeDuringAnExport)
{
    std::unique_ptr<TFResources> resources;
    if (!FResources) resources = std::make_unique<TFResources>(nullptr);
    // The writer reports progress 2 of 3 and then takes a second screenshot.
    class TWriterForm : public TExportForm {
    public:
        TWriterForm() : TExportForm(QStringLiteral("FExport")) {}
        void ExportDBGrid(TDBGrid *, const QString &) override
        {
            pbProgreso->SetMax(3);
            bool go = true;
            FOnExportProgress(nullptr, 0, 0, 2, QStringLiteral("Exportando a ventas.xlsx"), go);
            shots.push_back(onScreen(this));
        }
        std::vector<QImage> shots;
    };
    std::unique_ptr<TWriterForm> form(CreateForm<TWriterForm>());
    form->lbBaseCaption->SetCaption("Ventas");
    TListView *lv = listView(*form, "lvVentas", {"Cliente", "Importe"},
                             {{"Ana García", "12,50 €"}, {"Luis Pérez", "7,00 €"}, {"Comercial Norte", "1.250,00 €"}});
    lv->Columns(0)->SetWidth(300);
    showActive(form.get());

    // The third direct QLabel child of the status bar is taken as panel 2.
    QLabel *panel2 = form->sbBaseMain->findChildren<QLabel *>(Qt::FindDirectChildrenOnly).value(2);
    ASSERT_NE(panel2, nullptr);
    QStringList seen;
    // Records the panel's text in order and checks that the text's width fits inside the label's
    // contents.
    auto fits = [&] {
        seen << panel2->text();
        EXPECT_GE(panel2->contentsRect().width(), panel2->fontMetrics().horizontalAdvance(panel2->text()))
            << panel2->text().toStdString();
    };
    // The walk lets pending events run once, right after it shows its text: what the screen
    // shows then is what the user sees during the walk.
    QRect bar, text;
    // The zero-delay timer runs when the walk lets pending events run. It checks the walk's text,
    // takes the first screenshot, and stores the bar and the panel in form coordinates for the
    // pixel checks.
    QTimer::singleShot(0, form.get(), [&] {
        fits();
        form->shots.push_back(onScreen(form.get()));
        bar = QRect(form->pbProgreso->mapTo(form.get(), QPoint(0, 0)), form->pbProgreso->size());
        text = QRect(panel2->mapTo(form.get(), QPoint(0, 0)), panel2->size());
    });
    form->ExportListView(lv);
    fits();
    // The walk's text comes first, then the writer's text with its (2/3) suffix.
    EXPECT_EQ(seen, QStringList({"Recorriendo lista de datos ...", "Exportando a ventas.xlsx (2/3)"}));
    ASSERT_EQ(form->shots.size(), 2u);
    // Painted: the bar's frame, and the text's dark pixels in panel 2.
    const auto darker = [&](const QRect &r, int than) {
        int n = 0;
        for (int y = r.top(); y <= r.bottom(); ++y)
            for (int x = r.left(); x <= r.right(); ++x) n += qGray(form->shots[0].pixel(x, y)) < than;
        return n;
    };
    ASSERT_TRUE(form->shots[0].rect().contains(bar) && form->shots[0].rect().contains(text));
    // At least width + height dark pixels, which is roughly what half of the bar's frame would
    // give.
    EXPECT_GE(darker(bar, 220), bar.width() + bar.height()) << "no bar on the screen";
    EXPECT_GE(darker(text, 100), 100) << "no text in panel 2 on the screen";
    EXPECT_TRUE(form->shots[0].save(QStringLiteral(TEST_ARTIFACT_DIR "/base-form-export-walk.png")));
    EXPECT_TRUE(form->shots[1].save(QStringLiteral(TEST_ARTIFACT_DIR "/base-form-export-progress.png")));
}
