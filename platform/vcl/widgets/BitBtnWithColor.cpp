/*
 * Paints its own push button: a face in color_, a one-pixel bevel that turns sunken while the
 * button is pressed or checked, a glyph or hot image placed by CalcButtonLayout beside the
 * caption, and an optional focus frame. The setters store the new value and schedule a repaint.
 * textSize and placement feed both layout and painting, so what is measured is what is drawn. Drag
 * and drop events are passed to OnDragOver and OnDragDrop. Both event and Click count their
 * nesting depth, so InEvent can tell when the button is busy handling one of them.
 */
#include "vcl/widgets/BitBtnWithColor.h"

#include "vcl/ImgList.h"

#include <QCursor>
#include <QDragEnterEvent>
#include <QDragLeaveEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QFontMetrics>
#include <QPainter>
#include <QPointer>
#include <QStyle>
#include <QStyleOptionFocusRect>

#include <algorithm>

namespace vcl {

namespace {

// "div" of the layout arithmetic: truncation toward zero.
int half(int value) { return value / 2; }

// The caption is centred in its rectangle, and wraps at word boundaries when asked to.
int textFlags(bool wordWrap) { return Qt::AlignCenter | (wordWrap ? Qt::TextWordWrap : 0); }

} // namespace

// For example, with a client of 100×30, a glyph of 16×16, a caption of 40×14, blGlyphLeft, margin
// -1 and spacing 4: the glyph's y is 7 and the caption's y is 8. The margin becomes half(100 - 60)
// = 20, so the glyph's x is 20 and the caption's x is 20 + 16 + 4 = 40.
TButtonPlacement CalcButtonLayout(QSize client, QSize glyph, QSize text, TButtonLayout layout, int margin, int spacing)
{
    const bool horizontal = layout == blGlyphLeft || layout == blGlyphRight;
    TButtonPlacement p;
    if (horizontal) {
        // The +1 puts an odd leftover pixel above the item: a leftover of 15 gives 8 above and 7
        // below.
        p.Glyph.setY(half(client.height() - glyph.height() + 1));
        p.Text.setY(half(client.height() - text.height() + 1));
    } else {
        p.Glyph.setX(half(client.width() - glyph.width() + 1));
        p.Text.setX(half(client.width() - text.width() + 1));
    }
    // With only a glyph or only a caption there is no gap to keep between them.
    if (text.isEmpty() || glyph.isEmpty()) spacing = 0;
    const int along = horizontal ? client.width() : client.height();
    const int glyphAlong = horizontal ? glyph.width() : glyph.height();
    const int textAlong = horizontal ? text.width() : text.height();
    // Margin -1 centres the glyph, the spacing and the caption as one block. When the block is
    // wider than the client, the margin goes negative.
    if (margin == -1) margin = half(along - (glyphAlong + spacing + textAlong));
    switch (layout) {
    case blGlyphLeft:
        p.Glyph.setX(margin);
        p.Text.setX(p.Glyph.x() + glyph.width() + spacing);
        break;
    case blGlyphRight:
        p.Glyph.setX(client.width() - margin - glyph.width());
        // For blGlyphRight the caption ends spacing pixels to the left of the glyph.
        p.Text.setX(p.Glyph.x() - spacing - text.width());
        break;
    case blGlyphTop:
        p.Glyph.setY(margin);
        p.Text.setY(p.Glyph.y() + glyph.height() + spacing);
        break;
    case blGlyphBottom:
        p.Glyph.setY(client.height() - margin - glyph.height());
        p.Text.setY(p.Glyph.y() - spacing - text.height());
        break;
    }
    return p;
}

TBitBtnWithColor::TBitBtnWithColor(rtl::TComponent *owner, QWidget *parent) : TBitBtn(owner, parent)
{
    setAcceptDrops(true);
    setFont(font_.qfont());
    // Each change to the font re-applies it to the widget and repaints the button.
    font_.OnChange = [this] {
        setFont(font_.qfont());
        update();
    };
}

namespace {

// Counts a running event or click of the button; a button freed meanwhile (its deferred
// deletion is an event too) is not touched again.
class Depth {
public:
    // depth_ refers to the button's own counter. The QPointer lets the destructor see whether the
    // button still exists before it decrements.
    Depth(TBitBtnWithColor *button, int &depth) : button_(button), depth_(depth) { ++depth_; }
    ~Depth()
    {
        if (button_) --depth_;
    }
    Depth(const Depth &) = delete;
    Depth &operator=(const Depth &) = delete;

private:
    QPointer<TBitBtnWithColor> button_;
    int &depth_;
};

} // namespace

bool TBitBtnWithColor::event(QEvent *event)
{
    const Depth depth(this, eventDepth_);
    return TBitBtn::event(event);
}

void TBitBtnWithColor::Click()
{
    const Depth depth(this, eventDepth_);
    TBitBtn::Click();
}

void TBitBtnWithColor::SetColor(TColor color)
{
    color_ = color;
    update();
}

TBitmap &TBitBtnWithColor::Glyph()
{
    // The repaint is only scheduled, so edits made through the returned reference before the next
    // paint are still shown.
    update();
    return glyph_;
}

void TBitBtnWithColor::SetLayout(TButtonLayout layout)
{
    layout_ = layout;
    update();
}

void TBitBtnWithColor::SetSpacing(int spacing)
{
    spacing_ = spacing;
    update();
}

void TBitBtnWithColor::SetMargin(int margin)
{
    margin_ = margin;
    update();
}

void TBitBtnWithColor::SetWordWrap(bool value)
{
    wordWrap_ = value;
    update();
}

void TBitBtnWithColor::SetHotImageIndex(int index)
{
    hotImageIndex_ = index;
    // Entering and leaving the button repaint it.
    setAttribute(Qt::WA_Hover, index >= 0);
    update();
}

QImage TBitBtnWithColor::hotImage() const
{
    const TImageList *images = Images();
    // Returns a null image when the mouse is not over the button, when there is no image list, or
    // when the index is outside it. paintEvent then falls back to the glyph.
    if (!underMouse() || !images || hotImageIndex_ < 0 || hotImageIndex_ >= images->Count()) return {};
    return images->image(hotImageIndex_);
}

void TBitBtnWithColor::SetDrawFocusFrame(bool value)
{
    drawFocusFrame_ = value;
    update();
}

// One pixel of bevel on every side.
QRect TBitBtnWithColor::clientRect() const { return rect().adjusted(1, 1, -1, -1); }

QSize TBitBtnWithColor::textSize() const
{
    if (text().isEmpty()) return {};
    const QFontMetrics metrics(font_.qfont());
    if (!wordWrap_) return metrics.size(Qt::TextSingleLine, text());
    // The caption wraps to the width left beside the glyph. For a button 120 wide, the client is
    // 118; with a 16-pixel glyph at the left and spacing 4, that leaves 98. The room is kept at 1
    // or more.
    int room = clientRect().width();
    if ((layout_ == blGlyphLeft || layout_ == blGlyphRight) && !glyph_.Empty())
        room -= glyph_.Width() + spacing_;
    room = std::max(room, 1);
    return metrics.boundingRect(QRect(0, 0, room, 0x7FFF), textFlags(true), text()).size();
}

TButtonPlacement TBitBtnWithColor::placement() const
{
    // An empty glyph gives an empty size, which makes CalcButtonLayout drop the spacing.
    const QSize glyph = glyph_.Empty() ? QSize() : QSize(glyph_.Width(), glyph_.Height());
    return CalcButtonLayout(clientRect().size(), glyph, textSize(), layout_, margin_, spacing_);
}

QImage TBitBtnWithColor::glyphImage() const
{
    QImage image = glyph_.alphaImage();
    // A 32-bit glyph with defined alpha keeps its own alpha.
    if (glyph_.PixelFormat() == pf32bit && glyph_.AlphaFormat != afIgnored) return image;
    // Without alpha the glyph is masked by its transparent colour, as bitmap glyphs are.
    const TColor key = glyph_.TransparentColor();
    for (int y = 0; y < image.height(); ++y) {
        QRgb *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x)
            if (qRgbToColor(line[x]) == key) line[x] = 0;
    }
    return image;
}

void TBitBtnWithColor::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    const QRect all = rect();
    painter.fillRect(all, QColor::fromRgb(colorToQRgb(color_)));

    // A checked button is drawn pressed as well.
    const bool down = isDown() || isChecked();
    const QColor light = QColor::fromRgb(colorToQRgb(clBtnHighlight));
    const QColor dark = QColor::fromRgb(colorToQRgb(clBtnShadow));
    // The top and left edges are light and the bottom and right edges dark, which looks raised.
    // Swapping the two while down makes it look sunken.
    painter.setPen(down ? dark : light);
    painter.drawLine(all.topLeft(), all.topRight());
    painter.drawLine(all.topLeft(), all.bottomLeft());
    painter.setPen(down ? light : dark);
    painter.drawLine(all.bottomLeft(), all.bottomRight());
    painter.drawLine(all.topRight(), all.bottomRight());

    const QRect client = clientRect();
    // While the button is down, its contents move one pixel right and down.
    const QPoint offset = client.topLeft() + (down ? QPoint(1, 1) : QPoint(0, 0));
    const QImage hot = hotImage();
    const TButtonPlacement place =
        hot.isNull() ? placement() : CalcButtonLayout(client.size(), hot.size(), textSize(), layout_, margin_, spacing_);
    if (!hot.isNull())
        painter.drawImage(offset + place.Glyph, hot);
    else if (!glyph_.Empty())
        painter.drawImage(offset + place.Glyph, glyphImage());
    if (!text().isEmpty()) {
        painter.setFont(font_.qfont());
        // A disabled button draws its caption in the grey text colour instead of the font colour.
        painter.setPen(QColor::fromRgb(colorToQRgb(isEnabled() ? font_.Color() : clGrayText)));
        painter.drawText(QRect(offset + place.Text, textSize()), textFlags(wordWrap_), text());
    }
    if (drawFocusFrame_ && hasFocus()) {
        QStyleOptionFocusRect option;
        option.initFrom(this);
        // The focus frame sits two pixels inside the bevelled client area.
        option.rect = client.adjusted(2, 2, -2, -2);
        style()->drawPrimitive(QStyle::PE_FrameFocusRect, &option, &painter, this);
    }
}

bool TBitBtnWithColor::dragOver(QDropEvent *event, TDragState state)
{
    if (!OnDragOver) return false;
    // The drop is accepted unless the handler clears accept. Without a handler it is refused.
    bool accept = true;
    const QPoint at = event->position().toPoint();
    const TDragOverEvent handler = OnDragOver;
    handler(this, ComponentOf(event->source()), at.x(), at.y(), state, accept);
    return accept;
}

void TBitBtnWithColor::dragEnterEvent(QDragEnterEvent *event)
{
    if (dragOver(event, dsDragEnter))
        event->acceptProposedAction();
    else
        event->ignore();
}

void TBitBtnWithColor::dragMoveEvent(QDragMoveEvent *event)
{
    if (dragOver(event, dsDragMove))
        event->acceptProposedAction();
    else
        event->ignore();
}

void TBitBtnWithColor::dragLeaveEvent(QDragLeaveEvent *event)
{
    if (OnDragOver) {
        bool accept = false;
        // A leave event has no position, so the cursor's current position is mapped into the
        // button instead.
        const QPoint at = mapFromGlobal(QCursor::pos());
        const TDragOverEvent handler = OnDragOver;
        handler(this, nullptr, at.x(), at.y(), dsDragLeave, accept);
    }
    event->accept();
}

void TBitBtnWithColor::dropEvent(QDropEvent *event)
{
    // Without OnDragDrop the drop is ignored.
    if (!OnDragDrop) {
        event->ignore();
        return;
    }
    const QPoint at = event->position().toPoint();
    const TDragDropEvent handler = OnDragDrop;
    handler(this, ComponentOf(event->source()), at.x(), at.y());
    event->acceptProposedAction();
}

} // namespace vcl
