/*
 * Implements the basic controls as Qt widgets joined to TControl. Colours go through palette
 * helpers; buttons route clicks through the virtual Click, which prefers a bound action over
 * OnClick. Pictures are rasterised into an image that TImage then shows.
 */
#include "vcl/widgets/StdCtrls.h"

#include "vcl/widgets/ActnList.h"
#include "vcl/widgets/ExtCtrls.h"

#include "vcl/ImgList.h"

#include <QPainter>

namespace vcl {

void SetControlColor(QWidget *widget, TColor color)
{
    QPalette palette = widget->palette();
    palette.setColor(QPalette::Window, QColor::fromRgb(colorToQRgb(color)));
    widget->setPalette(palette);
    // Without filling, a widget does not paint the Window colour, so the colour would not show.
    widget->setAutoFillBackground(true);
}

void SetFontColor(QWidget *widget, TColor color)
{
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, QColor::fromRgb(colorToQRgb(color)));
    // ButtonText is set too, so push buttons and check boxes take the colour as well.
    palette.setColor(QPalette::ButtonText, QColor::fromRgb(colorToQRgb(color)));
    widget->setPalette(palette);
}

TLabel::TLabel(rtl::TComponent *owner, QWidget *parent) : QLabel(parent), TControl(this, owner) {}

TButton::TButton(rtl::TComponent *owner, QWidget *parent) : QPushButton(parent), TControl(this, owner)
{
    // Enter is the application hook's business, not the dialog's default button.
    setAutoDefault(false);
    setFocusPolicy(Qt::StrongFocus);
    // Going through the virtual Click lets subclasses' overrides run on real clicks.
    QObject::connect(this, &QPushButton::clicked, this, [this] { Click(); });
}

void TButton::SetImages(const TImageList *images)
{
    images_ = images;
    updateIcon();
}

void TButton::SetImageIndex(int index)
{
    imageIndex_ = index;
    updateIcon();
}

void TButton::SetImageMarginLeft(int margin)
{
    // A style sheet set here replaces any earlier one on the button.
    setStyleSheet(QStringLiteral("QPushButton { padding-left: %1px; }").arg(margin));
}

void TButton::updateIcon()
{
    setIcon(IconOf(images_, imageIndex_));
    // The icon size follows the image list only when one is set.
    if (images_) setIconSize(QSize(images_->Width(), images_->Height()));
}

void TButton::ActionChange()
{
    TControl::ActionChange();
    if (TAction *a = Action()) {
        setText(a->Caption());
        // SetImageIndex rebuilds the icon, so the action's picture appears at once.
        SetImageIndex(a->ImageIndex());
    }
}

void TButton::Click()
{
    if (TAction *a = Action())
        a->Execute();
    else if (OnClick)
        OnClick(this);
}

TEdit::TEdit(rtl::TComponent *owner, QWidget *parent) : QLineEdit(parent), TCustomEdit(this, owner) {}

TCheckBox::TCheckBox(rtl::TComponent *owner, QWidget *parent) : QCheckBox(parent), TControl(this, owner)
{
    setFocusPolicy(Qt::StrongFocus);
}

TMemo::TMemo(rtl::TComponent *owner, QWidget *parent) : QPlainTextEdit(parent), TCustomMemo(this, owner)
{
    // Tab moves focus instead of being typed into the memo.
    setTabChangesFocus(true);
}

TListBox::TListBox(rtl::TComponent *owner, QWidget *parent) : QListWidget(parent), TControl(this, owner) {}

QStringList TListBox::Items() const
{
    QStringList items;
    for (int i = 0; i < count(); ++i) items << item(i)->text();
    return items;
}

// ---- panels and pictures

TPanel::TPanel(rtl::TComponent *owner, QWidget *parent) : QFrame(parent), TControl(this, owner)
{
    SetBevelOuter(bvRaised);
}

void TPanel::SetColor(TColor color) { SetControlColor(this, color); }

void TPanel::SetBevelOuter(TBevelCut bevel)
{
    switch (bevel) {
    case bvNone: setFrameStyle(QFrame::NoFrame); break;
    case bvLowered: setFrameStyle(QFrame::Panel | QFrame::Sunken); break;
    case bvRaised: setFrameStyle(QFrame::Panel | QFrame::Raised); break;
    }
}

void TPicture::Assign(const TGraphic &graphic)
{
    // The graphic is drawn once at its own size onto a transparent image; later changes to it are
    // not seen.
    QImage image(graphic.Width(), graphic.Height(), QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    graphic.drawOn(painter, Rect(0, 0, graphic.Width(), graphic.Height()));
    // Painting is ended before the image is kept, so the copy holds the finished drawing.
    painter.end();
    image_ = image;
}

TImage::TImage(rtl::TComponent *owner, QWidget *parent) : QLabel(parent), TControl(this, owner) {}

void TImage::PictureChanged()
{
    const QImage *image = picture_.Graphic();
    setPixmap(image ? QPixmap::fromImage(*image) : QPixmap());
    // Only with AutoSize and an image does the control resize; clearing the picture keeps its
    // size.
    if (image && AutoSize) resize(image->size());
}

} // namespace vcl
