/*
 * Checks how CalcButtonLayout places glyph and caption for each layout, margin and spacing, and
 * how TBitBtnWithColor paints. The button fills its face colour and treats a 24-bit glyph's
 * bottom-left colour as transparent, unless a fixed transparent colour is set. It blends a 32-bit
 * alpha glyph and can wrap a long caption. Its OnDragOver handler decides whether a drag is
 * accepted and a drop delivered.
 */
#include "vcl/widgets/BitBtnWithColor.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDragEnterEvent>
#include <QMimeData>

using namespace vcl;

TEST(CalcButtonLayout, FourLayoutsAroundTheCentre)
{
    // client 100 x 60, glyph 20 x 10, text 30 x 12, spacing 4, margin -1
    struct Case {
        TButtonLayout layout;
        QPoint glyph, text;
    };
    // The second part follows the first by its size plus spacing: left gives 23 + 20 + 4 = 47, top
    // gives 17 + 10 + 4 = 31, right gives 23 + 30 + 4 = 57 and bottom gives 17 + 12 + 4 = 33. On
    // the other axis each part is centred alone, for example glyph y (60 - 10) / 2 = 25 and text x
    // (100 - 30) / 2 = 35.
    const Case cases[] = {
        {blGlyphLeft, {23, 25}, {47, 24}},  // 54 wide together: (100 - 54) / 2 = 23
        {blGlyphRight, {57, 25}, {23, 24}},
        {blGlyphTop, {40, 17}, {35, 31}},   // 26 high together: (60 - 26) / 2 = 17
        {blGlyphBottom, {40, 33}, {35, 17}},
    };
    for (const Case &c : cases) {
        const TButtonPlacement p = CalcButtonLayout({100, 60}, {20, 10}, {30, 12}, c.layout, -1, 4);
        EXPECT_EQ(p.Glyph, c.glyph) << int(c.layout);
        EXPECT_EQ(p.Text, c.text) << int(c.layout);
    }
    // a margin puts the glyph that far from its side; spacing counts only with both parts
    EXPECT_EQ(CalcButtonLayout({100, 60}, {20, 10}, {30, 12}, blGlyphLeft, 5, 4).Text, QPoint(29, 24));
    // With margin 5 the glyph sits at x 5 and the text at 5 + 20 + 4 = 29. With an empty text the
    // glyph is centred alone at (60 - 10) / 2 = 25, with no spacing added.
    EXPECT_EQ(CalcButtonLayout({100, 60}, {20, 10}, {}, blGlyphTop, -1, 4).Glyph, QPoint(40, 25));
}

TEST(TBitBtnWithColor, PaintsItsColourAndMasksABitmapGlyph)
{
    TBitBtnWithColor face(nullptr, nullptr);
    face.resize(60, 40);
    face.SetColor(clYellow);
    // a 24-bit glyph: its bottom-left colour (green) is left out
    TBitmap &glyph = face.Glyph();
    glyph.SetPixelFormat(pf24bit);
    glyph.SetSize(20, 20);
    glyph.Canvas().Brush.Color = clLime;
    glyph.Canvas().FillRect(Rect(0, 0, 20, 20));
    glyph.Canvas().Brush.Color = clBlue;
    glyph.Canvas().FillRect(Rect(5, 5, 15, 15));
    // grab renders the widget into a pixmap, so painting is checked without showing a window.
    QImage shot = face.grab().toImage();
    // glyph centred at (1 + 19, 1 + 9)
    EXPECT_EQ(shot.pixel(30, 20) & 0xFFFFFF, 0x0000FFu);
    // Masking with 0xFFFFFF drops alpha. The glyph spans x 20 to 39 and y 10 to 29, so (23, 12)
    // lies in its green frame, now showing the yellow face. (5, 5) lies outside the glyph.
    EXPECT_EQ(shot.pixel(23, 12) & 0xFFFFFF, 0xFFFF00u); // masked corner shows the face
    EXPECT_EQ(shot.pixel(5, 5) & 0xFFFFFF, 0xFFFF00u);

    // a fixed transparent colour that matches nothing leaves the glyph whole
    glyph.SetTransparentColor(clLime + 10);
    shot = face.grab().toImage();
    // Lime plus 10 matches no glyph pixel, so the green frame is drawn.
    EXPECT_EQ(shot.pixel(23, 12) & 0xFFFFFF, 0x00FF00u);

    // a 32-bit glyph with alpha is blended
    glyph.SetSize(0, 0);
    // Sizing to zero first empties the glyph, so the new format and alpha start from nothing. Only
    // the red centre is then filled, and the unfilled border shows the yellow face.
    glyph.SetPixelFormat(pf32bit);
    glyph.AlphaFormat = afDefined;
    glyph.SetSize(20, 20);
    glyph.Canvas().Brush.Color = clRed;
    glyph.Canvas().FillRect(Rect(5, 5, 15, 15));
    shot = face.grab().toImage();
    EXPECT_EQ(shot.pixel(30, 20) & 0xFFFFFF, 0xFF0000u);
    EXPECT_EQ(shot.pixel(23, 12) & 0xFFFFFF, 0xFFFF00u);
}

TEST(TBitBtnWithColor, WordWrapBreaksALongCaption)
{
    TBitBtnWithColor face(nullptr, nullptr);
    face.resize(80, 80);
    face.SetCaption(QStringLiteral("Informe de ventas por familia"));
    // The single-line height is taken before wrapping, so the wrapped height can be compared with
    // it.
    const int oneLine = face.textSize().height();
    face.SetWordWrap(true);
    // The caption must break into at least three lines and fit within 78 of the button's 80
    // pixels.
    EXPECT_GE(face.textSize().height(), 3 * oneLine);
    EXPECT_LE(face.textSize().width(), 78);
}

TEST(TBitBtnWithColor, DragOverDecidesTheDrop)
{
    TBitBtnWithColor face(nullptr, nullptr);
    face.resize(60, 40);
    QMimeData data;
    for (const bool accept : {true, false}) {
        int drops = 0;
        // The handler checks the sender, the event point, the enter state and a default of
        // accepting, then answers with the case's choice.
        face.OnDragOver = [&](TComponent *sender, TComponent *, int x, int y, TDragState state, bool &a) {
            EXPECT_EQ(sender, static_cast<TComponent *>(&face));
            EXPECT_EQ(QPoint(x, y), QPoint(7, 9));
            EXPECT_EQ(state, dsDragEnter);
            EXPECT_TRUE(a);
            a = accept;
        };
        face.OnDragDrop = [&](TComponent *, TComponent *, int, int) { ++drops; };
        QDragEnterEvent enter(QPoint(7, 9), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&face, &enter);
        EXPECT_EQ(enter.isAccepted(), accept);
        // A drop is sent in both cases, and OnDragDrop must run only when the enter was accepted.
        QDropEvent drop(QPointF(7, 9), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&face, &drop);
        // a refused drag gets no drop
        EXPECT_EQ(drops, accept ? 1 : 0) << accept;
    }
}
