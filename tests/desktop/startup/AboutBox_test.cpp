// The about box of the version information in a program that links the desktop windows:
// the information message box with one OK button, shown and closed with a key.
#include "VersionInfoComponent.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTest>
#include <QTimer>

TEST(AboutBox, ShowsTheTextInAnInformationBoxClosedWithOK)
{
    TAppVersionInfo info(nullptr);
    info.SetFileName(SERVICE_EXECUTABLE);
    info.SetEnabled(true);
    const QString text = QString::fromStdString(info.GetAboutBoxString());
    ASSERT_TRUE(text.contains(QStringLiteral("\nVersion: "))) << text.toStdString();

    bool seen = false;
    int waited = 0;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box || !box->isVisible()) {
            // A box that never shows fails the test instead of hanging it.
            if (++waited == 500) {
                ADD_FAILURE() << "no message box was shown";
                poll.stop();
            }
            return;
        }
        poll.stop();
        seen = true;
        EXPECT_EQ(box->windowTitle(), QStringLiteral("Information"));
        EXPECT_EQ(box->icon(), QMessageBox::Information);
        EXPECT_EQ(box->text(), text);
        ASSERT_EQ(box->buttons().size(), 1);
        EXPECT_EQ(box->standardButton(box->buttons().first()), QMessageBox::Ok);
        EXPECT_TRUE(box->grab().save(QStringLiteral(TEST_ARTIFACT_DIR "/about-box.png")));
        QWidget *focused = QApplication::focusWidget() ? QApplication::focusWidget() : box;
        QTest::keyClick(focused, Qt::Key_Return);
    });
    poll.start(20);
    info.ShowAboutBox(); // returns once the box is closed
    EXPECT_TRUE(seen);
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}
