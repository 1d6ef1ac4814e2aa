// Colours, canvas and bitmap pictures on QtGui's QImage and QPainter. Nothing here needs a
// display or a GUI application object: the headless service builds pictures with them.
#pragma once

#include "rtl/Classes.h"
#include "rtl/SysUtils.h"

#include <QImage>

#include <cstdint>
#include <string>

class QPainter;

namespace vcl {

// A colour value: red in the low byte, green in the second, blue in the third. A value whose
// high byte is 0xFF names a system colour (its low byte is the system colour number).
using TColor = std::int32_t;

constexpr TColor clBlack = 0x000000;
constexpr TColor clMaroon = 0x000080;
constexpr TColor clGreen = 0x008000;
constexpr TColor clOlive = 0x008080;
constexpr TColor clNavy = 0x800000;
constexpr TColor clPurple = 0x800080;
constexpr TColor clTeal = 0x808000;
constexpr TColor clGray = 0x808080;
constexpr TColor clSilver = 0xC0C0C0;
constexpr TColor clRed = 0x0000FF;
constexpr TColor clLime = 0x00FF00;
constexpr TColor clYellow = 0x00FFFF;
constexpr TColor clBlue = 0xFF0000;
constexpr TColor clFuchsia = 0xFF00FF;
constexpr TColor clAqua = 0xFFFF00;
constexpr TColor clWhite = 0xFFFFFF;
constexpr TColor clMoneyGreen = 0xC0DCC0;
constexpr TColor clSkyBlue = 0xF0CAA6;
constexpr TColor clCream = 0xF0FBFF;
constexpr TColor clMedGray = 0xA4A0A0;
constexpr TColor clNone = 0x1FFFFFFF;
constexpr TColor clDefault = 0x20000000;

// System colours: the system colour number in the low byte, 0xFF in the high byte.
constexpr TColor systemColor(int index) { return static_cast<TColor>(0xFF000000u | unsigned(index)); }
constexpr TColor clScrollBar = systemColor(0);
constexpr TColor clBackground = systemColor(1);
constexpr TColor clActiveCaption = systemColor(2);
constexpr TColor clInactiveCaption = systemColor(3);
constexpr TColor clMenu = systemColor(4);
constexpr TColor clWindow = systemColor(5);
constexpr TColor clWindowFrame = systemColor(6);
constexpr TColor clMenuText = systemColor(7);
constexpr TColor clWindowText = systemColor(8);
constexpr TColor clCaptionText = systemColor(9);
constexpr TColor clActiveBorder = systemColor(10);
constexpr TColor clInactiveBorder = systemColor(11);
constexpr TColor clAppWorkSpace = systemColor(12);
constexpr TColor clHighlight = systemColor(13);
constexpr TColor clHighlightText = systemColor(14);
constexpr TColor clBtnFace = systemColor(15);
constexpr TColor clBtnShadow = systemColor(16);
constexpr TColor clGrayText = systemColor(17);
constexpr TColor clBtnText = systemColor(18);
constexpr TColor clInactiveCaptionText = systemColor(19);
constexpr TColor clBtnHighlight = systemColor(20);
constexpr TColor cl3DDkShadow = systemColor(21);
constexpr TColor cl3DLight = systemColor(22);
constexpr TColor clInfoText = systemColor(23);
constexpr TColor clInfoBk = systemColor(24);
constexpr TColor clHotLight = systemColor(26);
constexpr TColor clGradientActiveCaption = systemColor(27);
constexpr TColor clGradientInactiveCaption = systemColor(28);
constexpr TColor clMenuHighlight = systemColor(29);
constexpr TColor clMenuBar = systemColor(30);

// The colour's red, green and blue. A system colour takes the value of the running desktop
// application's palette where the palette has a matching role, else the platform's default
// scheme (always so in the headless service); an unknown system colour number gives black.
// Other values come back as they are.
TColor ColorToRGB(TColor color);

// Red, green and blue bytes of a resolved colour value.
constexpr int GetRValue(TColor c) { return c & 0xFF; }
constexpr int GetGValue(TColor c) { return (c >> 8) & 0xFF; }
constexpr int GetBValue(TColor c) { return (c >> 16) & 0xFF; }
constexpr TColor RGB(int r, int g, int b) { return TColor(r & 0xFF) | TColor(g & 0xFF) << 8 | TColor(b & 0xFF) << 16; }

// Colour value <-> Qt's 0xAARRGGBB (resolving system colours; alpha as given).
QRgb colorToQRgb(TColor color, int alpha = 255);
TColor qRgbToColor(QRgb rgb);

struct TPoint {
    int X = 0;
    int Y = 0;
};

// A rectangle from (Left, Top) up to but not including (Right, Bottom).
struct TRect {
    int Left = 0;
    int Top = 0;
    int Right = 0;
    int Bottom = 0;
    int Width() const { return Right - Left; }
    int Height() const { return Bottom - Top; }
};
constexpr TRect Rect(int left, int top, int right, int bottom) { return {left, top, right, bottom}; }

enum class TPixelFormat { pfDevice, pf1bit, pf4bit, pf8bit, pf15bit, pf16bit, pf24bit, pf32bit, pfCustom };
using enum TPixelFormat;

// How the alpha byte of a 32-bit bitmap is read when the bitmap is drawn.
enum class TAlphaFormat { afIgnored, afDefined, afPremultiplied };
using enum TAlphaFormat;

enum class TTransparentMode { tmAuto, tmFixed };
using enum TTransparentMode;

struct TBrush {
    TColor Color = clWhite;
};

// The memory for a picture cannot be had. The message names the picture's size.
class EOutOfResources : public rtl::Exception {
public:
    using rtl::Exception::Exception;
};

// Pictures are large blocks of memory: each allocation of pixels is checked, and a failure
// raises EOutOfResources "Not enough memory for a <width>x<height> picture" instead of
// leaving a null QImage for the next write to crash on.
//
// A picture of the size and format, its pixels not set.
QImage newImage(int width, int height, QImage::Format format);
// image itself; a null image where a picture of width x height was asked for (a conversion,
// copy or scaling that ran out of memory) raises instead.
QImage checkedImage(QImage image, int width, int height);
// Makes the pixels the image's own before they are written: a picture that shares them with
// another copy takes a copy first, which may run out of memory.
void makeWritable(QImage &image);

// A picture that a canvas can draw.
class TGraphic : public rtl::TObject {
public:
    std::string ClassName() const override { return "TGraphic"; }
    virtual int Width() const = 0;
    virtual int Height() const = 0;
    bool Empty() const { return Width() == 0 || Height() == 0; }
    // Draws the picture, scaled to the target rectangle, with its transparency.
    virtual void drawOn(QPainter &painter, const TRect &target) const = 0;
};

class TBitmap;

// The drawing surface of a bitmap. It belongs to its bitmap and lives as long as it.
class TCanvas {
public:
    explicit TCanvas(TBitmap &owner) : bitmap_(owner) {}
    TCanvas(const TCanvas &) = delete;
    TCanvas &operator=(const TCanvas &) = delete;

    TBrush Brush;

    // The pixel's red, green and blue; outside the bitmap 0xFFFFFFFF (-1), as the
    // platform's invalid colour.
    TColor Pixels(int x, int y) const;
    // Writes the pixel's red, green and blue and keeps its alpha; outside the bitmap
    // nothing happens.
    void SetPixels(int x, int y, TColor color);
    // Fills the rectangle (clipped to the bitmap) with the brush colour, opaque.
    void FillRect(const TRect &rect);
    // Draws the picture at its own size with its top-left corner at (x, y).
    void Draw(int x, int y, const TGraphic &graphic);
    // Draws the picture scaled to the rectangle.
    void StretchDraw(const TRect &rect, const TGraphic &graphic);
    // Draws a Qt picture at its own size, blended with its alpha.
    void drawImage(int x, int y, const QImage &image);

private:
    TBitmap &bitmap_;
};

// A bitmap picture. Pixels are held as non-premultiplied 0xAARRGGBB words whatever the
// pixel format; below 32 bits per pixel every pixel is opaque. New pixels of a 32-bit bitmap
// are transparent black (as a fresh 32-bit DIB section), of any other format white.
class TBitmap : public TGraphic {
public:
    TBitmap();
    TBitmap(const TBitmap &) = delete;
    TBitmap &operator=(const TBitmap &) = delete;
    std::string ClassName() const override { return "TBitmap"; }

    int Width() const override { return image_.width(); }
    int Height() const override { return image_.height(); }
    void SetWidth(int width) { SetSize(width, Height()); }
    void SetHeight(int height) { SetSize(Width(), height); }
    // Keeps the pixels that stay inside the new size.
    void SetSize(int width, int height);

    TPixelFormat PixelFormat() const { return pixelFormat_; }
    // Changing to a format below 32 bits makes every pixel opaque.
    void SetPixelFormat(TPixelFormat format);
    TAlphaFormat AlphaFormat = afIgnored;

    // When set, pixels of TransparentColor are left out when the bitmap is drawn. With
    // tmAuto the transparent colour is the colour of the bottom-left pixel.
    bool Transparent = false;
    TTransparentMode TransparentMode = tmAuto;
    TColor TransparentColor() const;
    void SetTransparentColor(TColor color);

    TCanvas &Canvas() { return canvas_; }
    const TCanvas &Canvas() const { return canvas_; }

    // A copy of another bitmap: pixels, format and transparency settings.
    void Assign(const TBitmap &source);
    // Reads any picture file Qt reads (as setImage); raises rtl::Exception on failure.
    void LoadFromFile(const std::string &fileName);
    // Writes a BMP file (32 bits with alpha, else 24); raises rtl::Exception on failure.
    void SaveToFile(const std::string &fileName) const;

    void drawOn(QPainter &painter, const TRect &target) const override;

    // The pixels, 0xAARRGGBB, non-premultiplied (QImage::Format_ARGB32).
    const QImage &image() const { return image_; }
    QImage &image() { return image_; }
    // Takes the picture's pixels (converted to Format_ARGB32) and size; the pixel format
    // becomes 32 bits when the picture has alpha, else 24.
    void setImage(const QImage &image);
    // Sets every alpha byte to 0xFF.
    void setOpaque();
    // The pixels with alpha as meant (non-premultiplied): only a 32-bit bitmap whose
    // AlphaFormat is not afIgnored has any; the transparent colour is not applied.
    QImage alphaImage() const;

private:
    // The pixels as they are drawn: alphaImage with the transparent colour left out.
    QImage drawable() const;

    QImage image_;
    TPixelFormat pixelFormat_ = pfDevice;
    TColor transparentColor_ = clDefault;
    TCanvas canvas_;
};

} // namespace vcl
