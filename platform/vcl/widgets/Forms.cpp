/*
 * Implements the application object, the screen and forms on top of Qt. The application's event
 * filter turns a key press, at its first delivery only, into a key-down message for the OnMessage
 * hook, and sends a changed key code on as a new key press. Each time the event loop is about to
 * block, it updates the action lists of the visible windows. A form is a QDialog whose
 * construction finishes once, before its first show. During ShowModal a result set by a handler
 * closes the form through a queued call that asks OnCloseQuery, runs the close hooks and then
 * OnClose.
 */
#include "vcl/widgets/Forms.h"

#include "vcl/Font.h"
#include "vcl/widgets/ActnList.h"

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QSet>
#include <QWindow>

namespace vcl {

// ---- TApplication

TApplication::TApplication()
{
    // Installed on the application object, the filter sees the events of every object before their
    // receivers do.
    qApp->installEventFilter(this);
    // aboutToBlock fires each time the loop is about to wait for events. Without a dispatcher at
    // construction time, Idle is never connected.
    if (auto *dispatcher = QAbstractEventDispatcher::instance())
        QObject::connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, this, [this] { Idle(); });
}

TApplication::~TApplication() = default;

TApplication *Application()
{
    // The QPointer becomes null if the object is deleted, so the next call creates a new one
    // instead of returning a dangling pointer.
    static QPointer<TApplication> application;
    if (!application) application = new TApplication; // parentless: lives with the process
    return application;
}

void TApplication::ProcessMessages() { QCoreApplication::processEvents(); }

void TApplication::Idle()
{
    // Hidden windows are skipped. The widget itself is visited first, then every QObject below it,
    // so an action list anywhere in a visible window is updated.
    for (QWidget *w : QApplication::topLevelWidgets()) {
        if (!w->isVisible()) continue;
        QList<QObject *> objects = w->findChildren<QObject *>();
        objects.prepend(w);
        for (QObject *o : objects)
            if (auto *list = dynamic_cast<TActionList *>(o)) list->UpdateActions();
    }
}

bool TApplication::eventFilter(QObject *watched, QEvent *event)
{
    // The hook is skipped while a replacement key is being replayed, which keeps it from judging
    // its own result. It is also skipped when TMessageEvent's test fails because the code or its
    // object is gone.
    if (event->type() != QEvent::KeyPress || replaying_ || !watched->isWidgetType() || !OnMessage) return false;
    auto *widget = static_cast<QWidget *>(watched);
    // A key event travels up the parents while nobody takes it; the hook sees its first
    // delivery only, as a window message is seen once.
    QWidget *focus = QApplication::focusWidget();
    // When no widget has focus, only the delivery to a window counts.
    if (focus ? widget != focus : !widget->isWindow()) return false;

    auto *key = static_cast<QKeyEvent *>(event);
    TMsg msg;
    msg.hwnd = widget;
    msg.message = (key->modifiers() & Qt::AltModifier) ? WM_SYSKEYDOWN : WM_KEYDOWN;
    msg.wParam = VirtualKeyOf(key->key(), key->modifiers());
    msg.modifiers = key->modifiers();
    // The code as first computed, so a rewrite by the hook can be detected.
    const std::uintptr_t original = msg.wParam;
    bool handled = false;
    const TMessageEvent hook = OnMessage; // the hook may replace itself
    hook.Code(msg, handled);
    // A handled key is swallowed: returning true keeps it from its target.
    if (handled) return true;
    // Only the low 16 bits count. For example, an original code of 0x41 that the hook changes to
    // 0x10041 compares equal and passes through unchanged.
    const WORD changed = WORD(msg.wParam & 0xFFFF);
    if (changed == original) return false;
    if (changed == 0) return true; // a key code of 0 types nothing
    Qt::KeyboardModifiers modifiers = key->modifiers();
    QString text;
    const int qtKey = QtKeyOf(changed, modifiers, text);
    // A code with no Qt key is swallowed like a code of 0.
    if (qtKey == Qt::Key_unknown) return true;
    QKeyEvent replacement(QEvent::KeyPress, qtKey, modifiers, text, key->isAutoRepeat(), key->count());
    QPointer<QWidget> target = widget;
    // While replaying_ is set, the filter lets the replacement pass untouched. The original event
    // is then consumed by returning true.
    replaying_ = true;
    QApplication::sendEvent(target, &replacement);
    replaying_ = false;
    return true;
}

// ---- TScreen

TScreen *Screen()
{
    static TScreen screen;
    return &screen;
}

TControl *TScreen::ActiveControl() const { return ControlOf(QApplication::focusWidget()); }

TForm *TScreen::ActiveForm() const { return dynamic_cast<TForm *>(QApplication::activeWindow()); }

void TScreen::SetCursor(TCursor cursor)
{
    // Setting the same cursor again does nothing, so repeated calls do not stack overrides on Qt's
    // cursor stack.
    if (cursor == cursor_) return;
    if (cursor_ != crDefault) QApplication::restoreOverrideCursor();
    cursor_ = cursor;
    if (cursor == crHourGlass) QApplication::setOverrideCursor(Qt::WaitCursor);
}

// ---- TForm

namespace {

// Names of all live forms, shared by every form so that instance names stay distinct.
QSet<QString> &liveFormNames()
{
    static QSet<QString> names;
    return names;
}

// Returns the name itself when it is free, else the first free numbered name. For example, with
// Main and Main_1 live, the result is Main_2.
QString instanceName(const QString &name)
{
    if (!liveFormNames().contains(name)) return name;
    for (int i = 1;; ++i) {
        const QString candidate = name + QLatin1Char('_') + QString::number(i);
        if (!liveFormNames().contains(candidate)) return candidate;
    }
}

} // namespace

// The owner's object becomes the parent only when it is a QWidget; otherwise the form is a
// top-level window.
TForm::TForm(rtl::TComponent *owner, const QString &name)
    : QDialog(dynamic_cast<QWidget *>(ObjectOf(owner))), TControl(this, owner)
{
    const QString unique = instanceName(name);
    // The name stays reserved until the destructor removes it under objectName().
    liveFormNames().insert(unique);
    setObjectName(unique);
    setSizeGripEnabled(false);
    UseWindowsFontSubstitutes();
}

TForm::~TForm() { liveFormNames().remove(objectName()); }

void TForm::AfterConstruction()
{
    // created_ makes OnCreate run once, whichever of CreateForm, setVisible or showEvent gets here
    // first.
    if (created_) return;
    created_ = true;
    if (OnCreate) OnCreate(this);
}

TControl *TForm::ActiveControl() const
{
    // The dialog's focus widget is kept while the window is inactive; a focused form itself maps
    // to nullptr.
    TControl *c = ControlOf(focusWidget());
    return c == this ? nullptr : c;
}

void TForm::SetActiveControl(TControl *control)
{
    if (control) control->widget()->setFocus(Qt::OtherFocusReason);
}

bool TForm::Active() const { return isWindow() && isActiveWindow(); }

QWidget *TForm::Parent() const { return isWindow() ? nullptr : parentWidget(); }

void TForm::SetParent(QWidget *parent)
{
    // Qt hides a widget whose parent changes, so a visible form is shown again afterwards. Without
    // a parent, the form becomes a Window after SetAppWindowStyle and a Dialog otherwise.
    const bool visible = isVisible();
    if (parent)
        setParent(parent, Qt::Widget);
    else
        setParent(nullptr, appWindow_ ? Qt::Window : Qt::Dialog);
    if (visible) show();
}

void TForm::SetAppWindowStyle()
{
    appWindow_ = true;
    if (isWindow() && windowType() != Qt::Window) {
        // Qt hides a window whose flags change.
        const bool visible = isVisible();
        // Only the window type is replaced; the other flag hints are kept.
        setWindowFlags((windowFlags() & ~Qt::WindowType_Mask) | Qt::Window);
        if (visible) show();
    }
    if (QWindow *handle = windowHandle()) handle->setTransientParent(nullptr);
}

void TForm::SetModalResult(TModalResult result)
{
    modalResult_ = result;
    // Outside the modal loop the result is only stored. Inside it, at most one queued close is
    // pending, and a result set from within OnClose starts none.
    if (!inModal_ || result == mrNone || closePending_ || closing_) return;
    // As the platform's modal loop: the form closes after the running handler returns.
    closePending_ = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            closePending_ = false;
            // Checked again when the queued call runs: if the loop has ended or the result went
            // back to mrNone by then, nothing closes.
            if (inModal_ && modalResult_ != mrNone) closeModal();
        },
        Qt::QueuedConnection);
}

TModalResult TForm::ShowModal()
{
    // OnCreate runs before the dialog is shown.
    AfterConstruction();
    modalResult_ = mrNone;
    inModal_ = true;
    setModal(true);
    exec();
    inModal_ = false;
    // The result comes from modalResult_, not from exec's return value.
    return modalResult_;
}

void TForm::Close()
{
    if (inModal_)
        SetModalResult(mrCancel);
    else
        close();
}

void TForm::closeModal()
{
    // A refused close resets the result to mrNone, so the loop goes on and a later result can try
    // again. done() hides the dialog and ends exec.
    if (!doClose()) {
        modalResult_ = mrNone;
        return;
    }
    done(modalResult_);
}

bool TForm::doClose()
{
    if (OnCloseQuery) {
        bool canClose = true;
        OnCloseQuery(this, canClose);
        if (!canClose) return false;
    }
    // The close hooks run once OnCloseQuery allows the close, before OnClose, and also when
    // OnClose then chooses caNone.
    for (const auto &hook : closeHooks) hook();
    TCloseAction action = caHide;
    {
        // OnClose may set the result; that does not start another close.
        struct Closing {
            bool &flag;
            ~Closing() { flag = false; }
        } closing{closing_ = true};
        if (OnClose) OnClose(this, action);
    }
    // caHide and caFree count as closed, and caFree also deletes the form once control returns to
    // the event loop. caNone keeps the form open, and caMinimize minimizes it instead.
    switch (action) {
    case caNone:
        return false;
    case caMinimize:
        showMinimized();
        return false;
    case caFree:
        deleteLater();
        return true;
    case caHide:
        return true;
    }
    return true;
}

void TForm::closeEvent(QCloseEvent *event)
{
    if (inModal_) {
        // The close box of a modal form: its result becomes mrCancel and the loop closes it.
        event->ignore();
        Close();
        return;
    }
    // For a non-modal form, accepting the event lets Qt hide it.
    if (doClose())
        event->accept();
    else
        event->ignore();
}

void TForm::setVisible(bool visible)
{
    // OnCreate may change the window flags: that has to happen before the window is shown,
    // since Qt hides a window whose flags change, also from within its show event.
    if (visible && !isVisible()) AfterConstruction();
    QDialog::setVisible(visible);
}

void TForm::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    AfterConstruction();
    // The window handle may not exist before the first show, so the transient parent is also
    // cleared here.
    if (appWindow_ && windowHandle()) windowHandle()->setTransientParent(nullptr);
    // Spontaneous show events come from the window system, so OnShow and the show hooks run only
    // for shows that the program requested.
    if (event->spontaneous()) return;
    if (OnShow) OnShow(this);
    for (const auto &hook : showHooks) hook();
}

namespace {

QPointer<TForm> &lastActivated()
{
    // Becomes null when that form is deleted.
    static QPointer<TForm> form;
    return form;
}

} // namespace

bool TForm::event(QEvent *event)
{
    if (isWindow()) {
        if (event->type() == QEvent::WindowActivate) {
            // Qt may activate the new window before it deactivates the old one; forms see
            // the old one deactivated first, as window activation messages come.
            if (lastActivated() && lastActivated() != this) lastActivated()->deactivate();
            lastActivated() = this;
            activate();
        }
        if (event->type() == QEvent::WindowDeactivate) deactivate();
    }
    return QDialog::event(event);
}

void TForm::activate()
{
    // activated_ pairs the events: the explicit deactivate in event() and Qt's later
    // WindowDeactivate raise OnDeactivate only once.
    if (activated_) return;
    activated_ = true;
    if (OnActivate) OnActivate(this);
}

void TForm::deactivate()
{
    if (!activated_) return;
    activated_ = false;
    if (OnDeactivate) OnDeactivate(this);
}

void TForm::keyPressEvent(QKeyEvent *event)
{
    // Not the dialog's: Enter and Escape do not press a default or cancel button.
    QWidget::keyPressEvent(event);
}

bool TForm::focusNextPrevChild(bool next)
{
    TControl *current = ActiveControl();
    // With a focused control, Tab follows this form's own tab order, and the key is taken even
    // when no next control exists.
    if (!current) return QDialog::focusNextPrevChild(next);
    SelectNext(current, next, true);
    return true;
}

TControl *TForm::FindNextControl(TControl *current, bool goForward, bool checkTabStop, bool checkParent) const
{
    // The list is scanned circularly from current. An unknown or null current starts at the last
    // entry going forward, so entry 0 is tried first, and at entry 0 going backward, so the last
    // entry is tried first.
    const std::vector<TControl *> list = TabOrderList(const_cast<TForm *>(this));
    if (list.empty()) return nullptr;
    const int n = int(list.size());
    int start = -1;
    for (int i = 0; i < n; ++i)
        if (list[size_t(i)] == current) start = i;
    if (start < 0) start = goForward ? n - 1 : 0;
    QWidget *parent = current ? current->widget()->parentWidget() : nullptr;
    for (int step = 1; step <= n; ++step) {
        // The double modulo keeps the index non-negative going backward. For example, with start
        // 0, step 1 and n 4, the index is (-1 % 4 + 4) % 4 = 3.
        TControl *c = list[size_t(((start + (goForward ? step : -step)) % n + n) % n)];
        // After a full turn back to current, nothing else qualifies and nullptr results.
        if (c == current) break;
        if (checkTabStop && !c->TabStop()) continue;
        if (checkParent && c->widget()->parentWidget() != parent) continue;
        QWidget *w = c->widget();
        // Visibility is judged relative to the form, so a control under a hidden container is
        // skipped. CanFocus is required only when tab stops are checked.
        if (w->isEnabled() && w->isVisibleTo(const_cast<TForm *>(this)) && (!checkTabStop || c->CanFocus()))
            return c;
    }
    return nullptr;
}

void TForm::SelectNext(TControl *current, bool goForward, bool checkTabStop)
{
    // Parents are never restricted here.
    if (TControl *next = FindNextControl(current, goForward, checkTabStop, false)) next->SetFocus();
}

} // namespace vcl
