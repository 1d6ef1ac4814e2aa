// One button of a touch-button grid: the data the grid's owner fills in and the face that
// shows it. Refresh paints the face; a picture is fitted into the face keeping its aspect
// ratio and the fitted picture is cached under "pics_cache" for later refreshes.
#pragma once

#include "vcl/Font.h"
#include "vcl/Graphics.h"
#include "vcl/widgets/BitBtnWithColor.h"

#include <QPointer>
#include <QString>

#include <cstdint>
#include <memory>

class TSetTouchBtn;

// The fitted size of a picture on a face (see FitPicture).
struct TPictureFit {
    int Width = 0;
    int Height = 0;
};

// The picture's size fitted into the face: the room is face width − 2 by face height −
// captionRoom, and the aspect ratio is kept. A picture or room of zero height raises
// rtl::EDivByZero.
TPictureFit FitPicture(int faceWidth, int faceHeight, int captionRoom, int pictureWidth, int pictureHeight);

// The cache file of a source picture for a face of the given size: the cache folder, the
// file's name without every occurrence of its extension, a short hash of the file's folder
// (two sources of one name in different folders stay apart), "_cached", height, "_", width
// and the extension. A name byte that is not UTF-8 becomes "_" in the cache name, whose hash
// then covers the source's name too, so cache names are always UTF-8.
QString CachedPictureName(const QString &cacheFolder, const QString &file, int faceHeight, int faceWidth);

// The picture cache folder shared by the desktop users: common application data +
// sub-folder + "/pics_cache/".
QString PicturesCacheFolder();
// This user's own folder inside it, named after her account's number: only she reads and
// writes her fitted pictures.
QString UserPicturesCacheFolder();

class TTouchBtn {
public:
    explicit TTouchBtn(TSetTouchBtn *AOwner);
    ~TTouchBtn();
    TTouchBtn(const TTouchBtn &) = delete;
    TTouchBtn &operator=(const TTouchBtn &) = delete;

    QString Name;
    QString Caption;
    std::int16_t Tag = 1;
    // The face: made by the grid, owned by the button. Null once it is gone (also when its
    // host was destroyed first).
    QPointer<vcl::TBitBtnWithColor> Button;
    vcl::TColor Color = vcl::clNone;
    vcl::TColor SelectedColor = vcl::clNone;
    std::unique_ptr<vcl::TFont> Font;
    QString Hint;
    vcl::TButtonLayout GlyphLayout = vcl::blGlyphLeft;
    std::int32_t Reserved1 = 0;
    std::int32_t Reserved2 = 0;
    // The sub-level grid; owned.
    std::unique_ptr<TSetTouchBtn> Child;
    QString PictureFile;
    QString CachedPicture;
    vcl::TNotifyEvent OnClick;
    // A preset glyph; owned; takes precedence over pictures.
    std::unique_ptr<vcl::TBitmap> Glyph;
    TSetTouchBtn *Owner = nullptr;

    void Refresh();
    // Refresh; with pictureNow false only colour, hint and font are set, and the caption and
    // picture are noted: ShowPicture sets them when the face is shown, DropPicture releases
    // the picture when the face is hidden, so a grid holds the pictures of the page it shows
    // and no more.
    void RefreshFace(bool pictureNow);
    void ShowPicture();
    void DropPicture();
    bool PicturePending() const { return picturePending_; }
    void SetPicture(const QString &file);
    void SaveCachedPicture(vcl::TBitmap *bitmap);
    void SetOnClick(vcl::TNotifyEvent event) { OnClick = std::move(event); }

    // The face click handlers the grid binds.
    void ButtonClick(vcl::TComponent *Sender);
    void PagingClick(vcl::TComponent *Sender);

    // Expires when the button is freed: handlers that let messages through check it before
    // they touch the button again.
    std::weak_ptr<void> lifetime() const { return alive_; }

private:
    // fromCache: cached holds the bytes of the cache file, else the source is read.
    void buildPictureGlyph(vcl::TBitBtnWithColor *face, bool fromCache, const QByteArray &cached);

    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
    bool picturePending_ = false;
};
