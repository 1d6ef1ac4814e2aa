// The browser form on Qt WebEngine (offscreen, sandbox off), led through pages of a local
// server to the redirect address, and the code rule on its own.
#include "uFWebBrowser.h"

#include "indy/IdHTTPServer.h"
#include "support/Sandbox.h"
#include "uGoogleDrive.h"
#include "uVistaPaths.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QTimer>
#include <QUrl>
#include <QApplication>

#include <filesystem>

using namespace vcl;

namespace {

// Qt WebEngine shares its OpenGL contexts; the attribute must be set before the application
// object exists, which the test entry point creates.
const bool kSharedContexts = [] {
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    return true;
}();

class WebBrowserTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { GetVistaPaths()->SetAppSubFolder("/Talvor Informatica/Zoziruzuv"); }

    void SetUp() override
    {
        ASSERT_TRUE(kSharedContexts);
        // "/auth" stands for the provider's sign-in page: it sends the browser on to the
        // address in its "to" parameter, as the provider redirects after the sign-in.
        server.DefaultPort = 0;
        server.OnCommandGet = [](indy::TIdContext *, indy::TIdHTTPRequestInfo &req, indy::TIdHTTPResponseInfo &res) {
            if (req.Document == "/auth") {
                res.ContentText = "<html><head><title>Acceso</title><script>location.replace('" +
                                  req.Params.Values("to") + "');</script></head><body>Acceso</body></html>";
            } else {
                res.ContentText = "<html><head><title>Listo</title></head><body>Listo</body></html>";
            }
        };
        server.SetActive(true);
        base = "http://127.0.0.1:" + std::to_string(server.BoundPort());
    }

    // The form at /auth, which sends it on to the callback query; a form that never ends
    // fails the test instead of hanging it.
    std::string run(TFWebBrowser &form, const std::string &query)
    {
        QTimer guard;
        guard.setSingleShot(true);
        QObject::connect(&guard, &QTimer::timeout, &form, [&] {
            ADD_FAILURE() << "the browser form did not end for " << query;
            form.SetModalResult(mrAbort);
        });
        guard.start(30000);
        return form.GetCode(authAddress("/cb?" + query));
    }

    std::string authAddress(const std::string &to) const
    {
        return base + "/auth?to=" + QUrl::toPercentEncoding(QString::fromStdString(to)).toStdString();
    }

    indy::TIdHTTPServer server;
    std::string base;
};

} // namespace

TEST(CodeFromAddress, FollowsTheRuleOfTheAddress)
{
    struct Caso {
        const char *direccion;
        TRedirectOutcome resultado;
        const char *codigo;
    } casos[] = {
        {"http://localhost:20858/?code=V&scope=x", TRedirectOutcome::Code, "V"},
        {"http://localhost:20858/?code=4/0AbC", TRedirectOutcome::Code, "4/0AbC"},
        {"http://localhost:20858/?state=1&code=V", TRedirectOutcome::Code, ""},
        {"http://localhost:20858/?error=access_denied", TRedirectOutcome::Error, ""},
        {"http://localhost:20858/?error=x&code=V", TRedirectOutcome::Code, ""},
        {"http://localhost:20858/?code=", TRedirectOutcome::Code, ""},
        {"https://cuentas.example/signin?hl=es", TRedirectOutcome::None, ""},
    };
    for (const auto &c : casos) {
        std::string codigo = "<sin tocar>";
        EXPECT_EQ(CodeFromAddress(c.direccion, codigo), c.resultado) << c.direccion;
        if (c.resultado == TRedirectOutcome::Code) {
            EXPECT_EQ(codigo, c.codigo) << c.direccion;
        }
    }
}

TEST_F(WebBrowserTest, TheAddressTheBrowserEndsOnGivesTheCode)
{
    struct Caso {
        const char *consulta;
        std::string codigo;
        TModalResult resultado;
    } casos[] = {
        {"code=V-1&scope=drive.file", "V-1", mrOk},
        {"code=4/0AbC", "4/0AbC", mrOk},
        {"state=1&code=V-2", "", mrOk},
        {"error=access_denied", "", mrCancel},
    };
    for (const auto &c : casos) {
        TFWebBrowser form(nullptr);
        EXPECT_EQ(FWebBrowser, &form);
        EXPECT_EQ(run(form, c.consulta), c.codigo) << c.consulta;
        EXPECT_EQ(form.ModalResult(), c.resultado) << c.consulta;
        // The first title of the redirect page (its address, until its own title loads)
        // already ends the form.
        EXPECT_TRUE(form.Caption().contains(QStringLiteral("/cb?"))) << form.Caption().toStdString();
    }
    EXPECT_EQ(FWebBrowser, nullptr);
    EXPECT_TRUE(std::filesystem::is_directory(TFWebBrowser::UserDataFolder()));
    EXPECT_EQ(TFWebBrowser::UserDataFolder(),
              GetVistaPaths()->AppDataPath() + "/Talvor Informatica/Zoziruzuv/WebBrowser");
}

TEST_F(WebBrowserTest, TheAccountsRedirectOpensTheFormThroughTheHostsHooks)
{
    InstallWebBrowserHooks();
    TGoogleAccount cuenta("https://www.googleapis.com/auth/drive.file");
    std::string destino = authAddress("/cb?code=DESDE-CUENTA&x=1");
    int redirecciones = 1;
    bool manejada = true;
    std::string metodo = "POST";
    cuenta.BrowserRedirect(nullptr, destino, redirecciones, manejada, metodo);
    EXPECT_EQ(cuenta.AuthCode, "DESDE-CUENTA");
    EXPECT_EQ(FWebBrowser, nullptr); // destroyed at once
    SetOAuth2DesktopHooks({});
}

TEST_F(WebBrowserTest, ShownCentredOnTheScreenOverTheHostsWindow)
{
    // The host's window, active at the top-left of the screen, when the form opens.
    QWidget host;
    host.setWindowTitle(QStringLiteral("Host"));
    host.setGeometry(10, 10, 300, 200);
    host.show();
    host.activateWindow();
    QApplication::processEvents();

    TFWebBrowser form(nullptr);
    QScreen *screen = QGuiApplication::primaryScreen();
    const QRect area = screen->availableGeometry();
    auto centred = [&area](QSize outer) {
        return area.topLeft() + QPoint((area.width() - outer.width()) / 2, (area.height() - outer.height()) / 2);
    };
    // Placed by the form itself, not left to where the platform puts a new dialog.
    EXPECT_EQ(form.frameGeometry().topLeft(), centred(form.frameGeometry().size()));
    QRect placed;
    int shownFor = 0;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &form, [&] {
        // Some turns of the loop after it shows, so that the screen holds its painting.
        if (!form.isVisible() || ++shownFor < 10) return;
        poll.stop();
        placed = form.frameGeometry();
        EXPECT_TRUE(screen->grabWindow(0).save(QStringLiteral(TEST_ARTIFACT_DIR "/FWebBrowser-screen.png")));
        form.close(); // the window's close box
    });
    poll.start(20);
    EXPECT_EQ(form.GetCode(base + "/listo"), "");
    EXPECT_EQ(form.size(), QSize(588, 612));
    EXPECT_EQ(placed.topLeft(), centred(placed.size())) << "screen " << area.width() << "x" << area.height() << ", frame "
                                         << placed.width() << "x" << placed.height();
}
