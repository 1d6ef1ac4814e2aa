// Panels and pictures.
#pragma once

#include "vcl/Graphics.h"
#include "vcl/widgets/Controls.h"

#include <QFrame>
#include <QImage>
#include <QLabel>

namespace vcl {

enum class TBevelCut { bvNone, bvLowered, bvRaised };
using enum TBevelCut;

class TPanel : public QFrame, public TControl {
public:
    TPanel(rtl::TComponent *owner, QWidget *parent);
    std::string ClassName() const override { return "TPanel"; }
    void SetColor(TColor color);
    void SetBevelOuter(TBevelCut bevel);
};

// The picture of an image control: empty, or one image.
class TPicture {
public:
    // The picture, nullptr when there is none.
    const QImage *Graphic() const { return image_.isNull() ? nullptr : &image_; }
    void Assign(const TGraphic &graphic);
    void SetImage(const QImage &image) { image_ = image; }
    void Clear() { image_ = QImage(); }

private:
    QImage image_;
};

class TImage : public QLabel, public TControl {
public:
    TImage(rtl::TComponent *owner, QWidget *parent);
    std::string ClassName() const override { return "TImage"; }
    bool IsWinControl() const override { return false; }

    TPicture &Picture() { return picture_; }
    // Shows the picture after it changed; with AutoSize the control takes its size.
    void PictureChanged();
    bool AutoSize = false;

private:
    TPicture picture_;
};

} // namespace vcl
