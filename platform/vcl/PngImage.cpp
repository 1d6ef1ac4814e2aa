/*
 * Reads, builds, writes and draws PNG pictures held in a QImage, next to the IHDR header the bytes
 * carried. Loading first parses the header from the raw bytes with readPngHeader, then lets Qt
 * decode them, then converts the pixels to the storage format chosen for the header's colour type.
 * The image and the header are replaced together and only once every step has succeeded. Saving
 * encodes to a byte array first and then replaces the file, so a failed encoding leaves the file
 * untouched.
 */
#include "vcl/PngImage.h"

#include "rtl/SafeFiles.h"

#include <QBuffer>
#include <QFile>
#include <QPainter>

#include <cstring>

namespace vcl {

namespace {

// The eight-byte signature every PNG file starts with, compared byte for byte by readPngHeader.
constexpr unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// Reads four bytes from at, most significant first: the bytes 00 00 00 0D give 13. Going through
// unsigned char keeps bytes of 0x80 and above from sign-extending. The caller must guarantee that
// at + 3 lies inside bytes.
std::uint32_t bigEndian32(const QByteArray &bytes, int at)
{
    auto b = [&](int i) { return std::uint32_t(static_cast<unsigned char>(bytes[at + i])); };
    return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

// The storage format for a colour type, as the class comment lists it.
QImage::Format storageFormat(std::uint8_t colorType, bool hasAlpha)
{
    switch (colorType) {
    case COLOR_RGB: return QImage::Format_RGB32;
    case COLOR_PALETTE: return QImage::Format_Indexed8;
    // A grey picture that Qt decoded with alpha, which comes from a tRNS chunk, needs ARGB32,
    // because Grayscale8 has no alpha channel.
    case COLOR_GRAYSCALE: return hasAlpha ? QImage::Format_ARGB32 : QImage::Format_Grayscale8;
    // The colour types with alpha (4 and 6), and any other value, go to ARGB32.
    default: return QImage::Format_ARGB32;
    }
}

} // namespace

TPngHeader readPngHeader(const QByteArray &bytes, const std::string &what)
{
    // Signature, then the IHDR chunk: length 13, "IHDR", width, height, depth, colour type.
    if (bytes.size() < 8 + 8 + 13 || std::memcmp(bytes.constData(), kSignature, 8) != 0)
        throw EPNGError(what + " is not a PNG picture");
    if (bigEndian32(bytes, 8) != 13 || bytes.mid(12, 4) != "IHDR")
        throw EPNGError(what + " has no PNG header (IHDR)");
    TPngHeader header;
    // The width sits at offset 16, the height at 20, the bit depth at 24 and the colour type at
    // 25.
    header.Width = bigEndian32(bytes, 16);
    header.Height = bigEndian32(bytes, 20);
    header.BitDepth = static_cast<std::uint8_t>(bytes[24]);
    header.ColorType = static_cast<std::uint8_t>(bytes[25]);
    return header;
}

void TPngImage::CreateBlank(std::uint8_t colorType, int bitDepth, int width, int height)
{
    // Every argument is checked before image_ is touched, so a rejected call leaves the picture
    // unchanged.
    if (bitDepth != 8)
        throw EPNGError("PNG pictures are built with 8 bits per sample, not " + std::to_string(bitDepth));
    if (colorType != COLOR_GRAYSCALE && colorType != COLOR_RGB && colorType != COLOR_PALETTE
        && colorType != COLOR_GRAYSCALEALPHA && colorType != COLOR_RGBALPHA)
        throw EPNGError("unknown PNG colour type " + std::to_string(colorType));
    if (width < 1 || height < 1)
        throw EPNGError("invalid PNG size " + std::to_string(width) + "x" + std::to_string(height));
    QImage blank = newImage(width, height, storageFormat(colorType, colorType == COLOR_GRAYSCALEALPHA));
    // An indexed image needs a colour table entry for index 0, so that the fill below yields
    // black.
    if (colorType == COLOR_PALETTE) blank.setColorTable({qRgb(0, 0, 0)});
    // Zero is black in every format, and transparent black in ARGB32.
    blank.fill(0);
    image_ = std::move(blank);
    header_ = {std::uint32_t(width), std::uint32_t(height), 8, colorType};
}

void TPngImage::LoadFromFile(const std::string &fileName)
{
    QFile file(QString::fromStdString(fileName));
    if (!file.open(QIODevice::ReadOnly))
        throw EPNGError("unable to open '" + fileName + "' for reading");
    takeLoaded(file.readAll(), "'" + fileName + "'");
}

void TPngImage::LoadFromBytes(const QByteArray &bytes, const std::string &what)
{
    takeLoaded(bytes, what);
}

void TPngImage::takeLoaded(const QByteArray &bytes, const std::string &what)
{
    // The header is checked first, so bytes that are not a PNG are rejected before Qt tries to
    // decode them.
    const TPngHeader header = readPngHeader(bytes, what);
    QImage loaded;
    if (!loaded.loadFromData(bytes, "PNG") || loaded.isNull())
        throw EPNGError("unable to read " + what + " as a PNG picture");
    // A tRNS chunk gives an RGB picture an alpha channel in Qt; colour type 2 stays opaque.
    const int width = loaded.width(), height = loaded.height();
    loaded.convertTo(storageFormat(header.ColorType, loaded.hasAlphaChannel()));
    image_ = checkedImage(std::move(loaded), width, height);
    // The header is stored only after the pixels, so a throw anywhere above leaves both the image
    // and the header as they were.
    header_ = header;
}

QByteArray TPngImage::saveToBytes() const
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    // A null image (never created or loaded) cannot be encoded and raises EPNGError, like a failed
    // encoding does.
    if (image_.isNull() || !image_.save(&buffer, "PNG"))
        throw EPNGError("unable to encode the picture as PNG");
    return bytes;
}

// Replaces the file whole, through a new file of an unpredictable name: a link planted at
// the name in a shared folder is replaced, never written through.
void TPngImage::SaveToFile(const std::string &fileName) const
{
    const QByteArray bytes = saveToBytes();
    try {
        rtl::ReplaceFileContents(fileName, std::string_view(bytes.constData(), size_t(bytes.size())));
    } catch (const rtl::EStreamError &e) {
        // The stream error becomes an EPNGError that names the file.
        throw EPNGError("unable to write '" + fileName + "': " + e.what());
    }
}

void TPngImage::Assign(const TPngImage &source)
{
    // Assigning a picture to itself changes nothing.
    if (&source == this) return;
    image_ = source.image_;
    header_ = source.header_;
}

TColor TPngImage::Pixels(int x, int y) const
{
    if (x < 0 || y < 0 || x >= Width() || y >= Height()) return -1;
    return qRgbToColor(image_.pixel(x, y));
}

void TPngImage::drawOn(QPainter &painter, const TRect &target) const
{
    painter.drawImage(QRect(target.Left, target.Top, target.Width(), target.Height()), image_);
}

} // namespace vcl
