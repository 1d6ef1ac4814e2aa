/*
 * Tests the touch buttons' picture handling: the size a picture is fitted to, the cache file's
 * name and folder, how the face is drawn, when a cached copy is written, reused or replaced, which
 * pages build their pictures, and the cache folders' permissions. The TouchBtnPictures fixture
 * puts one grid on a 400 x 300 host widget, adds one button with a 200 x 120 face, and empties the
 * shared pictures cache before each test. Helpers write test pictures, compare colours within a
 * tolerance and set modification times. A DialogRecorder collects the message requests, so each
 * test can expect none or exactly one.
 */
#include "TTouchBtn.h"

#include "TSetTouchBtn.h"

#include "rtl/Arith.h"
#include "vcl/GIFImg.h"
#include "vcl/widgets/Dialogs.h"

#include "support/DialogRecorder.h"
#include "support/Sandbox.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QPainter>
#include <QTest>
#include <QWidget>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace vcl;
using testing_support::DialogRecorder;

namespace {

// A red block on a transparent field, or a field of one colour with a darker block.
QImage picture(int w, int h, QRgb color, bool transparentField)
{
    // ARGB32 keeps the alpha channel, so the transparent field survives into PNG files. The block
    // covers the middle half: for 300 x 200 it runs from (75, 50) to (225, 150), so the face
    // centre lands inside it.
    QImage image(w, h, QImage::Format_ARGB32);
    image.fill(transparentField ? Qt::transparent : QColor::fromRgb(color));
    QPainter p(&image);
    // The darker block halves each channel, so qRgb(30, 90, 200) gives qRgb(15, 45, 100), the
    // value that later tests expect at the face centre.
    const QRgb block = transparentField ? color : qRgb(qRed(color) / 2, qGreen(color) / 2, qBlue(color) / 2);
    p.fillRect(w / 4, h / 4, w / 2, h / 2, QColor::fromRgb(block));
    return image;
}

void save(const QImage &image, const QString &path)
{
    // GIF files are written through TBitmap and TGIFImage. Every other extension goes through
    // QImage::save, which picks the format from the suffix.
    if (path.endsWith(QLatin1String(".gif"))) {
        TBitmap b;
        b.setImage(image);
        TGIFImage gif;
        gif.Assign(b);
        gif.SaveToFile(path.toStdString());
        return;
    }
    // In a void helper, ASSERT_TRUE ends only this function. The calling test records the failure
    // and carries on.
    ASSERT_TRUE(image.save(path)) << path.toStdString();
}

bool near(QRgb a, QRgb b, int tolerance)
{
    // Alpha is ignored and each channel may differ by up to tolerance inclusive. With a tolerance
    // of 0 the colours must match exactly.
    return std::abs(qRed(a) - qRed(b)) <= tolerance && std::abs(qGreen(a) - qGreen(b)) <= tolerance &&
           std::abs(qBlue(a) - qBlue(b)) <= tolerance;
}

// On failure this prints both colours in hex, alpha included.
#define EXPECT_NEAR_RGB(actual, expected, tolerance)                                                            \
    EXPECT_PRED3(near, actual, expected, tolerance) << std::hex << (actual) << " vs " << (expected)

void setTime(const QString &path, const QDateTime &time)
{
    QFile f(path);
    // The file is opened first because QFile::setFileTime works only on an open file.
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    ASSERT_TRUE(f.setFileTime(time, QFileDevice::FileModificationTime));
}

QDateTime mtime(const QString &path) { return QFileInfo(path).lastModified(); }

// Folders count as well as files, so a directory standing in a cache file's place shows up in the
// list.
QStringList cacheFiles() { return QDir(UserPicturesCacheFolder()).entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot); }

class TouchBtnPictures : public SandboxedTest {
protected:
    void SetUp() override
    {
        // The sandbox's setup runs first, because sandbox is read on the next line.
        SandboxedTest::SetUp();
        dir = QString::fromStdString(sandbox);
        host = std::make_unique<QWidget>();
        host->setObjectName(QStringLiteral("pnlHost"));
        host->resize(400, 300);
        // Host is set before Add so that the new button is placed on this widget.
        grid.Host = host.get();
        button = grid.Add();
        button->Caption = QStringLiteral("Caja");
        // 200 x 120 is the face size that most expected sizes below assume, such as the 179 x 119
        // cache file and the centre pixel (100, 60).
        setFace(200, 120);
        // Removing the shared pictures cache starts each test with no cache files, which the
        // counts from cacheFiles rely on.
        QDir(PicturesCacheFolder()).removeRecursively();
    }

    void setFace(int w, int h) { button->Button->setGeometry(0, 0, w, h); }
    // A second grid of three columns and two rows on the host, made 520 x 260.
    void threeByTwo(TSetTouchBtn &other)
    {
        host->resize(520, 260);
        other.Host = host.get();
        other.Cols = 3;
        other.Rows = 2;
        other.Spacing = 3;
    }
    // grab renders the face as it would be painted, so the pixel includes the glyph, the caption
    // and the face colour.
    QRgb facePixel(int x, int y) const { return button->Button->grab().toImage().pixel(x, y); }

    QString dir;
    std::unique_ptr<QWidget> host;
    TSetTouchBtn grid;
    TTouchBtn *button = nullptr;
    DialogRecorder dialogs;
};

} // namespace

TEST(FitPicture, Table)
{
    // room is taken off the face height before fitting: in the first case 120 - 39 leaves 81 rows,
    // and 81 * 300 / 200 gives the width.
    struct Case {
        int faceW, faceH, room, w, h;
        int fitW, fitH;
    };
    const Case cases[] = {
        {200, 120, 39, 300, 200, 122, 81}, // MulDiv(81, 300, 200) rounds 121.5 up
        {102, 102, 0, 200, 100, 100, 50},
        {102, 52, 0, 100, 200, 26, 52},
        {52, 100, 0, 300, 100, 50, 17},
        {100, 100, 0, 1, 1, 98, 98},
        // too high after the width fit: both sizes shrink by a single-precision ratio
        {200, 120, 0, 150, 100, 179, 119},
        {102, 102, 0, 100, 200, 50, 101},
    };
    for (const Case &c : cases) {
        const TPictureFit fit = FitPicture(c.faceW, c.faceH, c.room, c.w, c.h);
        EXPECT_EQ(fit.Width, c.fitW) << c.faceW << "x" << c.faceH << " room " << c.room << " picture " << c.w << "x" << c.h;
        EXPECT_EQ(fit.Height, c.fitH) << c.faceW << "x" << c.faceH << " room " << c.room << " picture " << c.w << "x" << c.h;
    }
}

TEST(FitPicture, ZeroHeightRoomOrPictureRaisesTheDivisionError)
{
    // A face 39 high with a room of 39 leaves no height at all. A picture 0 high also gives a zero
    // divisor.
    EXPECT_THROW(FitPicture(200, 39, 39, 300, 200), rtl::EDivByZero);
    EXPECT_THROW(FitPicture(200, 120, 0, 300, 0), rtl::EDivByZero);
}

TEST(CachedPictureName, Table)
{
    // The hash is the first 8 hex digits of SHA-1 over the source folder.
    struct Case {
        QString file;
        int h, w;
        QString name;
    };
    // The name is the folder, the base name, the hash, "_cached", the height, "_" and the width,
    // with the extension moved to the end. The same folder /p gives the same digits for every
    // name, while /a and /b give different ones. An empty file name gives no hash and no
    // extension.
    const Case cases[] = {
        {"/p/logo.png", 120, 200, "/c/logo_ca85a389_cached120_200.png"},
        {"/p/a.png.png", 120, 200, "/c/a_ca85a389_cached120_200.png"},
        {"/p/noext", 120, 200, "/c/noext_ca85a389_cached120_200"},
        {"/p/x.jpg.JPG", 50, 60, "/c/x.jpg_ca85a389_cached50_60.JPG"},
        {"/a/logo.png", 120, 200, "/c/logo_2256c6ac_cached120_200.png"},
        {"/b/logo.png", 120, 200, "/c/logo_25c8e1f6_cached120_200.png"},
        {"", 0, 0, "/c/_cached0_0"},
        // Placeholders in the name are not filled in.
        {"/p/b%1.jpg", 120, 200, "/c/b%1_ca85a389_cached120_200.jpg"},
        {"/p/%3%2%1%6.png", 7, 8, "/c/%3%2%1%6_ca85a389_cached7_8.png"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(CachedPictureName("/c/", c.file, c.h, c.w), c.name) << c.file.toStdString();
}

TEST(CachedPictureName, CacheFolderUnderTheCommonApplicationData)
{
    // The common folder comes from the COMMON_APPDATA_DIR environment variable. Each user gets a
    // subfolder named by their effective user ID.
    EXPECT_EQ(PicturesCacheFolder(), QString::fromLocal8Bit(std::getenv("COMMON_APPDATA_DIR")) + "/pics_cache/");
    EXPECT_EQ(UserPicturesCacheFolder(), PicturesCacheFolder() + QString::number(::geteuid()) + "/");
}

TEST_F(TouchBtnPictures, FaceTakesColourHintFontAndCaption)
{
    struct Case {
        TColor color;
        QString hint;
        TColor face;
        QString faceHint;
    };
    // With clNone the face takes 0x12C1DA, and with an empty hint it uses the caption as its hint.
    // A set colour and hint are passed through unchanged.
    const Case cases[] = {
        {clNone, "", 0x12C1DA, "Caja"},
        {clRed, "Abrir la caja", clRed, "Abrir la caja"},
    };
    for (const Case &c : cases) {
        button->Color = c.color;
        button->Hint = c.hint;
        button->Font->SetName(QStringLiteral("DejaVu Serif"));
        button->Font->SetSize(14);
        button->Font->SetStyle(fsItalic);
        button->Font->SetColor(clNavy);
        button->Refresh();
        TBitBtnWithColor *face = button->Button;
        EXPECT_EQ(face->Color(), c.face);
        EXPECT_EQ(face->Hint(), c.faceHint);
        EXPECT_EQ(face->Font().Name(), "DejaVu Serif");
        EXPECT_EQ(face->Font().Size(), 14);
        EXPECT_EQ(face->Font().Style(), fsItalic);
        EXPECT_EQ(face->Font().Color(), clNavy);
        EXPECT_EQ(face->Caption(), "Caja"); // no picture: the caption
        // (3, 3) is a corner pixel, away from the caption text, so it must be exactly the face
        // colour.
        EXPECT_NEAR_RGB(facePixel(3, 3), colorToQRgb(c.face), 0);
    }
}

TEST_F(TouchBtnPictures, EveryFormatIsFittedDrawnAndCachedByKind)
{
    struct Case {
        const char *file;
        QRgb color;
        const char *cacheFormat; // nullptr: not cached
        int tolerance;
    };
    // Tolerances allow for lossy JPEG and GIF colours. The icon is the only kind with no cache
    // file. "b%1.jpg" checks that a % sequence in the source path is kept as written.
    const Case cases[] = {
        {"rgba.png", qRgb(220, 20, 20), "png", 0},
        {"rgb.png", qRgb(20, 200, 20), "png", 0},
        {"photo.jpg", qRgb(20, 20, 220), "jpeg", 12},
        {"anim.gif", qRgb(200, 200, 20), "gif", 4},
        {"plain.bmp", qRgb(20, 200, 200), "bmp", 0},
        {"icon.ico", qRgb(200, 20, 200), nullptr, 4},
        {"b%1.jpg", qRgb(120, 20, 220), "jpeg", 12},
    };
    // Cache files from earlier cases are kept, so the expected count grows by one for each cached
    // kind.
    int expectedCacheFiles = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        const QString path = dir + "/" + c.file;
        const bool alpha = QString(c.file) == "rgba.png";
        QImage image = picture(300, 200, c.color, alpha);
        if (QString(c.file) == "rgb.png") image = image.convertToFormat(QImage::Format_RGB32);
        if (QString(c.file) == "icon.ico") image = picture(64, 64, c.color, false);
        save(image, path);
        button->SetPicture(path);
        button->Refresh();
        EXPECT_TRUE(dialogs.requests.empty());

        TBitBtnWithColor *face = button->Button;
        // The picture becomes the glyph over the whole 200 x 120 face, above any caption. The
        // cache file holds the fitted 179 x 119 copy that FitPicture gives for a 300 x 200
        // picture.
        EXPECT_EQ(face->Layout(), blGlyphTop);
        EXPECT_EQ(face->Glyph().Width(), 200);
        EXPECT_EQ(face->Glyph().Height(), 120);
        // centre: the darker block (or the red block of the transparent picture)
        const QRgb block = alpha ? c.color : qRgb(qRed(c.color) / 2, qGreen(c.color) / 2, qBlue(c.color) / 2);
        EXPECT_NEAR_RGB(facePixel(100, 60), block, c.tolerance);
        // beside the picture: the face colour around a PNG, else the picture's corner colour
        // that the glyph is filled with
        const bool png = QString(c.file).endsWith(".png");
        // x = 4 is expected beside the fitted picture. Around a PNG the face colour shows there;
        // for the other kinds the glyph is filled with the picture's corner colour, which here is
        // the field colour.
        EXPECT_NEAR_RGB(facePixel(4, 60), png ? colorToQRgb(0x12C1DA) : c.color, c.tolerance);

        if (c.cacheFormat) {
            ++expectedCacheFiles;
            ASSERT_TRUE(QFileInfo::exists(button->CachedPicture));
            QImageReader reader(button->CachedPicture);
            EXPECT_EQ(reader.format(), QByteArray(c.cacheFormat));
            // A default QSize is expected for the icon, but this branch runs only for cached
            // kinds, so it always compares against 179 x 119.
            const QSize fitted = QString(c.file) == "icon.ico" ? QSize() : QSize(179, 119);
            EXPECT_EQ(reader.size(), fitted);
        } else {
            EXPECT_FALSE(QFileInfo::exists(button->CachedPicture));
        }
        EXPECT_EQ(cacheFiles().size(), expectedCacheFiles) << cacheFiles().join(' ').toStdString();
    }
}

TEST_F(TouchBtnPictures, PalettePngShowsTheResizeMessage)
{
    // An 8-bit indexed picture is the unsupported kind: exactly one message is expected, and no
    // cache file.
    QImage image = picture(60, 40, qRgb(200, 0, 0), false).convertToFormat(QImage::Format_Indexed8);
    const QString path = dir + "/palette.png";
    save(image, path);
    button->SetPicture(path);
    button->Refresh();
    ASSERT_EQ(dialogs.requests.size(), 1u);
    EXPECT_EQ(dialogs.requests[0].Text, "Only COLOR_RGBALPHA and COLOR_RGB formats are supported");
    EXPECT_TRUE(cacheFiles().isEmpty());
    // the face keeps its caption and colour
    EXPECT_EQ(button->Button->Caption(), "");
    EXPECT_EQ(button->Button->Color(), 0x12C1DA);
}

TEST_F(TouchBtnPictures, ASecondRefreshAtTheSameSizeWritesNothing)
{
    for (const char *file : {"again.png", "again.jpg", "again.gif", "again.bmp"}) {
        SCOPED_TRACE(file);
        const QString path = dir + "/" + file;
        save(picture(300, 200, qRgb(30, 90, 200), false), path);
        button->SetPicture(path);
        button->Refresh();
        const QString cache = button->CachedPicture;
        ASSERT_TRUE(QFileInfo::exists(cache));
        // The source is set ten minutes in the past and the cache one minute after it. An
        // up-to-date cache must then be read rather than rewritten, which leaves its modification
        // time unchanged.
        const QDateTime sourceTime = QDateTime::currentDateTime().addSecs(-600);
        setTime(path, sourceTime);
        setTime(cache, sourceTime.addSecs(60));
        button->Refresh();
        EXPECT_EQ(mtime(cache), sourceTime.addSecs(60));
        EXPECT_NEAR_RGB(facePixel(100, 60), qRgb(15, 45, 100), 12);
        // a new face size is a new cache file
        setFace(160, 100);
        button->Refresh();
        EXPECT_NE(button->CachedPicture, cache);
        EXPECT_TRUE(QFileInfo::exists(button->CachedPicture));
        setFace(200, 120);
    }
    EXPECT_TRUE(dialogs.requests.empty());
}

// Even the user's own cache file is taken only when it is a regular file with one name within
// the face's bound: a link (to a picture, newer than the source), a second name of another
// file, a file larger than any fitted face and a picture larger than the face are fitted
// again from the source and replaced.
TEST_F(TouchBtnPictures, OnlyARegularCacheFileWithinTheFacesBoundIsTaken)
{
    const QString path = dir + "/propia.png", red = dir + "/roja.png";
    save(picture(300, 200, qRgb(30, 90, 200), false), path);
    const QDateTime sourceTime = QDateTime::currentDateTime().addSecs(-600);
    button->SetPicture(path);
    // CachedPicture is read before any Refresh: the tests rely on SetPicture alone giving the
    // cache path.
    const QString cache = button->CachedPicture;
    const struct {
        const char *what;
        std::function<void()> plant;
    } cases[] = {
        {"a link", [&] {
             save(picture(200, 120, qRgb(220, 30, 30), false), red);
             ASSERT_TRUE(QFile::link(red, cache));
         }},
        {"a second name", [&] {
             // The red picture is removed and written again so the hard link points at a new file
             // rather than the one left by the symbolic-link case.
             QFile::remove(red);
             save(picture(200, 120, qRgb(220, 30, 30), false), red);
             ASSERT_EQ(::link(red.toLocal8Bit().constData(), cache.toLocal8Bit().constData()), 0);
         }},
        {"a huge file", [&] {
             save(picture(200, 120, qRgb(220, 30, 30), false), cache);
             // 400 << 20 bytes is 400 MiB, far above what a fitted 200 x 120 picture would take.
             ASSERT_TRUE(QFile::resize(cache, qint64(400) << 20));
         }},
        {"a picture larger than the face", [&] { save(picture(400, 240, qRgb(220, 30, 30), false), cache); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        QFile::remove(cache);
        // The fixture removed the cache folder, and each planted file needs it in place.
        QDir().mkpath(UserPicturesCacheFolder());
        c.plant();
        setTime(path, sourceTime);
        setTime(cache, sourceTime.addSecs(60));
        button->Refresh();
        // The face must show the source's dark blue block, not the planted red. The replacement
        // must be a plain file of under 1 MiB (1 << 20 bytes).
        EXPECT_NEAR_RGB(facePixel(100, 60), qRgb(15, 45, 100), 12);
        EXPECT_FALSE(QFileInfo(cache).isSymLink());
        EXPECT_LT(QFileInfo(cache).size(), 1 << 20);
    }
    EXPECT_TRUE(dialogs.requests.empty());
}

TEST_F(TouchBtnPictures, AnEditedSourceRefreshesTheCache)
{
    for (const char *file : {"edited.png", "edited.bmp"}) {
        SCOPED_TRACE(file);
        const QString path = dir + "/" + file;
        save(picture(300, 200, qRgb(200, 40, 40), false), path);
        button->SetPicture(path);
        button->Refresh();
        const QString cache = button->CachedPicture;
        EXPECT_NEAR_RGB(facePixel(100, 60), qRgb(100, 20, 20), 2);

        save(picture(300, 200, qRgb(40, 200, 40), false), path);
        // The edited source is dated one minute after the cache, so Refresh must fit it again and
        // overwrite the cache.
        setTime(path, mtime(cache).addSecs(60));
        button->Refresh();
        EXPECT_NEAR_RGB(facePixel(100, 60), qRgb(20, 100, 20), 2);
        // (89, 59) is the middle of the 179 x 119 cache file, which lies inside the darker block.
        EXPECT_NEAR_RGB(QImage(cache).pixel(89, 59), qRgb(20, 100, 20), 2);
    }
}

TEST_F(TouchBtnPictures, SameFileNameInTwoFoldersKeepsTwoCacheFiles)
{
    QDir(dir).mkpath("a");
    QDir(dir).mkpath("b");
    save(picture(300, 200, qRgb(200, 40, 40), false), dir + "/a/logo.png");
    save(picture(300, 200, qRgb(40, 40, 200), false), dir + "/b/logo.png");
    button->SetPicture(dir + "/a/logo.png");
    button->Refresh();
    button->SetPicture(dir + "/b/logo.png");
    button->Refresh();
    // The face shows the second picture's block, half of (40, 40, 200). The two different folder
    // hashes keep both cache files.
    EXPECT_NEAR_RGB(facePixel(100, 60), qRgb(20, 20, 100), 2);
    EXPECT_EQ(cacheFiles().size(), 2);
}

TEST_F(TouchBtnPictures, CaptionWithPictureReservesCaptionRoom)
{
    grid.CaptionWithPicture = true;
    // The 10-point font is taken to have a height of -13, giving a room of 39 and leaving 81 rows
    // for the picture, the first FitPicture case: 122 x 81.
    button->Font->SetSize(10); // height -13: room 39
    const QString path = dir + "/caption.png";
    save(picture(300, 200, qRgb(200, 40, 40), false), path);
    button->SetPicture(path);
    button->Refresh();
    TBitBtnWithColor *face = button->Button;
    EXPECT_EQ(face->Caption(), "Caja");
    EXPECT_EQ(face->Glyph().Height(), 120 - 39);
    EXPECT_EQ(QImageReader(button->CachedPicture).size(), QSize(122, 81));
    // the caption sits below the picture
    EXPECT_GE(face->placement().Text.y(), 81 - 2);
}

// A face with no room for a pixel of picture shows its caption and nothing else, without a
// message: a collapsed panel would raise one per face. The next Refresh with room draws it.
TEST_F(TouchBtnPictures, AFaceWithoutRoomShowsItsCaptionSilentlyUntilItHasRoom)
{
    grid.CaptionWithPicture = true;
    button->Font->SetSize(10); // height -13: caption room 39
    const QString path = dir + "/tall.jpg";
    save(picture(300, 200, qRgb(200, 40, 40), false), path);
    button->SetPicture(path);
    const struct {
        int w, h;
    } noRoom[] = {{200, 39}, {200, 20}, {2, 120}, {1, 1}};
    for (const auto &size : noRoom) {
        SCOPED_TRACE(std::to_string(size.w) + " x " + std::to_string(size.h));
        setFace(size.w, size.h);
        button->Refresh();
        EXPECT_EQ(button->Button->Caption(), "Caja");
        EXPECT_TRUE(button->Button->Glyph().Empty());
    }
    EXPECT_TRUE(dialogs.requests.empty());
    EXPECT_TRUE(cacheFiles().isEmpty());
    setFace(200, 120);
    // Once the face is back to 200 x 120, the picture, which is still set, is drawn with 81 rows.
    button->Refresh();
    EXPECT_EQ(button->Button->Glyph().Height(), 120 - 39);
    // and room lost again takes the picture away
    setFace(200, 30);
    button->Refresh();
    EXPECT_TRUE(button->Button->Glyph().Empty());
    EXPECT_TRUE(dialogs.requests.empty());
}

TEST_F(TouchBtnPictures, APresetGlyphWinsOverThePicture)
{
    const QString path = dir + "/ignored.png";
    save(picture(300, 200, qRgb(200, 40, 40), false), path);
    button->SetPicture(path);
    // The preset glyph is a 32 x 32 24-bit bitmap with a blue square from (8, 8) to (24, 24), so
    // (10, 10) must be blue.
    button->Glyph = std::make_unique<TBitmap>();
    button->Glyph->SetPixelFormat(pf24bit);
    button->Glyph->SetSize(32, 32);
    button->Glyph->Canvas().Brush.Color = clBlue;
    button->Glyph->Canvas().FillRect(Rect(8, 8, 24, 24));
    // The face's layout must follow GlyphLayout, replacing the blGlyphTop used for pictures.
    button->GlyphLayout = blGlyphBottom;
    button->Refresh();
    TBitBtnWithColor *face = button->Button;
    EXPECT_EQ(face->Layout(), blGlyphBottom);
    EXPECT_EQ(face->Glyph().Width(), 32);
    EXPECT_EQ(face->Glyph().Canvas().Pixels(10, 10), clBlue);
    EXPECT_TRUE(cacheFiles().isEmpty());
}

TEST_F(TouchBtnPictures, ACacheFileThatCannotBeWrittenIsReportedAndThePictureStillDrawn)
{
    const QString path = dir + "/blocked.jpg";
    save(picture(300, 200, qRgb(200, 200, 40), false), path);
    button->SetPicture(path);
    // a folder in the cache file's place: the rename into place fails
    ASSERT_TRUE(QDir().mkpath(button->CachedPicture + "/inside"));
    button->Refresh();
    ASSERT_EQ(dialogs.requests.size(), 1u);
    const TDialogRequest &r = dialogs.requests[0];
    // The message starts with the cache path followed by a newline; the rest of the text is not
    // checked. The caption and the MB_ICONERROR flag are checked exactly.
    EXPECT_TRUE(r.Text.startsWith("Error guardando caché " + button->CachedPicture + "\n")) << r.Text.toStdString();
    EXPECT_EQ(r.Caption, "Error guardando imagen");
    EXPECT_EQ(r.Flags, unsigned(MB_ICONERROR));
    // Although the cache write failed, the face still shows the darker block, half of (200, 200,
    // 40).
    EXPECT_NEAR_RGB(facePixel(100, 60), qRgb(100, 100, 20), 12);
    // no half-written file is left behind
    EXPECT_EQ(cacheFiles(), QStringList{QFileInfo(button->CachedPicture).fileName()});
}

TEST_F(TouchBtnPictures, ScreenshotOfATwoPageGridWithPictures)
{
    TSetTouchBtn shown;
    threeByTwo(shown);
    shown.CaptionWithPicture = true;
    const QRgb colors[] = {qRgb(220, 60, 60), qRgb(60, 160, 60), qRgb(60, 90, 220), qRgb(230, 170, 30),
                           qRgb(150, 60, 200), qRgb(30, 170, 170), qRgb(240, 110, 160), qRgb(120, 120, 120)};
    const char *names[] = {"Ventas.png", "Compras.jpg", "Caja.gif", "Clientes.bmp", "Stock.png", "Informes.jpg",
                           "Tarifas.png", "Ajustes.bmp"};
    for (int i = 0; i < 8; ++i) {
        const QString path = dir + "/" + names[i];
        // Only the PNG pictures get a transparent field, so the screenshots show both the face
        // colour around PNG files and filled glyphs for the other kinds.
        save(picture(160, 120, colors[i], QString(names[i]).endsWith(".png")), path);
        TTouchBtn *b = shown.Add();
        b->Caption = QFileInfo(path).completeBaseName();
        b->Font->SetSize(10);
        b->SetPicture(path);
    }
    shown.Arrange();
    // Eight buttons on a 3 x 2 grid must need two pages.
    ASSERT_EQ(shown.PageCount, 2);
    host->show();
    for (int page = 0; page < 2; ++page) {
        // Page 0 is hidden before page 1 is shown, so the second screenshot holds only page 1.
        if (page) shown.HidePage(0);
        shown.ShowPage(std::uint16_t(page));
        const QImage shot = host->grab().toImage();
        EXPECT_TRUE(shot.save(QString(TEST_ARTIFACT_DIR "/touch_grid_page%1.png").arg(page)));
    }
    EXPECT_TRUE(dialogs.requests.empty());
}

// A grid holds the pictures of the page it shows: the others are built when their page is
// shown (here by a click on "Next") and released when it is hidden again.
TEST_F(TouchBtnPictures, PicturesAreBuiltForThePageShownOnly)
{
    TSetTouchBtn shown;
    threeByTwo(shown);
    std::vector<TTouchBtn *> buttons;
    for (int i = 0; i < 8; ++i) {
        const QString path = dir + QString("/p%1.png").arg(i);
        save(picture(160, 120, qRgb(40 * i, 200, 100), false), path);
        TTouchBtn *b = shown.Add();
        b->Caption = QString("P%1").arg(i);
        b->SetPicture(path);
        buttons.push_back(b);
    }
    shown.Arrange();
    host->show();
    for (TTouchBtn *b : buttons) {
        // After Arrange and show, but before any page is shown, every picture is still pending and
        // no glyph is built.
        EXPECT_TRUE(b->PicturePending());
        EXPECT_TRUE(b->Button->Glyph().Empty());
    }
    shown.ShowPage(0);
    // page 0: buttons 0 to 4 and "Next"; page 1: "Prev" and buttons 5 to 7
    const auto built = [&](int i) { return !buttons[size_t(i)]->Button->Glyph().Empty(); };
    // Page 0 holds five buttons and "Next", so only buttons 0 to 4 must have glyphs.
    for (int i = 0; i < 8; ++i) EXPECT_EQ(built(i), i < 5) << i;
    TTouchBtn *next = shown.GetItem(5);
    ASSERT_EQ(next->Caption, "Next");
    QTest::mouseClick(next->Button, Qt::LeftButton);
    EXPECT_EQ(shown.CurrentPage, 1);
    // Clicking "Next" must build the pictures of buttons 5 to 7 and release those of buttons 0 to
    // 4.
    for (int i = 0; i < 8; ++i) EXPECT_EQ(built(i), i >= 5) << i;
    EXPECT_TRUE(host->grab().toImage().save(QString(TEST_ARTIFACT_DIR "/touch_grid_lazy_page1.png")));
    EXPECT_TRUE(dialogs.requests.empty());
}

// In a common folder shared with a group (set-group-ID), the cache folder that a user makes
// is writable for the group, so other users of the product can add to it, and sticky.
TEST_F(TouchBtnPictures, ACacheFolderMadeInASharedFolderIsTheGroups)
{
    // absolutePath drops the trailing slash, and section(..., 0, -2) drops the last part, leaving
    // the folder that holds the shared cache.
    const std::string common = QDir(PicturesCacheFolder()).absolutePath().section('/', 0, -2).toStdString();
    struct stat before {};
    ASSERT_EQ(::stat(common.c_str(), &before), 0);
    // With a umask of 022, the group's write permission on the new folders cannot come from the
    // umask, so it must be set on purpose. The old mask is restored at the end.
    const mode_t oldMask = ::umask(022);
    for (const bool shared : {false, true}) {
        SCOPED_TRACE(shared);
        QDir(PicturesCacheFolder()).removeRecursively();
        ::chmod(common.c_str(), shared ? (before.st_mode & 07777) | S_ISGID : (before.st_mode & 07777) & ~S_ISGID);
        const QString path = dir + "/shared.png";
        save(picture(300, 200, qRgb(30, 90, 200), false), path);
        button->SetPicture(path);
        button->Refresh();
        ASSERT_TRUE(QFileInfo::exists(button->CachedPicture));
        struct stat st {};
        ASSERT_EQ(::stat(PicturesCacheFolder().toLocal8Bit().constData(), &st), 0);
        // The shared cache folder must be group-writable and sticky only when the common folder is
        // set-group-ID.
        EXPECT_EQ((st.st_mode & S_IWGRP) != 0, shared);
        EXPECT_EQ((st.st_mode & S_ISVTX) != 0, shared); // only a folder's owner replaces it
        // Her own folder inside it, which no other account enters.
        ASSERT_EQ(::stat(UserPicturesCacheFolder().toLocal8Bit().constData(), &st), 0);
        // In both states the user's own folder must be 0700 and the cache file 0600.
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        ASSERT_EQ(::stat(button->CachedPicture.toLocal8Bit().constData(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
    }
    ::umask(oldMask);
    ::chmod(common.c_str(), before.st_mode & 07777);
}
