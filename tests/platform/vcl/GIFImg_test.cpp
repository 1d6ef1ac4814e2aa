/*
 * Checks that TGIFImage, given a TBitmap through Assign, writes a GIF that Qt's own reader
 * decodes. Each channel of the decoded picture is compared with the original.
 */
#include "vcl/GIFImg.h"

#include "rtl/SysUtils.h"

#include "support/Sandbox.h"

#include <QBuffer>
#include <QImage>
#include <QImageReader>

#include <algorithm>

using namespace vcl;

TEST(TGIFImage, WritesWhatQtReadsBack)
{
    // up to 256 colours come back exactly; more are reduced close to the original
    for (const int colours : {3, 4000}) {
        QImage image(80, 50, QImage::Format_RGB32);
        for (int y = 0; y < 50; ++y)
            for (int x = 0; x < 80; ++x)
                image.setPixel(x, y, colours == 3 ? (x < 20 ? qRgb(255, 0, 0) : x < 40 ? qRgb(0, 255, 0) : qRgb(0, 0, 255))
                                                  : qRgb(x * 3, y * 5, (x * y) % 256));
        TGIFImage gif;
        TBitmap bitmap;
        bitmap.setImage(image);
        gif.Assign(bitmap);
        QByteArray bytes = gif.saveToBytes();
        ASSERT_TRUE(bytes.startsWith("GIF8"));
        QBuffer buffer(&bytes);
        QImageReader reader(&buffer, "gif");
        const QImage back = reader.read().convertToFormat(QImage::Format_RGB32);
        ASSERT_EQ(back.size(), image.size()) << reader.errorString().toStdString();
        int worst = 0;
        for (int y = 0; y < 50; ++y)
            for (int x = 0; x < 80; ++x) {
                const QRgb a = image.pixel(x, y), b = back.pixel(x, y);
                worst = std::max({worst, std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
                                  std::abs(qBlue(a) - qBlue(b))});
            }
        // The largest difference on any channel must be 0 for 3 colours and at most 48 for the
        // gradient.
        EXPECT_LE(worst, colours == 3 ? 0 : 48) << colours;
    }
    // Saving an image that was never given a picture raises an exception.
    EXPECT_THROW(TGIFImage().saveToBytes(), rtl::Exception);
}
