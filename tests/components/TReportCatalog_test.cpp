/*
 * Drives TReportCatalog inside a real Qt form against report folders on disk and checks the
 * category and report buttons it builds. A report tree with a categories file, reports, workbooks
 * and pictures is built once and shared; each test gets a fresh form holding a caption label, a
 * categories panel, a reports panel and a status panel, wired into the catalogue before the form
 * is shown. Tests set the report folder, which loads the categories file, call GetReports to
 * rebuild both grids, and then inspect CategoryGrid and each category's Child grid of report
 * buttons. Further tests cover search, icons, event handlers, refreshes asked for during a
 * rebuild, reuse of unchanged files, threads, links and names that are not UTF-8.
 */
#include "TReportCatalog.h"

#include "ReportCatalogFiles.h"
#include "uVistaPaths.h"

#include "rtl/ComponentPalette.h"
#include "rtl/FileNames.h"
#include "rtl/IOUtils.h"
#include "vcl/widgets/Forms.h"

#include "support/DialogRecorder.h"
#include "support/PidsCgroup.h"
#include "support/ReportFixtures.h"
#include "support/Sandbox.h"

#include <QApplication>
#include <QBuffer>
#include <QContextMenuEvent>
#include <QDir>
#include <QImage>
#include <QTest>
#include <QThread>

#include <algorithm>
#include <functional>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace testing_support;
using vcl::TColor;

namespace {

// The text the catalogue puts between a report's first property and its quoted fourth property in
// a button caption; captions are compared with it character for character.
const QString Lines = QStringLiteral("\n\r\n\r");

// Written by bytes, so that a name that is not UTF-8 is the name on disk.
void writePng(const std::string &path, QRgb colour)
{
    // Parent folders are made first, since targets such as the icon folder need not exist yet.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    QImage image(32, 24, QImage::Format_ARGB32);
    image.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    // An ASSERT in a void helper only returns from the helper; the calling test carries on.
    ASSERT_TRUE(image.save(&buffer, "PNG")) << path;
    WriteFile(path, bytes.toStdString());
}

// A workbook package holding only its core properties: all the catalogue reads of it.
void writeCoreOnly(const std::string &path, const ReportProperties &props)
{
    WriteZip(path, {{"docProps/core.xml", CorePropertiesXml(props)}});
}

// Category pictures named in the categories file are looked up in this folder, not in the report
// folder.
std::string iconFolder() { return GetVistaPaths()->CommonAppDataPath() + GetVistaPaths()->SecondSubFolder + "/Informes/"; }

// The report tree shared by the tests (built once: the workbooks come from openpyxl).
struct ReportTree {
    std::string reports, custom, outside;
};

const ReportTree &tree()
{
    // The lambda runs once, on first use, as a static initialiser; every test shares these
    // folders, so a test that adds a file to the report folder removes it again.
    static const ReportTree t = [] {
        ReportTree r;
        const std::string root = MakeTempDir("catalog");
        r.reports = root + "/informes";
        r.custom = root + "/propios";
        r.outside = root + "/fuera";
        for (const auto &d : {r.reports, r.custom, r.outside}) std::filesystem::create_directories(d);
        // Each entry is ID, description, order, picture and colour: a picture in the icon folder
        // with a named colour, a picture path climbing out with .. and a hex colour, no order,
        // picture or colour, and an absolute picture path with a colour that cannot be parsed.
        WriteCategoriesFile(r.reports + "/categorias.xml",
                            {{"Ventas", "Ventas", "2", "ventas.png", "clRed"},
                             {"Compras", "Compras y gastos", "1", "../fuera/escape.png", "$0000FF00"},
                             {"Stock", "Existencias", "", "", ""},
                             {"Caja", "Caja", "3", r.outside + "/escape.png", "no es un color"}});
        writePng(iconFolder() + "ventas.png", qRgb(255, 0, 0));
        writePng(r.outside + "/escape.png", qRgb(0, 0, 0));
        // The same file reached through the report folder, so the relative picture path exists
        // from there as well and its refusal is not due to a missing file.
        writePng(r.reports + "/../fuera/escape.png", qRgb(0, 0, 0));

        // The five properties, as the search test names them: a first text shown in the caption,
        // the subject that groups, the author, a text shown quoted, and the keywords.
        WriteReportFile(r.reports + "/a_ventas.rpt", {"Ventas", "Ventas", "Ana", "Por mes", ""});
        writePng(r.reports + "/a_ventas.png", qRgb(0, 0, 255));
        // Upper-case extension and subject check case-insensitive matching; the quotes in the
        // fourth text are doubled when shown.
        WriteReportFile(r.reports + "/b_ventas.RPT", {"VENTAS ANUALES", "VENTAS", "", "El 'año' entero", ""});
        // The trailing blank keeps this subject apart: grouping does not trim it, so it forms a
        // category of its own.
        WriteReportFile(r.reports + "/c_blank.rpt", {"Ventas con blanco", "Ventas ", "", "", ""});
        // An empty report and a file that is no compound document both end up under the empty
        // subject.
        WriteReportFile(r.reports + "/d_vacio.rpt", {"", "", "", "", ""});
        WriteFile(r.reports + "/e_roto.rpt", "not a compound document");
        WriteReportFile(r.reports + "/f_stock.rpt", {"Inventario", "Stock", "", "", "almacen"});
        WriteReportFile(r.reports + "/g_caja.rpt", {"Arqueo", "Caja", "", "", ""});
        // The same file name in both folders: with a custom folder set, the custom copy takes the
        // report's place.
        WriteReportFile(r.reports + "/compras.xls", {"Compras", "Compras", "", "", ""});
        WriteReportFile(r.custom + "/compras.xls", {"Compras propias", "Compras", "", "", ""});
        writeCoreOnly(r.reports + "/macro.xlsm", {"Macro", "Compras", "", "", ""});
        WriteWorkbook(r.reports + "/libro.xlsx", {"Libro", "Compras", "", "", ""}, true);
        writePng(r.reports + "/libro.png", qRgb(0, 255, 0));
        writeCoreOnly(r.reports + "/X.XLSX", {"Mayúsculas", "Compras", "", "", ""});
        // Not a report extension, so it is never listed; the eleven files above are what
        // ReportsCount counts.
        WriteFile(r.reports + "/notas.txt", "not a report");
        return r;
    }();
    return t;
}

// A host form with the two panels, the caption label and a status panel.
class CatalogTest : public ::testing::Test {
protected:
    // The panels, label and status bar are made with the form as owner, so deleting the form in
    // TearDown takes them along.
    void SetUp() override
    {
        form = new vcl::TForm(nullptr, QStringLiteral("frmInformes"));
        form->setGeometry(0, 0, 820, 620);
        label = new vcl::TLabel(form, form);
        label->setGeometry(10, 0, 400, 20);
        categories = new vcl::TPanel(form, form);
        categories->SetName(QStringLiteral("pnlCategorias"));
        categories->setGeometry(10, 25, 800, 110);
        reports = new vcl::TPanel(form, form);
        reports->SetName(QStringLiteral("pnlInformes"));
        reports->setGeometry(10, 140, 800, 440);
        status = new vcl::TJvStatusBar(form, form);
        status->setGeometry(0, 590, 820, 24);
        panel = status->AddPanel();
        panel->SetWidth(500);
        catalog = new TReportCatalog(form);
        catalog->CaptionLabel = label;
        catalog->OwnerPanelCategories = categories;
        catalog->OwnerPanelReports = reports;
        catalog->StatusPanel = panel;
        // Showing the form lets isVisible report real visibility of the buttons the catalogue
        // makes.
        form->show();
    }
    void TearDown() override
    {
        delete form;
        // Runs pending deleteLater requests now, so nothing queued for deletion outlives this test
        // into the next.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    void load(bool withCustom = false)
    {
        catalog->_SetCategoriesCols(8); // every category on one page
        // Setting the path also loads the categories file, as the folder setter test shows;
        // GetReports then builds both grids.
        catalog->_SetReportPath(QString::fromStdString(tree().reports));
        if (withCustom) catalog->_SetCustomReportPath(QString::fromStdString(tree().custom));
        catalog->GetReports();
    }
    TTouchBtn *category(const QString &key)
    {
        // Category buttons carry the subject key as their Name exactly, trailing blank and empty
        // key included.
        for (TTouchBtn *b : catalog->CategoryGrid()->Buttons)
            if (b->Name == key) return b;
        return nullptr;
    }
    // The report buttons of a category as file name -> button.
    std::map<QString, TTouchBtn *> reportsOf(const QString &key)
    {
        std::map<QString, TTouchBtn *> out;
        if (TTouchBtn *c = category(key))
            for (TTouchBtn *b : c->Child->Buttons) out[reportcatalog::FileNameOf(b->Name)] = b;
        return out;
    }
    QStringList fileNames(const QString &key)
    {
        QStringList out;
        if (TTouchBtn *c = category(key))
            for (TTouchBtn *b : c->Child->Buttons) out << reportcatalog::FileNameOf(b->Name);
        return out;
    }
    // Opens the popup menu on the face, as a right click does, and closes it again.
    void popupOn(vcl::TBitBtnWithColor *face)
    {
        // The event goes straight to the face rather than through a mouse click, so the catalogue
        // learns which report the menu was opened on before the menu is hidden again.
        const QPoint at = face->rect().center();
        QContextMenuEvent event(QContextMenuEvent::Mouse, at, face->mapToGlobal(at));
        QApplication::sendEvent(face, &event);
        catalog->PopupMenu()->hide();
    }
    vcl::TAction *action(const char *name)
    {
        // Lookup by name keeps tests independent of action order, which the first test checks on
        // its own.
        for (int i = 0; i < catalog->ActionList()->ActionCount(); ++i)
            if (catalog->ActionList()->Actions(i)->Name() == QLatin1String(name)) return catalog->ActionList()->Actions(i);
        return nullptr;
    }

    vcl::TForm *form = nullptr;
    vcl::TLabel *label = nullptr;
    vcl::TPanel *categories = nullptr;
    vcl::TPanel *reports = nullptr;
    vcl::TJvStatusBar *status = nullptr;
    vcl::TStatusPanel *panel = nullptr;
    TReportCatalog *catalog = nullptr;
};

} // namespace

TEST_F(CatalogTest, StartsWithThePublishedValuesActionsAndMenu)
{
    EXPECT_EQ(catalog->CategoriesCols(), 5);
    EXPECT_EQ(catalog->CategoriesRows(), 1);
    EXPECT_EQ(catalog->ReportsCols(), 5);
    EXPECT_EQ(catalog->ReportsRows(), 8);
    EXPECT_EQ(catalog->CategoriesFileName, "categorias.xml");
    EXPECT_EQ(catalog->Caption, "INFORMES DISPONIBLES:");
    EXPECT_EQ(catalog->ReportBtnColor, vcl::clBtnFace);
    EXPECT_EQ(catalog->CategoriesDefBtnColor, vcl::clBtnFace);
    EXPECT_TRUE(catalog->ReportPath.isEmpty());
    EXPECT_EQ(catalog->ReportsCount, 0);
    EXPECT_FALSE(catalog->SearchSubFolders);

    // The actions are in this order, and the popup menu holds only the first three, so the refresh
    // action is reached by its F5 shortcut alone.
    const char *names[] = {"acEditReport", "acOpenReport", "acOpenSourceReport", "acRefresh"};
    const char *captions[] = {"Editar Informe", "Abrir Informe", "Abrir Informe Original", "Recargar"};
    ASSERT_EQ(catalog->ActionList()->ActionCount(), 4);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(catalog->ActionList()->Actions(i)->Name(), names[i]);
        EXPECT_EQ(catalog->ActionList()->Actions(i)->Caption(), QString::fromUtf8(captions[i]));
    }
    EXPECT_EQ(action("acRefresh")->shortcut(), QKeySequence(Qt::Key_F5));
    // Owned by the host form, as the action list and the menu are.
    EXPECT_EQ(catalog->ActionList()->Owner(), form);
    EXPECT_EQ(catalog->PopupMenu()->Owner(), form);
    ASSERT_EQ(catalog->PopupMenu()->Count(), 3);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(catalog->PopupMenu()->Items(i)->Action(), catalog->ActionList()->Actions(i));

    // Register puts the class on its palette page, which the next lines read back by class name.
    TReportCatalogUnit::Register();
    const auto page = rtl::RegisteredComponents("Talvor");
    EXPECT_NE(std::find(page.begin(), page.end(), "TReportCatalog"), page.end());
}

TEST_F(CatalogTest, GridSizesStoreZeroAsOne)
{
    using Setter = void (TReportCatalog::*)(std::uint16_t);
    using Getter = std::uint16_t (TReportCatalog::*)() const;
    const std::pair<Setter, Getter> cases[] = {
        {&TReportCatalog::_SetCategoriesCols, &TReportCatalog::CategoriesCols},
        {&TReportCatalog::_SetCategoriesRows, &TReportCatalog::CategoriesRows},
        {&TReportCatalog::_SetReportsCols, &TReportCatalog::ReportsCols},
        {&TReportCatalog::_SetReportsRows, &TReportCatalog::ReportsRows},
    };
    // Each setter stores zero as one, so no grid ever has zero columns or rows; any other value is
    // stored unchanged.
    for (const auto &[set, get] : cases) {
        (catalog->*set)(0);
        EXPECT_EQ((catalog->*get)(), 1);
        (catalog->*set)(7);
        EXPECT_EQ((catalog->*get)(), 7);
    }
}

TEST_F(CatalogTest, FolderSettersRefuseMissingFoldersAndFiles)
{
    // A missing folder raises and leaves the path empty, whereas a folder that exists without a
    // categories file is stored first and raises afterwards.
    const std::string missing = tree().reports + "/no-such";
    try {
        catalog->_SetReportPath(QString::fromStdString(missing));
        FAIL();
    } catch (const rtl::Exception &e) {
        EXPECT_EQ(std::string(e.what()), "Directorio " + missing + " no existente");
    }
    EXPECT_TRUE(catalog->ReportPath.isEmpty());
    try {
        catalog->_SetCustomReportPath(QString::fromStdString(missing));
        FAIL();
    } catch (const rtl::Exception &e) {
        EXPECT_EQ(std::string(e.what()), "Directorio " + missing + " no existente");
    }
    EXPECT_TRUE(catalog->CustomReportPath.isEmpty());

    catalog->_SetReportPath(QString::fromStdString(tree().reports));
    // The stored path gains a trailing slash, which is why the next error message shows a doubled
    // slash before the file name.
    EXPECT_EQ(catalog->ReportPath, QString::fromStdString(tree().reports + "/"));
    const auto loaded = catalog->Categories();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->Count(), 4);

    // A folder without categories file is taken; the categories loaded before stay.
    try {
        catalog->_SetReportPath(QString::fromStdString(tree().outside));
        FAIL();
    } catch (const rtl::Exception &e) {
        EXPECT_EQ(std::string(e.what()), "Fichero de categorías " + tree().outside + "//categorias.xml no existente");
    }
    EXPECT_EQ(catalog->ReportPath, QString::fromStdString(tree().outside + "/"));
    // The same pointer comes back, so a failed categories load neither replaces nor frees the list
    // loaded before.
    EXPECT_EQ(catalog->Categories(), loaded);

    // A path that already ends with a slash gets no second one.
    catalog->_SetCustomReportPath(QString::fromStdString(tree().custom + "/"));
    EXPECT_EQ(catalog->CustomReportPath, QString::fromStdString(tree().custom + "/"));
}

TEST_F(CatalogTest, GroupsBySubjectInCategoryOrderWithCaptionsAndColours)
{
    load();
    // Categories absent from the file, and one without a readable order, count as order 0
    // and keep the order in which they were met; then ascending order.
    QStringList keys, captions;
    std::vector<TColor> colours;
    for (TTouchBtn *b : catalog->CategoryGrid()->Buttons) {
        keys << b->Name;
        captions << b->Caption;
        colours.push_back(b->Color);
    }
    // Order 0 first, in the order met: the blank-suffixed Ventas and the empty subject are not in
    // the file, Stock has no order; then Compras 1, Ventas 2 and Caja 3.
    EXPECT_EQ(keys, (QStringList{"Ventas ", "", "Stock", "Compras", "Ventas", "Caja"}));
    // A category not in the file shows its key without the trailing blank, and the empty key shows
    // a fixed caption.
    EXPECT_EQ(captions, (QStringList{"Ventas", QStringLiteral("SIN CATEGORÍA"), "Existencias", "Compras y gastos",
                                     "Ventas", "Caja"}));
    // Only the hex colour of Compras and the named colour of Ventas are taken; an empty or
    // unparsable colour gives the default button colour.
    EXPECT_EQ(colours, (std::vector<TColor>{vcl::clBtnFace, vcl::clBtnFace, vcl::clBtnFace, 0x0000FF00, vcl::clRed,
                                            vcl::clBtnFace}));

    // Ventas and VENTAS make one category under the key met first.
    EXPECT_EQ(fileNames("Ventas"), (QStringList{"a_ventas.rpt", "b_ventas.RPT"}));
    // "*.rpt", then "*.xls", "*.xlsm", "*.xlsx"; the upper-case workbook is one too.
    EXPECT_EQ(fileNames("Compras"), (QStringList{"compras.xls", "macro.xlsm", "X.XLSX", "libro.xlsx"}));
    // The unreadable report does not empty the catalogue: it goes under the empty subject.
    EXPECT_EQ(fileNames(""), (QStringList{"d_vacio.rpt", "e_roto.rpt"}));

    auto ventas = reportsOf("Ventas");
    // An empty fourth text leaves only the separator, as the blank-suffixed report shows below.
    EXPECT_EQ(ventas["a_ventas.rpt"]->Caption, "Ventas" + Lines + "'Por mes'");
    EXPECT_EQ(ventas["b_ventas.RPT"]->Caption, "VENTAS ANUALES" + Lines + QStringLiteral("'El ''año'' entero'"));
    EXPECT_EQ(reportsOf("Ventas ")["c_blank.rpt"]->Caption, "Ventas con blanco" + Lines);
    auto none = reportsOf("");
    // A report with no first text shows its file name instead.
    EXPECT_EQ(none["d_vacio.rpt"]->Caption, "d_vacio.rpt");
    const QString broken = QString::fromStdString(tree().reports + "/e_roto.rpt");
    // An unreadable report shows three asterisks and its full path, and the path is its hint too.
    EXPECT_EQ(none["e_roto.rpt"]->Caption, "***\r\n" + broken);
    EXPECT_EQ(none["e_roto.rpt"]->Hint, broken);
    auto compras = reportsOf("Compras");
    EXPECT_EQ(compras["X.XLSX"]->Caption, QStringLiteral("Mayúsculas") + Lines);
    EXPECT_EQ(compras["libro.xlsx"]->Caption, "Libro" + Lines);
    EXPECT_EQ(compras["compras.xls"]->Caption, "Compras" + Lines);

    // Every workbook button gets margin 3 and hot image index 0, whether or not it has a picture,
    // while the rpt report with a picture below has -1.
    for (const auto &[name, button] : compras) {
        EXPECT_EQ(button->Button->Margin(), 3) << name.toStdString();
        EXPECT_EQ(button->Button->HotImageIndex(), 0) << name.toStdString();
        EXPECT_EQ(button->Button->PopupMenu(), catalog->PopupMenu());
        // The face's hint is the full path kept in Name.
        EXPECT_EQ(button->Button->Hint(), button->Name);
    }
    EXPECT_EQ(ventas["a_ventas.rpt"]->Button->HotImageIndex(), -1);
    EXPECT_EQ(catalog->ReportsCount, 11);
}

TEST_F(CatalogTest, IconsStayInsideTheIconFolderAndSitBesideReports)
{
    load();
    EXPECT_EQ(category("Ventas")->PictureFile, QString::fromStdString(iconFolder() + "ventas.png"));
    // "../fuera/escape.png" and an absolute path both exist, and both are refused.
    EXPECT_TRUE(category("Compras")->PictureFile.isEmpty());
    EXPECT_TRUE(category("Caja")->PictureFile.isEmpty());
    // Stock names no picture at all.
    EXPECT_TRUE(category("Stock")->PictureFile.isEmpty());

    // A report's picture sits beside it under the same base name.
    EXPECT_EQ(reportsOf("Ventas")["a_ventas.rpt"]->PictureFile,
              QString::fromStdString(tree().reports + "/a_ventas.png"));
    // A five-character extension looks for the report's own name first.
    EXPECT_EQ(reportsOf("Compras")["libro.xlsx"]->PictureFile, QString::fromStdString(tree().reports + "/libro.png"));

    const std::string folder = MakeTempDir("icons");
    const QString report = QString::fromStdString(folder + "/x.xlsx");
    // With no picture beside the report the lookup returns an empty text, not a guessed name.
    EXPECT_TRUE(catalog->_GetReportIcon(report).isEmpty());
    // For x.xlsx, cutting the last four characters leaves x. and adding an extension gives x..bmp,
    // found while x.jpg is absent.
    writePng(folder + "/x..bmp", qRgb(1, 2, 3));
    EXPECT_EQ(catalog->_GetReportIcon(report), QString::fromStdString(folder + "/x..bmp"));
    // Once x.jpg exists the report's own base name wins over the cut form.
    writePng(folder + "/x.jpg", qRgb(1, 2, 3));
    EXPECT_EQ(catalog->_GetReportIcon(report), QString::fromStdString(folder + "/x.jpg"));
    // Both pictures exist for y.rpt and png is returned, so png is tried before ico.
    writePng(folder + "/y.ico", qRgb(1, 2, 3));
    writePng(folder + "/y.png", qRgb(1, 2, 3));
    EXPECT_EQ(catalog->_GetReportIcon(QString::fromStdString(folder + "/y.rpt")),
              QString::fromStdString(folder + "/y.png"));
}

TEST_F(CatalogTest, SearchTextFiltersOnTheFiveProperties)
{
    load();
    // Blanks and tabs are trimmed before the text is stored and applied.
    catalog->_SetSearchCriteria(QStringLiteral("  ventas\t"));
    EXPECT_EQ(catalog->SearchCriteria, "ventas");
    EXPECT_EQ(fileNames("Ventas"), (QStringList{"a_ventas.rpt", "b_ventas.RPT"}));
    EXPECT_EQ(fileNames("Ventas "), (QStringList{"c_blank.rpt"}));
    // Only categories holding a match remain: Ventas and its blank-suffixed twin.
    EXPECT_EQ(catalog->CategoryList().size(), 2u);
    EXPECT_EQ(catalog->ReportsCount, 3);
    // The label shows the filtered count after the Caption text.
    EXPECT_EQ(label->Caption(), "INFORMES DISPONIBLES: 3");

    catalog->_SetSearchCriteria(QStringLiteral("ALMACEN")); // keywords only
    EXPECT_EQ(catalog->ReportsCount, 1);
    EXPECT_EQ(fileNames("Stock"), (QStringList{"f_stock.rpt"}));
    catalog->_SetSearchCriteria(QStringLiteral("ana")); // author
    EXPECT_EQ(fileNames("Ventas"), (QStringList{"a_ventas.rpt"}));
    catalog->_SetSearchCriteria(QStringLiteral("por mes ventas")); // one substring, not words
    EXPECT_EQ(catalog->ReportsCount, 0);
    EXPECT_EQ(label->Caption(), "INFORMES DISPONIBLES: 0");

    // A text of blanks trims to empty and shows every report again.
    catalog->_SetSearchCriteria(QStringLiteral(" "));
    EXPECT_EQ(catalog->ReportsCount, 11);

    // An unchanged text does not rebuild.
    TTouchBtn *first = catalog->CategoryGrid()->GetItem(0);
    catalog->_SetSearchCriteria(QStringLiteral(""));
    EXPECT_EQ(catalog->CategoryGrid()->GetItem(0), first);
}

TEST_F(CatalogTest, LabelAndStatusTexts)
{
    catalog->Caption = QStringLiteral("DISPONIBLES:");
    load();
    // The label starts with the Caption set before loading.
    EXPECT_EQ(label->Caption(), "DISPONIBLES: 11");
    // The first category is selected and its reports shown.
    EXPECT_EQ(panel->Text(), "Mostrando 1 informe(s) de la categoría 'Ventas'");
    // The first category in order is the blank-suffixed Ventas, whose single report is shown and
    // counted in the status text.
    EXPECT_TRUE(category("Ventas ")->Child->GetItem(0)->Button->isVisible());

    // Clicking a category face selects it: its reports are shown and those of the category
    // selected before are hidden.
    category("Compras")->Button->click();
    EXPECT_EQ(panel->Text(), QStringLiteral("Mostrando 4 informe(s) de la categoría 'Compras y gastos'"));
    EXPECT_TRUE(category("Compras")->Child->GetItem(0)->Button->isVisible());
    EXPECT_FALSE(category("Ventas ")->Child->GetItem(0)->Button->isVisible());

    // The default index picks the category a rebuild opens.
    catalog->CategoryGrid()->DefaultIndex = 4;
    catalog->GetReports();
    EXPECT_EQ(panel->Text(), "Mostrando 2 informe(s) de la categoría 'Ventas'");
    EXPECT_TRUE(category("Ventas")->Child->GetItem(0)->Button->isVisible());

    // One screenshot of the catalogue with two categories opened in turn.
    category("Compras")->Button->click();
    // The screenshot is kept for inspection under the build's artifact folder; only that it was
    // saved is checked.
    QDir().mkpath(QStringLiteral(TEST_ARTIFACT_DIR));
    EXPECT_TRUE(form->grab().save(QStringLiteral(TEST_ARTIFACT_DIR "/TReportCatalog.png")));
}

TEST_F(CatalogTest, CustomCopiesReplaceReportsAndOpenTheirOriginal)
{
    // Loads with the custom folder, whose compras.xls takes the place of the report folder's.
    load(true);
    auto compras = reportsOf("Compras");
    TTouchBtn *custom = compras["compras.xls"];
    const QString customPath = QString::fromStdString(tree().custom + "/compras.xls");
    // The button names the custom file, and its caption ends with a marker for custom copies.
    EXPECT_EQ(custom->Name, customPath);
    EXPECT_EQ(custom->Caption, "Compras propias" + Lines + " (*)");

    std::vector<QString> opened;
    catalog->OnReportClick = [&](vcl::TComponent *, const QString &name) { opened.push_back(name); };
    category("Compras")->Button->click();
    vcl::TAction *original = action("acOpenSourceReport");

    // Opened on the custom copy, the open-original action is enabled and hands OnReportClick the
    // report folder's file, with ReportPath left unchanged.
    popupOn(custom->Button);
    EXPECT_TRUE(original->Enabled());
    EXPECT_TRUE(original->Execute());
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0], QString::fromStdString(tree().reports + "/compras.xls"));
    EXPECT_EQ(catalog->ReportPath, QString::fromStdString(tree().reports + "/"));

    // On a report with no custom copy the action is disabled, and Execute does nothing and returns
    // false.
    popupOn(compras["libro.xlsx"]->Button);
    EXPECT_FALSE(original->Enabled());
    EXPECT_FALSE(original->Execute());
    // Called with another sender the handler does nothing.
    catalog->FOpenSourceReportExecute(action("acOpenReport"));
    EXPECT_EQ(opened.size(), 1u);
}

TEST_F(CatalogTest, WithoutCustomFolderTheCurrentFolderIsNotSearched)
{
    // A report of the same name in the process's current folder replaces nothing.
    const std::string here = MakeTempDir("cwd");
    WriteReportFile(here + "/a_ventas.rpt", {"Intruso", "Ventas", "", "", ""});
    const std::string before = std::filesystem::current_path().string();
    // The current folder is changed only around the load and restored before any check.
    std::filesystem::current_path(here);
    load();
    std::filesystem::current_path(before);
    EXPECT_EQ(reportsOf("Ventas")["a_ventas.rpt"]->Name, QString::fromStdString(tree().reports + "/a_ventas.rpt"));
    EXPECT_EQ(reportsOf("Ventas")["a_ventas.rpt"]->Caption, "Ventas" + Lines + "'Por mes'");
}

TEST_F(CatalogTest, ReportHandlersRaiseTheirEventsOnceAtATime)
{
    load();
    TTouchBtn *ventas = reportsOf("Ventas")["a_ventas.rpt"];
    TTouchBtn *anual = reportsOf("Ventas")["b_ventas.RPT"];
    int sender = 0;
    // EventSender is passed to the events as their sender; the counter checks it arrived.
    catalog->EventSender = form;
    std::vector<QString> clicked, edited;
    catalog->OnReportClick = [&](vcl::TComponent *s, const QString &name) {
        sender += s == form;
        clicked.push_back(name);
        // A second click while the first is still inside its handler is dropped.
        catalog->FReportClick(anual->Button);
        catalog->FEditReportExecute(action("acEditReport"));
    };
    catalog->OnReportEdit = [&](vcl::TComponent *, const QString &name) { edited.push_back(name); };

    category("Ventas")->Button->click();
    ventas->Button->click();
    ASSERT_EQ(clicked, (std::vector<QString>{ventas->Name}));
    EXPECT_EQ(sender, 1);
    EXPECT_TRUE(edited.empty());

    // The flag is cleared however a handler ends.
    catalog->OnReportClick = [&](vcl::TComponent *, const QString &name) {
        clicked.push_back(name);
        throw rtl::Exception("host failed");
    };
    // The exception leaves FReportClick, and the edit and open that follow still run, which shows
    // the busy flag was cleared on the way out.
    EXPECT_THROW(catalog->FReportClick(anual->Button), rtl::Exception);
    popupOn(ventas->Button);
    EXPECT_TRUE(action("acEditReport")->Execute());
    EXPECT_EQ(edited, (std::vector<QString>{ventas->Name}));
    // Opening goes through OnReportClick for the report the menu was opened on, so the throwing
    // handler raises again.
    EXPECT_THROW(action("acOpenReport")->Execute(), rtl::Exception);
    EXPECT_EQ(clicked.back(), ventas->Name);
    // Three clicks in all: the first, the direct throwing call and the menu's open.
    EXPECT_EQ(clicked.size(), 3u);

    // Without OnReportClick nothing happens.
    catalog->OnReportClick = nullptr;
    // With no handler a click neither raises nor records anything.
    ventas->Button->click();
    EXPECT_EQ(clicked.size(), 3u);
}

TEST_F(CatalogTest, RefreshKeyAndUnusableFolder)
{
    load();
    const std::string extra = tree().reports + "/h_nuevo.rpt";
    WriteReportFile(extra, {"Nuevo", "Ventas", "", "", ""});
    // The form must be the active window for the key click to reach the F5 shortcut.
    QApplication::setActiveWindow(form);
    QTest::keyClick(form, Qt::Key_F5);
    EXPECT_EQ(catalog->ReportsCount, 12);
    EXPECT_EQ(label->Caption(), "INFORMES DISPONIBLES: 12");
    // Removing the file puts the shared tree back as the other tests expect it.
    std::filesystem::remove(extra);

    // A report folder that went away: the enumeration's error, empty grids, normal cursor.
    const std::string gone = MakeTempDir("gone");
    // An empty categories file lets the setter accept the folder before the folder is removed.
    WriteCategoriesFile(gone + "/categorias.xml", {});
    catalog->_SetReportPath(QString::fromStdString(gone));
    std::filesystem::remove_all(gone);
    // The error still leaves both grids emptied and the cursor restored.
    EXPECT_THROW(catalog->GetReports(), rtl::EDirectoryNotFoundException);
    EXPECT_EQ(catalog->CategoryGrid()->Count, 0);
    EXPECT_EQ(catalog->ReportsCount, 0);
    EXPECT_EQ(vcl::Screen()->Cursor(), vcl::crDefault);
}

TEST_F(CatalogTest, WorkbooksOpenThroughXdgOpenWithThePathAsOneArgument)
{
    // A recording xdg-open first on PATH: it writes its argument count and arguments.
    const std::string bin = MakeTempDir("bin");
    const std::string record = bin + "/record.txt";
    // The script writes under a temporary name and renames it, so the polling below never reads a
    // half-written record.
    WriteFile(bin + "/xdg-open", "#!/bin/sh\n"
                                 "{ echo \"$#\"; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > \"" +
                                     record + ".tmp\" && mv \"" + record + ".tmp\" \"" + record + "\"\n");
    std::filesystem::permissions(bin + "/xdg-open", std::filesystem::perms::owner_all);
    const std::string oldPath = std::getenv("PATH");
    setenv("PATH", (bin + ":" + oldPath).c_str(), 1);

    // The folder name holds blanks, a semicolon and a command substitution; were the path passed
    // through a shell, touch would make a file x in the folder, which the last check rules out.
    const std::string folder = MakeTempDir("odd") + "/Informes de caja; 2024 $(touch x)";
    std::filesystem::create_directories(folder);
    WriteCategoriesFile(folder + "/categorias.xml", {});
    writeCoreOnly(folder + "/cierre mensual;.xlsx", {"Cierre", "Caja", "", "", ""});
    catalog->_SetReportPath(QString::fromStdString(folder));
    catalog->GetReports();
    TTouchBtn *book = catalog->CategoryGrid()->GetItem(0)->Child->GetItem(0);

    int raised = 0;
    catalog->OnReportClick = [&](vcl::TComponent *, const QString &) { ++raised; };
    book->Button->click();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!std::filesystem::exists(record) && std::chrono::steady_clock::now() < deadline) QThread::msleep(20);
    // PATH is restored before any assertion, so a failed check cannot leave the recording script
    // first on PATH.
    setenv("PATH", oldPath.c_str(), 1);
    ASSERT_TRUE(std::filesystem::exists(record));
    // One argument, holding the whole path with its blanks and semicolon.
    EXPECT_EQ(ReadFile(record), "1\n" + folder + "/cierre mensual;.xlsx\n");
    // Workbooks open through xdg-open and do not raise OnReportClick.
    EXPECT_EQ(raised, 0);
    EXPECT_FALSE(std::filesystem::exists(folder + "/x"));
}

TEST_F(CatalogTest, ARebuildAskedForDuringARebuildRunsAfterItAtEveryPointMessagesGoThrough)
{
    load();
    // A chain of posted calls moves one link per pass of the event loop, so the link that
    // asks for the rebuild (twice, as a held-down F5 would) lands at the n-th point at which
    // the running rebuild lets messages through. The report it adds shows whether the asked
    // for rebuild ran after the first one, and the counts whether the two were mixed.
    const std::string extra = tree().reports + "/h_anidado.rpt";
    // Every rebuild makes one face per category on the categories panel.
    struct FaceCounter : QObject {
        int added = 0;
        bool eventFilter(QObject *, QEvent *event) override
        {
            if (event->type() == QEvent::ChildAdded) ++added;
            return false;
        }
    } faces;
    // Children added to the categories panel are category faces, one per category per rebuild.
    categories->installEventFilter(&faces);
    int points = 0;
    // Each pass lands the nested request one point later; the loop stops at the first point the
    // running rebuild no longer reaches, so points counts how often GetReports lets messages
    // through.
    for (int point = 1; point < 100; ++point) {
        SCOPED_TRACE(point);
        struct Chain {
            int left;
            bool armed = true;
            bool fired = false;
        };
        // Shared with every queued copy, so the loop can disarm copies still queued after the
        // running rebuild returns.
        auto chain = std::make_shared<Chain>(Chain{point});
        // Each queued copy requeues the loop's link through the reference capture until left
        // reaches zero.
        std::function<void()> link = [&, chain] {
            if (!chain->armed) return;
            if (--chain->left > 0) {
                QMetaObject::invokeMethod(qApp, link, Qt::QueuedConnection);
                return;
            }
            // Writes a new report, then asks for a rebuild three times: directly, and by setting
            // the search text and clearing it again.
            chain->fired = true;
            WriteReportFile(extra, {"Anidado", "Ventas", "", "", ""});
            catalog->GetReports();
            catalog->_SetSearchCriteria(QStringLiteral("x"));
            catalog->_SetSearchCriteria(QString());
        };
        QMetaObject::invokeMethod(qApp, link, Qt::QueuedConnection);
        faces.added = 0;
        catalog->GetReports();
        // A copy still queued after the outer call would no longer land inside a rebuild, so it is
        // disarmed before the event loop runs it.
        chain->armed = false;
        QCoreApplication::processEvents();
        // The link never fired inside GetReports: the rebuild lets messages through fewer times
        // than point.
        if (!chain->fired) break;
        ++points;
        EXPECT_EQ(faces.added, 2 * 6) << "the first rebuild, then one for the three asked for";
        // Eleven reports plus the one added, which sorts after b_ventas.RPT in Ventas.
        EXPECT_EQ(catalog->ReportsCount, 12);
        EXPECT_EQ(catalog->CategoryList().size(), 6u);
        EXPECT_EQ(catalog->CategoryGrid()->ItemCount(), 6);
        int shown = 0;
        for (TTouchBtn *b : catalog->CategoryGrid()->Buttons) shown += b->Child->ItemCount();
        EXPECT_EQ(shown, 12);
        EXPECT_EQ(fileNames("Ventas"), (QStringList{"a_ventas.rpt", "b_ventas.RPT", "h_anidado.rpt"}));
        EXPECT_EQ(label->Caption(), "INFORMES DISPONIBLES: 12");
        std::filesystem::remove(extra);
        // Back to eleven reports for the next point.
        catalog->GetReports();
        ASSERT_EQ(catalog->ReportsCount, 11);
    }
    categories->removeEventFilter(&faces);
    std::filesystem::remove(extra);
    // Clearing the old grid, arranging the category grid, and arranging each of the six
    // report grids.
    EXPECT_GE(points, 8);
}

// F5 pressed three times while a rebuild lets messages through: the rebuilds merge into the
// running call, and each frees the faces of the one it replaces before it builds its own, so
// no more faces are alive at any moment than one rebuild makes.
TEST_F(CatalogTest, MergedRefreshesFreeTheFacesOfTheRebuildTheyReplace)
{
    load();
    QApplication::setActiveWindow(form);
    struct FaceCounter : QObject {
        int alive = 0, peak = 0, made = 0;
        bool eventFilter(QObject *, QEvent *event) override
        {
            if (event->type() == QEvent::ChildAdded) {
                ++made;
                peak = std::max(peak, ++alive);
            } else if (event->type() == QEvent::ChildRemoved) {
                --alive;
            }
            return false;
        }
    } faces;
    // Counts the coloured faces now direct children of the two panels; right after a rebuild this
    // is one rebuild's faces.
    const auto facesNow = [&] {
        return int(categories->findChildren<vcl::TBitBtnWithColor *>(Qt::FindDirectChildrenOnly).size() +
                   reports->findChildren<vcl::TBitBtnWithColor *>(Qt::FindDirectChildrenOnly).size());
    };
    const int one = facesNow(); // one rebuild's faces
    ASSERT_GT(one, 11);
    // The live count starts from all current children, so peak measures the most ever alive at
    // once.
    faces.alive = faces.peak = int(categories->children().size() + reports->children().size());
    categories->installEventFilter(&faces);
    reports->installEventFilter(&faces);
    int pressed = 0;
    // The three presses are queued so they run while the first press's rebuild lets messages
    // through.
    QMetaObject::invokeMethod(
        qApp,
        [&] {
            for (; pressed < 3; ++pressed) QTest::keyClick(form, Qt::Key_F5);
        },
        Qt::QueuedConnection);
    QTest::keyClick(form, Qt::Key_F5);
    EXPECT_EQ(pressed, 3);
    EXPECT_EQ(faces.made, 2 * one) << "the rebuild pressed first, then one for the three merged";
    EXPECT_EQ(facesNow(), one);
    // alive minus the faces now is the panels' other children, so peak may exceed them by one
    // rebuild's faces only: no rebuild built its faces before those it replaces were removed.
    EXPECT_LE(faces.peak, faces.alive - facesNow() + one);
    categories->removeEventFilter(&faces);
    reports->removeEventFilter(&faces);
    EXPECT_EQ(catalog->ReportsCount, 11);
}

// A refresh reads only the reports that changed: a file whose identity, size and times are
// as before keeps what was read of it (even while another reader holds it), and any change,
// also one that keeps size and modification time, reads it again.
TEST_F(CatalogTest, PropertiesAreReusedWhileTheFileIsUnchanged)
{
    const std::string folder = MakeTempDir("reuse");
    WriteCategoriesFile(folder + "/categorias.xml", {{"Ventas", "Ventas", "1", "", ""}});
    const std::string report = folder + "/ventas.rpt";
    WriteReportFile(report, {"Uno", "Ventas", "", "", ""});
    catalog->_SetReportPath(QString::fromStdString(folder));
    catalog->GetReports();
    const auto caption = [&] { return catalog->CategoryGrid()->GetItem(0)->Child->GetItem(0)->Caption; };
    ASSERT_EQ(caption(), "Uno" + Lines);

    // Rebuilding while another reader holds a shared lock on the report must reuse the stored
    // properties.
    const int holder = ::open(report.c_str(), O_RDONLY);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_SH), 0); // a fresh read would fail now
    catalog->GetReports();
    EXPECT_EQ(caption(), "Uno" + Lines);
    ::close(holder);

    struct stat before {};
    ASSERT_EQ(::stat(report.c_str(), &before), 0);
    // Same size and, after utimensat, the same access and modification times; the write still
    // moves the inode's change time, which is what triggers the new read.
    WriteReportFile(report, {"Dos", "Ventas", "", "", ""}); // same size
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, report.c_str(), times, 0), 0);
    struct stat after {};
    ASSERT_EQ(::stat(report.c_str(), &after), 0);
    ASSERT_EQ(after.st_size, before.st_size);
    catalog->GetReports();
    EXPECT_EQ(caption(), "Dos" + Lines);
}

// Many reports are read on several threads; the grouping keeps the listing's order.
TEST_F(CatalogTest, ManyReportsAreGroupedInListingOrder)
{
    const std::string folder = MakeTempDir("muchos");
    WriteCategoriesFile(folder + "/categorias.xml", {{"Par", "Par", "1", "", ""}, {"Impar", "Impar", "2", "", ""}});
    constexpr int Count = 400;
    for (int i = 0; i < Count; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "/r%03d.rpt", i);
        // Even numbers get subject Par and odd numbers Impar.
        WriteReportFile(folder + name, {"Informe " + std::to_string(i), i % 2 ? "Impar" : "Par", "", "", ""});
    }
    // r200 is overwritten as unreadable, so Par loses one report to the empty subject and the
    // total stays 400.
    WriteFile(folder + "/r200.rpt", "not a compound document");
    catalog->_SetReportPath(QString::fromStdString(folder));
    catalog->GetReports();
    EXPECT_EQ(catalog->ReportsCount, Count);
    ASSERT_EQ(catalog->CategoryList().size(), 3u);
    // Each category's paths must be sorted, as the listing gives them, whatever order the threads
    // finish in.
    for (const auto &[key, paths] : catalog->CategoryList()) {
        SCOPED_TRACE(key.toStdString());
        QStringList sorted = paths;
        sorted.sort();
        EXPECT_EQ(paths, sorted);
        // Par has 199, Impar 200 and the empty key 1.
        EXPECT_EQ(paths.size(), key.isEmpty() ? 1 : Count / 2 - (key == "Par" ? 1 : 0));
    }
    EXPECT_EQ(reportsOf("Impar")["r399.rpt"]->Caption, "Informe 399" + Lines);
    EXPECT_EQ(reportsOf("")["r200.rpt"]->Caption, QString::fromStdString("***\r\n" + folder + "/r200.rpt"));
}

TEST_F(CatalogTest, ARefreshQueuedBeforeTheCatalogueIsFreedDoesNothing)
{
    load();
    // The action outlives the catalogue because the form owns it.
    vcl::TAction *refresh = action("acRefresh"); // owned by the form, which stays
    bool ran = false;
    QMetaObject::invokeMethod(
        qApp,
        [refresh, &ran] {
            ran = true;
            refresh->Execute();
        },
        Qt::QueuedConnection);
    delete catalog; // frees every button and report grid without letting the refresh through
    catalog = nullptr;
    EXPECT_FALSE(ran);
    // The queued refresh runs with the catalogue gone and must not rebuild, so the label keeps the
    // count from before.
    QCoreApplication::processEvents();
    EXPECT_TRUE(ran);
    EXPECT_EQ(label->Caption(), "INFORMES DISPONIBLES: 11");
}

TEST_F(CatalogTest, CategoriesInAnotherNamespaceAreNoCategories)
{
    // Entries that the binding cannot bind are not counted, so the lookup never meets one.
    const std::vector<std::pair<const char *, std::string>> files = {
        {"item in another namespace",
         "<RptCategories><x:Category xmlns:x=\"urn:otro\"><x:ID>Ventas</x:ID></x:Category></RptCategories>"},
        {"item outside the root's default namespace",
         "<RptCategories xmlns=\"urn:cat\"><Category xmlns=\"\"><ID>Ventas</ID></Category></RptCategories>"},
        {"item without the root's prefixed namespace",
         "<c:RptCategories xmlns:c=\"urn:cat\"><Category><ID>Ventas</ID></Category></c:RptCategories>"},
    };
    for (const auto &[name, xml] : files) {
        SCOPED_TRACE(name);
        const std::string folder = MakeTempDir("ns");
        WriteFile(folder + "/categorias.xml", xml);
        WriteReportFile(folder + "/ventas.rpt", {"Ventas", "Ventas", "", "", ""});
        // Setting the path loads the file; entries the binding cannot bind leave no categories.
        catalog->_SetReportPath(QString::fromStdString(folder));
        EXPECT_EQ(catalog->Categories()->Count(), 0);
        EXPECT_FALSE(catalog->FindCategory(QStringLiteral("Ventas")));
        catalog->GetReports();
        EXPECT_EQ(catalog->ReportsCount, 1);
        ASSERT_EQ(catalog->CategoryGrid()->ItemCount(), 1);
        // With no category entry, the report's subject is the caption.
        EXPECT_EQ(catalog->CategoryGrid()->GetItem(0)->Caption, "Ventas");
    }
}

TEST_F(CatalogTest, APanelWithNoRoomShowsCaptionsSilentlyAndPicturesOnceItHasRoom)
{
    // Panels at which a face has no room for a pixel of picture: collapsed (the faces' computed
    // width below one used to wrap around to 65,534), or just too small for picture and
    // caption. Every face with a picture used to raise a message box.
    const struct {
        int width, height;
    } sizes[] = {{0, 440}, {3, 440}, {40, 20}};
    // Message boxes are recorded rather than shown, so any raised one fails the test.
    DialogRecorder dialogs;
    QApplication::setActiveWindow(form);
    load();
    for (const auto &size : sizes) {
        SCOPED_TRACE(std::to_string(size.width) + " x " + std::to_string(size.height));
        categories->setGeometry(10, 25, size.width, size.height);
        reports->setGeometry(10, 140, size.width, size.height);
        // F5 rebuilds at the new panel size.
        QTest::keyClick(form, Qt::Key_F5);
        // The category with a picture, and its report with one, on the pages shown.
        TTouchBtn *ventas = category("Ventas");
        ASSERT_TRUE(ventas);
        QTest::mouseClick(ventas->Button, Qt::LeftButton, {}, QPoint(0, 0));
        TTouchBtn *report = reportsOf("Ventas")["a_ventas.rpt"];
        ASSERT_TRUE(report);
        ASSERT_FALSE(report->Button->isHidden());
        EXPECT_EQ(report->PictureFile, QString::fromStdString(tree().reports + "/a_ventas.png"));
        for (TTouchBtn *b : {ventas, report}) {
            // With no room the faces draw no picture and show the whole caption, though the
            // picture file is still known.
            EXPECT_TRUE(b->Button->Glyph().Empty());
            EXPECT_EQ(b->Button->Caption(), b->Caption);
        }
        // Below a width of 3 the report buttons are kept at least one pixel wide.
        if (size.width < 3) EXPECT_EQ(category("Ventas")->Child->ButtonWidth, 1);
        // gtest builds the streamed message only on failure, so front is read only when a request
        // was recorded.
        EXPECT_TRUE(dialogs.requests.empty()) << dialogs.requests.front().Text.toStdString();
        QDir().mkpath(QStringLiteral(TEST_ARTIFACT_DIR));
        EXPECT_TRUE(form->grab().save(
            QStringLiteral(TEST_ARTIFACT_DIR "/TReportCatalog_panel%1x%2px.png").arg(size.width).arg(size.height)));
    }
    // Room again: the next arrangement draws the pictures of the pages shown.
    categories->setGeometry(10, 25, 800, 110);
    reports->setGeometry(10, 140, 800, 440);
    // Arranging again after the panels grow draws the pictures without a rebuild.
    catalog->CategoryGrid()->Arrange();
    for (TTouchBtn *b : catalog->CategoryGrid()->Buttons) b->Child->Arrange();
    EXPECT_FALSE(category("Ventas")->Button->Glyph().Empty());
    EXPECT_FALSE(reportsOf("Ventas")["a_ventas.rpt"]->Button->Glyph().Empty());
    EXPECT_TRUE(dialogs.requests.empty());
    EXPECT_TRUE(form->grab().save(QStringLiteral(TEST_ARTIFACT_DIR "/TReportCatalog_panel_room_again.png")));
}

TEST_F(CatalogTest, LinksToRegularFilesAreReadAndOtherFilesAreNot)
{
    const std::string folder = MakeTempDir("enlaces");
    const std::string elsewhere = MakeTempDir("originales");
    WriteCategoriesFile(elsewhere + "/categorias.xml", {{"Ventas", "Ventas enlazadas", "1", "", "clRed"}});
    WriteReportFile(elsewhere + "/ventas.rpt", {"Ventas del mes", "Ventas", "", "", ""});
    // The categories file and a report are links to regular files elsewhere; both are read.
    std::filesystem::create_symlink(elsewhere + "/categorias.xml", folder + "/categorias.xml");
    std::filesystem::create_symlink(elsewhere + "/ventas.rpt", folder + "/enlace.rpt");
    // Links to a device and a fifo, and a fifo itself, under report extensions, are skipped rather
    // than read, so only one report is counted.
    std::filesystem::create_symlink("/dev/zero", folder + "/cero.rpt");
    std::filesystem::create_symlink("/dev/zero", folder + "/cero.xlsx");
    ASSERT_EQ(::mkfifo((folder + "/fifo.rpt").c_str(), 0600), 0);
    std::filesystem::create_symlink(folder + "/fifo.rpt", folder + "/enlace-fifo.xls");

    catalog->_SetReportPath(QString::fromStdString(folder));
    ASSERT_TRUE(catalog->Categories());
    catalog->GetReports();
    EXPECT_EQ(catalog->ReportsCount, 1);
    ASSERT_EQ(catalog->CategoryGrid()->ItemCount(), 1);
    EXPECT_EQ(category("Ventas")->Caption, "Ventas enlazadas");
    EXPECT_EQ(category("Ventas")->Color, vcl::clRed);
    EXPECT_EQ(reportsOf("Ventas")["enlace.rpt"]->Caption, "Ventas del mes" + Lines);

    // A categories file that is no regular file is refused as a missing one.
    std::filesystem::remove(folder + "/categorias.xml");
    std::filesystem::create_symlink("/dev/zero", folder + "/categorias.xml");
    // The setter raises just as it does for a missing categories file.
    EXPECT_THROW(catalog->_SetReportPath(QString::fromStdString(folder)), rtl::Exception);
}

TEST_F(CatalogTest, NamesThatAreNotUtf8KeepTheirBytes)
{
    // As a share mounted without a UTF-8 character set shows them: Latin-1 bytes.
    const std::string folder = MakeTempDir("latin1");
    WriteCategoriesFile(folder + "/categorias.xml", {{"Ventas", "Ventas", "1", "", ""}});
    // The names carry bytes that are not UTF-8 and are written as they are.
    const std::string report = folder + "/caf\xE9.rpt";
    WriteReportFile(report, {"Café", "Ventas", "", "", ""});
    writePng(folder + "/caf\xE9.png", qRgb(0, 0, 255));
    const std::string workbook = folder + "/ni\xF1o.xlsx";
    writeCoreOnly(workbook, {"Niño", "Ventas", "", "", ""});

    DialogRecorder dialogs;
    catalog->_SetReportPath(QString::fromStdString(folder));
    catalog->GetReports();
    EXPECT_EQ(catalog->ReportsCount, 2);
    auto ventas = reportsOf("Ventas");
    ASSERT_EQ(ventas.size(), 2u);
    TTouchBtn *cafe = catalog->CategoryGrid()->GetItem(0)->Child->GetItem(0);
    EXPECT_EQ(cafe->Caption, QStringLiteral("Café") + Lines);
    // EncodeFileName turns the QString back into bytes; equality with the name on disk proves the
    // bytes were kept.
    EXPECT_EQ(rtl::EncodeFileName(cafe->Name), report);
    EXPECT_EQ(rtl::EncodeFileName(cafe->PictureFile), folder + "/caf\xE9.png");
    // The picture beside the report is found and drawn under the same bytes, and no message box is
    // raised.
    EXPECT_FALSE(cafe->Button->Glyph().Empty());
    for (const vcl::TDialogRequest &r : dialogs.requests) ADD_FAILURE() << r.Text.toStdString();
    TTouchBtn *nino = catalog->CategoryGrid()->GetItem(0)->Child->GetItem(1);
    EXPECT_EQ(nino->Caption, QStringLiteral("Niño") + Lines);
    EXPECT_EQ(rtl::EncodeFileName(nino->Name), workbook);

    // The path handed to OnReportClick names the real file.
    QString clicked;
    catalog->OnReportClick = [&](vcl::TComponent *, const QString &name) { clicked = name; };
    cafe->Button->click();
    ASSERT_FALSE(clicked.isEmpty());
    EXPECT_EQ(rtl::EncodeFileName(clicked), report);
    struct stat st {};
    // stat succeeds only if the bytes name an existing file.
    EXPECT_EQ(::stat(rtl::EncodeFileName(clicked).c_str(), &st), 0);

    // A workbook reaches xdg-open under its own bytes.
    const std::string bin = MakeTempDir("bin");
    const std::string record = bin + "/record.txt";
    WriteFile(bin + "/xdg-open", "#!/bin/sh\n"
                                 "printf '%s\\n' \"$1\" > \"" + record + ".tmp\" && mv \"" + record + ".tmp\" \"" +
                                     record + "\"\n");
    std::filesystem::permissions(bin + "/xdg-open", std::filesystem::perms::owner_all);
    const std::string oldPath = std::getenv("PATH");
    setenv("PATH", (bin + ":" + oldPath).c_str(), 1);
    nino->Button->click();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!std::filesystem::exists(record) && std::chrono::steady_clock::now() < deadline) QThread::msleep(20);
    setenv("PATH", oldPath.c_str(), 1);
    ASSERT_TRUE(std::filesystem::exists(record));
    EXPECT_EQ(ReadFile(record), workbook + "\n");
}

TEST_F(CatalogTest, CategoryLookupsSeeTheFirstOfEachIdAndChangesMadeInMemory)
{
    const std::string folder = MakeTempDir("indice");
    // Ventas appears twice; lookups take the first entry.
    WriteCategoriesFile(folder + "/categorias.xml", {{"Ventas", "Primera", "2", "", ""},
                                                     {"Compras", "Compras", "1", "", ""},
                                                     {"Ventas", "Segunda", "0", "", ""}});
    WriteReportFile(folder + "/ventas.rpt", {"V", "Ventas", "", "", ""});
    WriteReportFile(folder + "/compras.rpt", {"C", "Compras", "", "", ""});
    catalog->_SetReportPath(QString::fromStdString(folder));
    ASSERT_TRUE(catalog->FindCategory(QStringLiteral("Ventas")));
    EXPECT_EQ(catalog->FindCategory(QStringLiteral("Ventas"))->Get_Description(), "Primera");
    EXPECT_FALSE(catalog->FindCategory(QStringLiteral("ventas"))) << "IDs compare exactly";
    catalog->GetReports();
    QStringList captions;
    for (TTouchBtn *b : catalog->CategoryGrid()->Buttons) captions << b->Caption;
    // Compras with order 1 comes before Ventas with order 2; the second Ventas entry, with order
    // 0, is ignored.
    EXPECT_EQ(captions, (QStringList{"Compras", "Primera"}));

    // A rebuild looks the categories up afresh.
    catalog->Categories()->Get_Category(1)->Set_ID("Otra");
    catalog->Categories()->Add()->Set_ID("Compras");
    catalog->Categories()->Get_Category(3)->Set_Description("Compras nuevas");
    catalog->GetReports();
    EXPECT_EQ(category("Compras")->Caption, "Compras nuevas");
}

// A host held to a few tasks more than it has (a pids cgroup, as TasksMax or RLIMIT_NPROC
// hold a desktop session) reads every report with the threads that could start, or on its
// own thread, and survives; a workbook opened while no thread is left still opens.
TEST_F(CatalogTest, AThreadLimitReadsWithTheThreadsThatStartAndTheHostGoesOn)
{
    const std::string folder = MakeTempDir("limite");
    WriteCategoriesFile(folder + "/categorias.xml", {{"Caja", "Caja", "1", "", ""}});
    constexpr int Count = 1024; // threads for every core
    for (int i = 0; i < Count; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "/r%04d.rpt", i);
        WriteReportFile(folder + name, {"Informe " + std::to_string(i), "Caja", "", "", ""});
    }
    // The workbook makes Count + 1 reports.
    writeCoreOnly(folder + "/libro.xlsx", {"Libro", "Caja", "", "", ""});
    // An xdg-open that starts no process of its own.
    const std::string bin = MakeTempDir("bin"), record = bin + "/record.txt";
    WriteFile(bin + "/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" > \"" + record + "\"\n");
    std::filesystem::permissions(bin + "/xdg-open", std::filesystem::perms::owner_all);
    const std::string oldPath = std::getenv("PATH");
    catalog->_SetReportPath(QString::fromStdString(folder));
    catalog->OnReportClick = [](vcl::TComponent *, const QString &) {};

    testing_support::PidsCgroup group("talvor-catalog-threads");
    // Joining a pids cgroup needs privileges; without them the test is skipped.
    if (!group.Usable() || !group.Join(getpid()))
        GTEST_SKIP() << "no pids cgroup can be made here (needs root and the pids controller); the thread limit is not tested";
    // Limits leaving five, then one, tasks spare; every report must still be read each time.
    for (const long spare : {5L, 1L}) {
        SCOPED_TRACE(spare);
        ASSERT_GT(group.Limit(spare), 0);
        catalog->GetReports();
        EXPECT_EQ(catalog->ReportsCount, Count + 1);
        EXPECT_EQ(catalog->CategoryGrid()->GetItem(0)->Child->ItemCount(), Count + 1);
    }
    // Room for the program and none for the thread that waits for it.
    std::filesystem::remove(record);
    setenv("PATH", (bin + ":" + oldPath).c_str(), 1);
    // One spare task is taken by xdg-open, leaving none for a thread to wait on it; the click must
    // still start it.
    ASSERT_GT(group.Limit(1), 0);
    TTouchBtn *book = nullptr;
    for (TTouchBtn *b : catalog->CategoryGrid()->GetItem(0)->Child->Buttons)
        if (b->Name.endsWith(QLatin1String(".xlsx"))) book = b;
    ASSERT_NE(book, nullptr);
    book->Button->click();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!std::filesystem::exists(record) && std::chrono::steady_clock::now() < deadline) QThread::msleep(20);
    setenv("PATH", oldPath.c_str(), 1);
    EXPECT_EQ(ReadFile(record), folder + "/libro.xlsx\n");
}
