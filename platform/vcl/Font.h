// A font description as controls and components hold it: name, height, colour and style,
// with the size in points derived from the height at 96 pixels per inch. Assign copies
// every attribute, so a holder keeps its own object and the caller's font stays the caller's.
#pragma once

#include "vcl/Graphics.h"

#include <QFont>
#include <QString>

#include <functional>

namespace vcl {

enum TFontStyle : unsigned { fsBold = 1, fsItalic = 2, fsUnderline = 4, fsStrikeOut = 8 };
using TFontStyles = unsigned;

enum class TFontPitch { fpDefault, fpVariable, fpFixed };
using enum TFontPitch;

enum class TFontQuality { fqDefault, fqDraft, fqProof, fqNonAntialiased, fqAntialiased, fqClearType };
using enum TFontQuality;

constexpr int DEFAULT_CHARSET = 1;

// The screen's pixels per inch that point sizes are converted with.
constexpr int ScreenPixelsPerInch = 96;

// Makes the Windows font families that forms and components name (Arial, Arial Black,
// Tahoma, Segoe UI) resolve to installed faces of about the same metrics, so captions sized
// for them fit: Tahoma from Debian's fonts-wine, the others to Liberation Sans
// (fonts-liberation2; fontconfig already maps Arial there). Once per process; needs the
// application object.
void UseWindowsFontSubstitutes();

class TFont {
public:
    // The platform's default font: "DejaVu Sans", 8 points (height -11), clWindowText,
    // no style.
    TFont() = default;
    TFont(const TFont &) = delete;
    TFont &operator=(const TFont &) = delete;

    // Copies every attribute of the other font; OnChange is called once.
    void Assign(const TFont &source);

    QString Name() const { return name_; }
    void SetName(const QString &name);
    // Negative: the character height in pixels; positive: the cell height.
    int Height() const { return height_; }
    void SetHeight(int height);
    // Points: -MulDiv(Height, 72, 96).
    int Size() const;
    void SetSize(int points);
    TColor Color() const { return color_; }
    void SetColor(TColor color);
    TFontStyles Style() const { return style_; }
    void SetStyle(TFontStyles style);
    TFontPitch Pitch() const { return pitch_; }
    void SetPitch(TFontPitch pitch);
    int Charset() const { return charset_; }
    void SetCharset(int charset);
    int Orientation() const { return orientation_; }
    void SetOrientation(int orientation);
    TFontQuality Quality() const { return quality_; }
    void SetQuality(TFontQuality quality);

    // The Qt font for drawing: the family, the height as a pixel size, the style.
    QFont qfont() const;

    // Called after an attribute changed.
    std::function<void()> OnChange;

private:
    void changed();

    QString name_ = QStringLiteral("DejaVu Sans");
    int height_ = -11;
    TColor color_ = clWindowText;
    TFontStyles style_ = 0;
    TFontPitch pitch_ = fpDefault;
    int charset_ = DEFAULT_CHARSET;
    int orientation_ = 0;
    TFontQuality quality_ = fqDefault;
};

} // namespace vcl
