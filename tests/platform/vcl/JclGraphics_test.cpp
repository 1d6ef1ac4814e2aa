/*
 * Checks the Mitchell filter kernel at known points and the Stretch resampler. Stretch must keep
 * flat colour areas exact and the boundary between two halves near the middle, whether it shrinks,
 * enlarges or keeps the size. It must reject an empty source or a zero target size with
 * rtl::Exception.
 */
#include "rtl/SysUtils.h"
#include "vcl/JclGraphics.h"

#include "support/Sandbox.h"

#include <QImage>

#include <memory>

using namespace vcl;

namespace {

// Wraps a QImage in a heap TBitmap so Stretch can take it by reference.
std::unique_ptr<TBitmap> bitmapOf(const QImage &image)
{
    auto b = std::make_unique<TBitmap>();
    b->setImage(image);
    return b;
}

} // namespace

TEST(MitchellFilter, KernelValues)
{
    // The kernel gives 8/9 at 0, 1/18 at plus or minus 1, a negative value at 1.5, and exactly 0
    // at 2.
    EXPECT_NEAR(MitchellFilter(0.0), 8.0 / 9.0, 1e-12);
    EXPECT_NEAR(MitchellFilter(1.0), 1.0 / 18.0, 1e-12);
    EXPECT_NEAR(MitchellFilter(-1.0), 1.0 / 18.0, 1e-12);
    EXPECT_LT(MitchellFilter(1.5), 0.0);
    EXPECT_EQ(MitchellFilter(2.0), 0.0);
}

TEST(Stretch, FlatColoursStayFlatAndEdgesStayInPlace)
{
    struct Case {
        int w, h, newW, newH;
    };
    for (const Case &c : {Case{300, 200, 179, 119}, Case{10, 10, 37, 23}, Case{64, 64, 64, 64}}) {
        QImage image(c.w, c.h, QImage::Format_RGB32);
        image.fill(qRgb(10, 120, 250));
        // right half black
        for (int y = 0; y < c.h; ++y)
            for (int x = c.w / 2; x < c.w; ++x) image.setPixel(x, y, qRgb(0, 0, 0));
        TBitmap target;
        Stretch(c.newW, c.newH, rfMitchell, 1.0, *bitmapOf(image), target);
        ASSERT_EQ(target.Width(), c.newW);
        ASSERT_EQ(target.Height(), c.newH);
        // The output is 24-bit even though the source is RGB32.
        EXPECT_EQ(target.PixelFormat(), pf24bit);
        // The streamed widths, such as 300 -> 179, tell the cases apart in a failure message.
        EXPECT_EQ(target.image().pixel(0, 0), qRgb(10, 120, 250)) << c.w << " -> " << c.newW;
        EXPECT_EQ(target.image().pixel(c.newW - 1, c.newH - 1), qRgb(0, 0, 0));
        // the edge between the halves stays at the middle
        EXPECT_EQ(target.image().pixel(c.newW / 2 - 2, c.newH / 2), qRgb(10, 120, 250));
        EXPECT_EQ(target.image().pixel(c.newW / 2 + 2, c.newH / 2), qRgb(0, 0, 0));
    }
}

TEST(Stretch, RejectsEmptyPicturesAndSizes)
{
    TBitmap empty, target;
    EXPECT_THROW(Stretch(10, 10, rfMitchell, 1.0, empty, target), rtl::Exception);
    QImage image(4, 4, QImage::Format_RGB32);
    image.fill(Qt::white);
    EXPECT_THROW(Stretch(0, 10, rfMitchell, 1.0, *bitmapOf(image), target), rtl::Exception);
}

