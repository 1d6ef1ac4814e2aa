// What the VCL adds to a Qt object: every class of this layer derives from the matching Qt
// class and from TComponent (class name, name, owner) or TControl (action, tab order, tab stop,
// popup menu, OnKeyDown). TComponent is an rtl::TComponent, so controls, forms and headless
// components share one tree of owners: a form owns a data module as it owns its buttons. A
// component inside a Qt parent is freed by that parent; every other one by its owner.
#pragma once

#include "rtl/Classes.h"

#include <QPointer>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <vector>

namespace vcl {

class TComponent;
class TAction;
class TPopupMenu;

using WORD = std::uint16_t;

// Windows virtual-key codes of the keys the system's code looks at.
enum : WORD {
    VK_BACK = 8, VK_TAB = 9, VK_RETURN = 13, VK_ESCAPE = 27, VK_SPACE = 32, VK_PRIOR = 33, VK_NEXT = 34,
    VK_END = 35, VK_HOME = 36, VK_LEFT = 37, VK_UP = 38, VK_RIGHT = 39, VK_DOWN = 40, VK_INSERT = 45,
    VK_DELETE = 46, VK_MULTIPLY = 106, VK_ADD = 107, VK_SUBTRACT = 109, VK_DECIMAL = 110, VK_DIVIDE = 111,
    VK_F1 = 112, VK_F3 = 114, VK_OEM_PLUS = 187, VK_OEM_COMMA = 188, VK_OEM_MINUS = 189, VK_OEM_PERIOD = 190,
};

enum TShiftFlag : unsigned { ssShift = 1, ssAlt = 2, ssCtrl = 4 };
using TShiftState = unsigned;

// The virtual-key code of a Qt key event (0 for keys without one) and its shift state.
WORD VirtualKeyOf(int qtKey, Qt::KeyboardModifiers modifiers);
TShiftState ShiftStateOf(Qt::KeyboardModifiers modifiers);
// The Qt key and text that a virtual-key code types (Qt::Key_unknown when there is none).
int QtKeyOf(WORD key, Qt::KeyboardModifiers &modifiers, QString &text);

using TNotifyEvent = std::function<void(TComponent *Sender)>;
using TKeyEvent = std::function<void(TComponent *Sender, WORD &Key, TShiftState Shift)>;

class TComponent : public rtl::TComponent {
public:
    // The VCL class name; the system's code compares it exactly.
    std::string ClassName() const override = 0;

    QObject *object() const { return self_; }
    // The name is the Qt object's name; rtl::TComponent::Name follows it.
    QString Name() const { return self_->objectName(); }
    void SetName(const QString &name) { self_->setObjectName(name); }

protected:
    // self is the Qt object this component is (the most derived Qt base of the class).
    TComponent(QObject *self, rtl::TComponent *owner);
    // A component inside a Qt parent goes with that parent.
    bool FreedByParent() const override { return self_->parent() != nullptr; }

private:
    QObject *self_;
};

// The component behind a Qt object of this layer (nullptr for other objects).
TComponent *ComponentOf(QObject *object);
// The Qt object of a component of this layer; nullptr for a headless component or none.
QObject *ObjectOf(rtl::TComponent *component);

class TControl : public TComponent {
public:
    QWidget *widget() const { return widget_; }

    // A control bound to an action takes its caption, hint, enabled state and picture, and
    // executes it when clicked. Assigning nullptr unbinds.
    TAction *Action() const;
    virtual void SetAction(TAction *action);

    // The position among the win-controls of the same parent, in Qt's focus-chain order.
    int TabOrder() const;
    // A tab stop is reached with Tab (and the Enter walk); other controls take focus by click.
    bool TabStop() const;
    void SetTabStop(bool value);
    // Visible and enabled up to its window, and able to hold the focus.
    bool CanFocus() const;
    void SetFocus();
    // Controls that can hold the focus or contain others (the VCL's TWinControl); labels and
    // images are not.
    virtual bool IsWinControl() const { return true; }

    TPopupMenu *PopupMenu() const;
    void SetPopupMenu(TPopupMenu *menu);

    // Called for every key pressed while the control has the focus, before the control sees
    // it; setting Key to 0 keeps it from the control.
    TKeyEvent OnKeyDown;

protected:
    TControl(QWidget *self, rtl::TComponent *owner);
    // Applies the bound action's state; controls with a face of their own extend it.
    virtual void ActionChange();

private:
    friend class ControlKeyFilter;
    QWidget *widget_;
    QPointer<QObject> action_;
    QPointer<QObject> popupMenu_;
    QMetaObject::Connection actionChanged_;
};

// The control a widget belongs to: the widget itself or its nearest ancestor of this layer
// (inner parts of compound Qt widgets belong to their compound).
TControl *ControlOf(QWidget *widget);

// The win-controls inside root in the VCL's tab order: each parent's children in focus-chain
// order, every child followed by its own children.
std::vector<TControl *> TabOrderList(QWidget *root);

// Abstract VCL classes that the system's code tests for with "is".
class TCustomEdit : public TControl {
protected:
    using TControl::TControl;
};

class TCustomMemo : public TCustomEdit {
protected:
    using TCustomEdit::TCustomEdit;
};

class TCustomGrid : public TControl {
protected:
    using TControl::TControl;
};

// The text lines of a multi-line text as the platform's line lists count them: a final line
// break adds no empty line.
QStringList LinesOf(const QString &text);

} // namespace vcl
