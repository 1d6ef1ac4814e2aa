// System colours in a running desktop application follow its palette.
#include "vcl/Graphics.h"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QPalette>

#include <thread>

using namespace vcl;

TEST(ColorToRGB, FollowsTheApplicationPaletteOnItsThread)
{
    const QPalette saved = QGuiApplication::palette();
    QPalette palette = saved;
    palette.setColor(QPalette::Active, QPalette::Base, QColor(1, 2, 3));
    palette.setColor(QPalette::Active, QPalette::Button, QColor(40, 50, 60));
    palette.setColor(QPalette::Disabled, QPalette::Text, QColor(7, 8, 9));
    QGuiApplication::setPalette(palette);

    EXPECT_EQ(ColorToRGB(clWindow), RGB(1, 2, 3));
    EXPECT_EQ(ColorToRGB(clBtnFace), RGB(40, 50, 60));
    EXPECT_EQ(ColorToRGB(clGrayText), RGB(7, 8, 9));
    EXPECT_EQ(ColorToRGB(clActiveCaption), RGB(153, 180, 209)); // no palette role: the scheme
    TColor fromWorker = 0;
    std::thread([&] { fromWorker = ColorToRGB(clWindow); }).join();
    EXPECT_EQ(fromWorker, RGB(255, 255, 255)); // other threads do not read the palette

    QGuiApplication::setPalette(saved);
}
