/*
 * Keeps an image list's pictures as Format_ARGB32 images of the list's size, held in a vector and
 * read back by index through Draw, GetBitmap and image. Bitmaps are masked by leaveOut and then
 * cut into pictures by addCut. Any QImage can instead be scaled to size by addImage. Every added
 * picture passes through atDepth, so below cd32Bit each pixel ends either opaque or transparent
 * black. Changing the size or depth clears the list, so the held pictures keep one size and depth.
 */
#include "vcl/ImgList.h"

#include "rtl/SysUtils.h"

#include <algorithm>

namespace vcl {

namespace {

// Sets every pixel for which test(x, y, pixel) holds to 0, transparent black. makeWritable comes
// first, so pixels shared with another QImage are copied before being written.
template <typename LeaveOut> void leaveOut(QImage &argb, LeaveOut &&test)
{
    makeWritable(argb);
    for (int y = 0; y < argb.height(); ++y) {
        QRgb *line = reinterpret_cast<QRgb *>(argb.scanLine(y));
        for (int x = 0; x < argb.width(); ++x)
            if (test(x, y, line[x])) line[x] = 0;
    }
}

} // namespace

TImageList::TImageList(rtl::TComponent *owner) : rtl::TComponent(owner) {}

void TImageList::SetWidth(int width)
{
    if (width == width_) return;
    // Kept at 1 or more, since addCut divides the bitmap's width by it.
    width_ = std::max(width, 1);
    Clear();
}

void TImageList::SetHeight(int height)
{
    if (height == height_) return;
    height_ = std::max(height, 1);
    Clear();
}

void TImageList::SetColorDepth(TColorDepth depth)
{
    if (depth == colorDepth_) return;
    colorDepth_ = depth;
    Clear();
}

QImage TImageList::atDepth(QImage argb) const
{
    // Alpha is cut at one half: alpha 0x7F becomes 0, and alpha 0x80 keeps its colour with alpha
    // 0xFF.
    if (colorDepth_ != cd32Bit) {
        makeWritable(argb);
        for (int y = 0; y < argb.height(); ++y) {
            QRgb *line = reinterpret_cast<QRgb *>(argb.scanLine(y));
            for (int x = 0; x < argb.width(); ++x)
                line[x] = qAlpha(line[x]) < 128 ? 0u : (line[x] | 0xFF000000u);
        }
    }
    return argb;
}

int TImageList::addCut(QImage argb)
{
    const int first = Count();
    if (argb.width() == width_ && argb.height() == height_) { // one picture of the list's size
        images_.push_back(atDepth(std::move(argb)));
        return first;
    }
    // Only whole pictures are made: a 40-wide bitmap in a 16-wide list gives 2 and drops its last
    // 8 columns, while a 10-wide one gives 1. QImage::copy fills parts past the bitmap's right or
    // bottom edge with 0.
    const int pictures = std::max(1, argb.width() / width_);
    for (int i = 0; i < pictures; ++i) // padded with 0
        images_.push_back(atDepth(checkedImage(argb.copy(i * width_, 0, width_, height_), width_, height_)));
    return first;
}

int TImageList::Add(const TBitmap &image, const TBitmap *mask)
{
    if (image.Empty()) throw rtl::Exception("TImageList: cannot add an empty bitmap");
    QImage argb = image.alphaImage();
    if (mask) {
        const QImage &bits = mask->image();
        leaveOut(argb, [&](int x, int y, QRgb) {
            // Any non-zero red, green or blue in the mask leaves the pixel out; the mask's alpha
            // is ignored, and pixels beyond the mask stay.
            return x < bits.width() && y < bits.height() && (bits.pixel(x, y) & 0xFFFFFFu) != 0;
        });
    }
    return addCut(std::move(argb));
}

int TImageList::AddMasked(const TBitmap &image, TColor maskColor)
{
    if (image.Empty()) throw rtl::Exception("TImageList: cannot add an empty bitmap");
    QImage argb = image.alphaImage();
    // System colours are resolved first, and a pixel goes whatever its alpha.
    const QRgb key = colorToQRgb(maskColor) & 0xFFFFFFu;
    leaveOut(argb, [&](int, int, QRgb px) { return (px & 0xFFFFFFu) == key; });
    return addCut(std::move(argb));
}

int TImageList::addImage(const QImage &image)
{
    if (image.isNull()) throw rtl::Exception("TImageList: cannot add an empty picture");
    QImage argb = checkedImage(image.convertToFormat(QImage::Format_ARGB32), image.width(), image.height());
    // Scaling ignores the aspect ratio; the second conversion keeps the held picture
    // non-premultiplied.
    if (argb.width() != width_ || argb.height() != height_)
        argb = checkedImage(argb.scaled(width_, height_, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                                .convertToFormat(QImage::Format_ARGB32),
                            width_, height_);
    images_.push_back(atDepth(std::move(argb)));
    return Count() - 1;
}

void TImageList::Draw(TCanvas &canvas, int x, int y, int index, bool enabled) const
{
    if (index < 0 || index >= Count()) return;
    if (enabled) {
        canvas.drawImage(x, y, images_[index]);
        return;
    }
    // Greying works on a writable copy, so the held picture is untouched. Opaque red (255, 0, 0,
    // 255) becomes (87, 87, 87, 127): qGray weighs red 11/32, and the alpha is halved.
    QImage grey = images_[index];
    makeWritable(grey);
    for (int row = 0; row < grey.height(); ++row) {
        QRgb *line = reinterpret_cast<QRgb *>(grey.scanLine(row));
        for (int col = 0; col < grey.width(); ++col) {
            const int g = qGray(line[col]);
            line[col] = qRgba(g, g, g, qAlpha(line[col]) / 2);
        }
    }
    canvas.drawImage(x, y, grey);
}

void TImageList::GetBitmap(int index, TBitmap &image) const
{
    // A bad index raises before the bitmap changes. pf32bit is set after setImage, which picks 24
    // bits for a picture without alpha, and afDefined makes alphaImage use the alpha.
    image.setImage(this->image(index));
    image.SetPixelFormat(pf32bit);
    image.AlphaFormat = afDefined;
}

void TImageList::Assign(const TImageList &source)
{
    if (&source == this) return;
    width_ = source.width_;
    height_ = source.height_;
    colorDepth_ = source.colorDepth_;
    images_ = source.images_;
}

const QImage &TImageList::image(int index) const
{
    if (index < 0 || index >= Count())
        throw rtl::Exception("TImageList: index " + std::to_string(index) + " out of range (count "
                             + std::to_string(Count()) + ")");
    return images_[index];
}

} // namespace vcl
