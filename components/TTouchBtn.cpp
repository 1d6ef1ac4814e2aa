#include "TTouchBtn.h"

#include "TSetTouchBtn.h"

#include "rtl/Arith.h"
#include "rtl/FileNames.h"
#include "rtl/SafeFiles.h"
#include "rtl/SysUtils.h"
#include "uImageUtils.h"
#include "uVistaPaths.h"
#include "vcl/GIFImg.h"
#include "vcl/JclGraphics.h"
#include "vcl/PngImage.h"
#include "vcl/widgets/Dialogs.h"
#include "win32/MulDiv.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QImageReader>
#include <QImageWriter>
#include <QScopeGuard>

#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr vcl::TColor DefaultFaceColor = 0x12C1DA;

// Names keep their bytes, also those that are not UTF-8.
std::string local(const QString &path) { return rtl::EncodeFileName(path); }

// The extension of the path's file name, dot included; empty when it has none.
QString extensionOf(const QString &file)
{
    const QString name = file.mid(file.lastIndexOf(QLatin1Char('/')) + 1);
    const int dot = name.lastIndexOf(QLatin1Char('.'));
    return dot < 0 ? QString() : name.mid(dot);
}

void createFolder(const QString &folder)
{
    const bool made = !QFileInfo::exists(folder);
    if (!QDir().mkpath(folder)) throw rtl::Exception("unable to create the folder '" + local(folder) + "'");
    // In a folder shared with a group (set-group-ID) the cache folder is the group's: every
    // user of the product makes her own folder in it, and only its owner renames or removes
    // it (sticky).
    struct stat parent {};
    if (made && ::stat(QFileInfo(folder).absolutePath().toLocal8Bit().constData(), &parent) == 0 &&
        (parent.st_mode & S_ISGID))
        ::chmod(folder.toLocal8Bit().constData(), 03775);
}

// The folder of a cache file, opened when it is this user's own: a folder (not a link) of her
// account that no other account enters (mode 0700; narrowed when she left it wider). Not
// Usable() when it is missing or not hers: nothing is then read or written there. With
// create, the shared cache folder and her folder are made when missing; a failure raises.
class OwnCacheFolder {
public:
    OwnCacheFolder(const QString &file, bool create) : path_(QFileInfo(file).path())
    {
        const QString shared = QFileInfo(path_).path();
        const std::string name = local(QFileInfo(path_).fileName());
        if (create) createFolder(shared);
        // Only searched, never listed: a shared folder she may not read still holds hers.
        const int parent = ::open(local(shared).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (parent < 0) {
            if (create)
                throw rtl::Exception("unable to open the folder '" + local(shared) + "': " + std::strerror(errno));
            return;
        }
        const auto closeParent = qScopeGuard([&] { ::close(parent); });
        if (create && ::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST)
            throw rtl::Exception("unable to create the folder '" + local(path_) + "': " + std::strerror(errno));
        // A link or anything else in its place (another account's doing) is not followed.
        fd_ = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        struct stat st {};
        if (fd_ >= 0 && (::fstat(fd_, &st) != 0 || st.st_uid != ::geteuid() ||
                         ((st.st_mode & 077) && ::fchmod(fd_, st.st_mode & 07700) != 0))) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~OwnCacheFolder()
    {
        if (fd_ >= 0) ::close(fd_);
    }
    OwnCacheFolder(const OwnCacheFolder &) = delete;
    OwnCacheFolder &operator=(const OwnCacheFolder &) = delete;

    bool Usable() const { return fd_ >= 0; }
    int Fd() const { return fd_; }
    // Writes a cache file whole, mode 0600, under a fresh name, and renames it into place.
    void Write(const QString &file, const QByteArray &bytes) const
    {
        rtl::TReplacingFileStream out(fd_, local(path_) + "/", local(QFileInfo(file).fileName()), 0600);
        out.WriteBuffer(bytes.constData(), bytes.size());
        out.Commit();
    }

private:
    QString path_;
    int fd_ = -1;
};

std::int64_t milliseconds(const struct timespec &t) { return std::int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1000000; }

// The modification time of a regular file (links followed), in milliseconds; -1 for none.
std::int64_t modifiedMs(const QString &file)
{
    struct stat st {};
    if (::stat(local(file).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    return milliseconds(st.st_mtim);
}

// More bytes than any cached format takes for a fitted face of width x height: four bytes a
// pixel stored raw, and room for the headers.
std::int64_t cacheFileBound(int width, int height) { return std::int64_t(width) * height * 8 + 65536; }

// The bytes of a cache file that may stand for its source (modified at sourceMs) on a face of
// width x height: in her own cache folder, a regular file of hers with one name (a hard link
// is refused), newer than the source, within the bound of the face and of a picture no larger
// than the face, read without following a link. False for anything else, which is fitted
// again.
bool readCachedPicture(const QString &file, std::int64_t sourceMs, int width, int height, QByteArray &bytes)
{
    const OwnCacheFolder folder(file, false);
    if (!folder.Usable()) return false;
    const std::int64_t bound = cacheFileBound(width, height);
    const rtl::RegularFile f =
        rtl::OpenRegularFileAt(folder.Fd(), local(QFileInfo(file).fileName()), rtl::Links::NotFollowed);
    if (f.fd < 0) return false;
    const auto closeFile = qScopeGuard([&] { ::close(f.fd); });
    if (f.st.st_uid != ::geteuid() || f.st.st_nlink != 1 || milliseconds(f.st.st_mtim) <= sourceMs ||
        f.st.st_size > bound)
        return false;
    std::string read;
    if (rtl::ReadAtMost(f.fd, std::size_t(f.st.st_size), std::size_t(bound), read) != 0) return false;
    bytes = QByteArray::fromStdString(read);
    QBuffer buffer(&bytes);
    const QSize size = QImageReader(&buffer).size();
    return size.isValid() && size.width() <= width && size.height() <= height;
}

// The bytes of a picture file: a regular file, also through a link (a FIFO or a device
// planted under a picture's name is refused, not waited on).
QByteArray readPicture(const QString &file)
{
    const std::unique_ptr<rtl::TFileStream> in = rtl::OpenRegularFileForRead(local(file), rtl::Links::Followed);
    QByteArray bytes;
    char chunk[65536];
    for (std::int64_t n; (n = in->Read(chunk, sizeof chunk)) > 0;) bytes.append(chunk, qsizetype(n));
    return bytes;
}

// Any picture format Qt reads, drawn over white as on a new bitmap.
std::unique_ptr<vcl::TBitmap> loadPicture(const QString &file, const QByteArray &bytes)
{
    QImage image;
    if (!image.loadFromData(bytes))
        throw rtl::Exception("unable to read the picture '" + file.toStdString() + "'");
    auto bitmap = std::make_unique<vcl::TBitmap>();
    bitmap->SetPixelFormat(vcl::pf24bit);
    bitmap->SetSize(image.width(), image.height());
    bitmap->Canvas().drawImage(0, 0, image);
    return bitmap;
}

bool blankCaption(const QString &caption)
{
    for (const QChar c : caption)
        if (c.unicode() > ' ') return false;
    return true;
}

} // namespace

TPictureFit FitPicture(int faceWidth, int faceHeight, int captionRoom, int pictureWidth, int pictureHeight)
{
    const int AW = faceWidth - 2;
    const int AH = faceHeight - captionRoom;
    const int W = pictureWidth, H = pictureHeight;
    TPictureFit fit;
    if (rtl::Div(W, H) < rtl::Div(AW, AH)) {
        fit.Width = win32::MulDiv(AH, W, H);
        fit.Height = AH;
    } else {
        fit.Width = AW;
        fit.Height = win32::MulDiv(AW, H, W);
    }
    if (fit.Width > faceWidth - 2) {
        const float r = float(rtl::FDiv(fit.Width, faceWidth - 2));
        fit.Width = int(rtl::Trunc(rtl::FDiv(fit.Width, r)));
        fit.Height = int(rtl::Trunc(rtl::FDiv(fit.Height, r)));
    }
    if (faceHeight - captionRoom < fit.Height) {
        const float r = float(rtl::FDiv(fit.Height, faceHeight - captionRoom));
        fit.Width = int(rtl::Trunc(rtl::FDiv(fit.Width, r)));
        fit.Height = int(rtl::Trunc(rtl::FDiv(fit.Height, r)));
    }
    return fit;
}

QString CachedPictureName(const QString &cacheFolder, const QString &file, int faceHeight, int faceWidth)
{
    const QString name = file.mid(file.lastIndexOf(QLatin1Char('/')) + 1);
    const QString extension = extensionOf(file);
    QString base = name;
    if (!extension.isEmpty()) base.remove(extension, Qt::CaseSensitive);
    if (!file.isEmpty()) {
        QByteArray hashed = QByteArray::fromStdString(local(QFileInfo(file).absolutePath()));
        bool escaped = false;
        for (QChar &c : base)
            if (c.isLowSurrogate() && !(&c > base.data() && (&c)[-1].isHighSurrogate())) {
                c = QLatin1Char('_');
                escaped = true;
            }
        if (escaped) hashed += '/' + QByteArray::fromStdString(local(name));
        base += QLatin1Char('_') +
                QString::fromLatin1(QCryptographicHash::hash(hashed, QCryptographicHash::Sha1).toHex().left(8));
    }
    // Joined, not formatted: a "%1" in the file name stays as it is.
    return cacheFolder + base + QStringLiteral("_cached") + QString::number(faceHeight) + QLatin1Char('_') +
           QString::number(faceWidth) + extension;
}

QString PicturesCacheFolder()
{
    TVistaPaths *paths = GetVistaPaths();
    return QString::fromStdString(paths->CommonAppDataPath() + paths->AppSubFolder + "/" + "pics_cache" + "/");
}

QString UserPicturesCacheFolder() { return PicturesCacheFolder() + QString::number(::geteuid()) + QLatin1Char('/'); }

TTouchBtn::TTouchBtn(TSetTouchBtn *AOwner) : Font(std::make_unique<vcl::TFont>()), Owner(AOwner) {}

TTouchBtn::~TTouchBtn()
{
    alive_.reset();
    if (vcl::TBitBtnWithColor *face = Button) {
        face->Glyph().SetSize(0, 0);
        // Deferred: the face may be the sender of the click whose handler frees this button.
        face->hide();
        face->deleteLater();
        Button = nullptr;
    }
    Font.reset();
    // The child grid's destructor frees its buttons without letting messages through: a
    // message delivered here could reach an owner that is itself being freed.
    Child.reset();
    Glyph.reset();
}

void TTouchBtn::SetPicture(const QString &file)
{
    PictureFile = file;
    const vcl::TBitBtnWithColor *face = Button;
    CachedPicture = CachedPictureName(UserPicturesCacheFolder(), file, face ? face->height() : 0, face ? face->width() : 0);
}

void TTouchBtn::Refresh() { RefreshFace(true); }

void TTouchBtn::RefreshFace(bool pictureNow)
{
    vcl::TBitBtnWithColor *face = Button;
    if (!face) return;
    face->SetColor(Color == vcl::clNone ? DefaultFaceColor : Color);
    face->SetHint(!Hint.isEmpty() ? Hint : Caption);
    face->Font().SetName(Font->Name());
    face->Font().SetColor(Font->Color());
    face->Font().SetStyle(Font->Style());
    face->Font().SetSize(Font->Size());

    if (!pictureNow) {
        // Caption and picture wait until the face is shown: a face of a page not shown needs
        // neither, and each costs (the caption an accessibility update, the picture its files).
        if (!face->Glyph().Empty()) face->Glyph().SetSize(0, 0);
        picturePending_ = true;
        return;
    }
    picturePending_ = false;
    SetPicture(PictureFile);

    if (Glyph) {
        face->Glyph().Assign(*Glyph);
        face->SetLayout(GlyphLayout);
        return;
    }
    // A cache file stands for its source only while it is newer: an edited source is fitted
    // again.
    const std::int64_t source = PictureFile.isEmpty() ? -1 : modifiedMs(PictureFile);
    QByteArray cached;
    const bool fromCache = source >= 0 && !CachedPicture.isEmpty() &&
                           readCachedPicture(CachedPicture, source, face->width(), face->height(), cached);
    if (!fromCache && source < 0) {
        face->SetCaption(Caption);
        return;
    }
    try {
        buildPictureGlyph(face, fromCache, cached);
    } catch (const std::exception &e) {
        vcl::ShowMessage(QString::fromUtf8(e.what()));
    }
}

void TTouchBtn::ShowPicture()
{
    if (picturePending_) RefreshFace(true);
}

void TTouchBtn::DropPicture()
{
    vcl::TBitBtnWithColor *face = Button;
    if (!face || Glyph || PictureFile.isEmpty() || picturePending_) return;
    face->Glyph().SetSize(0, 0);
    picturePending_ = true;
}

void TTouchBtn::buildPictureGlyph(vcl::TBitBtnWithColor *face, bool fromCache, const QByteArray &cached)
{
    const std::weak_ptr<void> life = alive_;
    const QPointer<vcl::TBitBtnWithColor> guard = face;
    const QString source = fromCache ? CachedPicture : PictureFile;
    if (Owner && Owner->CaptionWithPicture) face->SetCaption(Caption);

    const bool png = extensionOf(source).compare(QLatin1String(".png"), Qt::CaseInsensitive) == 0;
    std::unique_ptr<vcl::TPngImage> pngPicture;
    std::unique_ptr<vcl::TBitmap> picture;
    if (png) {
        pngPicture = std::make_unique<vcl::TPngImage>();
        pngPicture->LoadFromBytes(fromCache ? cached : readPicture(source), "'" + source.toStdString() + "'");
    } else {
        picture = loadPicture(source, fromCache ? cached : readPicture(source));
    }
    const vcl::TGraphic &graphic = png ? static_cast<const vcl::TGraphic &>(*pngPicture) : *picture;

    const int captionRoom = blankCaption(face->Caption()) ? 0 : 3 * std::abs(face->Font().Height());
    face->SetLayout(vcl::blGlyphTop);
    const int faceWidth = face->width(), faceHeight = face->height();
    const int roomHeight = faceHeight - captionRoom;
    // A face too small for a pixel of picture (a collapsed panel) shows its caption and no
    // picture, without a word: every face of the panel is in that state, and the next
    // arrangement with room draws the picture.
    const auto noRoom = [&] {
        face->SetCaption(Caption);
        face->Glyph().SetSize(0, 0);
        face->update();
    };
    if (faceWidth - 2 < 1 || roomHeight < 1) return noRoom();
    const TPictureFit fit = FitPicture(faceWidth, faceHeight, captionRoom, graphic.Width(), graphic.Height());
    if (fit.Width < 1 || fit.Height < 1) return noRoom();
    const int x = (faceWidth - fit.Width) / 2;
    const int y = (roomHeight - fit.Height) / 2;

    vcl::TBitmap working;
    working.Transparent = false;
    working.TransparentMode = vcl::tmFixed;
    working.SetSize(faceWidth, roomHeight);
    // A fresh glyph: nothing of an earlier picture shows through.
    vcl::TBitmap &glyph = face->Glyph();
    glyph.SetSize(0, 0);
    glyph.Transparent = false;
    glyph.TransparentMode = vcl::tmFixed;

    if (png) {
        if (!fromCache) {
            ResizePngBilinear(pngPicture.get(), fit.Width, fit.Height);
            // In a folder that is not hers the fitted picture stays on the face only.
            if (const OwnCacheFolder folder(CachedPicture, true); folder.Usable())
                folder.Write(CachedPicture, pngPicture->saveToBytes());
        }
        glyph.SetPixelFormat(vcl::pf32bit);
        glyph.AlphaFormat = vcl::afDefined;
        glyph.SetSize(faceWidth, roomHeight);
        glyph.Canvas().StretchDraw(vcl::Rect(x, y, x + fit.Width, y + fit.Height), *pngPicture);
        face->update();
        return;
    }

    if (!fromCache) {
        vcl::Stretch(fit.Width, fit.Height, vcl::rfMitchell, 1.0, *picture, working);
        SaveCachedPicture(&working);
        // The message box of a failed save lets messages through.
        if (life.expired() || !guard) return;
    } else {
        working.Assign(*picture);
    }
    const vcl::TColor C = working.Canvas().Pixels(0, 0);
    vcl::TBitmap &target = face->Glyph();
    target.SetPixelFormat(vcl::pf24bit);
    target.AlphaFormat = vcl::afIgnored;
    target.SetSize(faceWidth, roomHeight);
    target.Canvas().Brush.Color = C;
    target.Canvas().FillRect(vcl::Rect(0, 0, faceWidth, roomHeight));
    target.Transparent = false;
    target.SetTransparentColor(C + 10);
    working.SetTransparentColor(C + 10);
    target.Canvas().Draw(x, y, working);
    face->update();
}

void TTouchBtn::SaveCachedPicture(vcl::TBitmap *bitmap)
{
    try {
        const QString kind = extensionOf(CachedPicture).remove(QLatin1Char('.')).toUpper();
        const OwnCacheFolder folder(CachedPicture, true);
        if (!folder.Usable()) return; // not hers: the picture stays on the face only
        if (kind == QLatin1String("JPG") || kind == QLatin1String("JPE") || kind == QLatin1String("JPEG")) {
            const QImage image = bitmap->alphaImage().convertToFormat(QImage::Format_RGB32);
            QByteArray bytes;
            QBuffer buffer(&bytes);
            buffer.open(QIODevice::WriteOnly);
            QImageWriter writer(&buffer, "jpeg");
            if (!writer.write(image))
                throw rtl::Exception("unable to write the JPEG picture '" + local(CachedPicture) + "': " +
                                     writer.errorString().toStdString());
            folder.Write(CachedPicture, bytes);
        } else if (kind == QLatin1String("GIF")) {
            vcl::TGIFImage gif;
            gif.Assign(*bitmap);
            folder.Write(CachedPicture, gif.saveToBytes());
        } else if (kind == QLatin1String("BMP") || kind == QLatin1String("DIB")) {
            QByteArray bytes;
            QBuffer buffer(&bytes);
            buffer.open(QIODevice::WriteOnly);
            if (!bitmap->image().save(&buffer, "BMP"))
                throw rtl::Exception("unable to write the bitmap '" + local(CachedPicture) + "'");
            folder.Write(CachedPicture, bytes);
        }
    } catch (const std::exception &e) {
        vcl::MessageBox(QStringLiteral("Error guardando caché ") + CachedPicture + QLatin1Char('\n') +
                            QString::fromUtf8(e.what()),
                        QStringLiteral("Error guardando imagen"), vcl::MB_ICONERROR);
    }
}
