/*
 * Turns a held picture into GIF bytes through giflib, writing into memory by a callback and only
 * then to a file. saveToBytes maps every pixel to a palette index, exactly or by median cut, and
 * pads the palette to a power of two. It then writes the screen descriptor with that global colour
 * map, one image descriptor and each row before closing. Every giflib failure becomes an
 * rtl::Exception that carries giflib's reason.
 */
#include "vcl/GIFImg.h"

#include "rtl/SafeFiles.h"
#include "rtl/SysUtils.h"

#include <QFile>
#include <QPainter>

#include <gif_lib.h>

#include <map>
#include <memory>
#include <new>
#include <vector>

namespace vcl {

namespace {

// The output callback for giflib: UserData is the QByteArray given to EGifOpen, and returning
// length reports every byte as written.
int appendBytes(GifFileType *gif, const GifByteType *bytes, int length)
{
    static_cast<QByteArray *>(gif->UserData)->append(reinterpret_cast<const char *>(bytes), length);
    return length;
}

[[noreturn]] void fail(const char *step, int error)
{
    const char *reason = GifErrorString(error);
    throw rtl::Exception(std::string("unable to write a GIF picture (") + step + "): " + (reason ? reason : "unknown error"));
}

struct Indexed {
    std::vector<GifColorType> palette;
    std::vector<GifByteType> pixels;
};

// The pixels as palette indexes: the exact colours when there are at most 256, else a
// median-cut palette of 256.
Indexed indexPixels(const QImage &image)
{
    const int w = image.width(), h = image.height();
    Indexed out;
    out.pixels.resize(size_t(w) * size_t(h));
    std::map<QRgb, GifByteType> exact;
    bool fits = true;
    for (int y = 0; y < h && fits; ++y) {
        const QRgb *line = reinterpret_cast<const QRgb *>(image.constScanLine(y));
        for (int x = 0; x < w; ++x) {
            // Alpha is masked off, so pixels that differ only in alpha share one palette entry;
            // indexes follow the order of first appearance.
            const QRgb c = line[x] & 0xFFFFFFu;
            auto it = exact.find(c);
            if (it == exact.end()) {
                // A 257th distinct colour ends the exact pass; the partly filled index buffer is
                // then rewritten in full by the quantizer.
                if (exact.size() == 256) {
                    fits = false;
                    break;
                }
                it = exact.emplace(c, GifByteType(exact.size())).first;
                out.palette.push_back({GifByteType(qRed(c)), GifByteType(qGreen(c)), GifByteType(qBlue(c))});
            }
            out.pixels[size_t(y) * size_t(w) + size_t(x)] = it->second;
        }
    }
    if (fits) return out;

    // The quantizer takes separate red, green and blue planes of one byte per pixel, and writes
    // indexes into out.pixels and colours into out.palette.
    std::vector<GifByteType> r(out.pixels.size()), g(out.pixels.size()), b(out.pixels.size());
    for (int y = 0; y < h; ++y) {
        const QRgb *line = reinterpret_cast<const QRgb *>(image.constScanLine(y));
        for (int x = 0; x < w; ++x) {
            const size_t i = size_t(y) * size_t(w) + size_t(x);
            r[i] = GifByteType(qRed(line[x]));
            g[i] = GifByteType(qGreen(line[x]));
            b[i] = GifByteType(qBlue(line[x]));
        }
    }
    int size = 256;
    out.palette.assign(256, GifColorType{0, 0, 0});
    if (GifQuantizeBuffer(unsigned(w), unsigned(h), &size, r.data(), g.data(), b.data(), out.pixels.data(),
                          out.palette.data()) != GIF_OK)
        throw rtl::Exception("unable to reduce a picture to 256 colours for GIF");
    // The palette stays at 256 entries, whatever size the quantizer reports back.
    out.palette.resize(256);
    return out;
}

} // namespace

void TGIFImage::Assign(const TBitmap &bitmap) { image_ = bitmap.alphaImage(); }

QByteArray TGIFImage::saveToBytes() const
{
    if (image_.isNull()) throw rtl::Exception("unable to write an empty GIF picture");
    Indexed indexed;
    // An allocation failure while indexing resurfaces as EOutOfResources naming the picture's
    // size, because checkedImage raises for a null image of positive size.
    try {
        indexed = indexPixels(image_);
    } catch (const std::bad_alloc &) {
        // Three bytes of working colour per pixel besides the indexes.
        checkedImage(QImage(), image_.width(), image_.height());
    }
    // A colour map holds a power of two entries, at least two.
    int entries = 2;
    while (entries < int(indexed.palette.size())) entries *= 2;
    // The entries added to reach the power of two are black and no pixel refers to them: 3 colours
    // give a map of 4, and a single colour gives a map of 2.
    indexed.palette.resize(size_t(entries), GifColorType{0, 0, 0});

    QByteArray bytes;
    int error = 0;
    GifFileType *gif = EGifOpen(&bytes, appendBytes, &error);
    if (!gif) fail("open", error);
    std::unique_ptr<ColorMapObject, void (*)(ColorMapObject *)> map(
        GifMakeMapObject(entries, indexed.palette.data()), GifFreeMapObject);
    // gif->Error is read before EGifCloseFile releases gif; fail then throws, so no step runs
    // after a failed one.
    auto close = [&](const char *step) {
        const int code = gif->Error;
        EGifCloseFile(gif, &error);
        fail(step, code);
    };
    if (!map) close("colour map");
    const int w = image_.width(), h = image_.height();
    // Colour resolution 8 and background index 0; this map serves as the global colour table.
    if (EGifPutScreenDesc(gif, w, h, 8, 0, map.get()) == GIF_ERROR) close("screen");
    if (EGifPutImageDesc(gif, 0, 0, w, h, false, nullptr) == GIF_ERROR) close("image");
    for (int y = 0; y < h; ++y)
        if (EGifPutLine(gif, indexed.pixels.data() + size_t(y) * size_t(w), w) == GIF_ERROR) close("pixels");
    if (EGifCloseFile(gif, &error) == GIF_ERROR) fail("close", error);
    return bytes;
}

void TGIFImage::SaveToFile(const std::string &fileName) const
{
    // Encoding finishes before the file is touched, so an encoding failure never reaches the file.
    const QByteArray bytes = saveToBytes();
    try {
        rtl::ReplaceFileContents(fileName, std::string_view(bytes.constData(), size_t(bytes.size())));
    } catch (const rtl::EStreamError &e) {
        // Only stream errors are rewrapped with the file name; other exceptions pass through
        // unchanged.
        throw rtl::Exception("unable to write the GIF picture '" + fileName + "': " + e.what());
    }
}

void TGIFImage::drawOn(QPainter &painter, const TRect &target) const
{
    painter.drawImage(QRect(target.Left, target.Top, target.Width(), target.Height()), image_);
}

} // namespace vcl
