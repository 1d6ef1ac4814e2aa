/*
 * Wraps Qt widgets as a report-style list view, a progress bar and a status bar made of panels. A
 * TListColumn and a TListItem's sub-items forward their texts to the QTreeWidget's header and
 * columns by index: column 0 holds the caption and sub-item n holds column n + 1. BeginUpdate and
 * EndUpdate nest through a counter, and painting is switched back on only at the outermost
 * EndUpdate. Each status panel is a sunken QLabel in the bar's horizontal layout, and layoutPanels
 * re-applies every panel's width whenever a panel is added or resized.
 */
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
    // After the append, the count equals the column to write into: the first sub-item lands in
    // column 1, right after the caption.
    item_->setText(int(items_.size()), text);
}

QString TListSubItems::Strings(int index) const
{
    // An index outside 0 to Count() - 1 raises EStringListError, which carries the index in its
    // message.
    if (index < 0 || index >= items_.size()) throw EStringListError(index);
    return items_[index];
}

TListView::TListView(rtl::TComponent *owner, QWidget *parent) : QTreeWidget(parent), TControl(this, owner)
{
    // The list is flat, with no tree expanders, and has no columns until AddColumn is called.
    setRootIsDecorated(false);
    setUniformRowHeights(true);
    setAllColumnsShowFocus(true);
    setColumnCount(0);
    header()->setStretchLastSection(false);
}

TListView::~TListView() = default;

TListColumn *TListView::AddColumn()
{
    // The column's index is the count before the append, so the columns are numbered 0, 1, 2 and
    // so on, matching the QTreeWidget's columns.
    const int index = int(columns_.size());
    columns_.emplace_back(new TListColumn(this, index));
    setColumnCount(index + 1);
    headerItem()->setText(index, QString());
    return columns_.back().get();
}

TListItem *TListView::AddItem()
{
    auto *item = new TListItem;
    // Once the item is added as a top-level item, the QTreeWidget owns it.
    addTopLevelItem(item);
    return item;
}

void TListView::BeginUpdate()
{
    // Only the first of a set of nested calls turns painting off. For example, Begin, Begin, End
    // leaves it off, and the second End turns it back on.
    if (updateCount_++ == 0) setUpdatesEnabled(false);
}

void TListView::EndUpdate()
{
    // An EndUpdate with the count already at 0 does nothing.
    if (updateCount_ > 0 && --updateCount_ == 0) setUpdatesEnabled(true);
}

// ---- progress bar and status bar

TProgressBar::TProgressBar(rtl::TComponent *owner, QWidget *parent) : QProgressBar(parent), TControl(this, owner)
{
    // The bar runs from 0 to 100 and shows no percentage text.
    setTextVisible(false);
    setRange(0, 100);
    setValue(0);
}

void TStatusPanel::SetControl(QWidget *control, int marginX, int marginY)
{
    // The control is placed in a layout on the panel's label, so it fills the panel less the
    // margins.
    auto *layout = new QHBoxLayout(label_);
    layout->setContentsMargins(marginX, marginY, marginX, marginY);
    layout->addWidget(control);
}

void TStatusPanel::SetWidth(int width)
{
    width_ = width;
    // Widths depend on which panel is last, so every panel is laid out again.
    bar_->layoutPanels();
}

TJvStatusBar::TJvStatusBar(rtl::TComponent *owner, QWidget *parent) : QFrame(parent), TControl(this, owner)
{
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(2);
    // The bar has a fixed height of 22, with 2 pixels between panels.
    setFixedHeight(22);
}

TJvStatusBar::~TJvStatusBar() = default;

TStatusPanel *TJvStatusBar::AddPanel()
{
    auto *label = new QLabel(this);
    label->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    layout()->addWidget(label);
    panels_.emplace_back(new TStatusPanel(this, label));
    // Relaying out takes the stretch away from the panel that used to be last.
    layoutPanels();
    return panels_.back().get();
}

// Every panel has its own width but the last, which reaches to the end of the bar, as the
// native status bar draws it.
void TJvStatusBar::layoutPanels()
{
    // The constructor installs a QHBoxLayout, which makes this cast valid.
    auto *box = static_cast<QHBoxLayout *>(layout());
    for (size_t i = 0; i < panels_.size(); ++i) {
        QLabel *label = panels_[i]->label_;
        const bool last = i + 1 == panels_.size();
        label->setMinimumWidth(panels_[i]->width_);
        // For example, with widths 50, 80 and 60, the first two panels are exactly 50 and 80 wide,
        // and the third is at least 60 and takes whatever width is left.
        label->setMaximumWidth(last ? QWIDGETSIZE_MAX : panels_[i]->width_);
        box->setStretchFactor(label, last ? 1 : 0);
    }
}

} // namespace vcl
