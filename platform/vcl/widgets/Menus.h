// Popup menus and their items. An item bound to an action mirrors its caption, picture and
// enabled state, and executes it when chosen; the caption "-" makes a separator.
#pragma once

#include "vcl/widgets/Controls.h"

#include <QAction>
#include <QMenu>

namespace vcl {

class TAction;

class TMenuItem : public QAction, public TComponent {
public:
    explicit TMenuItem(rtl::TComponent *owner);
    std::string ClassName() const override { return "TMenuItem"; }

    QString Caption() const { return isSeparator() ? QStringLiteral("-") : text(); }
    void SetCaption(const QString &caption);
    TAction *Action() const;
    void SetAction(TAction *action);

    TNotifyEvent OnClick;

private:
    void actionChange();
    QPointer<QObject> action_;
    QMetaObject::Connection actionChanged_;
};

class TPopupMenu : public QMenu, public TComponent {
public:
    explicit TPopupMenu(rtl::TComponent *owner);
    std::string ClassName() const override { return "TPopupMenu"; }

    int Count() const;
    TMenuItem *Items(int index) const;
    void Add(TMenuItem *item) { addAction(item); }

    // Records the screen point, updates the items' actions, then shows the menu there.
    void Popup(int x, int y);
    // The screen point at which the menu was opened last.
    QPoint PopupPoint() const { return popupPoint_; }

private:
    QPoint popupPoint_;
};

} // namespace vcl
