// The version-information component's about box in every program that links the desktop
// windows: the information message box with one OK button, through the message-box seam.
// This object is linked into each such program (not taken from the desktop library only
// when called), so the presenter is in place before main runs.
#include "VersionInfoComponent.h"
#include "vcl/widgets/Dialogs.h"

#include <QApplication>
#include <QThread>

namespace {

void showAboutBox(const std::string &text)
{
    // A program without a screen (no widget application) shows nothing.
    auto *app = qobject_cast<QApplication *>(QCoreApplication::instance());
    if (!app) return;
    auto show = [&text] {
        vcl::MessageBox(QString::fromStdString(text), QStringLiteral("Information"),
                        vcl::MB_OK | vcl::MB_ICONINFORMATION);
    };
    // Windows belong to the application's thread; a call from another thread waits for it.
    if (QThread::currentThread() == app->thread())
        show();
    else
        QMetaObject::invokeMethod(app, show, Qt::BlockingQueuedConnection);
}

const bool installed = [] {
    TAppVersionInfo::SetAboutBoxPresenter(showAboutBox);
    return true;
}();

} // namespace
