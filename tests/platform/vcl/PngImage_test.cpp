/*
 * Checks that TPngImage keeps the colour type and bit depth a PNG file was written with, and maps
 * each to a QImage format. A failed load must leave the picture and header untouched. Blank
 * pictures must save and load back with their type, and Assign must copy pixels and header. Input
 * files come from a Python helper that writes into the sandbox folder.
 */
#include "vcl/PngImage.h"

#include "support/Sandbox.h"

using namespace vcl;

namespace {

// Writes a w by h PNG of the given colour type and depth into dir through make_png.py and returns
// its path. The file is named after type and depth so cases do not collide, and a non-zero exit
// from the helper fails the test.
std::string makePng(const std::string &dir, int colorType, int depth, int w = 5, int h = 3)
{
    const std::string path = dir + "/p" + std::to_string(colorType) + "_" + std::to_string(depth) + ".png";
    const std::string cmd = "/usr/bin/python3 " SOURCE_DIR "/tests/support/make_png.py " + path + " "
                            + std::to_string(colorType) + " " + std::to_string(depth) + " " + std::to_string(w)
                            + " " + std::to_string(h);
    EXPECT_EQ(testing_support::Run(cmd), 0) << cmd;
    return path;
}

} // namespace

class TPngImageTest : public SandboxedTest {};

TEST_F(TPngImageTest, KeepsColourTypeAndBitDepthOfTheFile)
{
    struct Case {
        int colorType, depth;
        QImage::Format held;
    } cases[] = {
        {COLOR_RGB, 8, QImage::Format_RGB32},       {COLOR_RGB, 16, QImage::Format_RGB32},
        {COLOR_RGBALPHA, 8, QImage::Format_ARGB32}, {COLOR_RGBALPHA, 16, QImage::Format_ARGB32},
        {COLOR_PALETTE, 2, QImage::Format_Indexed8}, {COLOR_PALETTE, 8, QImage::Format_Indexed8},
        {COLOR_GRAYSCALE, 1, QImage::Format_Grayscale8}, {COLOR_GRAYSCALE, 16, QImage::Format_Grayscale8},
        {COLOR_GRAYSCALEALPHA, 8, QImage::Format_ARGB32},
    };
    // Every case is read at 7 by 2. The header keeps what the file said, while 16-bit colour and
    // grey files still map to the 8-bit formats and grey with alpha maps to ARGB32.
    for (const Case &c : cases) {
        TPngImage png;
        png.LoadFromFile(makePng(sandbox, c.colorType, c.depth, 7, 2));
        EXPECT_EQ(png.Header().ColorType, c.colorType) << c.colorType << "/" << c.depth;
        EXPECT_EQ(png.Header().BitDepth, c.depth) << c.colorType << "/" << c.depth;
        EXPECT_EQ(png.Header().Width, 7u);
        EXPECT_EQ(png.Width(), 7);
        EXPECT_EQ(png.Height(), 2);
        EXPECT_EQ(png.image().format(), c.held) << c.colorType << "/" << c.depth;
    }
}

TEST_F(TPngImageTest, BadFilesRaiseAndLeaveThePictureAsItWas)
{
    TPngImage png;
    png.LoadFromFile(makePng(sandbox, COLOR_RGBALPHA, 8));
    const QImage before = png.image();
    // Three bad inputs follow: text that is not a PNG, a real PNG cut to 40 bytes, and a path that
    // does not exist.
    testing_support::WriteFile(sandbox + "/text.png", "not a picture at all, long enough to hold a header");
    std::string truncated = testing_support::ReadFile(makePng(sandbox, COLOR_RGB, 8));
    truncated.resize(40);
    testing_support::WriteFile(sandbox + "/cut.png", truncated);
    for (const char *name : {"/text.png", "/cut.png", "/missing.png"}) {
        try {
            png.LoadFromFile(sandbox + name);
            ADD_FAILURE() << name;
        } catch (const EPNGError &e) {
            // name + 1 skips the leading slash, so the error text must contain the bare file name.
            EXPECT_NE(std::string(e.what()).find(name + 1), std::string::npos) << e.what();
        }
        // After each failed load, the picture and the RGBA colour type from the first good load
        // must still be there.
        EXPECT_EQ(png.image(), before);
        EXPECT_EQ(png.Header().ColorType, COLOR_RGBALPHA);
    }
}

TEST_F(TPngImageTest, BlankSavedAndReadBackWithItsColourType)
{
    for (std::uint8_t type : {COLOR_RGB, COLOR_RGBALPHA, COLOR_GRAYSCALE}) {
        TPngImage png;
        png.CreateBlank(type, 8, 4, 3);
        EXPECT_EQ(png.Pixels(3, 2), clBlack);
        // Column 4 lies outside a 4-wide picture, so Pixels returns -1 rather than a colour.
        EXPECT_EQ(png.Pixels(4, 0), -1);
        const std::string path = sandbox + "/blank" + std::to_string(type) + ".png";
        png.SaveToFile(path);
        TPngImage read;
        read.LoadFromFile(path);
        EXPECT_EQ(read.Header().ColorType, type);
        EXPECT_EQ(read.Header().BitDepth, 8);
        EXPECT_EQ(read.Width(), 4);
        if (type == COLOR_RGBALPHA) {
            // A blank RGBA picture reads back fully transparent, 0.
            EXPECT_EQ(read.image().pixel(0, 0), 0u);
        }
    }
    TPngImage palette; // a coloured palette stays a palette
    palette.LoadFromFile(makePng(sandbox, COLOR_PALETTE, 8));
    palette.SaveToFile(sandbox + "/palette.png");
    TPngImage read;
    read.LoadFromFile(sandbox + "/palette.png");
    EXPECT_EQ(read.Header().ColorType, COLOR_PALETTE);
    // The palette file, saved again, must come back as a palette with identical pixels.
    EXPECT_EQ(read.image(), palette.image());
    TPngImage png;
    // CreateBlank refuses a depth of 16, a colour type of 5 and a zero width, each with EPNGError.
    EXPECT_THROW(png.CreateBlank(COLOR_RGB, 16, 2, 2), EPNGError);
    EXPECT_THROW(png.CreateBlank(5, 8, 2, 2), EPNGError);
    EXPECT_THROW(png.CreateBlank(COLOR_RGB, 8, 0, 2), EPNGError);
}

TEST(TPngImage, AssignTakesPixelsAndHeader)
{
    TPngImage a, b;
    a.CreateBlank(COLOR_RGBALPHA, 8, 2, 2);
    a.image().setPixel(1, 1, qRgba(9, 8, 7, 6));
    b.CreateBlank(COLOR_RGB, 8, 5, 5);
    b.Assign(a);
    EXPECT_EQ(b.Header().ColorType, COLOR_RGBALPHA);
    EXPECT_EQ(b.Width(), 2);
    EXPECT_EQ(b.image().pixel(1, 1), qRgba(9, 8, 7, 6));
}
