#include "vcl/widgets/ComCtrls.h"

#include <QHBoxLayout>
#include <QHeaderView>

namespace vcl {

EStringListError::EStringListError(int index)
    : rtl::Exception("List index out of bounds (" + std::to_string(index) + ")")
{
}

// ---- list view

void TListColumn::SetCaption(const QString &caption)
{
    caption_ = caption;
    view_->headerItem()->setText(index_, caption);
}

int TListColumn::Width() const { return view_->columnWidth(index_); }

void TListColumn::SetWidth(int width) { view_->setColumnWidth(index_, width); }

void TListSubItems::Add(const QString &text)
{
    items_ << text;
    item_->setText(int(items_.size()), text);
}

QString TListSubItems::Strings(int index) const
{
    if (index < 0 || index >= items_.size()) throw EStringListError(index);
    return items_[index];
}

TListView::TListView(rtl::TComponent *owner, QWidget *parent) : QTreeWidget(parent), TControl(this, owner)
{
    setRootIsDecorated(false);
    setUniformRowHeights(true);
    setAllColumnsShowFocus(true);
    setColumnCount(0);
    header()->setStretchLastSection(false);
}

TListView::~TListView() = default;

TListColumn *TListView::AddColumn()
{
    const int index = int(columns_.size());
    columns_.emplace_back(new TListColumn(this, index));
    setColumnCount(index + 1);
    headerItem()->setText(index, QString());
    return columns_.back().get();
}

TListItem *TListView::AddItem()
{
    auto *item = new TListItem;
    addTopLevelItem(item);
    return item;
}

void TListView::BeginUpdate()
{
    if (updateCount_++ == 0) setUpdatesEnabled(false);
}

void TListView::EndUpdate()
{
    if (updateCount_ > 0 && --updateCount_ == 0) setUpdatesEnabled(true);
}

// ---- progress bar and status bar

TProgressBar::TProgressBar(rtl::TComponent *owner, QWidget *parent) : QProgressBar(parent), TControl(this, owner)
{
    setTextVisible(false);
    setRange(0, 100);
    setValue(0);
}

void TStatusPanel::SetControl(QWidget *control, int marginX, int marginY)
{
    auto *layout = new QHBoxLayout(label_);
    layout->setContentsMargins(marginX, marginY, marginX, marginY);
    layout->addWidget(control);
}

TJvStatusBar::TJvStatusBar(rtl::TComponent *owner, QWidget *parent) : QFrame(parent), TControl(this, owner)
{
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(2);
    layout->addStretch(1);
    setFixedHeight(22);
}

TJvStatusBar::~TJvStatusBar() = default;

TStatusPanel *TJvStatusBar::AddPanel()
{
    auto *label = new QLabel(this);
    label->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    label->setFixedWidth(50);
    auto *box = static_cast<QHBoxLayout *>(layout());
    box->insertWidget(box->count() - 1, label);
    panels_.emplace_back(new TStatusPanel(label));
    return panels_.back().get();
}

} // namespace vcl
