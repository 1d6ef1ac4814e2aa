// A PNG picture that remembers the colour type and bit depth of its header (IHDR), so code
// can decide by the file's own format, on QImage.
#pragma once

#include "rtl/SysUtils.h"
#include "vcl/Graphics.h"

#include <QImage>

#include <cstdint>
#include <string>

namespace vcl {

// PNG colour types (the IHDR's colour type byte).
constexpr std::uint8_t COLOR_GRAYSCALE = 0;
constexpr std::uint8_t COLOR_RGB = 2;
constexpr std::uint8_t COLOR_PALETTE = 3;
constexpr std::uint8_t COLOR_GRAYSCALEALPHA = 4;
constexpr std::uint8_t COLOR_RGBALPHA = 6;

// Raised for a PNG that cannot be read or written, or a header the class cannot build.
class EPNGError : public rtl::Exception {
public:
    using rtl::Exception::Exception;
};

struct TPngHeader {
    std::uint32_t Width = 0;
    std::uint32_t Height = 0;
    std::uint8_t BitDepth = 0;
    std::uint8_t ColorType = 0;
};

// The pixels are held as 8 bits per sample (16-bit files are read at 8 bits): colour type 2
// as QImage::Format_RGB32, 6 and 4 as Format_ARGB32 (non-premultiplied), 0 as
// Format_Grayscale8, 3 as Format_Indexed8. Header keeps what the file said.
class TPngImage : public TGraphic {
public:
    TPngImage() = default;
    TPngImage(const TPngImage &) = delete;
    TPngImage &operator=(const TPngImage &) = delete;
    std::string ClassName() const override { return "TPngImage"; }

    int Width() const override { return image_.width(); }
    int Height() const override { return image_.height(); }
    const TPngHeader &Header() const { return header_; }

    // A picture of the given colour type and size, every sample 0 (black; transparent where
    // there is alpha). Only bit depth 8 is built; others raise EPNGError. A picture the memory
    // cannot hold raises EOutOfResources.
    void CreateBlank(std::uint8_t colorType, int bitDepth, int width, int height);

    // Read a PNG; on failure EPNGError names the file and the picture is unchanged.
    void LoadFromFile(const std::string &fileName);
    void LoadFromBytes(const QByteArray &bytes, const std::string &what = "PNG data");
    // Writes a PNG of the same colour type at 8 bits per sample, except that grey with alpha
    // is written as RGB with alpha and a palette of greys only as grey (Qt's PNG writer);
    // raises EPNGError on failure.
    void SaveToFile(const std::string &fileName) const;
    QByteArray saveToBytes() const;

    // Takes over the pixels and header of another PNG.
    void Assign(const TPngImage &source);

    // The pixel's red, green and blue (red in the low byte); outside the picture -1.
    TColor Pixels(int x, int y) const;

    void drawOn(QPainter &painter, const TRect &target) const override;

    // The pixels in the format listed above. For colour types 2 and 6 each scan line is
    // Width() words of 0xAARRGGBB (alpha 0xFF for type 2).
    const QImage &image() const { return image_; }
    QImage &image() { return image_; }

private:
    void takeLoaded(const QByteArray &bytes, const std::string &what);

    QImage image_;
    TPngHeader header_;
};

// The IHDR of PNG bytes; throws EPNGError when the bytes do not start with a PNG signature
// and a well-formed IHDR chunk.
TPngHeader readPngHeader(const QByteArray &bytes, const std::string &what);

} // namespace vcl
