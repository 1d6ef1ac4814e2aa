/*
 * Builds the form that other windows derive from: a top band with an image, a caption and a
 * coloured strip, an empty main panel for descendants, a bottom band whose OK and Close buttons
 * run actions, and a status bar with a hidden progress bar. The window's placement is kept in an
 * ini-file storage under a path made from the form's name. While the form is shown and active,
 * AppMessage is installed as the application's message handler and rewrites or consumes key
 * presses. FormShow saves the handler that was there before; FormDeactivate, FormClose and
 * acCloseExecute put it back, so FormShow must run first.
 */
#include "uFBaseForm.h"

#include "uFResources.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

using namespace vcl;

TFBaseForm *FBaseForm = nullptr;

namespace {

// Actions and buttons take their images from the shared resources module. When FResources does not
// exist yet, they get no image list.
const TImageList *actionImages() { return FResources ? FResources->imlBaseActions22px : nullptr; }

} // namespace

// The components are made here in a fixed order. Event handlers are bound only after every control
// exists. The form storage is loaded only after that, and its path is adjusted last.
TFBaseForm::TFBaseForm(TComponent *AOwner, const QString &name) : TForm(AOwner, name)
{
    SetCaption(QStringLiteral("Form Title"));
    resize(667, 643);
    SetControlColor(this, clWindow);
    QFont arial(QStringLiteral("Arial"));
    arial.setPixelSize(13);
    setFont(arial);

    // Non-visual components first: the bands refer to them.
    aclBase = new TActionList(this);
    aclBase->SetName(QStringLiteral("aclBase"));
    aclBase->SetImages(actionImages());
    acOk = NewAction(aclBase, QStringLiteral("acOk"), QStringLiteral("&Aceptar"), 138);
    acClose = NewAction(aclBase, QStringLiteral("acClose"), QStringLiteral("Cerrar"), 0);
    acTabbedForm = NewAction(aclBase, QStringLiteral("acTabbedForm"), QStringLiteral("acTabbedForm"), 171);
    acTabbedForm->SetHint(QStringLiteral("Enviar ventana actual a vista de pestañas"));
    acEraseFSSections = NewAction(aclBase, QStringLiteral("acEraseFSSections"),
                                  QStringLiteral("Restaurar configuración de ventana"), 139);
    acEraseFSSections->SetHint(QStringLiteral("Elimina la configuración personalizada de esta ventana"));
    aclGrid = new TActionList(this);
    aclGrid->SetName(QStringLiteral("aclGrid"));
    aclGrid->SetImages(actionImages());
    acExport = NewAction(aclGrid, QStringLiteral("acExport"), QStringLiteral("Exportar"), 87);
    acExport->SetShortCut(QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_E));

    pmExport = new TPopupMenu(this);
    pmExport->SetName(QStringLiteral("pmExport"));
    Export1 = new TMenuItem(pmExport);
    Export1->SetName(QStringLiteral("Export1"));
    Export1->SetAction(acExport);
    pmExport->Add(Export1);
    pmFormStorage = new TPopupMenu(this);
    pmFormStorage->SetName(QStringLiteral("pmFormStorage"));
    MenuItem22 = new TMenuItem(pmFormStorage);
    MenuItem22->SetName(QStringLiteral("MenuItem22"));
    MenuItem22->SetAction(acEraseFSSections);
    pmFormStorage->Add(MenuItem22);

    aifsBase = new TJvAppIniFileStorage(this);
    aifsBase->SetName(QStringLiteral("aifsBase"));
    aifsBase->DefaultSection = QStringLiteral("CONF_VISUAL");
    aifsBase->Location = flCustom;
    aifsBase->AutoFlush = true;
    aifsBase->AutoReload = true;
    aifsBase->SynchronizeFlushReload = true;
    aifsBase->BooleanStringTrueValues = QStringLiteral("TRUE, YES, Y");
    aifsBase->BooleanStringFalseValues = QStringLiteral("FALSE, NO, N");
    fsBaseForm = new TJvFormStorage(this);
    fsBaseForm->SetName(QStringLiteral("fsBaseForm"));
    fsBaseForm->SetAppStorage(aifsBase);
    fsBaseForm->SetAppStoragePath(QStringLiteral("%FORM_NAME%\\"));
    JvDataSource1 = new TJvDataSource(this);
    JvDataSource1->SetName(QStringLiteral("JvDataSource1"));

    auto *formLayout = new QVBoxLayout(this);
    formLayout->setContentsMargins(0, 0, 0, 0);
    formLayout->setSpacing(0);

    pnBaseTop = new TPanel(this, this);
    pnBaseTop->SetName(QStringLiteral("pnBaseTop"));
    pnBaseTop->setFixedHeight(63);
    pnBaseTop->SetColor(clWindow);
    pnBaseTop->SetPopupMenu(pmFormStorage);
    imgBaseMain = new TImage(this, pnBaseTop);
    imgBaseMain->SetName(QStringLiteral("imgBaseMain"));
    imgBaseMain->setGeometry(5, 5, 48, 48);
    imgBaseMain->AutoSize = true;
    imgBaseMain->setAttribute(Qt::WA_TranslucentBackground); // transparent
    lbBaseCaption = new TLabel(this, pnBaseTop);
    lbBaseCaption->SetName(QStringLiteral("lbBaseCaption"));
    lbBaseCaption->SetCaption(QStringLiteral("Form Title"));
    QFont arialBlack(QStringLiteral("Arial Black"));
    arialBlack.setPixelSize(20);
    arialBlack.setWeight(QFont::Black);
    lbBaseCaption->setFont(arialBlack);
    SetFontColor(lbBaseCaption, 0x626262);
    lbBaseCaption->move(65, 14);
    lbBaseCaption->adjustSize();
    pnAPPColor = new TPanel(this, pnBaseTop);
    pnAPPColor->SetName(QStringLiteral("pnAPPColor"));
    pnAPPColor->SetBevelOuter(bvNone);
    pnAPPColor->setFixedHeight(5);
    auto *topLayout = new QVBoxLayout(pnBaseTop);
    topLayout->setContentsMargins(0, 0, 0, 0);
    topLayout->addStretch(1);
    topLayout->addWidget(pnAPPColor);
    formLayout->addWidget(pnBaseTop);

    pnBaseMain = new TPanel(this, this);
    pnBaseMain->SetName(QStringLiteral("pnBaseMain"));
    pnBaseMain->SetColor(clWindow);
    formLayout->addWidget(pnBaseMain, 1);

    pnBaseBottom = new TPanel(this, this);
    pnBaseBottom->SetName(QStringLiteral("pnBaseBottom"));
    pnBaseBottom->setFixedHeight(41);
    pnBaseBottom->SetPopupMenu(pmFormStorage);
    pnBottomBtns = new TPanel(this, pnBaseBottom);
    pnBottomBtns->SetName(QStringLiteral("pnBottomBtns"));
    pnBottomBtns->SetBevelOuter(bvNone);
    pnBottomBtns->setFixedWidth(235);
    auto *bottomLayout = new QHBoxLayout(pnBaseBottom);
    bottomLayout->setContentsMargins(0, 0, 0, 0);
    bottomLayout->addStretch(1);
    bottomLayout->addWidget(pnBottomBtns);
    btnOk = new TButton(this, pnBottomBtns);
    btnOk->SetName(QStringLiteral("btnOk"));
    btnOk->setGeometry(15, 4, 100, 30);
    btnOk->SetImages(actionImages());
    btnOk->SetImageMarginLeft(10);
    btnOk->SetAction(acOk);
    btnClose = new TButton(this, pnBottomBtns);
    btnClose->SetName(QStringLiteral("btnClose"));
    btnClose->setGeometry(125, 4, 100, 30);
    btnClose->SetImages(actionImages());
    btnClose->SetImageMarginLeft(10);
    btnClose->SetAction(acClose);
    btnClose->SetTabStop(false);
    formLayout->addWidget(pnBaseBottom);

    sbBaseMain = new TJvStatusBar(this, this);
    sbBaseMain->SetName(QStringLiteral("sbBaseMain"));
    TStatusPanel *panel0 = sbBaseMain->AddPanel();
    panel0->Style = psOwnerDraw;
    panel0->SetWidth(120);
    TStatusPanel *panel1 = sbBaseMain->AddPanel();
    panel1->Style = psOwnerDraw;
    panel1->SetWidth(100);
    panel1->SetAlignment(Qt::AlignHCenter);
    TStatusPanel *panel2 = sbBaseMain->AddPanel();
    panel2->SetWidth(50);
    // The bar has no parent here. SetControl places it in the second status panel, and it stays
    // hidden until something shows it.
    pbProgreso = new TProgressBar(this, nullptr);
    pbProgreso->SetName(QStringLiteral("pbProgreso"));
    panel1->SetControl(pbProgreso, 1, 2);
    pbProgreso->hide();
    formLayout->addWidget(sbBaseMain);

    OnCreate = [this](TComponent *s) { FormCreate(s); };
    OnShow = [this](TComponent *s) { FormShow(s); };
    OnActivate = [this](TComponent *s) { FormActivate(s); };
    OnDeactivate = [this](TComponent *s) { FormDeactivate(s); };
    OnClose = [this](TComponent *s, TCloseAction &a) { FormClose(s, a); };
    acOk->OnExecute = [this](TComponent *s) { acOkExecute(s); };
    acClose->OnExecute = [this](TComponent *s) { acCloseExecute(s); };
    acClose->OnUpdate = [this](TComponent *s) { acCloseUpdate(s); };
    acTabbedForm->OnExecute = [this](TComponent *s) { acTabbedFormExecute(s); };
    acTabbedForm->OnUpdate = [this](TComponent *s) { acTabbedFormUpdate(s); };
    acEraseFSSections->OnExecute = [this](TComponent *s) { acEraseFSSectionsExecute(s); };
    acEraseFSSections->OnUpdate = [this](TComponent *s) { acEraseFSSectionsUpdate(s); };
    acExport->OnExecute = [this](TComponent *s) { acExportExecute(s); };
    acExport->OnUpdate = [this](TComponent *s) { acExportUpdate(s); };

    // Loading the form puts its name into the storage path.
    fsBaseForm->Loaded();

    // FCloseResult is what FormClose hands to SetModalResult. It stays mrCancel unless acOkExecute
    // sets mrOk.
    FClosed = false;
    FTabbed = false;
    FAppWindow = true;
    FCloseResult = mrCancel;
    pnAPPColor->SetColor(0x5F9E08);
    // Instances named Form_1, Form_2 ... share the placement of Form.
    const QString path = fsBaseForm->AppStoragePath();
    // Takes the text before the last underscore. For example, "Form_2\" has its underscore at 4,
    // so the path becomes "Form" plus a backslash, which is shared with "Form_1". A path without
    // an underscore is kept as it is.
    const int underscore = path.lastIndexOf(QLatin1Char('_'));
    if (underscore >= 0) fsBaseForm->SetAppStoragePath(path.left(underscore) + QLatin1Char('\\'));
}

// The message hook captures this form. When the owner is also a TFBaseForm, its FormActivate runs
// so that the application handler points at the owner instead.
TFBaseForm::~TFBaseForm()
{
    if (auto *owner = dynamic_cast<TFBaseForm *>(Owner())) owner->FormActivate(owner);
}

// PrepareControls runs before the inherited AfterConstruction.
void TFBaseForm::AfterConstruction()
{
    // The descendants' components exist only now.
    PrepareControls();
    TForm::AfterConstruction();
}

TMessageEvent TFBaseForm::hook()
{
    // The handler captures this, so it must be replaced before the form is gone. The destructor
    // and FormDeactivate do that.
    return {[this](TMsg &msg, bool &handled) { AppMessage(msg, handled); }, this};
}

void TFBaseForm::FormCreate(TComponent *)
{
    if (FAppWindow) SetAppWindowStyle();
}

void TFBaseForm::FormShow(TComponent *)
{
    // With no picture loaded, the caption moves left to the image's x (5) and takes the image's
    // place.
    if (!imgBaseMain->Picture().Graphic()) lbBaseCaption->move(imgBaseMain->x(), lbBaseCaption->y());
    // The previous handler is saved only here. FormActivate installs the hook without saving, so
    // activating the form again does not overwrite the saved handler with this form's own hook.
    FOldAppMessage = Application()->OnMessage;
    Application()->OnMessage = hook();
}

void TFBaseForm::FormActivate(TComponent *) { Application()->OnMessage = hook(); }

void TFBaseForm::FormDeactivate(TComponent *) { Application()->OnMessage = FOldAppMessage; }

void TFBaseForm::FormClose(TComponent *, TCloseAction &)
{
    // The handler is restored before the modal result is set. FClosed then records that the form
    // was closed.
    Application()->OnMessage = FOldAppMessage;
    SetModalResult(FCloseResult);
    FClosed = true;
}

void TFBaseForm::AppMessage(TMsg &Msg, bool &Handled)
{
    // Only key-down messages count, only when no one handled them yet, and only while the form is
    // active or shown as a tab.
    if (Handled || !(Active() || FTabbed) || Msg.message != WM_KEYDOWN) return;
    // A tabbed form is embedded in another window, so the focused control is asked of the screen
    // rather than of this form.
    TControl *control = FTabbed ? Screen()->ActiveControl() : ActiveControl();
    if (!control) return;
    const QString className = QString::fromStdString(control->ClassName());
    // The key code is the low 16 bits of wParam.
    const WORD key = WORD(Msg.wParam & 0xFFFF);
    switch (key) {
    // Enter runs the control's action or clicks a button. Otherwise it moves focus forward, unless
    // the control keeps Enter for itself (moveOn false). For example, a TEdit without OnKeyDown
    // ends with SelectNext to the next tab stop, and the key is consumed.
    case VK_RETURN: {
        bool moveOn = true;
        if (TAction *action = control->Action()) {
            action->Execute();
            Handled = true;
        } else if (className == QLatin1String("TBitBtn") || className == QLatin1String("TButton")) {
            if (auto *button = dynamic_cast<TButton *>(control)) button->Click();
            Handled = true;
        } else if (className == QLatin1String("TListView")) {
            // A list view without its own key handler swallows Enter. With a handler, Enter
            // reaches the control and focus stays put.
            if (!control->OnKeyDown)
                Handled = true;
            else
                moveOn = false;
        } else if (className == QLatin1String("TEdit") || className == QLatin1String("TJvValidateEdit")) {
            if (control->OnKeyDown) moveOn = false;
        } else {
            if (auto *editor = dynamic_cast<TSynEdit *>(control)) {
                // Only the editor named edGridFilter gets Enter passed straight to its key
                // handler, with no sender. Other editors keep the key.
                if (editor->OnKeyDown && editor->Name() == QLatin1String("edGridFilter")) {
                    WORD enter = VK_RETURN;
                    const TKeyEvent handler = editor->OnKeyDown;
                    handler(nullptr, enter, 0);
                    Handled = true;
                } else {
                    moveOn = false;
                }
            }
            // Memos and grids keep Enter for their own editing, even after the editor branch
            // above.
            if (dynamic_cast<TCustomMemo *>(control) || dynamic_cast<TCustomGrid *>(control)) moveOn = false;
        }
        if (!Handled && moveOn) {
            SelectNext(control, true, true);
            Handled = true;
        }
        break;
    }
    case VK_ESCAPE:
        // Escape moves focus backwards, selecting all text when it lands in a TEdit. On the
        // control with tab order 0 it closes the form instead.
        if (control->TabOrder() != 0) {
            SelectNext(control, false, true);
            if (className == QLatin1String("TEdit"))
                if (auto *edit = dynamic_cast<TEdit *>(control)) edit->SelectAll();
            Handled = true;
        } else {
            Handled = true;
            Close();
        }
        break;
    case VK_END:
        // Outside edit controls, End jumps to OK, or to Close when OK cannot take focus.
        if (!dynamic_cast<TCustomEdit *>(control)) {
            if (btnOk->CanFocus())
                btnOk->SetFocus();
            else if (btnClose->CanFocus())
                btnClose->SetFocus();
        }
        break;
    case VK_DECIMAL:
    case VK_OEM_PERIOD:
        // In a validate edit with decimal places, both period keys are turned into a comma key.
        if (auto *edit = dynamic_cast<TJvValidateEdit *>(control); edit && edit->DecimalPlaces() > 0)
            Msg.wParam = VK_OEM_COMMA;
        break;
    case VK_F3:
        if (dynamic_cast<TCustomEdit *>(control)) {
            // F3 in an edit looks for the next control in tab order. When that is a button with
            // image index 97 and a click handler, the handler runs with the edit as sender.
            auto *button = dynamic_cast<TButton *>(FindNextControl(control, true, false, false));
            if (button && button->ImageIndex() == 97 && button->OnClick) {
                const TNotifyEvent handler = button->OnClick;
                handler(control);
            }
        }
        break;
    case VK_OEM_PLUS:
        // Plus without Alt or Shift is turned into the keypad add key.
        if (!(Msg.modifiers & (Qt::AltModifier | Qt::ShiftModifier))) Msg.wParam = VK_ADD;
        break;
    default:
        if (auto *check = dynamic_cast<TCheckBox *>(control)) {
            // In a check box, N unchecks and S checks.
            if (key == 'N') check->SetChecked(false);
            if (key == 'S') check->SetChecked(true);
        }
        if (auto *grid = dynamic_cast<TJvDBGrid *>(Screen()->ActiveControl())) {
            const TField *field = grid->SelectedField();
            // Letters typed into a float or currency field of the focused grid are dropped by
            // zeroing the key.
            if (field && (field->DataType() == ftFloat || field->DataType() == ftCurrency) && key >= 'A' && key <= 'Z')
                Msg.wParam = 0;
        }
        break;
    }
}

void TFBaseForm::acOkExecute(TComponent *)
{
    // FCloseResult is set before Close, so FormClose passes on mrOk rather than mrCancel.
    FCloseResult = mrOk;
    SetModalResult(mrOk);
    Close();
}

void TFBaseForm::acCloseExecute(TComponent *)
{
    FCloseResult = mrCancel;
    SetModalResult(mrCancel);
    // A tabbed form that sits in a parent is not closed. Only the message handler is restored, and
    // acCloseUpdate keeps the action disabled in that case.
    if (FTabbed && Parent())
        Application()->OnMessage = FOldAppMessage;
    else
        Close();
}

void TFBaseForm::acCloseUpdate(TComponent *) { acClose->SetEnabled(!(FTabbed && Parent())); }

void TFBaseForm::acTabbedFormExecute(TComponent *) {}

// The action is enabled only for a tabbed form that has no parent.
void TFBaseForm::acTabbedFormUpdate(TComponent *) { acTabbedForm->SetEnabled(FTabbed && !Parent()); }

void TFBaseForm::acEraseFSSectionsExecute(TComponent *)
{
    fsBaseForm->EraseSections();
    // After the sections are erased, the storage is switched off. acEraseFSSectionsUpdate follows
    // Active, so the action then turns disabled.
    fsBaseForm->Active = false;
}

void TFBaseForm::acEraseFSSectionsUpdate(TComponent *)
{
    try {
        acEraseFSSections->SetEnabled(fsBaseForm->Active);
    } catch (...) {
        // Any failure while reading the storage state is dropped: the action keeps its state.
    }
}
