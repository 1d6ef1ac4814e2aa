// A list of same-sized pictures chosen by index, as buttons, actions and menus use it.
#pragma once

#include "vcl/Graphics.h"

#include <QImage>

#include <string>
#include <vector>

namespace vcl {

enum class TColorDepth { cdDeviceDependent, cd4Bit, cd8Bit, cd16Bit, cd24Bit, cd32Bit };
using enum TColorDepth;

// Pictures are held as 0xAARRGGBB words of the list's picture size. With cd32Bit a picture
// keeps its alpha; with any other depth a pixel is either opaque or left out (alpha below
// one half, or left out by a mask).
class TImageList : public rtl::TComponent {
public:
    explicit TImageList(rtl::TComponent *owner = nullptr);
    std::string ClassName() const override { return "TImageList"; }

    int Width() const { return width_; }
    int Height() const { return height_; }
    // Changing the picture size empties the list.
    void SetWidth(int width);
    void SetHeight(int height);
    TColorDepth ColorDepth() const { return colorDepth_; }
    // Changing the colour depth empties the list.
    void SetColorDepth(TColorDepth depth);

    int Count() const { return static_cast<int>(images_.size()); }
    void Clear() { images_.clear(); }

    // Adds the bitmap cut into pictures of the list's width from the left (one picture when
    // the bitmap is narrower); a 32-bit bitmap with defined alpha keeps its alpha. Where the
    // mask is given, its non-black pixels are left out. Returns the first new index.
    int Add(const TBitmap &image, const TBitmap *mask = nullptr);
    // Like Add, leaving out every pixel whose colour is maskColor (red, green and blue).
    int AddMasked(const TBitmap &image, TColor maskColor);
    // Adds a picture (any QImage format), scaled to the list's size when it differs.
    int addImage(const QImage &image);

    // Draws the picture at (x, y), blended over what is there. A disabled picture is drawn
    // greyed. An index outside the list draws nothing.
    void Draw(TCanvas &canvas, int x, int y, int index, bool enabled = true) const;
    // Replaces the bitmap by the picture (32 bits, defined alpha, the list's size).
    void GetBitmap(int index, TBitmap &image) const;

    // A copy of the other list's pictures, size and colour depth.
    void Assign(const TImageList &source);

    // The picture as Format_ARGB32 of the list's size; raises rtl::Exception for an index
    // outside the list.
    const QImage &image(int index) const;

private:
    // Adds the non-premultiplied picture cut into pictures of the list's width.
    int addCut(QImage argb);
    // The picture as held at this list's colour depth.
    QImage atDepth(QImage argb) const;

    int width_ = 16;
    int height_ = 16;
    TColorDepth colorDepth_ = cd24Bit;
    std::vector<QImage> images_;
};

} // namespace vcl
