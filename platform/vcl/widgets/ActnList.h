// Actions and action lists: an action is a QAction that runs its OnExecute when triggered and
// asks its OnUpdate for its state at idle time (TApplication::Idle) and before it executes.
#pragma once

#include "vcl/widgets/Controls.h"

#include <QAction>
#include <QKeySequence>

namespace vcl {

class TImageList;
class TActionList;

class TAction : public QAction, public TComponent {
public:
    explicit TAction(rtl::TComponent *owner);
    std::string ClassName() const override { return "TAction"; }

    QString Caption() const { return text(); }
    void SetCaption(const QString &caption) { setText(caption); }
    QString Hint() const { return toolTip(); }
    void SetHint(const QString &hint);
    bool Enabled() const { return isEnabled(); }
    void SetEnabled(bool value) { setEnabled(value); }
    int ImageIndex() const { return imageIndex_; }
    void SetImageIndex(int index);
    void SetShortCut(const QKeySequence &shortcut) { setShortcut(shortcut); }

    TActionList *ActionList() const;
    void SetActionList(TActionList *list);

    // Runs OnUpdate; then, when the action is enabled, OnExecute. True when it ran.
    bool Execute();
    // Runs OnUpdate (when set); true when there is one.
    bool Update();

    TNotifyEvent OnExecute;
    TNotifyEvent OnUpdate;

private:
    friend class TActionList;
    void updateIcon();
    int imageIndex_ = -1;
    QPointer<QObject> actionList_;
};

class TActionList : public QObject, public TComponent {
public:
    explicit TActionList(rtl::TComponent *owner);
    ~TActionList() override;
    std::string ClassName() const override { return "TActionList"; }

    const TImageList *Images() const { return images_; }
    void SetImages(const TImageList *images);

    int ActionCount() const { return int(actions_.size()); }
    TAction *Actions(int index) const;

    // Runs the update handler of every action of the list.
    void UpdateActions();

private:
    friend class TAction;
    const TImageList *images_ = nullptr;
    std::vector<QPointer<TAction>> actions_;
};

// An action owned by the list's owner, named, with its caption and picture, put in list.
TAction *NewAction(TActionList *list, const QString &name, const QString &caption, int imageIndex);

// The picture of an image list as an icon (an empty icon without list or for a bad index).
QIcon IconOf(const TImageList *images, int index);

} // namespace vcl
