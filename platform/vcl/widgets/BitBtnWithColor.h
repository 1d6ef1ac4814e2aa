// A push button that we paint ourselves: its own face colour, a glyph in one of four
// places beside a word-wrapped caption, and drag-over and drop events. A stock push button
// takes its colours from the style and puts its icon left of a single line.
#pragma once

#include "vcl/Font.h"
#include "vcl/Graphics.h"
#include "vcl/widgets/DragDrop.h"
#include "vcl/widgets/StdCtrls.h"

#include <QPoint>
#include <QSize>

#include <cstdint>

namespace vcl {

enum TButtonLayout : std::uint8_t { blGlyphLeft = 0, blGlyphRight = 1, blGlyphTop = 2, blGlyphBottom = 3 };

// Style parts that a visual style may paint (kept for the callers that clear them; this
// button always paints its own face).
enum TStyleElement : unsigned { seFont = 1, seClient = 2, seBorder = 4 };
using TStyleElements = unsigned;

struct TButtonPlacement {
    QPoint Glyph;
    QPoint Text;
};

// Where glyph and caption go inside the client area: across the layout's axis each is
// centred; along it, Margin -1 centres glyph, Spacing and caption together, otherwise the
// glyph stands Margin pixels from its side. Spacing counts only when both are present.
TButtonPlacement CalcButtonLayout(QSize client, QSize glyph, QSize text, TButtonLayout layout, int margin,
                                  int spacing);

class TBitBtnWithColor : public TBitBtn {
public:
    TBitBtnWithColor(rtl::TComponent *owner, QWidget *parent);
    std::string ClassName() const override { return "TBitBtnWithColor"; }

    TColor Color() const { return color_; }
    void SetColor(TColor color);

    // The glyph; a 32-bit glyph with defined alpha is drawn with its alpha, any other with
    // the pixels of its transparent colour left out. Changing it through this reference
    // repaints the button.
    TBitmap &Glyph();
    const TBitmap &Glyph() const { return glyph_; }

    TButtonLayout Layout() const { return layout_; }
    void SetLayout(TButtonLayout layout);
    int Spacing() const { return spacing_; }
    void SetSpacing(int spacing);
    int Margin() const { return margin_; }
    void SetMargin(int margin);
    bool WordWrap() const { return wordWrap_; }
    void SetWordWrap(bool value);
    // The picture of Images shown in place of the glyph while the mouse is over the
    // button; -1 for none.
    int HotImageIndex() const { return hotImageIndex_; }
    void SetHotImageIndex(int index);
    bool DrawFocusFrame() const { return drawFocusFrame_; }
    void SetDrawFocusFrame(bool value);

    QString Hint() const { return toolTip(); }
    void SetHint(const QString &hint) { setToolTip(hint); }

    // The caption's font; attribute changes repaint the button.
    TFont &Font() { return font_; }
    const TFont &Font() const { return font_; }

    TStyleElements StyleElements = seFont | seClient | seBorder;
    QString StyleName;
    int ModalResult = 0;
    TControlStyle ControlStyle = 0;

    // Assigned handlers make the button a drop target.
    TDragOverEvent OnDragOver;
    TDragDropEvent OnDragDrop;

    // Where the glyph and the caption are painted at the current size and caption.
    TButtonPlacement placement() const;
    // The caption's size as painted (wrapped to the room the layout leaves it).
    QSize textSize() const;

    // True while one of the button's events or its click is handled: whoever frees the
    // button then has to defer it with deleteLater.
    bool InEvent() const { return eventDepth_ > 0; }
    void Click() override;

protected:
    bool event(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dragMoveEvent(QDragMoveEvent *event) override;
    void dragLeaveEvent(QDragLeaveEvent *event) override;
    void dropEvent(QDropEvent *event) override;

private:
    QRect clientRect() const;
    QImage glyphImage() const;
    // The hot image of Images while the mouse is over the button, else a null image.
    QImage hotImage() const;
    bool dragOver(QDropEvent *event, TDragState state);

    TColor color_ = clBtnFace;
    TBitmap glyph_;
    TButtonLayout layout_ = blGlyphLeft;
    int spacing_ = 4;
    int margin_ = -1;
    int hotImageIndex_ = -1;
    bool wordWrap_ = false;
    bool drawFocusFrame_ = true;
    TFont font_;
    int eventDepth_ = 0;
};

} // namespace vcl
