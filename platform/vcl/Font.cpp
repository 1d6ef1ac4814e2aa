#include "vcl/Font.h"

#include "win32/MulDiv.h"

#include <QFile>
#include <QGuiApplication>
#include <QFontDatabase>

#include <cstdlib>

namespace vcl {

void UseWindowsFontSubstitutes()
{
    static bool done = false;
    if (done || !qobject_cast<QGuiApplication *>(QCoreApplication::instance())) return;
    done = true;
    // fonts-wine puts its faces outside fontconfig's folders.
    for (const char *file : {"/usr/share/wine/fonts/tahoma.ttf", "/usr/share/wine/fonts/tahomabd.ttf"})
        if (QFile::exists(QString::fromLatin1(file))) QFontDatabase::addApplicationFont(QString::fromLatin1(file));
    // No free face has the metrics of these; Liberation Sans (Arial's metrics) is close for
    // Segoe UI and, in bold, narrower than Arial Black, so no caption sized for it is cut.
    for (const char *family : {"Arial", "Arial Black", "Segoe UI"})
        QFont::insertSubstitution(QString::fromLatin1(family), QStringLiteral("Liberation Sans"));
}

void TFont::changed()
{
    if (OnChange) OnChange();
}

void TFont::Assign(const TFont &source)
{
    if (&source == this) return;
    name_ = source.name_;
    height_ = source.height_;
    color_ = source.color_;
    style_ = source.style_;
    pitch_ = source.pitch_;
    charset_ = source.charset_;
    orientation_ = source.orientation_;
    quality_ = source.quality_;
    changed();
}

void TFont::SetName(const QString &name)
{
    if (name == name_) return;
    name_ = name;
    changed();
}

void TFont::SetHeight(int height)
{
    if (height == height_) return;
    height_ = height;
    changed();
}

int TFont::Size() const { return -win32::MulDiv(height_, 72, ScreenPixelsPerInch); }

void TFont::SetSize(int points) { SetHeight(-win32::MulDiv(points, ScreenPixelsPerInch, 72)); }

void TFont::SetColor(TColor color)
{
    if (color == color_) return;
    color_ = color;
    changed();
}

void TFont::SetStyle(TFontStyles style)
{
    if (style == style_) return;
    style_ = style;
    changed();
}

void TFont::SetPitch(TFontPitch pitch)
{
    if (pitch == pitch_) return;
    pitch_ = pitch;
    changed();
}

void TFont::SetCharset(int charset)
{
    if (charset == charset_) return;
    charset_ = charset;
    changed();
}

void TFont::SetOrientation(int orientation)
{
    if (orientation == orientation_) return;
    orientation_ = orientation;
    changed();
}

void TFont::SetQuality(TFontQuality quality)
{
    if (quality == quality_) return;
    quality_ = quality;
    changed();
}

QFont TFont::qfont() const
{
    UseWindowsFontSubstitutes();
    QFont font(name_);
    // A positive height is the cell height, internal leading included: about 1.2 times
    // the character height of common faces.
    const int pixels = height_ < 0 ? -height_ : (height_ * 5 + 3) / 6;
    if (pixels > 0) font.setPixelSize(pixels);
    font.setBold(style_ & fsBold);
    font.setItalic(style_ & fsItalic);
    font.setUnderline(style_ & fsUnderline);
    font.setStrikeOut(style_ & fsStrikeOut);
    if (pitch_ == fpFixed) font.setFixedPitch(true);
    if (quality_ == fqNonAntialiased) font.setStyleStrategy(QFont::NoAntialias);
    return font;
}

} // namespace vcl
