// The common base of the desktop windows: title band, button bar with OK and close buttons,
// status bar with a progress bar, window placement kept in an INI storage, keyboard handling
// through the application's message hook (Enter walks the fields), and the export of the
// focused grid or list.
#pragma once

#include "vcl/widgets/ActnList.h"
#include "vcl/widgets/ComCtrls.h"
#include "vcl/widgets/DB.h"
#include "vcl/widgets/ExtCtrls.h"
#include "vcl/widgets/Forms.h"
#include "vcl/widgets/Grids.h"
#include "vcl/widgets/JvAppStorage.h"
#include "vcl/widgets/JvEdits.h"
#include "vcl/widgets/Menus.h"
#include "vcl/widgets/StdCtrls.h"
#include "vcl/widgets/SynEdit.h"

#include <array>

// File extensions an export writer may offer, each list ended by an empty entry.
inline constexpr std::array<const char *, 3> ExcelExtensions{".xlsx", ".xls", ""};
inline constexpr std::array<const char *, 3> WordExtensions{".docx", ".doc", ""};
inline constexpr std::array<const char *, 3> TextExtensions{".csv", ".txt", ""};
inline constexpr std::array<const char *, 2> XmlExtensions{".xml", ""};
inline constexpr std::array<const char *, 3> HtmlExtensions{".html", ".htm", ""};

class TFBaseForm : public vcl::TForm {
public:
    // name: the form's design name (descendants pass theirs); a second live instance is named
    // name_1 and shares the first one's placement.
    explicit TFBaseForm(vcl::TComponent *AOwner, const QString &name = QStringLiteral("FBaseForm"));
    // When the owner is a base form, its hook is installed again first.
    ~TFBaseForm() override;
    std::string ClassName() const override { return "TFBaseForm"; }

    // Runs PrepareControls once every constructor has run, then OnCreate.
    void AfterConstruction() override;

    virtual void AppMessage(vcl::TMsg &Msg, bool &Handled);
    // The export writer; writes nothing here: a descendant replaces it.
    virtual void ExportDBGrid(vcl::TDBGrid *Grid, const QString &Name);
    virtual void ExportListView(vcl::TListView *ListView);
    virtual void ExportStrings(const QStringList &Lines, const QString &AClassName, const QString &ControlName,
                               const QString &TypePrefix);
    virtual void ExportListBox(vcl::TListBox *ListBox);
    virtual void ExportMemo(vcl::TMemo *Memo);
    virtual void ExportSynEdit(vcl::TSynEdit *SynEdit);
    virtual void ExportStringGrid(vcl::TStringGrid *StringGrid);
    virtual void PrepareControls();

    vcl::TMessageEvent FOldAppMessage;
    vcl::TModalResult FCloseResult = vcl::mrCancel;
    bool FTabbed = false;
    bool FAppWindow = true;
    bool FClosed = false;

    vcl::TPanel *pnBaseTop;
    vcl::TImage *imgBaseMain;
    vcl::TLabel *lbBaseCaption;
    vcl::TPanel *pnAPPColor;
    vcl::TPanel *pnBaseMain;
    vcl::TPanel *pnBaseBottom;
    vcl::TPanel *pnBottomBtns;
    vcl::TButton *btnOk;
    vcl::TButton *btnClose;
    vcl::TJvStatusBar *sbBaseMain;
    vcl::TProgressBar *pbProgreso;
    vcl::TJvAppIniFileStorage *aifsBase;
    vcl::TJvFormStorage *fsBaseForm;
    vcl::TActionList *aclBase;
    vcl::TAction *acOk;
    vcl::TAction *acClose;
    vcl::TAction *acTabbedForm;
    vcl::TAction *acEraseFSSections;
    vcl::TActionList *aclGrid;
    vcl::TAction *acExport;
    vcl::TPopupMenu *pmExport;
    vcl::TMenuItem *Export1;
    vcl::TPopupMenu *pmFormStorage;
    vcl::TMenuItem *MenuItem22;
    vcl::TJvDataSource *JvDataSource1;

    void FormCreate(vcl::TComponent *Sender);
    void FormShow(vcl::TComponent *Sender);
    void FormActivate(vcl::TComponent *Sender);
    void FormDeactivate(vcl::TComponent *Sender);
    void FormClose(vcl::TComponent *Sender, vcl::TCloseAction &Action);
    void acOkExecute(vcl::TComponent *Sender);
    void acCloseExecute(vcl::TComponent *Sender);
    void acCloseUpdate(vcl::TComponent *Sender);
    void acTabbedFormExecute(vcl::TComponent *Sender);
    void acTabbedFormUpdate(vcl::TComponent *Sender);
    void acEraseFSSectionsExecute(vcl::TComponent *Sender);
    void acEraseFSSectionsUpdate(vcl::TComponent *Sender);
    void acExportExecute(vcl::TComponent *Sender);
    void acExportUpdate(vcl::TComponent *Sender);
    // Progress of an export writer: uses the position and the text.
    void FOnExportProgress(vcl::TComponent *Sender, int Min, int Max, int Position, const QString &Text,
                           bool &AllowContinue);

    bool IsNumericText(const QString &Text) const;
    // Raises the list's index error when an item lacks the column's sub-item.
    bool IsNumericColumn(vcl::TListView *ListView, int Column) const;
    QString UniqueFieldName(vcl::TJvMemoryData *Table, const QString &Caption) const;
    int ExportItemIndex(vcl::TPopupMenu *Menu) const;
    void AddExportItems(vcl::TPopupMenu *Menu);

private:
    vcl::TMessageEvent hook();
    void addExport(vcl::TControl *control);
    void startProgress(int max);
    void endProgress();
};

// The unit's form variable (set by nothing in the system).
extern TFBaseForm *FBaseForm;
