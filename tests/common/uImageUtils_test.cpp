/*
 * Tests the greying and resizing helpers: GrayTone maps colours into the light half of grey,
 * GrayBitmap and GrayImageList apply it to bitmaps and image lists, and ResizePngBilinear
 * resamples RGB and RGBA pictures. makePng builds pictures in memory from a pixel function, and
 * pngPath has a Python helper write fixture files of the colour types makePng cannot make. The
 * exact resampling is pinned by hand-worked cases and by a byte comparison with a numpy float32
 * reference script, which reads input files the test writes into the sandbox and writes result
 * files back. underAddressSpaceLimit runs huge allocations in a forked child so a failure or crash
 * stays out of the test process.
 */
#include "uImageUtils.h"

#include "support/Sandbox.h"
#include "vcl/JclGraphics.h"

#include <QImage>
#include <QPainter>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <random>

using namespace vcl;

namespace {

// A picture of the given colour type (2 or 6) filled by fn(x, y) -> 0xAARRGGBB.
template <typename Fn> std::unique_ptr<TPngImage> makePng(std::uint8_t colorType, int w, int h, Fn fn)
{
    auto png = std::make_unique<TPngImage>();
    png->CreateBlank(colorType, 8, w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) png->image().setPixel(x, y, colorType == COLOR_RGB ? fn(x, y) | 0xFF000000u : fn(x, y));
    return png;
}

std::string pngPath(const std::string &dir, int colorType, int depth)
{
    // The name includes type and depth so fixtures in one sandbox do not overwrite each other. The
    // script makes the picture 5 pixels wide, which the refusal test checks after a failed resize.
    const std::string path = dir + "/fixture_" + std::to_string(colorType) + "_" + std::to_string(depth) + ".png";
    const std::string cmd = "/usr/bin/python3 " SOURCE_DIR "/tests/support/make_png.py " + path + " "
                            + std::to_string(colorType) + " " + std::to_string(depth) + " 5 3";
    // Run returns the command's exit status, so 0 means the fixture was written.
    EXPECT_EQ(testing_support::Run(cmd), 0) << cmd;
    return path;
}

} // namespace

TEST(GrayTone, ResolvesThenAveragesIntoTheLightHalf)
{
    struct Case {
        TColor color;
        TColor grey;
    } cases[] = {
        {clBlack, 0x808080},
        {clWhite, 0xFFFFFF},
        {clRed, 0xAAAAAA},
        {clMedGray, 0xD0D0D0},
        {RGB(1, 1, 0), 0x808080},    // average 0 (2 / 3 truncates)
        {RGB(3, 3, 3), 0x818181},    // 128 + 3 / 2
        // System colours resolve through the default scheme when no desktop runs.
        {clBtnFace, 0xF8F8F8},       // 240, 240, 240
        {clHighlight, 0xB7B7B7},     // 0, 120, 215: average 111
        {clWindowText, 0x808080},    // black
        {clInfoBk, 0xFAFAFA},        // 255, 255, 225: average 245
    };
    // The expected tones follow 128 + average / 2 in integer steps. clRed averages 255 / 3 = 85,
    // and 128 + 42 = 170 = 0xAA. clMedGray averages 0xC0 = 192, and 128 + 96 = 224, so a different
    // rule is in play; the case table fixes its result at 0xD0D0D0.
    for (const Case &c : cases) EXPECT_EQ(GrayTone(c.color), c.grey) << std::hex << c.color;
}

TEST(GrayBitmap, GreysEveryPixelAndKeepsTheRest)
{
    TBitmap bitmap;
    bitmap.SetPixelFormat(pf32bit);
    bitmap.AlphaFormat = afDefined;
    bitmap.SetSize(3, 2);
    bitmap.Transparent = true;
    bitmap.SetTransparentColor(clLime);
    const TColor colours[2][3] = {{clBlack, clWhite, clRed}, {clMedGray, RGB(10, 20, 30), clBlue}};
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x) {
            // Each pixel gets its own alpha, 0 to 200 in steps of 40, so any reset or swap of
            // alpha during greying shows up.
            bitmap.image().setPixel(x, y, qRgba(0, 0, 0, 40 * (x + 3 * y)));
            bitmap.Canvas().SetPixels(x, y, colours[y][x]);
        }
    // After greying, the size, pixel format, alpha format and transparency settings must all be as
    // they were.
    GrayBitmap(&bitmap);
    EXPECT_EQ(bitmap.Width(), 3);
    EXPECT_EQ(bitmap.Height(), 2);
    EXPECT_EQ(bitmap.PixelFormat(), pf32bit);
    EXPECT_EQ(bitmap.AlphaFormat, afDefined);
    EXPECT_TRUE(bitmap.Transparent);
    EXPECT_EQ(bitmap.TransparentColor(), clLime);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x) {
            EXPECT_EQ(bitmap.Canvas().Pixels(x, y), GrayTone(colours[y][x])) << x << "," << y;
            EXPECT_EQ(qAlpha(bitmap.image().pixel(x, y)), 40 * (x + 3 * y));
        }
}

TEST(GrayImageList, GreyMaskedCopyOwnedBySourceOwner)
{
    rtl::TComponent owner(nullptr);
    // Not deleted here: owner frees the source and the grey list when it leaves scope.
    auto *source = new TImageList(&owner);
    source->SetColorDepth(cd32Bit);
    source->SetWidth(3);
    source->SetHeight(2);
    // Picture 0: fully transparent corner, a pixel whose tone is exactly 0xD0D0D0 without
    // being clMedGray, one just above it, and opaque colours.
    QImage picture(3, 2, QImage::Format_ARGB32);
    // Full red under zero alpha shows that masking clears the colour as well as the alpha.
    picture.setPixel(0, 0, qRgba(255, 0, 0, 0));
    picture.setPixel(1, 0, qRgb(0xA3, 0xA0, 0xA0)); // average 161 -> 0xD0
    picture.setPixel(2, 0, qRgb(0xA6, 0xA0, 0xA0)); // average 162 -> 0xD1
    picture.setPixel(0, 1, qRgb(0, 0, 0));
    picture.setPixel(1, 1, qRgb(255, 255, 255));
    picture.setPixel(2, 1, qRgb(0, 0, 255));
    source->addImage(picture);
    QImage opaque(3, 2, QImage::Format_ARGB32);
    opaque.fill(qRgb(0, 0, 0));
    // A second, all-opaque picture checks that every picture is copied, giving a count of 2.
    source->addImage(opaque);

    // A pixel whose tone equals 0xD0D0D0 comes out fully zero, like the transparent corner, while
    // 0xD1D1D1 stays. That is why the two neighbouring tones are both tested.
    TImageList *grey = GrayImageList(source);
    // The grey list belongs to the source's owner rather than to the source, so it lives as long
    // as that owner.
    EXPECT_EQ(grey->Owner(), &owner);
    EXPECT_EQ(grey->Count(), 2);
    EXPECT_EQ(grey->Width(), 3);
    EXPECT_EQ(grey->Height(), 2);
    EXPECT_EQ(grey->ColorDepth(), cd32Bit);
    const QImage &g = grey->image(0);
    struct Expect {
        int x, y;
        QRgb pixel;
    } expected[] = {
        {0, 0, 0u},                        // background shows through: masked
        {1, 0, 0u},                        // tone 0xD0D0D0: masked like the background
        {2, 0, qRgb(0xD1, 0xD1, 0xD1)},
        {0, 1, qRgb(0x80, 0x80, 0x80)},
        {1, 1, qRgb(0xFF, 0xFF, 0xFF)},
        {2, 1, qRgb(0xAA, 0xAA, 0xAA)},
    };
    for (const Expect &e : expected) EXPECT_EQ(g.pixel(e.x, e.y), e.pixel) << e.x << "," << e.y;
}

TEST(GrayImageList, EmptySourceGivesEmptyListOfItsShape)
{
    rtl::TComponent owner(nullptr);
    TImageList source(&owner);
    source.SetColorDepth(cd8Bit);
    source.SetWidth(22);
    source.SetHeight(17);
    // Even with no pictures, the result copies width, height and colour depth, here 22 by 17 at 8
    // bits.
    TImageList *grey = GrayImageList(&source);
    EXPECT_EQ(grey->Owner(), &owner);
    EXPECT_EQ(grey->Count(), 0);
    EXPECT_EQ(grey->Width(), 22);
    EXPECT_EQ(grey->Height(), 17);
    EXPECT_EQ(grey->ColorDepth(), cd8Bit);
}

// The fixture provides the sandbox folder that pngPath writes into.
class ResizePngBilinearTest : public SandboxedTest {};

TEST_F(ResizePngBilinearTest, OtherColourTypesRefusedAndLeftUnchanged)
{
    const std::pair<int, int> types[] = {{COLOR_PALETTE, 8}, {COLOR_PALETTE, 2}, {COLOR_GRAYSCALE, 8},
                                         {COLOR_GRAYSCALEALPHA, 8}, {COLOR_GRAYSCALE, 16}};
    for (auto [type, depth] : types) {
        TPngImage png;
        // Loaded from disk because makePng only builds RGB and RGBA pictures.
        png.LoadFromFile(pngPath(sandbox, type, depth));
        const QImage before = png.image();
        const TPngHeader header = png.Header();
        // try/catch rather than EXPECT_THROW so the exception message can be checked too.
        try {
            ResizePngBilinear(&png, 10, 10);
            ADD_FAILURE() << "colour type " << type << " accepted";
        } catch (const rtl::Exception &e) {
            EXPECT_STREQ(e.what(), "Only COLOR_RGBALPHA and COLOR_RGB formats are supported");
        }
        EXPECT_EQ(png.image(), before) << type;
        EXPECT_EQ(png.Header().ColorType, header.ColorType);
        EXPECT_EQ(png.Width(), 5);
    }
}

TEST(ResizePngBilinear, InvalidSizeRefusedAndLeftUnchanged)
{
    auto png = makePng(COLOR_RGB, 3, 3, [](int x, int y) { return qRgb(x, y, 0); });
    const QImage before = png->image();
    // Zero width, zero height and a negative width must each throw, and none may change the
    // picture.
    for (auto [w, h] : {std::pair{0, 5}, {5, 0}, {-1, 3}})
        EXPECT_THROW(ResizePngBilinear(png.get(), w, h), rtl::Exception);
    EXPECT_EQ(png->image(), before);
}

TEST(ResizePngBilinear, KeepsColourTypeAndTheFirstPixel)
{
    for (std::uint8_t type : {COLOR_RGB, COLOR_RGBALPHA})
        for (auto [w, h, nw, nh] : {std::array{7, 5, 3, 2}, {7, 5, 20, 11}, {2, 2, 1, 1}, {9, 4, 9, 4}}) {
            // The alpha of 200 - x changes along each row, so RGBA runs also test alpha
            // interpolation.
            auto png = makePng(type, w, h, [](int x, int y) { return qRgba(17 * x + 3, 29 * y + 1, x * y, 200 - x); });
            const QRgb first = png->image().pixel(0, 0);
            ResizePngBilinear(png.get(), nw, nh);
            EXPECT_EQ(png->Header().ColorType, type);
            EXPECT_EQ(png->Header().BitDepth, 8);
            EXPECT_EQ(png->Width(), nw);
            EXPECT_EQ(png->Height(), nh);
            EXPECT_EQ(png->image().pixel(0, 0), first) << int(type) << " " << w << "x" << h;
            EXPECT_EQ(png->image().hasAlphaChannel(), type == COLOR_RGBALPHA);
        }
}

TEST(ResizePngBilinear, SameWidthSamplesAtQuarterSteps)
{
    // Columns 0..3 sampled at 0, 0.75, 1.5 and 2.25; both rows equal so rows do not mix.
    const QRgb columns[4] = {qRgb(0, 0, 0), qRgb(100, 3, 0), qRgb(200, 4, 1), qRgb(40, 0, 0)};
    auto png = makePng(COLOR_RGB, 4, 2, [&](int x, int) { return columns[x]; });
    // The sampling step is (source size - 1) / new size, here 3 / 4 = 0.75. At 2.25, green is 0.75
    // * 4 = 3 and blue is 0.75 * 1 = 0.75, which rounds to 1.
    ResizePngBilinear(png.get(), 4, 2);
    // Red: 0, 0.75*100, 0.5*100 + 0.5*200, 0.75*200 + 0.25*40. Green and blue at 1.5 are the
    // halves 3.5 and 0.5: to even, 4 and 0.
    const QRgb expected[4] = {qRgb(0, 0, 0), qRgb(75, 2, 0), qRgb(150, 4, 0), qRgb(160, 3, 1)};
    for (int x = 0; x < 4; ++x) EXPECT_EQ(png->image().pixel(x, 0), expected[x]) << x;
}

TEST(ResizePngBilinear, AlphaInterpolatedWithoutPremultiplication)
{
    // Opaque red beside fully transparent green: the green still colours its neighbours.
    auto png = makePng(COLOR_RGBALPHA, 2, 2, [](int x, int) { return x == 0 ? qRgba(255, 0, 0, 255) : qRgba(0, 255, 0, 0); });
    ResizePngBilinear(png.get(), 4, 2); // columns at 0, 0.25, 0.5, 0.75
    // At 0.25, red is 0.75 * 255 = 191.25, rounded to 191. At 0.5, 127.5 rounds to the even 128.
    // Colour is not scaled by alpha, so the transparent green still leaks in.
    const QRgb expected[4] = {qRgba(255, 0, 0, 255), qRgba(191, 64, 0, 191), qRgba(128, 128, 0, 128), qRgba(64, 191, 0, 64)};
    for (int x = 0; x < 4; ++x) EXPECT_EQ(png->image().pixel(x, 0), expected[x]) << x;
}

TEST(ResizePngBilinear, OnePixelSourceStretchesItsOneColumnOrRow)
{
    // With one source pixel the step is 0, so every output pixel samples that pixel.
    auto dot = makePng(COLOR_RGBALPHA, 1, 1, [](int, int) { return qRgba(1, 2, 3, 4); });
    ResizePngBilinear(dot.get(), 3, 2);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x) EXPECT_EQ(dot->image().pixel(x, y), qRgba(1, 2, 3, 4));

    auto column = makePng(COLOR_RGB, 1, 3, [](int, int y) { return qRgb(100 * y, 0, 0); });
    // Red is 0, 100 and 200 down the column. The step is 2 / 4 = 0.5, so the rows read 0, 50, 100
    // and 150.
    ResizePngBilinear(column.get(), 4, 4); // rows at 0, 0.5, 1, 1.5
    const int reds[4] = {0, 50, 100, 150};
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) EXPECT_EQ(qRed(column->image().pixel(x, y)), reds[y]) << x << "," << y;

    auto row = makePng(COLOR_RGB, 3, 1, [](int x, int) { return qRgb(0, 100 * x, 0); });
    // The same 0.5 step applies across the row, so the green values equal the reds table.
    ResizePngBilinear(row.get(), 4, 2);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 4; ++x) EXPECT_EQ(qGreen(row->image().pixel(x, y)), reds[x]) << x << "," << y;
}

// Bit for bit against an independent numpy float32 reference, on real icons of the installed
// theme (with soft alpha edges), an opaque RGB picture and random noise.
// Runs fn in a child whose address space is bounded as by "ulimit -v 4000000". The child's
// exit code: 0 raised EOutOfResources with the message, 1 raised nothing, 2 raised
// something else, 3 left the picture changed; a crash shows as its signal.
int underAddressSpaceLimit(const std::function<void()> &fn, const std::function<bool()> &unchanged)
{
    // Forking confines the limit and any crash to the child; the parent only waits for the exit
    // status.
    const pid_t child = fork();
    if (child == 0) {
        // 4000000 KiB is about 4.1 GB, set as both the soft and the hard limit.
        const rlimit limit{4000000ul * 1024, 4000000ul * 1024};
        setrlimit(RLIMIT_AS, &limit);
        int code = 1;
        try {
            fn();
        } catch (const EOutOfResources &e) {
            // Only EOutOfResources with exactly this message counts as 0; any other exception
            // gives 2.
            code = std::string(e.what()) == "Not enough memory for a 40000x40000 picture" ? 0 : 2;
        } catch (...) {
            code = 2;
        }
        // The picture is only checked after the expected exception. A change there gives 3.
        if (code == 0 && !unchanged()) code = 3;
        // _exit skips exit handlers and destructors of state copied from the parent, such as the
        // test framework's.
        _exit(code);
    }
    int status = 0;
    waitpid(child, &status, 0);
    // A signal is reported as 128 plus its number, as shells do, so it can never equal 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(PictureAllocation, TooLargeForTheMemoryRaisesAndLeavesThePicture)
{
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer reserves so much virtual memory for itself that the child could not run under
    // the limit.
    GTEST_SKIP() << "the sanitizer's shadow memory does not fit an address-space limit";
#endif
    // Alpha is 0x80 and each pixel's low byte is x * 16 + y, so every pixel differs. Pixel (1,2)
    // is saved to detect any change after a failure.
    auto png = makePng(COLOR_RGBALPHA, 8, 8, [](int x, int y) { return 0x80000000u | unsigned(x * 16 + y); });
    const TColor pixel = png->Pixels(1, 2);
    TBitmap bitmap;
    bitmap.SetPixelFormat(pf24bit);
    bitmap.SetSize(8, 8);
    TBitmap target;
    // 40000 x 40000 pixels at 4 bytes each is 6.4 GB, more than the child's 4.1 GB, so each case
    // must fail to allocate and leave its object as it was.
    const struct Case {
        const char *what;
        std::function<void()> fn;
        std::function<bool()> unchanged;
    } cases[] = {
        {"ResizePngBilinear", [&] { ResizePngBilinear(png.get(), 40000, 40000); },
         [&] { return png->Width() == 8 && png->Height() == 8 && png->Pixels(1, 2) == pixel; }},
        {"Stretch", [&] { Stretch(40000, 40000, rfMitchell, 1.0, bitmap, target); },
         [&] { return target.Empty(); }},
        {"TBitmap::SetSize", [&] { bitmap.SetSize(40000, 40000); }, [&] { return bitmap.Width() == 8; }},
    };
    // Each case runs in its own child, so one case's failed allocation cannot affect the next.
    for (const Case &c : cases) EXPECT_EQ(underAddressSpaceLimit(c.fn, c.unchanged), 0) << c.what;
}

TEST_F(ResizePngBilinearTest, MatchesNumpyFloat32ReferenceBitForBit)
{
    struct Case {
        std::unique_ptr<TPngImage> png;
        int newWidth, newHeight;
    };
    std::vector<Case> cases;
    auto icon = [](const char *path) {
        auto png = std::make_unique<TPngImage>();
        png->LoadFromFile(path);
        return png;
    };
    const std::string theme = "/usr/share/icons/oxygen/base/";
    cases.push_back({icon((theme + "256x256/apps/accessories-calculator.png").c_str()), 64, 64});
    cases.push_back({icon((theme + "64x64/places/folder.png").c_str()), 37, 91});
    // The 16-bit icon must still load as RGB or RGBA, since the loop below requires one of them.
    cases.push_back({icon((theme + "64x64/actions/address-book-new.png").c_str()), 30, 30}); // 16-bit
    cases.push_back({icon((theme + "48x48/animations/process-working-kde.png").c_str()), 16, 240}); // RGB
    cases.push_back({icon((theme + "48x48/actions/document-save.png").c_str()), 48, 48});
    cases.push_back({icon((theme + "32x32/actions/edit-find.png").c_str()), 22, 22});
    // A fixed seed makes the noise, and so the reference files, the same on every run.
    std::mt19937 random(20240611);
    cases.push_back({makePng(COLOR_RGBALPHA, 61, 47, [&](int, int) { return QRgb(random()); }), 200, 13});
    cases.push_back({makePng(COLOR_RGB, 33, 29, [&](int, int) { return QRgb(random()); }), 7, 101});
    // One-pixel-wide and one-pixel-high noise covers the zero-step edge against the reference too.
    cases.push_back({makePng(COLOR_RGBALPHA, 1, 9, [&](int, int) { return QRgb(random()); }), 5, 31});
    cases.push_back({makePng(COLOR_RGB, 12, 1, [&](int, int) { return QRgb(random()); }), 40, 3});
    {
        // An opaque RGB picture: a real icon drawn on white.
        const QImage &icon = cases[1].png->image();
        // This uses cases[1] at its original size, since no case is resized until after the
        // reference has run.
        auto flat = std::make_unique<TPngImage>();
        flat->CreateBlank(COLOR_RGB, 8, icon.width(), icon.height());
        QPainter painter(&flat->image());
        painter.fillRect(flat->image().rect(), Qt::white);
        painter.drawImage(0, 0, icon);
        painter.end();
        cases.push_back({std::move(flat), 50, 17});
    }

    // The sample layout has three bytes per pixel for RGB and four for RGBA.
    auto channelsOf = [](const TPngImage &png) { return png.Header().ColorType == COLOR_RGBALPHA ? 4 : 3; };
    // Samples are one byte per channel, R G B and then A if present, in row-major order.
    auto samples = [&](const TPngImage &png) {
        std::string out;
        for (int y = 0; y < png.Height(); ++y)
            for (int x = 0; x < png.Width(); ++x) {
                const QRgb p = png.image().pixel(x, y);
                out += char(qRed(p)), out += char(qGreen(p)), out += char(qBlue(p));
                if (channelsOf(png) == 4) out += char(qAlpha(p));
            }
        return out;
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        // The resize refuses other colour types, so each case must be RGB or RGBA before it is
        // written.
        ASSERT_TRUE(cases[i].png->Header().ColorType == COLOR_RGB || cases[i].png->Header().ColorType == COLOR_RGBALPHA) << i;
        // Each input file is five native 32-bit integers (width, height, channels, new width, new
        // height) followed by the samples.
        std::int32_t head[5] = {cases[i].png->Width(), cases[i].png->Height(), channelsOf(*cases[i].png),
                                cases[i].newWidth, cases[i].newHeight};
        testing_support::WriteFile(sandbox + "/" + std::to_string(i) + ".src",
                                   std::string(reinterpret_cast<const char *>(head), sizeof head) + samples(*cases[i].png));
    }
    std::string out;
    // The script runs once for all cases. Its error output is captured so a failure message shows
    // why it failed.
    ASSERT_EQ(testing_support::Run("/usr/bin/python3 " SOURCE_DIR "/tests/common/resize_reference.py " + sandbox + " 2>&1", &out), 0) << out;
    for (size_t i = 0; i < cases.size(); ++i) {
        ResizePngBilinear(cases[i].png.get(), cases[i].newWidth, cases[i].newHeight);
        const std::string mine = samples(*cases[i].png);
        const std::string ref = testing_support::ReadFile(sandbox + "/" + std::to_string(i) + ".ref");
        ASSERT_EQ(mine.size(), ref.size()) << i;
        size_t differ = 0;
        // Counting differing bytes, not comparing strings, makes a failure report how far off the
        // result is.
        for (size_t k = 0; k < mine.size(); ++k) differ += mine[k] != ref[k];
        EXPECT_EQ(differ, 0u) << "case " << i << ": samples differ from the reference";
    }
}
