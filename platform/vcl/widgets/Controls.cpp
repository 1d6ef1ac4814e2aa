/*
 * Bridges Qt input and widgets to the VCL model. Key codes are translated both ways between Qt
 * keys and Windows virtual-key codes. A TComponent keeps rtl::TComponent::Name equal to its Qt
 * object's name. Every TControl gets a shared event filter that raises OnKeyDown before the widget
 * sees a key. TabOrder and TabOrderList derive the VCL tab order from Qt's focus chain and the
 * widget tree. LinesOf splits text into lines as the platform counts them.
 */
#include "vcl/widgets/Controls.h"

#include "vcl/widgets/ActnList.h"
#include "vcl/widgets/Menus.h"

#include <QAbstractScrollArea>
#include <QKeyEvent>

#include <algorithm>
#include <map>

namespace vcl {

// ---- keys

WORD VirtualKeyOf(int qtKey, Qt::KeyboardModifiers modifiers)
{
    // The keypad flag decides between keypad and main-keyboard codes for digits and operator keys.
    const bool keypad = modifiers & Qt::KeypadModifier;
    // Qt's A..Z key codes equal the letters' ASCII codes, which are also their virtual-key codes.
    if (qtKey >= Qt::Key_A && qtKey <= Qt::Key_Z) return WORD(qtKey); // same codes
    // Main-row digits keep their ASCII code; keypad digits map to 96..105, so keypad 3 gives 99.
    if (qtKey >= Qt::Key_0 && qtKey <= Qt::Key_9) return WORD(keypad ? 96 + (qtKey - Qt::Key_0) : qtKey);
    if (qtKey >= Qt::Key_F1 && qtKey <= Qt::Key_F24) return WORD(VK_F1 + (qtKey - Qt::Key_F1));
    switch (qtKey) {
    case Qt::Key_Backspace: return VK_BACK;
    case Qt::Key_Tab: case Qt::Key_Backtab: return VK_TAB;
    case Qt::Key_Return: case Qt::Key_Enter: return VK_RETURN;
    case Qt::Key_Escape: return VK_ESCAPE;
    case Qt::Key_Space: return VK_SPACE;
    case Qt::Key_PageUp: return VK_PRIOR;
    case Qt::Key_PageDown: return VK_NEXT;
    case Qt::Key_End: return VK_END;
    case Qt::Key_Home: return VK_HOME;
    case Qt::Key_Left: return VK_LEFT;
    case Qt::Key_Up: return VK_UP;
    case Qt::Key_Right: return VK_RIGHT;
    case Qt::Key_Down: return VK_DOWN;
    case Qt::Key_Insert: return VK_INSERT;
    case Qt::Key_Delete: return VK_DELETE;
    // Off the keypad, asterisk and slash have no code here, so OnKeyDown is not raised for them.
    case Qt::Key_Asterisk: return keypad ? VK_MULTIPLY : 0;
    case Qt::Key_Slash: return keypad ? VK_DIVIDE : 0;
    // The plus key of the main keyboard is VK_OEM_PLUS on the layouts where it types '+'
    // unshifted (Spanish among them); the keypad's is VK_ADD.
    case Qt::Key_Plus: return keypad ? VK_ADD : VK_OEM_PLUS;
    case Qt::Key_Minus: return keypad ? VK_SUBTRACT : VK_OEM_MINUS;
    case Qt::Key_Period: return keypad ? VK_DECIMAL : VK_OEM_PERIOD;
    case Qt::Key_Comma: return VK_OEM_COMMA;
    default: return 0;
    }
}

TShiftState ShiftStateOf(Qt::KeyboardModifiers modifiers)
{
    TShiftState s = 0;
    if (modifiers & Qt::ShiftModifier) s |= ssShift;
    if (modifiers & Qt::AltModifier) s |= ssAlt;
    if (modifiers & Qt::ControlModifier) s |= ssCtrl;
    return s;
}

int QtKeyOf(WORD key, Qt::KeyboardModifiers &modifiers, QString &text)
{
    // modifiers is read and written: the keypad flag is cleared, then set again only for keypad
    // keys, and text receives the character the key types.
    modifiers &= ~Qt::KeypadModifier;
    text.clear();
    auto keypad = [&](int qtKey, const char *t) {
        modifiers |= Qt::KeypadModifier;
        text = QLatin1String(t);
        return qtKey;
    };
    if (key >= 'A' && key <= 'Z') {
        const bool upper = modifiers & Qt::ShiftModifier;
        // Ctrl or Alt letters type no text; otherwise 'A' (65) without Shift gives 'a' (65 + 32 =
        // 97).
        if (!(modifiers & (Qt::ControlModifier | Qt::AltModifier))) text = QChar(upper ? key : key + 32);
        return key;
    }
    if (key >= '0' && key <= '9') {
        text = QChar(key);
        return key;
    }
    // The range 96..105 mirrors the keypad digits of VirtualKeyOf, so 99 returns Key_3 with the
    // keypad flag and text "3".
    if (key >= 96 && key <= 105) {
        modifiers |= Qt::KeypadModifier;
        text = QChar('0' + key - 96);
        return Qt::Key_0 + key - 96;
    }
    switch (key) {
    case VK_ADD: return keypad(Qt::Key_Plus, "+");
    case VK_SUBTRACT: return keypad(Qt::Key_Minus, "-");
    case VK_MULTIPLY: return keypad(Qt::Key_Asterisk, "*");
    case VK_DIVIDE: return keypad(Qt::Key_Slash, "/");
    case VK_DECIMAL: return keypad(Qt::Key_Period, ".");
    case VK_OEM_PLUS: text = QStringLiteral("+"); return Qt::Key_Plus;
    case VK_OEM_MINUS: text = QStringLiteral("-"); return Qt::Key_Minus;
    case VK_OEM_COMMA: text = QStringLiteral(","); return Qt::Key_Comma;
    case VK_OEM_PERIOD: text = QStringLiteral("."); return Qt::Key_Period;
    case VK_RETURN: text = QStringLiteral("\r"); return Qt::Key_Return;
    case VK_ESCAPE: return Qt::Key_Escape;
    case VK_SPACE: text = QStringLiteral(" "); return Qt::Key_Space;
    case VK_TAB: text = QStringLiteral("\t"); return Qt::Key_Tab;
    case VK_BACK: return Qt::Key_Backspace;
    case VK_END: return Qt::Key_End;
    case VK_HOME: return Qt::Key_Home;
    case VK_LEFT: return Qt::Key_Left;
    case VK_UP: return Qt::Key_Up;
    case VK_RIGHT: return Qt::Key_Right;
    case VK_DOWN: return Qt::Key_Down;
    case VK_DELETE: return Qt::Key_Delete;
    default:
        // VK_F1 + 24 is excluded, so codes from VK_F1 through VK_F1 + 23 map to F1..F24, and VK_F1
        // + 2 gives Key_F3.
        if (key >= VK_F1 && key < VK_F1 + 24) return Qt::Key_F1 + (key - VK_F1);
        return Qt::Key_unknown;
    }
}

// ---- TComponent

TComponent::TComponent(QObject *self, rtl::TComponent *owner) : rtl::TComponent(owner), self_(self)
{
    // self is the connection's context, so the link ends with the object. Every name change,
    // including one made through SetName, reaches the rtl name.
    QObject::connect(self, &QObject::objectNameChanged, self,
                     [this](const QString &name) { rtl::TComponent::Name = name.toStdString(); });
}

TComponent *ComponentOf(QObject *object) { return dynamic_cast<TComponent *>(object); }

QObject *ObjectOf(rtl::TComponent *component)
{
    auto *c = dynamic_cast<TComponent *>(component);
    return c ? c->object() : nullptr;
}

// ---- TControl

// Raises a control's OnKeyDown before the control sees the key.
class ControlKeyFilter : public QObject {
public:
    static ControlKeyFilter *instance()
    {
        // All controls share this single filter, which is created on the first call.
        static ControlKeyFilter *filter = new ControlKeyFilter;
        return filter;
    }

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // Returning false lets every other event, and every key the filter declines, reach the
        // widget unchanged.
        if (event->type() != QEvent::KeyPress) return false;
        auto *control = dynamic_cast<TControl *>(watched);
        if (!control || !control->OnKeyDown) return false;
        auto *keyEvent = static_cast<QKeyEvent *>(event);
        WORD key = VirtualKeyOf(keyEvent->key(), keyEvent->modifiers());
        // Keys without a virtual-key code never reach OnKeyDown.
        if (key == 0) return false;
        const TKeyEvent handler = control->OnKeyDown; // the handler may replace itself
        handler(control, key, ShiftStateOf(keyEvent->modifiers()));
        // The handler gets key by reference. If it sets key to 0, true is returned and the widget
        // never receives the press.
        return key == 0;
    }
};

TControl::TControl(QWidget *self, rtl::TComponent *owner) : TComponent(self, owner), widget_(self)
{
    self->installEventFilter(ControlKeyFilter::instance());
}

TAction *TControl::Action() const { return dynamic_cast<TAction *>(action_.data()); }

void TControl::SetAction(TAction *action)
{
    // The old action's changes stop reaching this control. With nullptr nothing is reconnected,
    // and the widget keeps its last enabled state and tooltip.
    QObject::disconnect(actionChanged_);
    action_ = action;
    if (action) {
        // The widget is the context, so the connection dies with it. ActionChange is also called
        // at once to apply the action's current state.
        actionChanged_ = QObject::connect(action, &QAction::changed, widget_, [this] { ActionChange(); });
        ActionChange();
    }
}

void TControl::ActionChange()
{
    // action_ is a QPointer, so once the action is destroyed Action() returns nullptr and nothing
    // is applied.
    if (TAction *a = Action()) {
        widget_->setEnabled(a->Enabled());
        widget_->setToolTip(a->Hint());
    }
}

int TControl::TabOrder() const
{
    QWidget *parent = widget_->parentWidget();
    // A widget without a parent widget has no tab order.
    if (!parent) return -1;
    const std::vector<TControl *> list = TabOrderList(parent);
    int order = 0;
    for (TControl *c : list) {
        // TabOrderList also lists nested descendants, and only siblings are counted. For children
        // A, panel B holding C, and D, the list is A, B, C, D, and D gets order 2.
        if (c->widget_->parentWidget() != parent) continue;
        if (c == this) return order;
        ++order;
    }
    return -1;
}

// StrongFocus includes TabFocus and ClickFocus does not, so this reads back what SetTabStop set.
bool TControl::TabStop() const { return widget_->focusPolicy() & Qt::TabFocus; }

void TControl::SetTabStop(bool value)
{
    // A widget that takes no focus stays that way. Clearing the tab stop keeps focus by click.
    if (widget_->focusPolicy() == Qt::NoFocus) return;
    widget_->setFocusPolicy(value ? Qt::StrongFocus : Qt::ClickFocus);
}

bool TControl::CanFocus() const
{
    QWidget *w = widget_;
    // isVisibleTo only checks visibility up to the window, so the window's own hidden state is
    // tested separately.
    return w->focusPolicy() != Qt::NoFocus && w->isEnabled() && w->isVisibleTo(w->window()) && !w->window()->isHidden();
}

void TControl::SetFocus() { widget_->setFocus(Qt::OtherFocusReason); }

TPopupMenu *TControl::PopupMenu() const { return dynamic_cast<TPopupMenu *>(popupMenu_.data()); }

void TControl::SetPopupMenu(TPopupMenu *menu)
{
    // The signal is connected only on the first assignment. The lambda reads PopupMenu() when a
    // request arrives, so later assignments only swap the pointer.
    const bool first = !popupMenu_;
    popupMenu_ = menu;
    if (first && menu) {
        widget_->setContextMenuPolicy(Qt::CustomContextMenu);
        // The requested point, not the cursor: a menu opened from the keyboard opens at the
        // control, and handlers that look for the control under the popup point find it.
        // A scrolling control (list, grid, memo) hands the point in its viewport's coordinates.
        QObject::connect(widget_, &QWidget::customContextMenuRequested, widget_, [this](const QPoint &pos) {
            auto *area = qobject_cast<QAbstractScrollArea *>(widget_);
            const QPoint at = (area ? area->viewport() : widget_)->mapToGlobal(pos);
            // A destroyed or non-TPopupMenu menu yields nullptr, and the request is ignored.
            if (TPopupMenu *m = PopupMenu()) m->Popup(at.x(), at.y());
        });
    }
}

TControl *ControlOf(QWidget *widget)
{
    // The walk checks a window widget itself but stops there, so a control of an enclosing window
    // is never returned.
    for (QWidget *w = widget; w; w = w->isWindow() ? nullptr : w->parentWidget())
        if (auto *c = dynamic_cast<TControl *>(w)) return c;
    return nullptr;
}

std::vector<TControl *> TabOrderList(QWidget *root)
{
    // Focus-chain positions of the widgets of root's window give each parent's child order.
    std::map<QWidget *, int> position;
    // Positions are numbered over the whole window, not only under root, so any root inside it
    // finds its children.
    QWidget *start = root->window();
    int index = 0;
    QWidget *w = start;
    // The focus chain is circular. The loop ends on returning to the start, or on null.
    do {
        position.emplace(w, index++);
        w = w->nextInFocusChain();
    } while (w && w != start);

    std::vector<TControl *> list;
    std::function<void(QWidget *)> walk = [&](QWidget *parent) {
        std::vector<std::pair<int, QWidget *>> children;
        for (QObject *o : parent->children()) {
            auto *child = qobject_cast<QWidget *>(o);
            if (!child || child->isWindow()) continue;
            auto it = position.find(child);
            // A child outside the focus chain gets a number past every chain position, so it sorts
            // after the chain's children in children() order.
            children.emplace_back(it == position.end() ? index++ : it->second, child);
        }
        std::sort(children.begin(), children.end());
        for (const auto &[pos, child] : children) {
            // Only win-controls are listed.
            auto *control = dynamic_cast<TControl *>(child);
            if (control && control->IsWinControl()) list.push_back(control);
            // labels and images hold no controls; plain Qt containers may
            if (!control || control->IsWinControl()) walk(child);
        }
    };
    walk(root);
    return list;
}

QStringList LinesOf(const QString &text)
{
    // Empty text has no lines, not one empty line.
    if (text.isEmpty()) return {};
    QStringList lines = text.split(QLatin1Char('\n'));
    // "a\nb\n" gives a and b; "\n" gives a single empty line.
    if (lines.last().isEmpty()) lines.removeLast();
    for (QString &line : lines)
        if (line.endsWith(QLatin1Char('\r'))) line.chop(1);
    return lines;
}

} // namespace vcl
