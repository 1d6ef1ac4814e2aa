#include "uFWebBrowser.h"

#include "uOAuth2Account.h"
#include "uVistaPaths.h"

#include <QApplication>
#include <QScreen>
#include <QThread>
#include <QVBoxLayout>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>
#include <QWindow>

#include <algorithm>

using namespace vcl;

TFWebBrowser *FWebBrowser = nullptr;

TRedirectOutcome CodeFromAddress(const std::string &address, std::string &code)
{
    if (address.find("code=") != std::string::npos) {
        const std::string head = address.substr(0, address.find('&'));
        const std::size_t at = head.find("code=");
        code = at == std::string::npos ? std::string() : head.substr(at + 5);
        return TRedirectOutcome::Code;
    }
    if (address.find("error=") != std::string::npos) return TRedirectOutcome::Error;
    return TRedirectOutcome::None;
}

std::string TFWebBrowser::UserDataFolder()
{
    const TVistaPaths *paths = GetVistaPaths();
    return paths->AppDataPath() + paths->AppSubFolder + "/WebBrowser";
}

TFWebBrowser::TFWebBrowser(TComponent *AOwner) : TForm(AOwner, QStringLiteral("FWebBrowser"))
{
    SetCaption(QStringLiteral("Web Browser"));
    resize(588, 612);
    setMinimumSize(550, 600);
    // Centred on the screen: the window with its frame in the middle of the primary screen's
    // work area, whatever window is active when it opens. The platform window tells the
    // frame as far as it is known before the window shows; a screen smaller than the window
    // keeps its title bar on the screen.
    if (QScreen *screen = QGuiApplication::primaryScreen()) {
        create();
        const QMargins frame = windowHandle() ? windowHandle()->frameMargins() : QMargins();
        const QSize outer = size().grownBy(frame);
        const QRect area = screen->availableGeometry();
        move(std::max(area.x(), area.x() + (area.width() - outer.width()) / 2),
             std::max(area.y(), area.y() + (area.height() - outer.height()) / 2));
    }
    QFont tahoma(QStringLiteral("Tahoma"));
    tahoma.setPixelSize(11);
    setFont(tahoma);

    // A profile of its own keeps the sign-in cookies in the user-data folder.
    const QString folder = QString::fromStdString(UserDataFolder());
    profile_ = new QWebEngineProfile(QStringLiteral("TalvorWebBrowser"), this);
    profile_->setPersistentStoragePath(folder);
    profile_->setCachePath(folder + QStringLiteral("/cache"));
    FBrowser = new QWebEngineView(this);
    FBrowser->setObjectName(QStringLiteral("FBrowser"));
    FBrowser->setPage(new QWebEnginePage(profile_, FBrowser));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(FBrowser);

    OnShow = [this](TComponent *s) { FormShow(s); };
    QObject::connect(FBrowser, &QWebEngineView::titleChanged, this,
                     [this](const QString &title) { FBrowserDocumentTitleChanged(title); });
    FWebBrowser = this;
}

TFWebBrowser::~TFWebBrowser()
{
    // The page must go before its profile.
    delete FBrowser;
    if (FWebBrowser == this) FWebBrowser = nullptr;
}

std::string TFWebBrowser::GetCode(const std::string &AURL)
{
    URL = AURL;
    return ShowModal() == mrOk ? Code : std::string();
}

void TFWebBrowser::FormShow(TComponent *) { FBrowser->setUrl(QUrl(QString::fromStdString(URL))); }

void TFWebBrowser::FBrowserDocumentTitleChanged(const QString &title)
{
    SetCaption(title);
    std::string code;
    switch (CodeFromAddress(FBrowser->url().toString(QUrl::FullyEncoded).toStdString(), code)) {
    case TRedirectOutcome::Code:
        Code = code;
        SetModalResult(mrOk);
        break;
    case TRedirectOutcome::Error: SetModalResult(mrCancel); break;
    case TRedirectOutcome::None: break;
    }
}

void InstallWebBrowserHooks()
{
    OAuth2DesktopHooks hooks;
    hooks.GetCode = [](const std::string &url) {
        std::string code;
        auto show = [&] {
            auto form = std::make_unique<TFWebBrowser>(nullptr);
            code = form->GetCode(url);
        };
        // Windows belong to the application's thread; a run on another thread waits for it.
        if (QThread::currentThread() == qApp->thread())
            show();
        else
            QMetaObject::invokeMethod(qApp, show, Qt::BlockingQueuedConnection);
        return code;
    };
    hooks.SetBusyCursor = [](bool busy) {
        if (QThread::currentThread() == qApp->thread()) Screen()->SetCursor(busy ? crHourGlass : crDefault);
    };
    hooks.ProcessMessages = [] {
        if (QThread::currentThread() == qApp->thread()) Application()->ProcessMessages();
    };
    SetOAuth2DesktopHooks(std::move(hooks));
}
