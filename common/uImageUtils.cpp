#include "uImageUtils.h"

#include "rtl/SysUtils.h"

#include <algorithm>
#include <cmath>
#include <memory>

using namespace vcl;

TColor GrayTone(TColor color)
{
    const TColor rgb = ColorToRGB(color);
    const int average = (GetRValue(rgb) + GetGValue(rgb) + GetBValue(rgb)) / 3;
    const int grey = 128 + average / 2;
    return grey * 0x010101;
}

void GrayBitmap(TBitmap *bitmap)
{
    TCanvas &canvas = bitmap->Canvas();
    for (int x = 0; x < bitmap->Width(); ++x)
        for (int y = 0; y < bitmap->Height(); ++y)
            canvas.SetPixels(x, y, GrayTone(canvas.Pixels(x, y)));
}

TImageList *GrayImageList(TImageList *source)
{
    auto *result = new TImageList(source->Owner());
    result->SetColorDepth(source->ColorDepth());
    result->SetWidth(source->Width());
    result->SetHeight(source->Height());
    result->Clear();

    // The working bitmap takes the list's picture size so the grey background covers the
    // whole picture; freed on every path.
    auto bitmap = std::make_unique<TBitmap>();
    bitmap->SetSize(source->Width(), source->Height());
    for (int index = 0; index < source->Count(); ++index) {
        bitmap->Canvas().Brush.Color = clMedGray;
        bitmap->Canvas().FillRect(Rect(0, 0, source->Width(), source->Height()));
        source->Draw(bitmap->Canvas(), 0, 0, index);
        GrayBitmap(bitmap.get());
        result->AddMasked(*bitmap, GrayTone(clMedGray));
    }
    return result;
}

namespace {

// Source column (or row) positions of one destination column (or row): the two neighbours
// and their weights. Every value is a 32-bit float, as the resize's arithmetic requires.
struct Sample {
    int lo;
    int hi;
    float wLo;
    float wHi;
};

// Position d of the destination maps to d / scale with scale = newSize / (size - 1). A source
// one sample wide has no second neighbour and no scale: every position takes sample 0.
// The neighbours are clamped to the last sample so float rounding can never read past it.
Sample samplePosition(int d, float scale, int size)
{
    if (size == 1) return {0, 0, 1.0f, 0.0f};
    const float s = static_cast<float>(d) / scale;
    const int i0 = static_cast<int>(s);
    const float f = s - static_cast<float>(i0);
    return {std::min(i0, size - 1), std::min(i0 + 1, size - 1), 1.0f - f, f};
}

int roundSample(float sum)
{
    // lrintf rounds halves to even under the default rounding mode.
    return static_cast<int>(std::clamp(std::lrintf(sum), 0L, 255L));
}

} // namespace

void ResizePngBilinear(TPngImage *png, int newWidth, int newHeight)
{
    const std::uint8_t colorType = png->Header().ColorType;
    if (colorType != COLOR_RGBALPHA && colorType != COLOR_RGB)
        throw rtl::Exception("Only COLOR_RGBALPHA and COLOR_RGB formats are supported");
    if (newWidth < 1 || newHeight < 1)
        throw rtl::Exception("ResizePngBilinear: invalid new size " + std::to_string(newWidth) + "x"
                             + std::to_string(newHeight));
    const int width = png->Width(), height = png->Height();
    if (width < 1 || height < 1) throw rtl::Exception("ResizePngBilinear: the picture is empty");
    const bool hasAlpha = colorType == COLOR_RGBALPHA;

    auto resized = std::make_unique<TPngImage>();
    resized->CreateBlank(hasAlpha ? COLOR_RGBALPHA : COLOR_RGB, 8, newWidth, newHeight);

    const float scaleX = width > 1 ? static_cast<float>(newWidth) / static_cast<float>(width - 1) : 0.0f;
    const float scaleY = height > 1 ? static_cast<float>(newHeight) / static_cast<float>(height - 1) : 0.0f;

    const QImage &src = png->image();
    QImage &dst = resized->image();
    for (int y = 0; y < newHeight; ++y) {
        const Sample row = samplePosition(y, scaleY, height);
        const QRgb *line0 = reinterpret_cast<const QRgb *>(src.constScanLine(row.lo));
        const QRgb *line1 = reinterpret_cast<const QRgb *>(src.constScanLine(row.hi));
        QRgb *out = reinterpret_cast<QRgb *>(dst.scanLine(y));
        for (int x = 0; x < newWidth; ++x) {
            const Sample col = samplePosition(x, scaleX, width);
            // Each weight product is rounded to float before it is used.
            const float w00 = col.wLo * row.wLo;
            const float w01 = col.wLo * row.wHi;
            const float w10 = col.wHi * row.wLo;
            const float w11 = col.wHi * row.wHi;
            const QRgb p00 = line0[col.lo], p01 = line1[col.lo], p10 = line0[col.hi], p11 = line1[col.hi];
            // Neighbours in the order (0,0), (0,1), (1,0), (1,1); every step rounded to float.
            auto channel = [&](int shift) {
                auto sampleOf = [shift](QRgb p) { return static_cast<float>((p >> shift) & 0xFFu); };
                float sum = 0.0f;
                sum += sampleOf(p00) * w00;
                sum += sampleOf(p01) * w01;
                sum += sampleOf(p10) * w10;
                sum += sampleOf(p11) * w11;
                return roundSample(sum);
            };
            const int r = channel(16), g = channel(8), b = channel(0);
            out[x] = qRgba(r, g, b, hasAlpha ? channel(24) : 255);
        }
    }
    png->Assign(*resized);
}
