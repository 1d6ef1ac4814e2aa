#include "TReportCatalog.h"

#include "ReportCatalogFiles.h"
#include "uDocumentProperties.h"
#include "uVistaPaths.h"

#include "rtl/ComponentPalette.h"
#include "rtl/IOUtils.h"
#include "rtl/SysUtils.h"
#include "vcl/ColorNames.h"
#include "vcl/widgets/Forms.h"

#include <algorithm>
#include <exception>
#include <numeric>

using namespace reportcatalog;

namespace {

// The categories loaded last by any catalogue of the process; every catalogue looks its
// categories up here.
std::shared_ptr<IXMLRptCategoriesType> &processCategories()
{
    static std::shared_ptr<IXMLRptCategoriesType> categories;
    return categories;
}

// Restores the normal cursor however GetReports ends.
struct HourGlass {
    HourGlass() { vcl::Screen()->SetCursor(vcl::crHourGlass); }
    ~HourGlass() { vcl::Screen()->SetCursor(vcl::crDefault); }
    HourGlass(const HourGlass &) = delete;
    HourGlass &operator=(const HourGlass &) = delete;
};

void readProperties(const QString &path, rtl::TStringList &props)
{
    if (IsOpenXmlReport(path))
        ReadOpenXmlProperties(path.toStdString(), props);
    else
        ReadDocumentProperties(path.toStdString(), props);
}

QString value(const rtl::TStringList &props, const char *name)
{
    return QString::fromStdString(props.Values(name));
}

} // namespace

TReportCatalog::TReportCatalog(vcl::TComponent *AOwner)
    : QObject(AOwner ? AOwner->object() : nullptr), vcl::TComponent(this, AOwner),
      FCategoryBtnFont(std::make_unique<vcl::TFont>()), FReportBtnFont(std::make_unique<vcl::TFont>()),
      FCategories(std::make_unique<TSetTouchBtn>())
{
    FBuildActions();
}

TReportCatalog::~TReportCatalog()
{
    // Whatever still reaches the catalogue from here on (a queued refresh) does nothing.
    FDestroying = true;
    FCategoryBtnFont.reset();
    FReportBtnFont.reset();
    FCategories.reset();
    FClearReportList();
    FRptCategories.reset();
}

void TReportCatalog::_SetCategoriesCols(std::uint16_t Value) { FCategoriesCols = Value == 0 ? 1 : Value; }
void TReportCatalog::_SetCategoriesRows(std::uint16_t Value) { FCategoriesRows = Value == 0 ? 1 : Value; }
void TReportCatalog::_SetReportsCols(std::uint16_t Value) { FReportsCols = Value == 0 ? 1 : Value; }
void TReportCatalog::_SetReportsRows(std::uint16_t Value) { FReportsRows = Value == 0 ? 1 : Value; }

void TReportCatalog::_SetReportPath(const QString &Value)
{
    if (!rtl::DirectoryExists(Value.toStdString()))
        throw rtl::Exception("Directorio " + Value.toStdString() + " no existente");
    ReportPath = Value;
    if (!ReportPath.endsWith(QLatin1Char('/'))) ReportPath += QLatin1Char('/');
    // The folder already ends in a separator, so the path holds two, as it always has.
    const QString file = ReportPath + QLatin1Char('/') + CategoriesFileName;
    if (!rtl::FileExists(file.toStdString()))
        throw rtl::Exception("Fichero de categorías " + file.toStdString() + " no existente");
    FRptCategories = LoadRptCategories(file.toStdString());
    processCategories() = FRptCategories;
}

void TReportCatalog::_SetCustomReportPath(const QString &Value)
{
    if (!rtl::DirectoryExists(Value.toStdString()))
        throw rtl::Exception("Directorio " + Value.toStdString() + " no existente");
    CustomReportPath = Value;
    if (!CustomReportPath.endsWith(QLatin1Char('/'))) CustomReportPath += QLatin1Char('/');
}

void TReportCatalog::_SetSearchCriteria(const QString &Value)
{
    const QString trimmed = Trim(Value);
    if (trimmed == SearchCriteria) return;
    SearchCriteria = trimmed;
    GetReports();
}

void TReportCatalog::FClearReportList() { FCategoryList.clear(); }

bool TReportCatalog::_ReportFitsCriteria(const rtl::TStringList &Props) const
{
    const QString criteria = Trim(SearchCriteria.toUpper());
    if (criteria.isEmpty()) return true;
    for (const char *name : {"Subject", "Title", "Author", "Comments", "KeyWords"})
        if (value(Props, name).toUpper().contains(criteria)) return true;
    return false;
}

QString TReportCatalog::_GetReportIcon(const QString &Path) const
{
    return ReportIcon(Path);
}

std::shared_ptr<IXMLCategoryType> TReportCatalog::FindCategory(const QString &Key) const
{
    const std::shared_ptr<IXMLRptCategoriesType> categories = processCategories();
    if (!categories) return nullptr;
    const std::string key = Key.toStdString();
    for (int i = 0; i < categories->Count(); ++i) {
        std::shared_ptr<IXMLCategoryType> category = categories->Get_Category(i);
        if (!category) continue;
        std::string id;
        // A missing or empty ID reads as the empty key; an ID that is no plain text matches
        // nothing. Either way one bad entry does not empty the catalogue.
        try {
            id = category->Get_ID();
        } catch (const xml::EVariantTypeCastError &) {
            id.clear();
        } catch (const xml::EXMLDocError &) {
            continue;
        }
        if (id == key) return category;
    }
    return nullptr;
}

int TReportCatalog::CompareCategories(int Index1, int Index2) const
{
    const int order1 = CategoryOrder(FindCategory(FCategoryList.at(size_t(Index1)).first));
    const int order2 = CategoryOrder(FindCategory(FCategoryList.at(size_t(Index2)).first));
    return order1 < order2 ? -1 : order1 > order2 ? 1 : 0;
}

int TReportCatalog::indexOfCategory(const QString &key) const
{
    for (size_t i = 0; i < FCategoryList.size(); ++i)
        if (FCategoryList[i].first.compare(key, Qt::CaseInsensitive) == 0) return int(i);
    return -1;
}

void TReportCatalog::groupReport(const QString &file, bool openXml)
{
    QString report = file;
    // Without a custom folder there is nothing to replace the report with.
    if (!CustomReportPath.isEmpty()) {
        const QString custom = CustomReportPath + FileNameOf(file);
        if (rtl::FileExists(custom.toStdString())) report = custom;
    }
    rtl::TStringList props;
    try {
        if (openXml)
            ReadOpenXmlProperties(report.toStdString(), props);
        else
            ReadDocumentProperties(report.toStdString(), props);
    } catch (const std::exception &) {
        // An unreadable report goes under the empty subject and gets the "***" caption when
        // its button is built; the other reports still show.
        props.Clear();
    }
    if (!_ReportFitsCriteria(props)) return;
    const QString key = value(props, "Subject");
    const int index = indexOfCategory(key);
    if (index >= 0)
        FCategoryList[size_t(index)].second.append(report);
    else
        FCategoryList.emplace_back(key, QStringList{report});
}

void TReportCatalog::GetReports()
{
    if (FDestroying || !FCategories) return;
    // The grids let messages through while they are built (F5 held down, a search box that
    // sets the criteria per key): a rebuild asked for meanwhile is noted and run once after
    // this one, never inside it, where it would free the grids being walked.
    if (FRebuilding) {
        FRebuildPending = true;
        return;
    }
    const QPointer<QObject> self(this);
    FRebuilding = true;
    try {
        do {
            FRebuildPending = false;
            if (!rebuild()) return; // the catalogue was freed meanwhile
        } while (FRebuildPending);
    } catch (...) {
        if (self) FRebuilding = FRebuildPending = false;
        throw;
    }
    FRebuilding = false;
}

bool TReportCatalog::rebuild()
{
    const QPointer<QObject> self(this);
    ReportsCount = 0;
    FClearReportList();
    FCategories->Clear();
    if (!self) return false;
    HourGlass hourGlass;

    const std::string folder = ReportPath.toStdString();
    const rtl::TSearchOption option = SearchSubFolders ? rtl::soAllDirectories : rtl::soTopDirectoryOnly;
    const std::vector<std::string> rpt = rtl::TDirectory::GetFiles(folder, "*.rpt", option);
    const std::vector<std::string> xlsm = rtl::TDirectory::GetFiles(folder, "*.xlsm", option);
    const std::vector<std::string> xlsx = rtl::TDirectory::GetFiles(folder, "*.xlsx", option);
    const std::vector<std::string> xls = rtl::TDirectory::GetFiles(folder, "*.xls", option);

    for (const auto &f : rpt) groupReport(QString::fromStdString(f), false);
    for (const auto &f : xls) groupReport(QString::fromStdString(f), false);
    for (const auto &f : xlsm) groupReport(QString::fromStdString(f), true);
    for (const auto &f : xlsx) groupReport(QString::fromStdString(f), true);

    FCategories->Host = OwnerPanelCategories.data();
    FCategories->CaptionWithPicture = true;
    FCategories->Cols = FCategoriesCols;
    FCategories->Rows = FCategoriesRows;
    FCategories->Spacing = 3;
    FCategories->PagingColor = CategoriesDefBtnColor;
    // Categories of equal order keep the order in which they were met.
    std::vector<int> sorted(FCategoryList.size());
    std::iota(sorted.begin(), sorted.end(), 0);
    std::stable_sort(sorted.begin(), sorted.end(), [this](int a, int b) { return CompareCategories(a, b) < 0; });
    std::vector<std::pair<QString, QStringList>> list;
    for (int i : sorted) list.push_back(std::move(FCategoryList[size_t(i)]));
    FCategoryList = std::move(list);

    for (size_t i = 0; i < FCategoryList.size(); ++i) buildCategoryButton(int(i));

    if (CaptionLabel) CaptionLabel->SetCaption(Caption + QLatin1Char(' ') + QString::number(ReportsCount));

    // Each Arrange lets messages through; the list is read afresh after each.
    FCategories->Arrange();
    if (!self) return false;
    for (size_t i = 0; i < FCategories->Buttons.size(); ++i) {
        if (TTouchBtn *button = FCategories->Buttons[i]; button->Child) button->Child->Arrange();
        if (!self) return false;
    }
    FCategories->ShowPage(0);
    if (FCategories->Count > 0) {
        const int index = FCategories->DefaultIndex;
        if (index >= 0 && index < FCategories->Count) {
            TTouchBtn *button = FCategories->GetItem(index);
            if (button->Child) button->Child->ShowPage(0);
            FCategories->SelectItem(button);
        } else if (TTouchBtn *first = FCategories->GetItem(0); first->Child) {
            first->Child->ShowPage(0);
        }
    }
    FBtnCategClick(nullptr);
    return true;
}

void TReportCatalog::buildCategoryButton(int index)
{
    const auto &[key, reports] = FCategoryList[size_t(index)];
    TTouchBtn *button = FCategories->Add();
    button->Name = key;
    const QString keyCaption = Trim(key).isEmpty() ? QStringLiteral("SIN CATEGORÍA") : Trim(key);
    if (const std::shared_ptr<IXMLCategoryType> category = FindCategory(key)) {
        // A value missing from the entry takes what a category missing from the file gets.
        button->Caption = CategoryDescription(category, keyCaption);
        const QString icon = CategoryIcon(category);
        if (!icon.isEmpty()) {
            TVistaPaths *paths = GetVistaPaths();
            button->SetPicture(QString::fromStdString(paths->CommonAppDataPath() + paths->SecondSubFolder) +
                               QStringLiteral("/Informes/") + icon);
        }
        button->Color = CategoryColor(category, CategoriesDefBtnColor);
    } else {
        button->Caption = keyCaption;
        button->Color = CategoriesDefBtnColor;
    }
    button->Font->Assign(*FCategoryBtnFont);
    const QPointer<QObject> self(this);
    button->OnClick = [this, self](vcl::TComponent *Sender) {
        if (self) FBtnCategClick(Sender);
    };

    button->Child = std::make_unique<TSetTouchBtn>(button);
    TSetTouchBtn *grid = button->Child.get();
    grid->Host = OwnerPanelReports.data();
    grid->CaptionWithPicture = true;
    grid->Spacing = 3;
    grid->Cols = FReportsCols;
    grid->Rows = FReportsRows;
    for (const QString &path : reports) buildReportButton(grid, path);
}

void TReportCatalog::buildReportButton(TSetTouchBtn *grid, const QString &path)
{
    TTouchBtn *button = grid->Add();
    button->Name = path;
    try {
        rtl::TStringList props;
        readProperties(path, props);
        QString text = value(props, "Title") + QStringLiteral("\n\r\n\r");
        const QString comments = value(props, "Comments");
        if (!Trim(comments).isEmpty())
            text += QLatin1Char('\'') + QString(comments).replace(QLatin1String("'"), QLatin1String("''")) +
                    QLatin1Char('\'');
        button->Caption = Trim(text).isEmpty() ? FileNameOf(path) : text;
        if (FolderOf(path) == CustomReportPath) button->Caption += QStringLiteral(" (*)");
        button->SetPicture(_GetReportIcon(path));
    } catch (const std::exception &) {
        // The button is still built, with the path in its caption.
        button->Caption = QStringLiteral("***\r\n") + path;
    }
    button->Font->Assign(*FReportBtnFont);
    button->Color = ReportBtnColor;
    button->Hint = path;
    if (vcl::TBitBtnWithColor *face = button->Button) {
        face->SetPopupMenu(FPopupMenu.data());
        if (IsWorkbook(path)) {
            face->SetImages(Iconos16);
            face->SetHotImageIndex(0);
            face->SetMargin(3);
        }
    }
    const QPointer<QObject> self(this);
    button->OnClick = [this, self](vcl::TComponent *Sender) {
        if (self) FReportClick(Sender);
    };
    ++ReportsCount;
}

void TReportCatalog::FBtnCategClick(vcl::TComponent *)
{
    if (!StatusPanel || !FCategories->Selected) return;
    const TTouchBtn *selected = FCategories->Selected;
    const int count = selected->Child ? selected->Child->ItemCount() : 0;
    StatusPanel->SetText(
        QStringLiteral("Mostrando %1 informe(s) de la categoría '%2'").arg(count).arg(selected->Caption));
}

namespace TReportCatalogUnit {

void Register() { rtl::RegisterComponents("Talvor", {"TReportCatalog"}); }

} // namespace TReportCatalogUnit
