/*
 * Connects menu items and popup menus to actions. An item's trigger runs its bound action, else
 * OnClick; while bound, the item copies the action's text, icon, enabled state, shortcut and
 * tooltip on every change of it.
 */
#include "vcl/widgets/Menus.h"

#include "vcl/widgets/ActnList.h"

namespace vcl {

TMenuItem::TMenuItem(rtl::TComponent *owner) : QAction(ObjectOf(owner)), TComponent(this, owner)
{
    QObject::connect(this, &QAction::triggered, this, [this] {
        if (TAction *a = Action())
            a->Execute();
        else if (OnClick)
            OnClick(this);
    });
}

void TMenuItem::SetCaption(const QString &caption)
{
    setSeparator(caption == QLatin1String("-"));
    setText(caption);
}

TAction *TMenuItem::Action() const { return dynamic_cast<TAction *>(action_.data()); }

void TMenuItem::SetAction(TAction *action)
{
    // Dropping the old connection first keeps a previously bound action from still overwriting
    // this item; passing null unbinds but leaves the last copied look.
    QObject::disconnect(actionChanged_);
    action_ = action;
    if (action) {
        actionChanged_ = QObject::connect(action, &QAction::changed, this, [this] { actionChange(); });
        // Copies the action's state at once rather than waiting for its next change.
        actionChange();
    }
}

void TMenuItem::actionChange()
{
    const TAction *a = Action();
    if (!a) return;
    setText(a->text());
    setIcon(a->icon());
    setEnabled(a->isEnabled());
    setShortcut(a->shortcut());
    // The action's own QAction holds the shortcut; the item only shows it.
    setShortcutContext(Qt::WidgetShortcut);
    setToolTip(a->toolTip());
}

TPopupMenu::TPopupMenu(rtl::TComponent *owner)
    : QMenu(dynamic_cast<QWidget *>(ObjectOf(owner))), TComponent(this, owner)
{
    // A menu with a Qt parent widget is still a popup window of its own.
    setWindowFlags(Qt::Popup);
}

int TPopupMenu::Count() const
{
    int n = 0;
    // Only TMenuItem actions are counted, matching how Items numbers them.
    for (QAction *a : actions())
        if (dynamic_cast<TMenuItem *>(a)) ++n;
    return n;
}

TMenuItem *TPopupMenu::Items(int index) const
{
    int n = 0;
    for (QAction *a : actions())
        if (auto *item = dynamic_cast<TMenuItem *>(a))
            if (n++ == index) return item;
    // An index that is negative or past the last item gives null.
    return nullptr;
}

void TPopupMenu::Popup(int x, int y)
{
    popupPoint_ = QPoint(x, y);
    for (QAction *a : actions())
        if (auto *item = dynamic_cast<TMenuItem *>(a))
            if (TAction *action = item->Action()) action->Update();
    popup(QPoint(x, y));
}

} // namespace vcl
