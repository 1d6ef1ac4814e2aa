// The report catalogue: a folder of report files (".rpt" and workbooks) shown as two touch-
// button grids on two panels of the host form, the categories and, for the selected one,
// its reports. A report's document properties give its category (Subject), its caption
// (Title and Comments) and the text that the search criteria look in; the folder's
// categories file gives each category its caption, order, colour and icon. A custom folder
// may hold changed copies that replace the reports of the same file name.
#pragma once

#include "ReportCatalogFiles.h"
#include "TRptCategories.h"
#include "TSetTouchBtn.h"

#include "rtl/StringList.h"
#include "vcl/Font.h"
#include "vcl/Graphics.h"
#include "vcl/ImgList.h"
#include "vcl/widgets/ActnList.h"
#include "vcl/widgets/ComCtrls.h"
#include "vcl/widgets/ExtCtrls.h"
#include "vcl/widgets/Menus.h"
#include "vcl/widgets/StdCtrls.h"

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

// A report is to be opened or edited; ReportName is its full path.
using TOnSelectReport = std::function<void(vcl::TComponent *Sender, const QString &ReportName)>;

class TReportCatalog : public QObject, public vcl::TComponent {
public:
    // The action list and the popup menu are made with AOwner as their owner (the host form,
    // so that F5 works in its window); without an owner the catalogue keeps them itself.
    explicit TReportCatalog(vcl::TComponent *AOwner);
    ~TReportCatalog() override;
    std::string ClassName() const override { return "TReportCatalog"; }

    // --- published
    std::uint16_t CategoriesCols() const { return FCategoriesCols; }
    std::uint16_t CategoriesRows() const { return FCategoriesRows; }
    std::uint16_t ReportsCols() const { return FReportsCols; }
    std::uint16_t ReportsRows() const { return FReportsRows; }
    // Store the value, 0 as 1; they take effect at the next GetReports.
    void _SetCategoriesCols(std::uint16_t Value);
    void _SetCategoriesRows(std::uint16_t Value);
    void _SetReportsCols(std::uint16_t Value);
    void _SetReportsRows(std::uint16_t Value);

    QString CategoriesFileName = QStringLiteral("categorias.xml");
    QString Caption = QStringLiteral("INFORMES DISPONIBLES:");
    QPointer<vcl::TLabel> CaptionLabel;
    QPointer<vcl::TPanel> OwnerPanelCategories;
    QPointer<vcl::TPanel> OwnerPanelReports;
    vcl::TColor ReportBtnColor = vcl::clBtnFace;
    vcl::TColor CategoriesDefBtnColor = vcl::clBtnFace;
    // The catalogue's own fonts; the setters copy the given font.
    vcl::TFont *CategoryBtnFont() const { return FCategoryBtnFont.get(); }
    vcl::TFont *ReportBtnFont() const { return FReportBtnFont.get(); }
    void _SetCategoryBtnFont(const vcl::TFont &Value) { FCategoryBtnFont->Assign(Value); }
    void _SetReportBtnFont(const vcl::TFont &Value) { FReportBtnFont->Assign(Value); }
    vcl::TImageList *Iconos16 = nullptr;
    TOnSelectReport OnReportClick;
    TOnSelectReport OnReportEdit;

    // --- public
    // Report folder, always ending in "/".
    QString ReportPath;
    // Custom folder, ending in "/" once set.
    QString CustomReportPath;
    // The trimmed search text.
    QString SearchCriteria;
    // Report buttons built by the last GetReports.
    std::int32_t ReportsCount = 0;
    bool SearchSubFolders = false;
    // Passed as Sender to OnReportClick and OnReportEdit; never set by the catalogue.
    vcl::TComponent *EventSender = nullptr;
    vcl::TStatusPanel *StatusPanel = nullptr;

    // Raise rtl::Exception "Directorio <value> no existente" for a missing folder, and
    // _SetReportPath "Fichero de categorías <file> no existente" when the folder has no
    // categories file (the folder is taken all the same, the categories loaded before stay).
    void _SetReportPath(const QString &Value);
    void _SetCustomReportPath(const QString &Value);
    // Rebuilds the grids when the trimmed text differs from SearchCriteria.
    void _SetSearchCriteria(const QString &Value);

    // Discards both grids and builds them again from the report folder. Called again while it
    // runs (the grids let messages through), it notes the call and runs once more after the
    // current rebuild ends; called while the catalogue is being freed, it does nothing.
    void GetReports();
    void FClearReportList();
    bool _ReportFitsCriteria(const rtl::TStringList &Props) const;
    // The picture beside a report: the report's path with ".png", ".ico", ".jpg" or ".bmp"
    // in place of its extension; empty when there is none.
    QString _GetReportIcon(const QString &Path) const;
    // The category of the key (compared exactly) in the categories loaded last by any
    // catalogue of the process; empty when there is none.
    std::shared_ptr<IXMLCategoryType> FindCategory(const QString &Key) const;
    // Ascending Order of the categories of the two keys of the category list (0 for a key
    // without a category or without a readable order): -1, 0 or 1.
    int CompareCategories(int Index1, int Index2) const;

    // Handlers.
    void FReportClick(vcl::TComponent *Sender);
    void FBtnCategClick(vcl::TComponent *Sender);
    void FEditReportExecute(vcl::TComponent *Sender);
    void FOpenReportExecute(vcl::TComponent *Sender);
    void FOpenSourceReportUpdate(vcl::TComponent *Sender);
    void FOpenSourceReportExecute(vcl::TComponent *Sender);
    void FRefreshExecute(vcl::TComponent *Sender);

    // The owned objects, for hosts and tests.
    TSetTouchBtn *CategoryGrid() const { return FCategories.get(); }
    vcl::TActionList *ActionList() const { return FActionList; }
    vcl::TPopupMenu *PopupMenu() const { return FPopupMenu; }
    // The categories this catalogue loaded last.
    std::shared_ptr<IXMLRptCategoriesType> Categories() const { return FRptCategories; }
    // The category keys with their report paths, in the order of the last GetReports.
    const std::vector<std::pair<QString, QStringList>> &CategoryList() const { return FCategoryList; }

private:
    void FBuildActions();
    // One rebuild of both grids; false when the catalogue was freed while it let messages
    // through.
    bool rebuild();
    // One listed report: the file read (its custom copy when there is one), the identity,
    // size and times of that file when the read began, and what its properties gave.
    struct ReportRead {
        QString Report;
        bool Readable = false;
        rtl::TStringList Props;
        std::optional<reportcatalog::TFileStamp> Stamp;
        bool Fits = false;
    };
    // Reads on the calling thread; safe on several at once while FReadCache is not changed.
    ReportRead readReport(const QString &file, bool openXml) const;
    // Reads every listed report, on several threads when there are many.
    std::vector<ReportRead> readReports(const std::vector<std::pair<QString, bool>> &files) const;
    void groupReport(const ReportRead &read);
    void buildCategoryButton(int index, reportcatalog::TReportIcons &icons);
    void buildReportButton(TSetTouchBtn *grid, const QString &path, reportcatalog::TReportIcons &icons);
    // The report face under the point at which the popup menu was opened last.
    vcl::TBitBtnWithColor *popupFace() const;
    // Opens a workbook with its handler, or raises the event with the path.
    void openReport(const TOnSelectReport &event, const QString &path);
    int indexOfCategory(const QString &key) const;

    std::uint16_t FCategoriesCols = 5;
    std::uint16_t FCategoriesRows = 1;
    std::uint16_t FReportsCols = 5;
    std::uint16_t FReportsRows = 8;
    std::unique_ptr<vcl::TFont> FCategoryBtnFont;
    std::unique_ptr<vcl::TFont> FReportBtnFont;
    std::unique_ptr<TSetTouchBtn> FCategories;
    // Keys compared without regard to letter case; unsorted.
    std::vector<std::pair<QString, QStringList>> FCategoryList;
    // Folded key -> index in FCategoryList, while the reports are grouped.
    QHash<QString, int> FCategoryIndex;
    // What the grouping read of each report, for its button (one read per report and rebuild).
    struct ReportText {
        bool Readable = false;
        QString Title, Comments;
    };
    QHash<QString, ReportText> FReportTexts;
    // What the last rebuild read of each report, reused while the file's stamp is unchanged.
    QHash<QString, ReportRead> FReadCache;
    QPointer<vcl::TActionList> FActionList;
    QPointer<vcl::TPopupMenu> FPopupMenu;
    // Held here only when the catalogue has no owner to hold them.
    std::vector<std::unique_ptr<QObject>> FOwnedHere;
    std::shared_ptr<IXMLRptCategoriesType> FRptCategories;
    bool FInReportHandler = false;
    bool FRebuilding = false;
    bool FRebuildPending = false;
    bool FDestroying = false;
};

namespace TReportCatalogUnit {
// Puts TReportCatalog on the palette page "Talvor".
void Register();
} // namespace TReportCatalogUnit
