/*
 * Resamples a bitmap to a new size with a cubic filter, one axis at a time. contributions turns
 * each target column or row into normalised weights over source positions. stretch applies those
 * weights along each row into a buffer of doubles, then down each column into an opaque picture,
 * which becomes a 24-bit bitmap. Only red, green and blue are resampled. Stretch reports failed
 * allocations as EOutOfResources.
 */
#include "vcl/JclGraphics.h"

#include "rtl/SysUtils.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <string>
#include <vector>

namespace vcl {

double MitchellFilter(double x)
{
    // The weight is 8/9 at distance 0 and 1/18 at 1. It turns negative between 1 and 2, about
    // -0.035 at 1.5, and is 0 from 2 on.
    constexpr double B = 1.0 / 3.0, C = 1.0 / 3.0;
    x = std::fabs(x);
    const double x2 = x * x, x3 = x2 * x;
    if (x < 1.0) return ((12 - 9 * B - 6 * C) * x3 + (-18 + 12 * B + 6 * C) * x2 + (6 - 2 * B)) / 6.0;
    if (x < 2.0) return ((-B - 6 * C) * x3 + (6 * B + 30 * C) * x2 + (-12 * B - 48 * C) * x + (8 * B + 24 * C)) / 6.0;
    return 0.0;
}

namespace {

struct Contributor {
    int index;
    double weight;
};

// For every target position, the source positions that feed it and their weights. Pixel
// centres are mapped onto each other, so the picture does not shift by half a pixel.
std::vector<std::vector<Contributor>> contributions(int sourceSize, int targetSize, double radius)
{
    const double scale = double(targetSize) / sourceSize;
    // Shrinking widens the filter so that every source pixel contributes.
    const double stretch = scale < 1.0 ? 1.0 / scale : 1.0;
    const double width = radius * stretch;
    std::vector<std::vector<Contributor>> list(static_cast<size_t>(targetSize));
    for (int i = 0; i < targetSize; ++i) {
        // Shrinking 4 pixels to 2 gives scale 0.5 and stretch 2. Target 0 then centres on source
        // 0.5 and, with radius 2, takes positions -3 to 4.
        const double center = (i + 0.5) / scale - 0.5;
        const int left = int(std::floor(center - width));
        const int right = int(std::ceil(center + width));
        double sum = 0.0;
        auto &entry = list[size_t(i)];
        for (int j = left; j <= right; ++j) {
            const double distance = (center - j) / stretch;
            if (std::fabs(distance) > radius) continue;
            const double weight = MitchellFilter(distance);
            if (weight == 0.0) continue;
            // Positions past an edge count as the edge pixel, so one index may appear several
            // times.
            entry.push_back({std::clamp(j, 0, sourceSize - 1), weight});
            sum += weight;
        }
        if (entry.empty() || sum == 0.0) {
            // A radius below the distance to any source pixel: take the nearest.
            entry.assign(1, {std::clamp(int(std::lround(center)), 0, sourceSize - 1), 1.0});
            continue;
        }
        // Weights summing to 1 keep a flat area at its value.
        for (Contributor &c : entry) c.weight /= sum;
    }
    return list;
}

// The filter's negative lobes can push a sum below 0 or above 255.
int clampByte(double value) { return std::clamp(int(std::lround(value)), 0, 255); }

void stretch(int NewWidth, int NewHeight, TResamplingFilter, double Radius, const TBitmap &Source, TBitmap &Target)
{
    if (NewWidth < 1 || NewHeight < 1)
        throw rtl::Exception("invalid size " + std::to_string(NewWidth) + " x " + std::to_string(NewHeight) +
                             " for a resampled picture");
    if (Source.Empty()) throw rtl::Exception("unable to resample an empty picture");
    const QImage source = Source.alphaImage();
    const int sw = source.width(), sh = source.height();

    // Columns first: sh rows of NewWidth pixels, three channels each.
    const auto columns = contributions(sw, NewWidth, Radius);
    // Values stay unrounded until the second pass. The buffer holds sh × NewWidth × 3 doubles:
    // 1000 rows by 2000 columns take 48 MB.
    std::vector<double> work(size_t(sh) * size_t(NewWidth) * 3);
    for (int y = 0; y < sh; ++y) {
        const QRgb *line = reinterpret_cast<const QRgb *>(source.constScanLine(y));
        for (int x = 0; x < NewWidth; ++x) {
            double r = 0, g = 0, b = 0;
            for (const Contributor &c : columns[size_t(x)]) {
                const QRgb p = line[c.index];
                r += qRed(p) * c.weight;
                g += qGreen(p) * c.weight;
                b += qBlue(p) * c.weight;
            }
            double *out = &work[(size_t(y) * size_t(NewWidth) + size_t(x)) * 3];
            out[0] = r;
            out[1] = g;
            out[2] = b;
        }
    }

    const auto rows = contributions(sh, NewHeight, Radius);
    QImage result = newImage(NewWidth, NewHeight, QImage::Format_ARGB32);
    for (int y = 0; y < NewHeight; ++y) {
        QRgb *line = reinterpret_cast<QRgb *>(result.scanLine(y));
        for (int x = 0; x < NewWidth; ++x) {
            double r = 0, g = 0, b = 0;
            for (const Contributor &c : rows[size_t(y)]) {
                const double *in = &work[(size_t(c.index) * size_t(NewWidth) + size_t(x)) * 3];
                r += in[0] * c.weight;
                g += in[1] * c.weight;
                b += in[2] * c.weight;
            }
            line[x] = qRgb(clampByte(r), clampByte(g), clampByte(b));
        }
    }
    // Format_RGB32 has no alpha channel, so every pixel is opaque.
    Target.setImage(checkedImage(result.convertToFormat(QImage::Format_RGB32), NewWidth, NewHeight));
    Target.SetPixelFormat(pf24bit);
}

} // namespace

void Stretch(int NewWidth, int NewHeight, TResamplingFilter Filter, double Radius, const TBitmap &Source,
             TBitmap &Target)
{
    // newImage and checkedImage raise EOutOfResources themselves. A std::bad_alloc from the buffer
    // or the weight lists becomes the same exception, naming the target size, because checkedImage
    // is handed a null image.
    try {
        stretch(NewWidth, NewHeight, Filter, Radius, Source, Target);
    } catch (const std::bad_alloc &) {
        // The working rows and the weight lists grow with the picture.
        checkedImage(QImage(), NewWidth, NewHeight);
    }
}

} // namespace vcl
