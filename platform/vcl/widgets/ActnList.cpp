/*
 * Connects actions to their handlers and to the icons of an image list. When a TAction is
 * triggered it runs Execute, which first calls OnUpdate so the handler can refresh the enabled
 * state, then runs OnExecute only while the action is enabled. A TActionList holds weak pointers
 * to the actions that joined it and tells them to refetch their icons when its image list changes.
 * An icon is resolved from the list's images and the action's image index, so it changes whenever
 * either one changes.
 */
#include "vcl/widgets/ActnList.h"

#include "vcl/ImgList.h"

#include <QPixmap>

namespace vcl {

QIcon IconOf(const TImageList *images, int index)
{
    // A null list, a negative index or an index at or past Count() all give an empty icon.
    if (!images || index < 0 || index >= images->Count()) return {};
    return QIcon(QPixmap::fromImage(images->image(index)));
}

TAction::TAction(rtl::TComponent *owner)
    : QAction(ObjectOf(owner)), TComponent(this, owner)
{
    // A triggered signal, whether from a menu, a toolbar or the shortcut, goes through Execute, so
    // OnUpdate runs first every time.
    QObject::connect(this, &QAction::triggered, this, [this] { Execute(); });
    // A shortcut works while the owner's window is active.
    if (auto *w = dynamic_cast<QWidget *>(ObjectOf(owner))) w->addAction(this);
}

void TAction::SetHint(const QString &hint)
{
    setToolTip(hint);
    setStatusTip(hint);
}

void TAction::SetImageIndex(int index)
{
    imageIndex_ = index;
    updateIcon();
}

void TAction::updateIcon()
{
    const TActionList *list = ActionList();
    setIcon(IconOf(list ? list->Images() : nullptr, imageIndex_));
}

// actionList_ is a QPointer, so after the list is destroyed this returns null and the icon lookup
// finds no images.
TActionList *TAction::ActionList() const { return dynamic_cast<TActionList *>(actionList_.data()); }

void TAction::SetActionList(TActionList *list)
{
    actionList_ = list;
    if (list) list->actions_.emplace_back(this);
    updateIcon();
}

bool TAction::Update()
{
    if (!OnUpdate) return false;
    // The handler is copied before it is called, so it can reassign OnUpdate while it runs.
    const TNotifyEvent handler = OnUpdate;
    handler(this);
    return true;
}

bool TAction::Execute()
{
    // OnUpdate runs before the enabled check, so it can still disable the action at the last
    // moment.
    Update();
    if (!isEnabled() || !OnExecute) return false;
    const TNotifyEvent handler = OnExecute;
    handler(this);
    return true;
}

TActionList::TActionList(rtl::TComponent *owner)
    : QObject(ObjectOf(owner)), TComponent(this, owner)
{
}

TActionList::~TActionList() = default;

void TActionList::SetImages(const TImageList *images)
{
    images_ = images;
    // Entries can be null once their action has been destroyed, and those are skipped.
    for (const auto &a : actions_)
        if (a) a->updateIcon();
}

// at() throws for an index out of range. The pointer returned is null if that action has been
// destroyed.
TAction *TActionList::Actions(int index) const { return actions_.at(size_t(index)).data(); }

void TActionList::UpdateActions()
{
    for (const auto &a : actions_)
        if (a) a->Update();
}

TAction *NewAction(TActionList *list, const QString &name, const QString &caption, int imageIndex)
{
    auto *a = new TAction(list->Owner());
    a->SetName(name);
    a->SetCaption(caption);
    // The list is set before the image index because the icon is looked up in the list's images.
    a->SetActionList(list);
    a->SetImageIndex(imageIndex);
    return a;
}

} // namespace vcl
