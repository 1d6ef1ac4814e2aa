/*
 * Tests the drawing layer. ColorToRGB resolves system colours through a fixed default scheme and
 * leaves plain colours unchanged. TBitmap fills new pixels by pixel format and keeps the overlap
 * when resized. TCanvas reads and writes pixels with bounds checks and clips FillRect. Draw
 * honours a transparent colour or defined alpha, and BMP files are saved and loaded again.
 */
#include "vcl/Graphics.h"

#include "support/Sandbox.h"

using namespace vcl;

TEST(ColorToRGB, SystemColoursFromTheDefaultSchemeOthersAsTheyAre)
{
    struct Case {
        TColor color;
        TColor rgb;
    } cases[] = {
        {clRed, 0x0000FF},
        {0x123456, 0x123456},
        {clNone, clNone},
        {clWindow, 0xFFFFFF},
        {clWindowText, 0x000000},
        {clBtnFace, RGB(240, 240, 240)},
        {clHighlight, RGB(0, 120, 215)},
        {clMenuBar, RGB(240, 240, 240)},
        {systemColor(25), 0x000000},  // unused number
        {systemColor(200), 0x000000}, // unknown number: black
    };
    // A colour keeps red in its low byte, so clRed is 0x0000FF. systemColor numbers the scheme
    // does not use come out black.
    for (const Case &c : cases) EXPECT_EQ(ColorToRGB(c.color), c.rgb) << std::hex << c.color;
}

TEST(TBitmap, NewPixelsAndResizeKeepTheOverlap)
{
    TBitmap plain;
    EXPECT_TRUE(plain.Empty());
    plain.SetSize(2, 2);
    // In the default format, new pixels are opaque white.
    EXPECT_EQ(plain.image().pixel(1, 1), 0xFFFFFFFFu); // white, opaque
    plain.Canvas().SetPixels(1, 1, clRed);
    // Shrinking to one row cuts away row 1. Only pixel (1,0) is kept, and it is still white.
    plain.SetSize(3, 1);
    EXPECT_EQ(plain.Canvas().Pixels(1, 0), clWhite);
    plain.SetSize(3, 3);
    EXPECT_EQ(plain.Canvas().Pixels(1, 1), clWhite); // row 1 was cut away before

    TBitmap alpha;
    alpha.SetPixelFormat(pf32bit);
    alpha.SetSize(2, 2);
    // In pf32bit, new pixels are fully transparent black. Switching to pf24bit makes them opaque.
    EXPECT_EQ(alpha.image().pixel(0, 0), 0u); // transparent black
    alpha.SetPixelFormat(pf24bit);
    EXPECT_EQ(alpha.image().pixel(0, 0), 0xFF000000u); // below 32 bits: opaque
}

TEST(TCanvas, PixelsFillAndBounds)
{
    TBitmap bitmap;
    bitmap.SetPixelFormat(pf32bit);
    bitmap.SetSize(4, 3);
    bitmap.image().setPixel(0, 0, qRgba(1, 2, 3, 77));
    bitmap.Canvas().SetPixels(0, 0, clBtnFace); // system colour resolved, alpha kept
    EXPECT_EQ(bitmap.image().pixel(0, 0), qRgba(240, 240, 240, 77));
    EXPECT_EQ(bitmap.Canvas().Pixels(0, 0), RGB(240, 240, 240));
    for (auto [x, y] : {std::pair{-1, 0}, {0, -1}, {4, 0}, {0, 3}}) {
        // Outside the bitmap, Pixels gives -1.
        EXPECT_EQ(bitmap.Canvas().Pixels(x, y), -1);
        bitmap.Canvas().SetPixels(x, y, clRed); // ignored
    }
    bitmap.Canvas().Brush.Color = clBlue;
    bitmap.Canvas().FillRect(Rect(2, -5, 9, 2)); // clipped to columns 2..3, rows 0..1
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 4; ++x) {
            const bool inside = x >= 2 && y < 2;
            EXPECT_EQ(bitmap.image().pixel(x, y) == qRgb(0, 0, 255), inside) << x << "," << y;
        }
}

TEST(TCanvas, DrawHonoursTransparencyAndAlpha)
{
    TBitmap target;
    target.SetSize(3, 1);
    target.Canvas().Brush.Color = clWhite;
    target.Canvas().FillRect(Rect(0, 0, 3, 1));

    TBitmap keyed; // pf24: the transparent colour is left out
    keyed.SetSize(3, 1);
    keyed.Canvas().SetPixels(0, 0, clRed);
    keyed.Canvas().SetPixels(1, 0, clLime);
    keyed.Canvas().SetPixels(2, 0, clLime);
    keyed.Transparent = true;
    // With Transparent set, pixels of the lime key colour are not drawn, so the target stays white
    // there while the red pixel is copied.
    keyed.SetTransparentColor(clLime);
    target.Canvas().Draw(0, 0, keyed);
    EXPECT_EQ(target.Canvas().Pixels(0, 0), clRed);
    EXPECT_EQ(target.Canvas().Pixels(1, 0), clWhite);

    TBitmap blended; // 32 bits with defined alpha: half black over white
    blended.SetPixelFormat(pf32bit);
    blended.AlphaFormat = afDefined;
    blended.SetSize(1, 1);
    blended.image().setPixel(0, 0, qRgba(0, 0, 0, 128));
    target.Canvas().Draw(2, 0, blended);
    // Black at alpha 128 over white gives about 127 for each channel.
    EXPECT_NEAR(GetRValue(target.Canvas().Pixels(2, 0)), 127, 1);

    blended.AlphaFormat = afIgnored; // alpha not read: black
    target.Canvas().Draw(2, 0, blended);
    EXPECT_EQ(target.Canvas().Pixels(2, 0), clBlack);
    // Drawing leaves the target opaque.
    EXPECT_EQ(qAlpha(target.image().pixel(2, 0)), 255);
}

class TBitmapFile : public SandboxedTest {};

TEST_F(TBitmapFile, SavedAsBmpAndReadBack)
{
    TBitmap bitmap;
    bitmap.SetSize(2, 1);
    bitmap.Canvas().SetPixels(0, 0, RGB(1, 2, 3));
    const std::string path = sandbox + "/picture.bmp";
    bitmap.SaveToFile(path);
    // "BM" is the signature at the start of a BMP file.
    EXPECT_EQ(testing_support::ReadFile(path).substr(0, 2), "BM");
    TBitmap read;
    read.LoadFromFile(path);
    EXPECT_EQ(read.Width(), 2);
    EXPECT_EQ(read.Canvas().Pixels(0, 0), RGB(1, 2, 3));
    // The pixel that was never set comes back white after saving and loading.
    EXPECT_EQ(read.Canvas().Pixels(1, 0), clWhite);
    // Loading a file that does not exist raises rtl::Exception.
    EXPECT_THROW(read.LoadFromFile(sandbox + "/missing.bmp"), rtl::Exception);
}
