// A GIF picture made from a bitmap and written through giflib (Qt reads GIF but cannot
// write it). One frame, no transparency: a bitmap of up to 256 colours keeps them exactly,
// more colours are reduced to 256 by median cut.
#pragma once

#include "vcl/Graphics.h"

#include <QByteArray>
#include <QImage>

#include <string>

namespace vcl {

class TGIFImage : public TGraphic {
public:
    TGIFImage() = default;
    TGIFImage(const TGIFImage &) = delete;
    TGIFImage &operator=(const TGIFImage &) = delete;
    std::string ClassName() const override { return "TGIFImage"; }

    int Width() const override { return image_.width(); }
    int Height() const override { return image_.height(); }

    // Takes the bitmap's pixels (read opaque).
    void Assign(const TBitmap &bitmap);
    // The GIF file's bytes; raises rtl::Exception with giflib's reason on failure.
    QByteArray saveToBytes() const;
    void SaveToFile(const std::string &fileName) const;

    void drawOn(QPainter &painter, const TRect &target) const override;

private:
    QImage image_;
};

} // namespace vcl
