/*
 * Exercises TImageList, a list of pictures that all share one size: shape changes that empty it,
 * bitmaps cut into list-width pieces with optional masks, alpha kept or dropped by colour depth,
 * drawing onto a canvas, copying a picture out as a bitmap, and assigning one list to another.
 * Each test builds its own list and sets depth and size before adding. Pictures are read back
 * through image(index) and compared pixel by pixel.
 */
#include "vcl/ImgList.h"

#include "support/Sandbox.h"

using namespace vcl;

namespace {

// Builds a w by h ARGB32 picture filled with one colour, so a test can feed addImage without
// drawing.
QImage solid(int w, int h, QRgb colour)
{
    QImage image(w, h, QImage::Format_ARGB32);
    image.fill(colour);
    return image;
}

} // namespace

TEST(TImageList, ShapeChangesEmptyTheList)
{
    TImageList list;
    list.SetWidth(4);
    list.SetHeight(4);
    list.addImage(solid(4, 4, qRgb(1, 2, 3)));
    // Setting the height to the value it already has must not count as a change, so the picture
    // added above survives.
    list.SetHeight(4); // unchanged: kept
    EXPECT_EQ(list.Count(), 1);
    // Each lambda changes only one of width, height or colour depth. A fresh picture is added
    // first, and any one of these changes must then clear the list.
    for (auto change : std::initializer_list<void (*)(TImageList &)>{
             [](TImageList &l) { l.SetWidth(5); }, [](TImageList &l) { l.SetHeight(5); },
             [](TImageList &l) { l.SetColorDepth(cd32Bit); }}) {
        list.addImage(solid(1, 1, 0));
        change(list);
        EXPECT_EQ(list.Count(), 0);
    }
}

TEST(TImageList, AddCutsWideBitmapsAndMasks)
{
    TImageList list;
    list.SetColorDepth(cd32Bit);
    list.SetWidth(2);
    list.SetHeight(1);
    TBitmap strip; // three pictures side by side: red, green, blue pairs
    strip.SetSize(6, 1);
    const TColor colours[] = {clRed, clRed, clLime, clLime, clBlue, clBlue};
    for (int x = 0; x < 6; ++x) strip.Canvas().SetPixels(x, 0, colours[x]);
    // A 6-pixel strip on a 2-pixel-wide list is cut into 6 / 2 = 3 pictures, and Add returns the
    // index of the first one, 0.
    EXPECT_EQ(list.Add(strip), 0);
    EXPECT_EQ(list.Count(), 3);
    EXPECT_EQ(list.image(2).pixel(1, 0), qRgb(0, 0, 255));

    TBitmap mask; // non-black leaves a pixel out
    mask.SetSize(2, 1);
    mask.Canvas().SetPixels(0, 0, clBlack);
    TBitmap narrow;
    narrow.SetSize(1, 1); // narrower than the list: one picture, padded transparent
    narrow.Canvas().SetPixels(0, 0, clRed);
    // The picture lands at index 3. The mask is black only at x = 0, and x = 1 lies beyond the
    // 1-pixel bitmap, so that pixel reads back as fully transparent 0.
    EXPECT_EQ(list.Add(narrow, &mask), 3);
    EXPECT_EQ(list.image(3).pixel(0, 0), qRgb(255, 0, 0));
    EXPECT_EQ(list.image(3).pixel(1, 0), 0u);

    // With lime as the mask colour the strip again gives three pictures, at 4, 5 and 6. The lime
    // middle one becomes transparent, while the red first one keeps its colour.
    EXPECT_EQ(list.AddMasked(strip, clLime), 4);
    EXPECT_EQ(list.image(5).pixel(0, 0), 0u);
    EXPECT_EQ(list.image(4).pixel(0, 0), qRgb(255, 0, 0));
    // The list now holds 7 pictures, so index 7 is one past the end and throws. An empty bitmap
    // cannot be added either.
    EXPECT_THROW(list.image(7), rtl::Exception);
    EXPECT_THROW(list.Add(TBitmap()), rtl::Exception);
}

TEST(TImageList, AlphaKeptOnlyAt32Bits)
{
    // Two translucent pixels are added, with alpha 200 and 100. At 32 bits both keep their alpha.
    // At 24 bits the first becomes opaque and the second reads as 0.
    for (auto [depth, kept] : {std::pair{cd32Bit, true}, {cd24Bit, false}}) {
        TImageList list;
        list.SetColorDepth(depth);
        list.SetWidth(1);
        list.SetHeight(1);
        list.addImage(solid(1, 1, qRgba(10, 20, 30, 200)));
        list.addImage(solid(1, 1, qRgba(10, 20, 30, 100)));
        EXPECT_EQ(list.image(0).pixel(0, 0), kept ? qRgba(10, 20, 30, 200) : qRgb(10, 20, 30));
        EXPECT_EQ(list.image(1).pixel(0, 0), kept ? qRgba(10, 20, 30, 100) : 0u);
    }
}

TEST(TImageList, DrawGetBitmapAndAssign)
{
    TImageList list;
    list.SetColorDepth(cd32Bit);
    list.SetWidth(2);
    list.SetHeight(2);
    QImage picture = solid(2, 2, qRgba(0, 0, 255, 255));
    picture.setPixel(1, 1, 0); // transparent
    list.addImage(picture);
    list.addImage(solid(5, 5, qRgb(0, 255, 0))); // scaled to the list's size

    TBitmap canvas;
    canvas.SetSize(3, 3);
    // Picture 0 drawn at (1, 1) covers (1, 1) to (2, 2). Its transparent bottom-right pixel leaves
    // canvas pixel (2, 2) at the new bitmap's white.
    list.Draw(canvas.Canvas(), 1, 1, 0);
    list.Draw(canvas.Canvas(), 0, 0, 9); // outside the list: nothing
    EXPECT_EQ(canvas.Canvas().Pixels(0, 0), clWhite);
    EXPECT_EQ(canvas.Canvas().Pixels(1, 1), clBlue);
    EXPECT_EQ(canvas.Canvas().Pixels(2, 2), clWhite);
    list.Draw(canvas.Canvas(), 0, 0, 0, false); // disabled: grey
    const TColor grey = canvas.Canvas().Pixels(0, 0);
    // The disabled look is only checked for equal red, green and blue, not for a particular grey
    // level.
    EXPECT_TRUE(GetRValue(grey) == GetGValue(grey) && GetGValue(grey) == GetBValue(grey));

    TBitmap bitmap;
    // The 5 by 5 green picture was scaled to 2 by 2. Its bitmap comes out 32-bit with defined
    // alpha and reads lime at (1, 1).
    list.GetBitmap(1, bitmap);
    EXPECT_EQ(bitmap.PixelFormat(), pf32bit);
    EXPECT_EQ(bitmap.AlphaFormat, afDefined);
    EXPECT_EQ(bitmap.Canvas().Pixels(1, 1), clLime);

    TImageList copy;
    // Assign takes count, size, colour depth and pixels from the source list.
    copy.Assign(list);
    EXPECT_EQ(copy.Count(), 2);
    EXPECT_EQ(copy.Width(), 2);
    EXPECT_EQ(copy.ColorDepth(), cd32Bit);
    EXPECT_EQ(copy.image(0), list.image(0));
}
