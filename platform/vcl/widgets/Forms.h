// Forms, the application object and the screen. A form is a QDialog (modal result, modal
// loop) whose Enter and Escape keys are left to the application's message hook rather than to
// the dialog's default and cancel buttons.
#pragma once

#include "vcl/widgets/Controls.h"

#include <QDialog>
#include <QPointer>

#include <cstdint>
#include <functional>

namespace vcl {

using TModalResult = int;
constexpr TModalResult mrNone = 0;
constexpr TModalResult mrOk = 1;
constexpr TModalResult mrCancel = 2;
constexpr TModalResult mrAbort = 3;
constexpr TModalResult mrRetry = 4;
constexpr TModalResult mrIgnore = 5;
constexpr TModalResult mrYes = 6;
constexpr TModalResult mrNo = 7;

enum class TCloseAction { caNone, caHide, caFree, caMinimize };
using enum TCloseAction;

using TCloseEvent = std::function<void(TComponent *Sender, TCloseAction &Action)>;
using TCloseQueryEvent = std::function<void(TComponent *Sender, bool &CanClose)>;

enum : std::uint32_t { WM_KEYDOWN = 0x0100, WM_SYSKEYDOWN = 0x0104 };

// A window message as the application's hook sees it. Only key-down messages reach the hook:
// WM_KEYDOWN, or WM_SYSKEYDOWN while Alt is held. The hook may change the key code in wParam;
// the receiving control then gets the key of the new code (none for 0).
struct TMsg {
    QWidget *hwnd = nullptr;
    std::uint32_t message = 0;
    std::uintptr_t wParam = 0; // virtual-key code
    Qt::KeyboardModifiers modifiers;
};

// A handler bound to an object, like a method pointer: Data tells whose it is, and a handler
// whose object is gone is never called.
struct TMessageEvent {
    std::function<void(TMsg &Msg, bool &Handled)> Code;
    QPointer<QObject> Data;
    explicit operator bool() const { return Code && Data; }
};

class TForm;

// The application object: one process-wide OnMessage hook slot (an application-wide event
// filter that delivers key-down messages), message processing and idle-time action updates.
class TApplication : public QObject {
public:
    TApplication();
    ~TApplication() override;

    TMessageEvent OnMessage;

    // Runs the pending events once.
    void ProcessMessages();
    // What the platform does when the message queue is empty: updates the actions of the
    // visible forms. Runs each time the event loop is about to wait.
    void Idle();

    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    bool replaying_ = false;
};

// The application object (created with the first call; lives with the QApplication).
TApplication *Application();

enum TCursor : int { crDefault = 0, crHourGlass = -11 };

class TScreen {
public:
    // The control with the keyboard focus (nullptr when the application is not active).
    TControl *ActiveControl() const;
    // The active window when it is a form of this layer.
    TForm *ActiveForm() const;
    TCursor Cursor() const { return cursor_; }
    // The hourglass maps to Qt::WaitCursor over the whole application.
    void SetCursor(TCursor cursor);

private:
    TCursor cursor_ = crDefault;
};

TScreen *Screen();

class TForm : public QDialog, public TControl {
public:
    // name is the form's design name; a second live form of the same name is named
    // name_1, name_2, ... as the platform names form instances.
    TForm(rtl::TComponent *owner, const QString &name);
    ~TForm() override;
    std::string ClassName() const override { return "TForm"; }

    // Finishes the construction once every constructor of the class has run: raises OnCreate.
    // CreateForm calls it, or else the first show before the window appears; it runs once.
    virtual void AfterConstruction();

    QString Caption() const { return windowTitle(); }
    void SetCaption(const QString &caption) { setWindowTitle(caption); }

    // The window's own control with the focus (also while the form is not active).
    TControl *ActiveControl() const;
    void SetActiveControl(TControl *control);
    // Active: the form is the application's active window.
    bool Active() const;
    // The window this form is embedded in (nullptr for a window of its own).
    QWidget *Parent() const;
    void SetParent(QWidget *parent);

    TModalResult ModalResult() const { return modalResult_; }
    // On a modal form a result other than mrNone ends the modal loop once the current event
    // has been handled (closing through OnClose).
    void SetModalResult(TModalResult result);
    TModalResult ShowModal();
    void Show() { show(); }
    // A modal form closes by its result (mrCancel); another form raises OnClose and hides.
    void Close();

    // The next (or previous) control after current in tab order, wrapping around; with
    // checkTabStop only tab stops count, with checkParent only controls of current's parent.
    TControl *FindNextControl(TControl *current, bool goForward, bool checkTabStop, bool checkParent) const;
    void SelectNext(TControl *current, bool goForward, bool checkTabStop);

    // The Windows extended style WS_EX_APPWINDOW: here a top-level window of type Qt::Window
    // with no transient parent, so it gets its own task-bar entry. A shown form stays shown.
    void SetAppWindowStyle();

    void setVisible(bool visible) override;

    TNotifyEvent OnCreate;
    TNotifyEvent OnShow;
    TNotifyEvent OnActivate;
    TNotifyEvent OnDeactivate;
    TCloseEvent OnClose;
    // Asked before OnClose; a handler that clears CanClose keeps the form open.
    TCloseQueryEvent OnCloseQuery;

    // Hooks of the form's components (form storage): run after OnShow / before OnClose.
    std::vector<std::function<void()>> showHooks;
    std::vector<std::function<void()>> closeHooks;

protected:
    bool event(QEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    bool focusNextPrevChild(bool next) override;

private:
    void activate();
    void deactivate();
    // OnClose; false when the handler refused (caNone).
    bool doClose();
    void closeModal();

    bool created_ = false;
    bool inModal_ = false;
    bool closePending_ = false;
    bool closing_ = false;
    bool activated_ = false;
    bool appWindow_ = false;
    TModalResult modalResult_ = mrNone;
};

// Creates a form and finishes its construction (OnCreate).
template <class T, class... Args>
T *CreateForm(Args &&...args)
{
    T *form = new T(std::forward<Args>(args)...);
    form->AfterConstruction();
    return form;
}

} // namespace vcl
