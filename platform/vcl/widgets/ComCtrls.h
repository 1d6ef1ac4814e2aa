// List view, progress bar and the status bar with panels.
#pragma once

#include "rtl/SysUtils.h"
#include "vcl/widgets/Controls.h"

#include <QFrame>
#include <QLabel>
#include <QProgressBar>
#include <QTreeWidget>

#include <memory>
#include <vector>

namespace vcl {

// Raised for an index outside a list of lines.
class EStringListError : public rtl::Exception {
public:
    explicit EStringListError(int index);
};

class TListView;
class TListItem;

class TListColumn {
public:
    QString Caption() const { return caption_; }
    void SetCaption(const QString &caption);
    int Width() const;
    void SetWidth(int width);

private:
    friend class TListView;
    TListColumn(TListView *view, int index) : view_(view), index_(index) {}
    TListView *view_;
    int index_;
    QString caption_;
};

// The texts of an item after its caption, one per column from the second.
class TListSubItems {
public:
    void Add(const QString &text);
    int Count() const { return int(items_.size()); }
    // Raises EStringListError for an index outside the list.
    QString Strings(int index) const;
    QString operator[](int index) const { return Strings(index); }

private:
    friend class TListItem;
    explicit TListSubItems(TListItem *item) : item_(item) {}
    TListItem *item_;
    QStringList items_;
};

class TListItem : public QTreeWidgetItem {
public:
    QString Caption() const { return text(0); }
    void SetCaption(const QString &caption) { setText(0, caption); }
    TListSubItems &SubItems() { return subItems_; }
    const TListSubItems &SubItems() const { return subItems_; }

private:
    friend class TListView;
    TListItem() : subItems_(this) {}
    TListSubItems subItems_;
};

// A list view in report style: columns with captions, items with sub-items.
class TListView : public QTreeWidget, public TControl {
public:
    TListView(rtl::TComponent *owner, QWidget *parent);
    ~TListView() override;
    std::string ClassName() const override { return "TListView"; }

    int ColumnCount() const { return int(columns_.size()); }
    TListColumn *Columns(int index) const { return columns_.at(size_t(index)).get(); }
    TListColumn *AddColumn();

    int ItemCount() const { return topLevelItemCount(); }
    TListItem *Items(int index) const { return static_cast<TListItem *>(topLevelItem(index)); }
    TListItem *AddItem();
    void ClearItems() { clear(); }

    // Item updates suspended: the view is not repainted until the count is back at 0.
    void BeginUpdate();
    void EndUpdate();
    int UpdateCount() const { return updateCount_; }

private:
    friend class TListColumn;
    std::vector<std::unique_ptr<TListColumn>> columns_;
    int updateCount_ = 0;
};

class TProgressBar : public QProgressBar, public TControl {
public:
    TProgressBar(rtl::TComponent *owner, QWidget *parent);
    std::string ClassName() const override { return "TProgressBar"; }
    int Position() const { return value(); }
    void SetPosition(int position) { setValue(position); }
    int Max() const { return maximum(); }
    void SetMax(int max) { setMaximum(max); }
    void StepBy(int delta) { setValue(value() + delta); }
};

class TJvStatusBar;

enum class TStatusPanelStyle { psText, psOwnerDraw };
using enum TStatusPanelStyle;

class TStatusPanel {
public:
    QString Text() const { return label_->text(); }
    void SetText(const QString &text) { label_->setText(text); }
    // The width set; the last panel of a bar is at least that wide and takes the rest of it.
    int Width() const { return width_; }
    void SetWidth(int width);
    void SetAlignment(Qt::Alignment alignment) { label_->setAlignment(alignment | Qt::AlignVCenter); }
    TStatusPanelStyle Style = psText;
    // Places a control inside the panel, with margins around it.
    void SetControl(QWidget *control, int marginX, int marginY);

private:
    friend class TJvStatusBar;
    TStatusPanel(TJvStatusBar *bar, QLabel *label) : bar_(bar), label_(label) {}
    TJvStatusBar *bar_;
    QLabel *label_;
    int width_ = 50;
};

class TJvStatusBar : public QFrame, public TControl {
public:
    TJvStatusBar(rtl::TComponent *owner, QWidget *parent);
    ~TJvStatusBar() override;
    std::string ClassName() const override { return "TJvStatusBar"; }
    int PanelCount() const { return int(panels_.size()); }
    TStatusPanel *Panels(int index) const { return panels_.at(size_t(index)).get(); }
    TStatusPanel *AddPanel();

private:
    friend class TStatusPanel;
    void layoutPanels();
    std::vector<std::unique_ptr<TStatusPanel>> panels_;
};

} // namespace vcl
