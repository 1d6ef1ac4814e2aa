// The catalogue's actions, its popup menu and the handlers of report buttons.
#include "TReportCatalog.h"

#include "ReportCatalogFiles.h"

#include "rtl/FileNames.h"
#include "win32/shellapi.h"

#include <QApplication>
#include <QKeySequence>

using namespace reportcatalog;

namespace {

// Clears the re-entry flag however the handler ends, unless the catalogue went meanwhile.
class ReentryGuard {
public:
    // The flag is raised for the handler's whole run. Every report handler returns at once while
    // it is set, so a click or menu command arriving during a nested event loop is ignored rather
    // than run inside the first one.
    ReentryGuard(QObject *catalog, bool &flag) : catalog_(catalog), flag_(flag) { flag_ = true; }
    ~ReentryGuard()
    {
        // catalog_ is a QPointer, so if the catalogue was destroyed while the handler ran, the
        // flag reference points into freed memory and is not written.
        if (catalog_) flag_ = false;
    }
    // A copy would lower the flag in its own destructor while the original still guards.
    ReentryGuard(const ReentryGuard &) = delete;
    ReentryGuard &operator=(const ReentryGuard &) = delete;

private:
    QPointer<QObject> catalog_;
    bool &flag_;
};

// The widget under a screen point, passing over popup windows (the menu itself may still be
// on the screen there).
QWidget *widgetAtPoint(const QPoint &global)
{
    // A hit inside a popup window, such as the menu that has just closed but is still drawn, falls
    // through to the scan below.
    QWidget *widget = QApplication::widgetAt(global);
    if (widget && widget->window()->windowType() != Qt::Popup) return widget;
    // The first visible non-popup top-level window containing the point wins. Qt's list order need
    // not match stacking order when windows overlap.
    for (QWidget *top : QApplication::topLevelWidgets()) {
        if (!top->isVisible() || top->windowType() == Qt::Popup) continue;
        const QPoint local = top->mapFromGlobal(global);
        if (!top->rect().contains(local)) continue;
        QWidget *child = top->childAt(local);
        // childAt returns the deepest child; a point on the window's own area gives the window
        // itself.
        return child ? child : top;
    }
    return nullptr;
}

// The type and name check keeps a handler from acting when some other component is passed as the
// sender.
bool isAction(vcl::TComponent *Sender, const char *name)
{
    return dynamic_cast<vcl::TAction *>(Sender) && Sender->Name() == QLatin1String(name);
}

} // namespace

// Creates the action list, the popup menu and four actions. When the catalogue has no owner, each
// object is also recorded in FOwnedHere.
void TReportCatalog::FBuildActions()
{
    rtl::TComponent *owner = Owner();
    // keep returns its argument unchanged, so it can wrap each new expression.
    auto keep = [&](auto *object) {
        if (!owner) FOwnedHere.emplace_back(object);
        return object;
    };
    FActionList = keep(new vcl::TActionList(owner));
    FPopupMenu = keep(new vcl::TPopupMenu(owner));

    // The owner may outlive the catalogue, and so may its actions. Each bound handler therefore
    // calls into the catalogue only while self still points to it.
    const QPointer<QObject> self(this);
    using Handler = void (TReportCatalog::*)(vcl::TComponent *);
    auto bind = [this, self](Handler handler) {
        return [this, self, handler](vcl::TComponent *Sender) {
            if (self) (this->*handler)(Sender);
        };
    };
    struct ActionSpec {
        const char *name;
        const char *caption;
        Handler execute;
    };
    // The entries' order is the menu's order: edit, open, open original. Refresh gets no menu
    // item.
    const ActionSpec specs[] = {
        {"acEditReport", "Editar Informe", &TReportCatalog::FEditReportExecute},
        {"acOpenReport", "Abrir Informe", &TReportCatalog::FOpenReportExecute},
        {"acOpenSourceReport", "Abrir Informe Original", &TReportCatalog::FOpenSourceReportExecute},
        {"acRefresh", "Recargar", &TReportCatalog::FRefreshExecute},
    };
    for (const ActionSpec &spec : specs) {
        vcl::TAction *action = keep(new vcl::TAction(owner));
        action->SetName(QLatin1String(spec.name));
        action->SetCaption(QString::fromUtf8(spec.caption));
        action->OnExecute = bind(spec.execute);
        action->SetActionList(FActionList.data());
        // Only "open original" needs an update handler; it enables the action for custom reports
        // alone.
        if (spec.execute == &TReportCatalog::FOpenSourceReportExecute)
            action->OnUpdate = bind(&TReportCatalog::FOpenSourceReportUpdate);
        // Refresh is given F5 instead of a menu entry.
        if (spec.execute == &TReportCatalog::FRefreshExecute)
            action->SetShortCut(QKeySequence(Qt::Key_F5));
        else {
            auto *item = new vcl::TMenuItem(FPopupMenu.data());
            item->SetAction(action);
            FPopupMenu->Add(item);
        }
    }
}

// Returns the report button under the point where the popup menu was opened. The result is null
// when there is no menu, no widget there, or the widget is not a report face.
vcl::TBitBtnWithColor *TReportCatalog::popupFace() const
{
    if (!FPopupMenu) return nullptr;
    QWidget *widget = widgetAtPoint(FPopupMenu->PopupPoint());
    return widget ? dynamic_cast<vcl::TBitBtnWithColor *>(vcl::ControlOf(widget)) : nullptr;
}

// Workbooks are opened through the shell's "open" verb, and the event is not called. Any other
// path goes to the host's handler.
void TReportCatalog::openReport(const TOnSelectReport &event, const QString &path)
{
    if (IsWorkbook(path)) {
        win32::ShellExecute("open", rtl::EncodeFileName(path), "", "", win32::SW_SHOW);
        return;
    }
    // The copy keeps the function object alive if the handler reassigns the event while it runs.
    const TOnSelectReport handler = event; // the handler may replace the event
    handler(EventSender, path);
}

void TReportCatalog::FReportClick(vcl::TComponent *Sender)
{
    if (FInReportHandler) return;
    ReentryGuard guard(this, FInReportHandler);
    auto *face = dynamic_cast<vcl::TBitBtnWithColor *>(Sender);
    if (!face || !OnReportClick) return;
    // A face's hint holds the path of its report.
    openReport(OnReportClick, face->Hint());
}

void TReportCatalog::FEditReportExecute(vcl::TComponent *)
{
    if (FInReportHandler) return;
    ReentryGuard guard(this, FInReportHandler);
    vcl::TBitBtnWithColor *face = popupFace();
    if (!face || !OnReportEdit) return;
    openReport(OnReportEdit, face->Hint());
}

void TReportCatalog::FOpenReportExecute(vcl::TComponent *Sender)
{
    if (FInReportHandler) return;
    ReentryGuard guard(this, FInReportHandler);
    // Unlike edit, opening requires the sender to be the acOpenReport action itself.
    if (!isAction(Sender, "acOpenReport") || !OnReportClick) return;
    vcl::TBitBtnWithColor *face = popupFace();
    if (!face) return;
    openReport(OnReportClick, face->Hint());
}

void TReportCatalog::FOpenSourceReportExecute(vcl::TComponent *Sender)
{
    if (FInReportHandler) return;
    ReentryGuard guard(this, FInReportHandler);
    if (!isAction(Sender, "acOpenSourceReport") || !OnReportClick) return;
    vcl::TBitBtnWithColor *face = popupFace();
    if (!face) return;
    QString path = face->Hint();
    // A custom report maps to the file of the same name under ReportPath. For example,
    // CustomReportPath + "ventas.rpt" becomes ReportPath + "ventas.rpt". This path skips
    // openReport's workbook check and always goes to OnReportClick.
    if (FolderOf(path) == CustomReportPath) path = ReportPath + FileNameOf(path);
    const TOnSelectReport handler = OnReportClick;
    handler(EventSender, path);
}

void TReportCatalog::FOpenSourceReportUpdate(vcl::TComponent *Sender)
{
    if (!isAction(Sender, "acOpenSourceReport")) return;
    vcl::TBitBtnWithColor *face = popupFace();
    // The action is disabled when there is no face under the popup point.
    static_cast<vcl::TAction *>(Sender)->SetEnabled(face && FolderOf(face->Hint()) == CustomReportPath);
}

// Rebuilds the catalogue's reports.
void TReportCatalog::FRefreshExecute(vcl::TComponent *) { GetReports(); }
