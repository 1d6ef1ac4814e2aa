// The animated waiting picture. The frames are drawn (a ring of dots turning), not read
// from a GIF file: the only picture it is given is the waiting animation.
#pragma once

#include "vcl/widgets/Controls.h"

#include <QTimer>
#include <QWidget>

namespace vcl {

class TJvGIFAnimator : public QWidget, public TControl {
public:
    TJvGIFAnimator(rtl::TComponent *owner, QWidget *parent);
    std::string ClassName() const override { return "TJvGIFAnimator"; }
    bool IsWinControl() const override { return false; }

    bool Animate() const { return timer_.isActive(); }
    void SetAnimate(bool value);
    int FrameIndex() const { return frame_; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    static constexpr int kFrames = 12;
    QTimer timer_;
    int frame_ = 0;
};

} // namespace vcl
