#include "TReportCatalog.h"

#include "ReportCatalogFiles.h"
#include "uDocumentProperties.h"
#include "uVistaPaths.h"

#include "rtl/ComponentPalette.h"
#include "rtl/FileNames.h"
#include "rtl/IOUtils.h"
#include "rtl/SysUtils.h"
#include "vcl/ColorNames.h"
#include "vcl/widgets/Forms.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <future>
#include <mutex>
#include <numeric>
#include <system_error>
#include <thread>
#include <unordered_map>

using namespace reportcatalog;

namespace {

// The categories loaded last by any catalogue of the process; every catalogue looks its
// categories up here, through an index by ID made at the first lookup after a load or after
// the start of a rebuild (which sees what changed in memory since).
struct ProcessCategories {
    std::shared_ptr<IXMLRptCategoriesType> categories;
    std::unordered_map<std::string, std::shared_ptr<IXMLCategoryType>> byId; // the first of each ID
    bool indexed = false;

    void set(std::shared_ptr<IXMLRptCategoriesType> loaded)
    {
        categories = std::move(loaded);
        byId.clear();
        indexed = false;
    }
    void index()
    {
        byId.clear();
        indexed = true;
        if (!categories) return;
        // Every item first: reading an ID may add an empty one, and the collection lists its
        // items again after any change.
        std::vector<std::shared_ptr<IXMLCategoryType>> items;
        const int count = categories->Count();
        items.reserve(std::size_t(count));
        for (int i = 0; i < count; ++i) items.push_back(categories->Get_Category(i));
        for (const auto &category : items) {
            if (!category) continue;
            std::string id;
            // A missing or empty ID reads as the empty key; an ID that is no plain text
            // matches nothing. Either way one bad entry does not empty the catalogue.
            try {
                id = category->Get_ID();
            } catch (const xml::EVariantTypeCastError &) {
                id.clear();
            } catch (const xml::EXMLDocError &) {
                continue;
            }
            byId.emplace(std::move(id), category);
        }
    }
};

ProcessCategories &processCategories()
{
    static ProcessCategories categories;
    return categories;
}

// Restores the normal cursor however GetReports ends.
struct HourGlass {
    HourGlass() { vcl::Screen()->SetCursor(vcl::crHourGlass); }
    ~HourGlass() { vcl::Screen()->SetCursor(vcl::crDefault); }
    HourGlass(const HourGlass &) = delete;
    HourGlass &operator=(const HourGlass &) = delete;
};

// Redraw of both panels held for a whole rebuild and resumed once at its end: the grids
// built on a held panel leave it as they found it, instead of switching it (which walks
// every face on it) once per report grid.
class RedrawHold {
public:
    RedrawHold(std::initializer_list<QWidget *> panels)
    {
        for (QWidget *panel : panels)
            if (panel && panel->updatesEnabled()) {
                panel->setUpdatesEnabled(false);
                held_.emplace_back(panel);
            }
    }
    ~RedrawHold()
    {
        for (const QPointer<QWidget> &panel : held_)
            if (panel) {
                panel->setUpdatesEnabled(true);
                panel->update();
            }
    }
    RedrawHold(const RedrawHold &) = delete;
    RedrawHold &operator=(const RedrawHold &) = delete;

private:
    std::vector<QPointer<QWidget>> held_;
};

// The value of the line of that name, as TStringList::Values finds it (letter case ignored;
// the names are ASCII), without a code-page conversion per line and call.
QString value(const rtl::TStringList &props, const char *name)
{
    const std::size_t length = std::strlen(name);
    for (int i = 0; i < props.Count(); ++i) {
        const std::string &line = props[i];
        if (line.size() > length && line[length] == '=' &&
            std::equal(name, name + length, line.begin(), [](char a, char b) {
                const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; };
                return lower(a) == lower(b);
            }))
            return QString::fromStdString(line.substr(length + 1));
    }
    return {};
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
    if (!rtl::DirectoryExists(rtl::EncodeFileName(Value)))
        throw rtl::Exception("Directorio " + Value.toStdString() + " no existente");
    ReportPath = Value;
    if (!ReportPath.endsWith(QLatin1Char('/'))) ReportPath += QLatin1Char('/');
    // The folder already ends in a separator, so the path holds two, as it always has.
    const QString file = ReportPath + QLatin1Char('/') + CategoriesFileName;
    if (!rtl::FileExists(rtl::EncodeFileName(file)))
        throw rtl::Exception("Fichero de categorías " + file.toStdString() + " no existente");
    FRptCategories = LoadRptCategories(rtl::EncodeFileName(file));
    processCategories().set(FRptCategories);
}

void TReportCatalog::_SetCustomReportPath(const QString &Value)
{
    if (!rtl::DirectoryExists(rtl::EncodeFileName(Value)))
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

void TReportCatalog::FClearReportList()
{
    FCategoryList.clear();
    FCategoryIndex.clear();
    FReportTexts.clear();
}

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
    ProcessCategories &shared = processCategories();
    if (!shared.categories) return nullptr;
    if (!shared.indexed) shared.index();
    const auto it = shared.byId.find(Key.toStdString());
    return it == shared.byId.end() ? nullptr : it->second;
}

int TReportCatalog::CompareCategories(int Index1, int Index2) const
{
    const int order1 = CategoryOrder(FindCategory(FCategoryList.at(size_t(Index1)).first));
    const int order2 = CategoryOrder(FindCategory(FCategoryList.at(size_t(Index2)).first));
    return order1 < order2 ? -1 : order1 > order2 ? 1 : 0;
}

int TReportCatalog::indexOfCategory(const QString &key) const
{
    const auto it = FCategoryIndex.find(key.toCaseFolded());
    return it == FCategoryIndex.end() ? -1 : it.value();
}

TReportCatalog::ReportRead TReportCatalog::readReport(const QString &file, bool openXml) const
{
    ReportRead read;
    read.Report = file;
    // Without a custom folder there is nothing to replace the report with.
    if (!CustomReportPath.isEmpty()) {
        const QString custom = CustomReportPath + FileNameOf(file);
        if (rtl::FileExists(rtl::EncodeFileName(custom))) read.Report = custom;
    }
    // Taken before the read: a file changed while it is read is read again next time.
    read.Stamp = StampOf(read.Report);
    const auto cached = read.Stamp ? FReadCache.constFind(read.Report) : FReadCache.constEnd();
    if (cached != FReadCache.constEnd() && cached->Stamp == read.Stamp) {
        read.Readable = true;
        read.Props = cached->Props;
    } else {
        try {
            if (openXml)
                ReadOpenXmlProperties(rtl::EncodeFileName(read.Report), read.Props);
            else
                ReadDocumentProperties(rtl::EncodeFileName(read.Report), read.Props);
            read.Readable = true;
        } catch (const std::exception &) {
            // An unreadable report goes under the empty subject and gets the "***" caption
            // when its button is built; the other reports still show. It is read again next
            // time (another reader may have held it).
            read.Props.Clear();
            read.Stamp.reset();
        }
    }
    read.Fits = _ReportFitsCriteria(read.Props);
    return read;
}

std::vector<TReportCatalog::ReportRead> TReportCatalog::readReports(
    const std::vector<std::pair<QString, bool>> &files) const
{
    std::vector<ReportRead> reads(files.size());
    // Each read opens its own file and keeps no state, so they run on every core; a few
    // reports are not worth the threads.
    constexpr std::size_t PerThread = 64;
    const std::size_t threads =
        std::min<std::size_t>(std::max(1u, std::thread::hardware_concurrency()), files.size() / PerThread);
    std::atomic<std::size_t> next{0};
    std::exception_ptr failure;
    std::mutex failureLock;
    const auto work = [&] {
        try {
            for (std::size_t i; (i = next++) < files.size();) reads[i] = readReport(files[i].first, files[i].second);
        } catch (...) {
            const std::lock_guard<std::mutex> lock(failureLock);
            if (!failure) failure = std::current_exception();
            next = files.size();
        }
    };
    std::vector<std::thread> pool;
    pool.reserve(threads);
    // A thread refused (a pids limit, TasksMax, RLIMIT_NPROC) is no error: the reads go on
    // with the threads that started, this one included.
    try {
        for (std::size_t t = 1; t < threads; ++t) pool.emplace_back(work);
    } catch (const std::system_error &) {
    }
    work();
    for (std::thread &t : pool) t.join();
    if (failure) std::rethrow_exception(failure);
    // Two reads of one file at once keep each other out (its lock), as when two listed
    // reports have the same custom copy: what failed is read once more, alone.
    if (!pool.empty())
        for (std::size_t i = 0; i < files.size(); ++i)
            if (!reads[i].Readable) reads[i] = readReport(files[i].first, files[i].second);
    return reads;
}

void TReportCatalog::groupReport(const ReportRead &read)
{
    FReportTexts.insert(read.Report, read.Readable ? ReportText{true, value(read.Props, "Title"),
                                                                value(read.Props, "Comments")}
                                                   : ReportText{});
    if (!read.Fits) return;
    const QString key = value(read.Props, "Subject");
    const int index = indexOfCategory(key);
    if (index >= 0) {
        FCategoryList[size_t(index)].second.append(read.Report);
    } else {
        FCategoryIndex.insert(key.toCaseFolded(), int(FCategoryList.size()));
        FCategoryList.emplace_back(key, QStringList{read.Report});
    }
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
    const RedrawHold hold{OwnerPanelCategories.data(), OwnerPanelReports.data()};
    ReportsCount = 0;
    FClearReportList();
    FCategories->Clear();
    if (!self) return false;
    HourGlass hourGlass;
    processCategories().indexed = false;

    // Names are bytes: one that is not UTF-8 (a share mounted in an 8-bit code page) keeps
    // them through the text and back, so its path still leads to the file.
    const std::string folder = rtl::EncodeFileName(ReportPath);
    const rtl::TSearchOption option = SearchSubFolders ? rtl::soAllDirectories : rtl::soTopDirectoryOnly;
    // The four listings at once: each walks the whole folder.
    // A listing no thread can be started for runs on this thread when it is waited for.
    const auto listing = [&](const char *mask) {
        const auto list = [&folder, option, mask] { return rtl::TDirectory::GetFiles(folder, mask, option); };
        try {
            return std::async(std::launch::async, list);
        } catch (const std::system_error &) {
            return std::async(std::launch::deferred, list);
        }
    };
    std::future<std::vector<std::string>> listings[] = {listing("*.rpt"), listing("*.xlsm"), listing("*.xlsx"),
                                                        listing("*.xls")};
    for (auto &l : listings) l.wait(); // all of them end before an error of one leaves here
    const std::vector<std::string> rpt = listings[0].get();
    const std::vector<std::string> xlsm = listings[1].get();
    const std::vector<std::string> xlsx = listings[2].get();
    const std::vector<std::string> xls = listings[3].get();

    std::vector<std::pair<QString, bool>> files;
    files.reserve(rpt.size() + xls.size() + xlsm.size() + xlsx.size());
    for (const auto &f : rpt) files.emplace_back(rtl::DecodeFileName(f), false);
    for (const auto &f : xls) files.emplace_back(rtl::DecodeFileName(f), false);
    for (const auto &f : xlsm) files.emplace_back(rtl::DecodeFileName(f), true);
    for (const auto &f : xlsx) files.emplace_back(rtl::DecodeFileName(f), true);
    std::vector<ReportRead> reads = readReports(files);
    QHash<QString, ReportRead> kept;
    kept.reserve(qsizetype(reads.size()));
    for (ReportRead &read : reads) {
        groupReport(read);
        if (read.Stamp) kept.insert(read.Report, std::move(read));
    }
    FReadCache = std::move(kept);

    FCategories->Host = OwnerPanelCategories.data();
    FCategories->CaptionWithPicture = true;
    FCategories->Cols = FCategoriesCols;
    FCategories->Rows = FCategoriesRows;
    FCategories->Spacing = 3;
    FCategories->PagingColor = CategoriesDefBtnColor;
    // Categories of equal order keep the order in which they were met. Each order is read
    // once (as CompareCategories reads it), not once per comparison.
    std::vector<int> orders(FCategoryList.size());
    for (size_t i = 0; i < FCategoryList.size(); ++i) orders[i] = CategoryOrder(FindCategory(FCategoryList[i].first));
    std::vector<int> sorted(FCategoryList.size());
    std::iota(sorted.begin(), sorted.end(), 0);
    std::stable_sort(sorted.begin(), sorted.end(), [&orders](int a, int b) { return orders[size_t(a)] < orders[size_t(b)]; });
    std::vector<std::pair<QString, QStringList>> list;
    for (int i : sorted) list.push_back(std::move(FCategoryList[size_t(i)]));
    FCategoryList = std::move(list);
    FCategoryIndex.clear(); // the grouping is done

    // Pictures beside the reports: each folder listed once for this rebuild.
    TReportIcons icons;
    for (size_t i = 0; i < FCategoryList.size(); ++i) buildCategoryButton(int(i), icons);
    FReportTexts.clear();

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

void TReportCatalog::buildCategoryButton(int index, TReportIcons &icons)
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
            button->SetPicture(rtl::DecodeFileName(paths->CommonAppDataPath() + paths->SecondSubFolder) +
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
    for (const QString &path : reports) buildReportButton(grid, path, icons);
}

void TReportCatalog::buildReportButton(TSetTouchBtn *grid, const QString &path, TReportIcons &icons)
{
    TTouchBtn *button = grid->Add();
    button->Name = path;
    try {
        // The texts read when the report was grouped, moments ago (every listed report was).
        const ReportText read = FReportTexts.value(path);
        if (!read.Readable) throw rtl::Exception("the properties of '" + path.toStdString() + "' cannot be read");
        QString text = read.Title + QStringLiteral("\n\r\n\r");
        const QString &comments = read.Comments;
        if (!Trim(comments).isEmpty())
            text += QLatin1Char('\'') + QString(comments).replace(QLatin1String("'"), QLatin1String("''")) +
                    QLatin1Char('\'');
        button->Caption = Trim(text).isEmpty() ? FileNameOf(path) : text;
        if (FolderOf(path) == CustomReportPath) button->Caption += QStringLiteral(" (*)");
        // The cache name of the picture follows the face size: Refresh works it out when the
        // face is shown.
        button->PictureFile = icons.Of(path);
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
