// Image-list module and PNG resize timings.
//
//   images_bench [runs]
//
// 1. Creating the image-list module, as the service does once at start-up: the first
//    creation in the process (resource registration, decoding every picture, the two grey
//    copies) in wall and CPU time (CPU time shows the work when other processes compete for
//    the cores), then the median and best of further creations; plus the grey copies alone.
// 2. ResizePngBilinear of a 256x256 RGBA picture to 64x64, beside Qt's own smooth scaling
//    (QImage::scaled with Qt::SmoothTransformation) of the same picture in the same run.
//    The picture is the installed theme's 256-pixel calculator icon, else random pixels.
#include "uFResources.h"
#include "uImageUtils.h"

#include <QImage>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double millisecondsOf(const std::function<void()> &work)
{
    const auto start = Clock::now();
    work();
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double cpuMilliseconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

struct Stats {
    double median;
    double best;
};

Stats repeat(int runs, const std::function<void()> &work)
{
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) times.push_back(millisecondsOf(work));
    std::sort(times.begin(), times.end());
    return {times[times.size() / 2], times.front()};
}

vcl::TPngImage *benchPicture()
{
    auto *png = new vcl::TPngImage();
    try {
        png->LoadFromFile("/usr/share/icons/oxygen/base/256x256/apps/accessories-calculator.png");
        if (png->Header().ColorType == vcl::COLOR_RGBALPHA && png->Width() == 256) return png;
    } catch (const vcl::EPNGError &) {
        // no theme here: random pixels below
    }
    png->CreateBlank(vcl::COLOR_RGBALPHA, 8, 256, 256);
    std::mt19937 random(7);
    for (int y = 0; y < 256; ++y)
        for (int x = 0; x < 256; ++x) png->image().setPixel(x, y, QRgb(random()));
    return png;
}

} // namespace

int main(int argc, char **argv)
{
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    rtl::TComponent application(nullptr);

    const double cpuBefore = cpuMilliseconds();
    const double first = millisecondsOf([&] { new TFResources(&application); });
    const double firstCpu = cpuMilliseconds() - cpuBefore;
    std::printf("TFResources first creation: %.1f ms, CPU %.1f ms (246 + 246 + 45 pictures, two grey copies)\n",
                first, firstCpu);
    const Stats again = repeat(runs, [&] { delete FResources; new TFResources(&application); });
    std::printf("TFResources creation again: median %.1f ms, best %.1f ms over %d runs\n", again.median,
                again.best, runs);
    const Stats grey = repeat(runs, [&] {
        GrayImageList(FResources->imlBaseActions22px);
        GrayImageList(FResources->imlBaseActions32px);
    });
    std::printf("  of which the two grey copies: median %.1f ms, best %.1f ms\n", grey.median, grey.best);

    std::unique_ptr<vcl::TPngImage> source(benchPicture());
    const int resizeRuns = runs * 25;
    const Stats ours = repeat(resizeRuns, [&] {
        vcl::TPngImage png;
        png.Assign(*source);
        ResizePngBilinear(&png, 64, 64);
    });
    const QImage qtSource = source->image();
    const Stats qt = repeat(resizeRuns, [&] {
        const QImage scaled = qtSource.scaled(64, 64, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        if (scaled.isNull()) std::abort();
    });
    std::printf("ResizePngBilinear 256x256 RGBA -> 64x64: median %.3f ms, best %.3f ms over %d runs\n",
                ours.median, ours.best, resizeRuns);
    std::printf("Qt smooth scaling 256x256 ARGB32 -> 64x64: median %.3f ms, best %.3f ms\n", qt.median, qt.best);
    return 0;
}
