/*
 * Converts between TColor values and Qt pixels, and keeps a bitmap as an ARGB32 QImage that a
 * canvas reads, fills and draws onto. A negative TColor names a system colour by its low byte,
 * which resolves through the application palette on the GUI thread and otherwise through a fixed
 * scheme. Every path that writes pixels calls makeWritable first, so a picture shared with another
 * bitmap is detached. Allocation failures surface as EOutOfResources through checkedImage. Pixel
 * formats other than pf32bit keep every pixel opaque, and resizing, format changes and drawing
 * restore that.
 */
#include "vcl/Graphics.h"

#include "rtl/SafeFiles.h"
#include "rtl/SysUtils.h"

#include <QBuffer>
#include <QGuiApplication>
#include <QPainter>
#include <QPalette>
#include <QThread>

#include <array>
#include <cstring>
#include <optional>

namespace vcl {

namespace {

// The platform's default colour scheme, by system colour number (red low byte).
constexpr std::array<TColor, 31> kDefaultScheme = {
    RGB(200, 200, 200), // 0 scroll bar
    RGB(0, 0, 0),       // 1 desktop background
    RGB(153, 180, 209), // 2 active caption
    RGB(191, 205, 219), // 3 inactive caption
    RGB(240, 240, 240), // 4 menu
    RGB(255, 255, 255), // 5 window
    RGB(100, 100, 100), // 6 window frame
    RGB(0, 0, 0),       // 7 menu text
    RGB(0, 0, 0),       // 8 window text
    RGB(0, 0, 0),       // 9 caption text
    RGB(180, 180, 180), // 10 active border
    RGB(244, 247, 252), // 11 inactive border
    RGB(171, 171, 171), // 12 application workspace
    RGB(0, 120, 215),   // 13 highlight
    RGB(255, 255, 255), // 14 highlight text
    RGB(240, 240, 240), // 15 button face
    RGB(160, 160, 160), // 16 button shadow
    RGB(109, 109, 109), // 17 grey text
    RGB(0, 0, 0),       // 18 button text
    RGB(0, 0, 0),       // 19 inactive caption text
    RGB(255, 255, 255), // 20 button highlight
    RGB(105, 105, 105), // 21 3-D dark shadow
    RGB(227, 227, 227), // 22 3-D light
    RGB(0, 0, 0),       // 23 tooltip text
    RGB(255, 255, 225), // 24 tooltip background
    RGB(0, 0, 0),       // 25 (unused)
    RGB(0, 102, 204),   // 26 hot-tracked item
    RGB(185, 209, 234), // 27 active caption gradient
    RGB(215, 228, 242), // 28 inactive caption gradient
    RGB(51, 153, 255),  // 29 menu highlight
    RGB(240, 240, 240), // 30 menu bar
};

// The palette role that plays the system colour's part in a Qt desktop application.
std::optional<std::pair<QPalette::ColorGroup, QPalette::ColorRole>> paletteRole(int index)
{
    using P = QPalette;
    // Some system colours share one role, such as 4 and 30 on Window; numbers not listed fall back
    // to the fixed scheme.
    switch (index) {
    case 4: case 30: return {{P::Active, P::Window}};
    case 5: return {{P::Active, P::Base}};
    case 7: return {{P::Active, P::WindowText}};
    case 8: return {{P::Active, P::Text}};
    case 13: case 29: return {{P::Active, P::Highlight}};
    case 14: return {{P::Active, P::HighlightedText}};
    case 15: return {{P::Active, P::Button}};
    case 16: return {{P::Active, P::Dark}};
    case 17: return {{P::Disabled, P::Text}};
    case 18: return {{P::Active, P::ButtonText}};
    case 20: return {{P::Active, P::Light}};
    case 21: return {{P::Active, P::Shadow}};
    case 22: return {{P::Active, P::Midlight}};
    case 23: return {{P::Active, P::ToolTipText}};
    case 24: return {{P::Active, P::ToolTipBase}};
    case 26: return {{P::Active, P::Link}};
    default: return std::nullopt;
    }
}

// The application palette is read only on the application's own thread.
bool desktopPaletteAvailable()
{
    // qGuiApp is null without a QGuiApplication, so console runs and calls from other threads use
    // the fixed scheme.
    return qGuiApp != nullptr && QThread::currentThread() == qGuiApp->thread();
}

} // namespace

QImage newImage(int width, int height, QImage::Format format)
{
    return checkedImage(QImage(width, height, format), width, height);
}

// A null image counts as an allocation failure only when the requested size is positive; a request
// for 0x10 returns the null image without raising.
QImage checkedImage(QImage image, int width, int height)
{
    if (image.isNull() && width > 0 && height > 0)
        throw EOutOfResources("Not enough memory for a " + std::to_string(width) + "x" + std::to_string(height) +
                              " picture");
    return image;
}

void makeWritable(QImage &image)
{
    if (image.isNull()) return;
    // The size is read first because a failed detach leaves the image null, with a size of zero.
    const int width = image.width(), height = image.height();
    // bits() detaches a shared picture; a copy that cannot be made leaves the image null.
    if (!image.bits()) checkedImage(QImage(), width, height);
}

TColor ColorToRGB(TColor color)
{
    // Non-negative values are already RGB and pass through; for a negative one only the low byte
    // counts, so the index lies from 0 to 255.
    if (color >= 0) return color;
    const int index = color & 0xFF;
    if (desktopPaletteAvailable()) {
        // Example: low byte 15 gives the palette's Active Button colour on the GUI thread, else
        // RGB(240, 240, 240) from the scheme; 40 has no role and lies past the scheme's 31
        // entries, so it gives clBlack.
        if (auto role = paletteRole(index)) {
            const QColor c = QGuiApplication::palette().color(role->first, role->second);
            return RGB(c.red(), c.green(), c.blue());
        }
    }
    if (index < static_cast<int>(kDefaultScheme.size())) return kDefaultScheme[index];
    return clBlack;
}

QRgb colorToQRgb(TColor color, int alpha)
{
    const TColor c = ColorToRGB(color);
    return qRgba(GetRValue(c), GetGValue(c), GetBValue(c), alpha);
}

TColor qRgbToColor(QRgb rgb)
{
    return RGB(qRed(rgb), qGreen(rgb), qBlue(rgb));
}

// ---- TCanvas

TColor TCanvas::Pixels(int x, int y) const
{
    const QImage &img = bitmap_.image();
    // A point outside the picture, or any point of an empty picture, reads as -1.
    if (x < 0 || y < 0 || x >= img.width() || y >= img.height()) return -1;
    return qRgbToColor(reinterpret_cast<const QRgb *>(img.constScanLine(y))[x]);
}

void TCanvas::SetPixels(int x, int y, TColor color)
{
    QImage &img = bitmap_.image();
    if (x < 0 || y < 0 || x >= img.width() || y >= img.height()) return;
    makeWritable(img);
    QRgb &px = reinterpret_cast<QRgb *>(img.scanLine(y))[x];
    // The pixel keeps its alpha; only its colour changes.
    px = colorToQRgb(color, qAlpha(px));
}

void TCanvas::FillRect(const TRect &rect)
{
    QImage &img = bitmap_.image();
    // The rectangle is clipped to the picture, with Right and Bottom exclusive; std::max(left,
    // right) turns a run whose clipped right lies before its left into an empty run, for example
    // Left 50 on a picture 40 pixels wide.
    const int left = std::max(rect.Left, 0), right = std::min(rect.Right, img.width());
    const int top = std::max(rect.Top, 0), bottom = std::min(rect.Bottom, img.height());
    const QRgb fill = colorToQRgb(Brush.Color);
    // The image is detached only when at least one row will be filled.
    if (top < bottom) makeWritable(img);
    for (int y = top; y < bottom; ++y) {
        QRgb *line = reinterpret_cast<QRgb *>(img.scanLine(y));
        std::fill(line + left, line + std::max(left, right), fill);
    }
}

void TCanvas::Draw(int x, int y, const TGraphic &graphic)
{
    StretchDraw(Rect(x, y, x + graphic.Width(), y + graphic.Height()), graphic);
}

void TCanvas::StretchDraw(const TRect &rect, const TGraphic &graphic)
{
    if (bitmap_.image().isNull() || graphic.Empty()) return;
    // Assign shares the pixel data, and makeWritable below then detaches bitmap_'s image, so the
    // copy keeps the pixels as they were before drawing.
    if (&graphic == &bitmap_) {
        // Drawing a bitmap onto itself reads from a snapshot.
        TBitmap copy;
        copy.Assign(bitmap_);
        StretchDraw(rect, copy);
        return;
    }
    makeWritable(bitmap_.image());
    {
        // The painter lives in its own scope so that it has finished with the image before
        // setOpaque changes pixels.
        QPainter painter(&bitmap_.image());
        graphic.drawOn(painter, rect);
    }
    // Drawing may leave translucent pixels, which a format other than pf32bit does not keep.
    if (bitmap_.PixelFormat() != pf32bit) bitmap_.setOpaque();
}

void TCanvas::drawImage(int x, int y, const QImage &image)
{
    if (bitmap_.image().isNull() || image.isNull()) return;
    makeWritable(bitmap_.image());
    {
        QPainter painter(&bitmap_.image());
        painter.drawImage(x, y, image);
    }
    if (bitmap_.PixelFormat() != pf32bit) bitmap_.setOpaque();
}

// ---- TBitmap

TBitmap::TBitmap() : canvas_(*this) {}

void TBitmap::SetSize(int width, int height)
{
    // An unchanged size keeps the pixels as they are; a zero or negative side empties the bitmap.
    if (width == Width() && height == Height()) return;
    if (width <= 0 || height <= 0) {
        image_ = QImage();
        return;
    }
    QImage next = newImage(width, height, QImage::Format_ARGB32);
    // The new area is transparent black for pf32bit and opaque white otherwise; the old pixels
    // keep their places in the top-left corner, so 10x10 resized to 20x5 keeps a 10x5 block.
    next.fill(pixelFormat_ == pf32bit ? 0u : 0xFFFFFFFFu);
    const int keepW = std::min(width, Width()), keepH = std::min(height, Height());
    for (int y = 0; y < keepH; ++y)
        std::memcpy(next.scanLine(y), image_.constScanLine(y), size_t(keepW) * sizeof(QRgb));
    image_ = std::move(next);
}

void TBitmap::SetPixelFormat(TPixelFormat format)
{
    pixelFormat_ = format;
    if (format != pf32bit) setOpaque();
}

void TBitmap::setOpaque()
{
    makeWritable(image_);
    for (int y = 0; y < image_.height(); ++y) {
        QRgb *line = reinterpret_cast<QRgb *>(image_.scanLine(y));
        for (int x = 0; x < image_.width(); ++x) line[x] |= 0xFF000000u;
    }
}

TColor TBitmap::TransparentColor() const
{
    // Auto mode, or no colour set, takes the bottom-left pixel; an empty bitmap gives clDefault.
    if (transparentColor_ == clDefault || TransparentMode == tmAuto) {
        if (image_.isNull()) return clDefault;
        return canvas_.Pixels(0, Height() - 1);
    }
    return transparentColor_;
}

void TBitmap::SetTransparentColor(TColor color)
{
    transparentColor_ = color;
    // Setting clDefault returns to auto mode; any other colour fixes the mode.
    TransparentMode = color == clDefault ? tmAuto : tmFixed;
}

void TBitmap::Assign(const TBitmap &source)
{
    if (&source == this) return;
    // The pixel data stays shared until either bitmap writes; the canvas stays bound to this
    // bitmap.
    image_ = source.image_;
    pixelFormat_ = source.pixelFormat_;
    AlphaFormat = source.AlphaFormat;
    Transparent = source.Transparent;
    TransparentMode = source.TransparentMode;
    transparentColor_ = source.transparentColor_;
}

void TBitmap::LoadFromFile(const std::string &fileName)
{
    QImage loaded;
    if (!loaded.load(QString::fromStdString(fileName)))
        throw rtl::Exception("unable to read the picture '" + fileName + "'");
    // setImage picks the pixel format from whether the loaded file had an alpha channel.
    setImage(loaded);
}

void TBitmap::SaveToFile(const std::string &fileName) const
{
    // The BMP is built in memory first, so a failed encode never reaches the file.
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (!image_.save(&buffer, "BMP")) throw rtl::Exception("unable to write the bitmap '" + fileName + "'");
    try {
        rtl::ReplaceFileContents(fileName, std::string_view(bytes.constData(), size_t(bytes.size())));
    } catch (const rtl::EStreamError &e) {
        throw rtl::Exception("unable to write the bitmap '" + fileName + "': " + e.what());
    }
}

QImage TBitmap::alphaImage() const
{
    QImage out = image_;
    // Premultiplied pf32bit pixels are relabelled as premultiplied and converted to straight
    // alpha; a conversion that fails for lack of memory leaves a null image, which checkedImage
    // turns into EOutOfResources.
    if (pixelFormat_ == pf32bit && AlphaFormat == afPremultiplied) {
        makeWritable(out);
        out.reinterpretAsFormat(QImage::Format_ARGB32_Premultiplied);
        out.convertTo(QImage::Format_ARGB32);
        out = checkedImage(std::move(out), image_.width(), image_.height());
    } else if (pixelFormat_ != pf32bit || AlphaFormat == afIgnored) {
        makeWritable(out);
        for (int y = 0; y < out.height(); ++y) {
            QRgb *line = reinterpret_cast<QRgb *>(out.scanLine(y));
            for (int x = 0; x < out.width(); ++x) line[x] |= 0xFF000000u;
        }
    }
    return out;
}

QImage TBitmap::drawable() const
{
    QImage out = alphaImage();
    if (Transparent) {
        makeWritable(out);
        // Only colour is compared: with a transparent colour of RGB(255, 0, 255), every pixel of
        // that colour becomes 0, fully transparent, whatever its alpha.
        const QRgb key = colorToQRgb(TransparentColor()) & 0xFFFFFFu;
        for (int y = 0; y < out.height(); ++y) {
            QRgb *line = reinterpret_cast<QRgb *>(out.scanLine(y));
            for (int x = 0; x < out.width(); ++x)
                if ((line[x] & 0xFFFFFFu) == key) line[x] = 0;
        }
    }
    return out;
}

void TBitmap::drawOn(QPainter &painter, const TRect &target) const
{
    painter.drawImage(QRect(target.Left, target.Top, target.Width(), target.Height()), drawable());
}

void TBitmap::setImage(const QImage &image)
{
    // Pictures with an alpha channel become pf32bit and others pf24bit; the pixels are stored as
    // ARGB32 either way.
    pixelFormat_ = image.hasAlphaChannel() ? pf32bit : pf24bit;
    image_ = checkedImage(image.convertToFormat(QImage::Format_ARGB32), image.width(), image.height());
}

} // namespace vcl
