/*
 * Draws a 12-dot waiting ring: a timer at 80 ms advances the frame index, wrapping after 12, and
 * asks for a repaint. Painting sets each dot's opacity by how many frames it trails the current
 * one. The timer only runs after SetAnimate(true).
 */
#include "vcl/widgets/JvGIFAnimator.h"

#include <QPainter>

#include <cmath>
#include <numbers>

namespace vcl {

TJvGIFAnimator::TJvGIFAnimator(rtl::TComponent *owner, QWidget *parent) : QWidget(parent), TControl(this, owner)
{
    setAttribute(Qt::WA_TranslucentBackground);
    timer_.setInterval(80);
    QObject::connect(&timer_, &QTimer::timeout, this, [this] {
        frame_ = (frame_ + 1) % kFrames;
        update();
    });
}

void TJvGIFAnimator::SetAnimate(bool value)
{
    if (value)
        timer_.start();
    else
        timer_.stop();
}

void TJvGIFAnimator::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPointF centre(width() / 2.0, height() / 2.0);
    // Dots sit at 0.35 of the smaller side from the centre, at least 2 px wide.
    const double radius = std::min(width(), height()) * 0.35;
    const double dot = std::max(2.0, radius * 0.16);
    painter.setPen(Qt::NoPen);
    for (int i = 0; i < kFrames; ++i) {
        // The dot of the current frame is darkest; the ones behind it fade out.
        const int age = (frame_ - i + kFrames) % kFrames;
        QColor colour(0x08, 0x9E, 0x5F);
        // Opacity falls with age: age 0 gives 255, age 11 gives 255 - 2200/12 = 72.
        colour.setAlpha(255 - age * 200 / kFrames);
        painter.setBrush(colour);
        const double angle = 2 * std::numbers::pi * i / kFrames;
        painter.drawEllipse(centre + QPointF(std::cos(angle), std::sin(angle)) * radius, dot, dot);
    }
}

} // namespace vcl
