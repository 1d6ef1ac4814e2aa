// The authorization-code form with its local server on real sockets, the desktop's http
// association read from desktop entries in the scratch folder, and stand-in browser and
// xdg-open scripts that record how they were started.
#include "uFCustomGetAuthCode.h"

#include "rtl/SysUtils.h"
#include "support/Sandbox.h"
#include "uVistaPaths.h"

#include <QApplication>
#include <QFontInfo>
#include <QTimer>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <thread>

using namespace testing_support;
using namespace vcl;

namespace {

struct Reply {
    int status = 0;
    std::string contentType;
    std::string body;
};

// One GET over a plain socket, so that the request target goes out exactly as written.
Reply get(int port, const std::string &target, const char *address = "127.0.0.1")
{
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address, &to.sin_addr);
    Reply r;
    if (connect(s, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
        close(s);
        return r;
    }
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (send(s, request.data(), request.size(), 0) != ssize_t(request.size())) ADD_FAILURE() << "send";
    std::string raw;
    char buffer[4096];
    for (ssize_t n; (n = recv(s, buffer, sizeof buffer, 0)) > 0;) raw.append(buffer, size_t(n));
    close(s);
    const std::size_t end = raw.find("\r\n\r\n");
    if (raw.size() < 12 || end == std::string::npos) return r;
    r.status = std::stoi(raw.substr(9, 3));
    const std::string head = raw.substr(0, end);
    const std::size_t type = head.find("Content-Type: ");
    if (type != std::string::npos) r.contentType = head.substr(type + 14, head.find("\r\n", type) - type - 14);
    r.body = raw.substr(end + 4);
    return r;
}

// The lines a stand-in program wrote, once it has written them (the program is detached).
std::string waitForLog(const std::string &path)
{
    for (int i = 0; i < 500 && !rtl::FileExists(path); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return rtl::FileExists(path) ? ReadFile(path) : std::string("<not started>");
}

class CustomGetAuthCodeTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        GetVistaPaths()->SetAppSubFolder("/Talvor Informatica/Zoziruzuv");
        root = MakeTempDir("escritorio");
        // No desktop of the machine may answer, and no real browser may start.
        for (const char *v : {"XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID",
                              "XDG_SESSION_DESKTOP", "BROWSER"})
            unsetenv(v);
        setenv("XDG_CONFIG_HOME", (root + "/config").c_str(), 1);
        setenv("XDG_CONFIG_DIRS", (root + "/config-dirs").c_str(), 1);
        setenv("XDG_DATA_HOME", (root + "/data").c_str(), 1);
        setenv("XDG_DATA_DIRS", (root + "/data-dirs").c_str(), 1);
        std::filesystem::create_directories(root + "/config");
        std::filesystem::create_directories(root + "/data/applications");
        std::filesystem::create_directories(root + "/bin");
        std::filesystem::create_directories(root + "/navegador");
        setenv("PATH", (root + "/bin:" + std::getenv("PATH")).c_str(), 1);
        stub(root + "/bin/xdg-open", root + "/xdg-open.log");
    }

    void SetUp() override
    {
        for (const char *log : {"/xdg-open.log", "/tbrowser.log", "/hold"}) std::filesystem::remove(root + log);
        std::filesystem::remove(root + "/bin/tbrowser");
        std::filesystem::remove(root + "/config/mimeapps.list");
        form = std::make_unique<TFCustomGetAuthCode>(nullptr);
        // The pages as the install step puts them.
        std::filesystem::remove_all(form->HtmlFolder);
        std::filesystem::create_directories(form->HtmlFolder);
        for (const char *page : {"success.html", "warning.html", "estilo.css"})
            std::filesystem::copy_file(std::string(SOURCE_DIR) + "/resources/html_docs/" + page,
                                       form->HtmlFolder + page);
    }

    // A program that writes its arguments, one per line, to log, then runs on while the file
    // "hold" of the scratch folder exists (as a browser does).
    static void stub(const std::string &path, const std::string &log)
    {
        WriteFile(path, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + log + ".tmp' && mv '" + log + ".tmp' '" + log +
                            "'\nwhile [ -e '" + root + "/hold' ]; do sleep 0.05; done\n");
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    }
    // The desktop's http handler: a desktop entry with this Exec line.
    static void association(const std::string &exec)
    {
        WriteFile(root + "/data/applications/navegador-prueba.desktop",
                  "[Desktop Entry]\nType=Application\nName=Navegador\nExec=" + exec + "\n");
        WriteFile(root + "/config/mimeapps.list",
                  "[Default Applications]\nx-scheme-handler/http=navegador-prueba.desktop\n");
    }
    void startServer()
    {
        form->HTTPServer->DefaultPort = 0;
        form->HTTPServer->SetActive(true);
        port = form->HTTPServer->BoundPort();
    }
    std::string page(const char *name) { return ReadFile(form->HtmlFolder + name); }

    static std::string root;
    std::unique_ptr<TFCustomGetAuthCode> form;
    int port = 0;
};

std::string CustomGetAuthCodeTest::root;

// The page behind a file URL given to the browser: its path, and the address it sends the
// browser on to.
struct Page {
    std::string path, address;
};
Page pageOf(const std::string &fileUrl)
{
    Page page;
    const std::string prefix = "file://";
    if (fileUrl.rfind(prefix, 0) != 0) return page;
    for (std::size_t i = prefix.size(); i < fileUrl.size(); ++i)
        if (fileUrl[i] == '%' && i + 2 < fileUrl.size()) {
            page.path += char(std::stoi(fileUrl.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else if (fileUrl[i] != '\n') {
            page.path += fileUrl[i];
        }
    const std::string html = ReadFile(page.path);
    const std::size_t from = html.find("url=");
    if (from == std::string::npos) return page;
    const std::string escaped = html.substr(from + 4, html.find('"', from) - from - 4);
    for (std::size_t i = 0; i < escaped.size(); ++i) {
        bool entity = false;
        static const std::pair<const char *, char> entities[] = {
            {"&amp;", '&'}, {"&quot;", '"'}, {"&#39;", '\''}, {"&lt;", '<'}, {"&gt;", '>'}};
        for (const auto &[text, c] : entities)
            if (escaped.compare(i, std::strlen(text), text) == 0) {
                page.address += c;
                i += std::strlen(text) - 1;
                entity = true;
                break;
            }
        if (!entity) page.address += escaped[i];
    }
    return page;
}

} // namespace

TEST(BrowserFromCommand, TakesTheQuotedProgramsFileName)
{
    struct Caso {
        const char *orden, *navegador;
    } casos[] = {
        {"\"C:\\Program Files\\Mozilla Firefox\\firefox.exe\" -osint -url \"%1\"", "firefox.exe"},
        {"\"/opt/My Browser/browser\" %U", "browser"},
        {"\" /opt/navegador \" %u", "navegador"},
        {"/usr/bin/firefox-esr %u", ""},
        {"firefox", ""},
        {"\"sin cierre", ""},
        {"", ""},
    };
    for (const auto &c : casos) EXPECT_EQ(BrowserFromCommand(c.orden), c.navegador) << c.orden;
}

TEST_F(CustomGetAuthCodeTest, TheLocalServerAnswersPagesCodesAndErrors)
{
    startServer();
    form->State = "e5tado";
    EXPECT_EQ(form->HtmlFolder, GetVistaPaths()->CommonAppDataPath() + "/Talvor Informatica/Zoziruzuv/html_docs/");

    Reply r = get(port, "/estilo.css");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.contentType, "text/css");
    EXPECT_EQ(r.body, page("estilo.css"));

    r = get(port, "/?error=access_denied&state=e5tado");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.contentType, "text/html; charset=utf-8");
    EXPECT_EQ(r.body, page("warning.html"));
    QApplication::processEvents(); // the form's updates arrive on its own thread
    EXPECT_EQ(form->lbError->Caption(), QString::fromUtf8("No se ha podido obtener autorización:\n\naccess_denied"));
    EXPECT_FALSE(form->lbError->isHidden());
    EXPECT_TRUE(form->waitSpinGIF->isHidden());
    EXPECT_FALSE(form->waitSpinGIF->Animate());
    EXPECT_EQ(form->ModalResult(), mrCancel);
    EXPECT_EQ(form->Code, "");

    r = get(port, "/?code=4/0AbC-d%2Be&scope=drive.file&state=e5tado");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.contentType, "text/html; charset=utf-8");
    EXPECT_EQ(r.body, page("success.html"));
    QApplication::processEvents();
    EXPECT_EQ(form->Code, "4/0AbC-d+e");
    EXPECT_EQ(form->ModalResult(), mrOk);

    // Both: the code decides.
    r = get(port, "/?error=x&code=SEGUNDO&state=e5tado");
    EXPECT_EQ(r.body, page("success.html"));
    QApplication::processEvents();
    EXPECT_EQ(form->Code, "SEGUNDO");
    EXPECT_EQ(form->ModalResult(), mrOk);

    // Neither: the server's default answer, nothing changes.
    r = get(port, "/?state=1");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "");
    QApplication::processEvents();
    EXPECT_EQ(form->Code, "SEGUNDO");
}

TEST_F(CustomGetAuthCodeTest, OnlyPlainNamesInsideTheFolderAreServed)
{
    const std::string fuera = MakeTempDir("fuera");
    WriteFile(fuera + "/secreto.txt", "secreto");
    std::filesystem::create_symlink(fuera + "/secreto.txt", form->HtmlFolder + "enlace.txt");
    std::filesystem::create_directories(form->HtmlFolder + "sub");
    WriteFile(form->HtmlFolder + "sub/interno.css", "interno");
    // A name with ".." that stays a file of the folder is refused too.
    WriteFile(form->HtmlFolder + "a..b.css", "ab");
    startServer();

    const std::string relativo = "../../../.." + fuera + "/secreto.txt";
    for (const std::string &target : {"/" + relativo, "/%2e%2e/%2e%2e/%2e%2e/%2e%2e" + fuera + "/secreto.txt",
                                      std::string("/enlace.txt"), std::string("/sub/interno.css"),
                                      std::string("/a..b.css"), std::string("/no-existe.css"), std::string("/sub")}) {
        const Reply r = get(port, target);
        EXPECT_EQ(r.status, 200) << target;
        EXPECT_EQ(r.body, "") << target;
    }
    EXPECT_EQ(form->OpenHtmlFile(relativo), nullptr);
    EXPECT_EQ(form->OpenHtmlFile("enlace.txt"), nullptr);
    EXPECT_NE(form->OpenHtmlFile("success.html"), nullptr);
    EXPECT_EQ(form->OpenHtmlFile(""), nullptr);
}

TEST_F(CustomGetAuthCodeTest, TheServerListensOnTheLoopbackAddressOnly)
{
    startServer();
    std::string otra;
    ifaddrs *lista = nullptr;
    ASSERT_EQ(getifaddrs(&lista), 0);
    for (ifaddrs *i = lista; i; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
        char texto[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(i->ifa_addr)->sin_addr, texto, sizeof texto);
        if (std::string(texto).rfind("127.", 0) != 0) otra = texto;
    }
    freeifaddrs(lista);
    EXPECT_EQ(get(port, "/estilo.css").status, 200);
    if (otra.empty()) GTEST_SKIP() << "no address other than loopback on this machine";
    EXPECT_EQ(get(port, "/estilo.css", otra.c_str()).status, 0) << otra;
}

TEST_F(CustomGetAuthCodeTest, ErrorValuesAreShownAsTextNeverAsMarkup)
{
    startServer();
    form->State = "e5tado";
    get(port, "/?error=%3Cb%3Enegrita%3C%2Fb%3E%3Cimg%20src%3Dx%3E&state=e5tado");
    QApplication::processEvents();
    EXPECT_EQ(form->lbError->textFormat(), Qt::PlainText);
    EXPECT_TRUE(form->lbError->Caption().endsWith(QStringLiteral("<b>negrita</b><img src=x>")));
}

TEST(WithState, AddsTheStateToTheQuery)
{
    const struct {
        const char *url, *con;
    } casos[] = {
        {"https://a.example/auth", "https://a.example/auth?state=S"},
        {"https://a.example/auth?", "https://a.example/auth?state=S"},
        {"https://a.example/auth?x=1", "https://a.example/auth?x=1&state=S"},
        {"https://a.example/auth?x=1&", "https://a.example/auth?x=1&state=S"},
        {"https://a.example/auth?x=1#f?g", "https://a.example/auth?x=1&state=S#f?g"},
    };
    for (const auto &c : casos) EXPECT_EQ(WithState(c.url, "S"), c.con) << c.url;
}

// Only the answer that brings back the form's state is taken: any other code or error (from
// another account, say) gets the warning page and changes nothing; the form keeps waiting.
TEST_F(CustomGetAuthCodeTest, OnlyAnAnswerWithTheFormsStateIsTaken)
{
    startServer();
    const char *ajenas[] = {"/?code=4/PLANTADO", "/?error=access_denied", "/?code=4/PLANTADO&state=otro",
                            "/?code=4/PLANTADO&state=", "/?error=x&state=e5tadoX", "/?code=4/PLANTADO&state=E5TADO"};
    for (const bool conEstado : {false, true}) {
        form->State = conEstado ? "e5tado" : "";
        for (const char *ajena : ajenas) {
            SCOPED_TRACE(ajena);
            const Reply r = get(port, ajena);
            EXPECT_EQ(r.status, 200);
            EXPECT_EQ(r.contentType, "text/html; charset=utf-8");
            EXPECT_EQ(r.body, page("warning.html"));
            QApplication::processEvents();
            EXPECT_EQ(form->Code, "");
            EXPECT_EQ(form->ModalResult(), mrNone);
            EXPECT_TRUE(form->lbError->isHidden());
        }
    }
    // Without a state of the form's own nothing is taken, not even an empty state.
    form->State = "";
    EXPECT_EQ(get(port, "/?code=VACIO&state=").body, page("warning.html"));
    form->State = "e5tado";
    EXPECT_EQ(get(port, "/?code=BUENO&state=e5tado").body, page("success.html"));
    QApplication::processEvents();
    EXPECT_EQ(form->Code, "BUENO");
    EXPECT_EQ(form->ModalResult(), mrOk);
}

// GetCode gives the browser a page of the user's own (a private folder, 0700; the page, 0600)
// that sends it on to the address with a fresh state; the state is on no command line. While
// the form waits, another account reads every process's command line (it sees the browser's)
// and finds no state, cannot read the page, and sends a code and an error to the redirect port
// (without the state): they are not taken, and the browser's code is.
TEST_F(CustomGetAuthCodeTest, GetCodeOnTheRedirectPortReturnsTheBrowsersCode)
{
    association("tbrowser %u"); // no quotes: the desktop opens the page
    stub(root + "/bin/tbrowser", root + "/tbrowser.log");
    const std::string url = "https://cuentas.example/o/oauth2/auth?client_id=c&redirect_uri=http://localhost:20858";
    // As another account when this test may switch to one.
    const bool otraCuenta = ::geteuid() == 0 && testing_support::Run("command -v setpriv curl >/dev/null") == 0;
    if (!otraCuenta) std::cerr << "the command lines are read and the answers planted by this account: setpriv, curl or root missing\n";
    const std::string comoOtra = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
    WriteFile(root + "/hold", "");
    std::thread navegador;
    std::string dada, plantadas, lineas;
    Page pagina;
    int leida = -1;
    QTimer::singleShot(0, [&] {
        const int puerto = form->HTTPServer->BoundPort();
        navegador = std::thread([&, puerto] {
            const std::string base = "http://127.0.0.1:" + std::to_string(puerto);
            for (const char *ajena : {"/?code=4/PLANTADO", "/?error=access_denied"}) {
                if (otraCuenta) {
                    std::string out;
                    testing_support::Run(comoOtra + "curl -s '" + base + ajena + "'", &out);
                    plantadas += out;
                } else {
                    plantadas += get(puerto, ajena).body;
                }
            }
            // The browser, started with what it was given, runs while the lines are read.
            dada = waitForLog(root + "/xdg-open.log");
            testing_support::Run((otraCuenta ? comoOtra : std::string()) +
                                     "sh -c 'for f in /proc/[0-9]*/cmdline; do tr \"\\000\" \" \" < $f; echo; done 2>/dev/null'",
                                 &lineas);
            pagina = pageOf(dada);
            if (otraCuenta) leida = testing_support::Run(comoOtra + "cat '" + pagina.path + "' >/dev/null 2>&1");
            std::filesystem::remove(root + "/hold");
            const std::size_t estado = pagina.address.find("state=");
            if (estado != std::string::npos)
                get(puerto, "/?code=CODIGO-1&scope=x&" + pagina.address.substr(estado));
        });
    });
    EXPECT_EQ(form->GetCode(url), "CODIGO-1");
    navegador.join();
    EXPECT_EQ(plantadas, page("warning.html") + page("warning.html"));
    EXPECT_EQ(form->State.size(), 32u);
    EXPECT_EQ(form->State.find_first_not_of("0123456789abcdef"), std::string::npos) << form->State;
    EXPECT_EQ(form->URL, url + "&state=" + form->State);
    // The browser was given the page, which sends it on to the address.
    EXPECT_EQ(dada, form->PageUrl + "\n");
    EXPECT_EQ(pagina.address, form->URL);
    EXPECT_EQ(dada.find(form->State), std::string::npos);
    EXPECT_NE(lineas.find(form->PageUrl), std::string::npos) << "the browser's command line was not seen";
    EXPECT_EQ(lineas.find(form->State), std::string::npos);
    if (otraCuenta) {
        EXPECT_NE(leida, 0) << "another account read the page";
    }
    struct stat st {};
    const std::string carpeta = std::filesystem::path(pagina.path).parent_path();
    ASSERT_EQ(::lstat(carpeta.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(carpeta.rfind(GetVistaPaths()->AppDataPath() + GetVistaPaths()->AppSubFolder + "/", 0), 0u) << carpeta;
    ASSERT_EQ(::lstat(pagina.path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(form->HTTPServer->BoundPort(), 20858);
    EXPECT_FALSE(rtl::FileExists(root + "/tbrowser.log"));
    EXPECT_EQ(form->GetDefaultBrowser(), "");

    // A second address, a new state; the first page goes with its form.
    const std::string primero = form->State;
    form = std::make_unique<TFCustomGetAuthCode>(nullptr);
    EXPECT_FALSE(std::filesystem::exists(carpeta));
    form->ServerPort = 0;
    form->AutoCloseInterval = 20;
    std::filesystem::remove(root + "/xdg-open.log");
    form->GetCode(url);
    EXPECT_NE(form->State, primero);
    const std::string segunda = waitForLog(root + "/xdg-open.log");
    EXPECT_EQ(segunda, form->PageUrl + "\n");
    EXPECT_EQ(pageOf(segunda).address, url + "&state=" + form->State);
}

TEST_F(CustomGetAuthCodeTest, AQuotedAssociationStartsThatBrowserInANewWindow)
{
    association("\"" + root + "/navegador/tbrowser\" %u");
    stub(root + "/navegador/tbrowser", root + "/tbrowser.log");
    EXPECT_EQ(form->GetDefaultBrowser(), "tbrowser");

    // Not on PATH: the desktop opens the address.
    form->URL = "https://cuentas.example/auth?x=1";
    form->HTTPServer->DefaultPort = 0;
    form->show();
    EXPECT_EQ(waitForLog(root + "/xdg-open.log"), form->PageUrl + "\n");
    EXPECT_EQ(pageOf(form->PageUrl).address, form->URL);
    form->close();

    // On PATH: that browser, "-new-window" and the address.
    form = std::make_unique<TFCustomGetAuthCode>(nullptr);
    stub(root + "/bin/tbrowser", root + "/tbrowser.log");
    form->URL = "https://cuentas.example/auth?x=2";
    form->HTTPServer->DefaultPort = 0;
    form->show();
    EXPECT_EQ(waitForLog(root + "/tbrowser.log"), "-new-window\n" + form->PageUrl + "\n");
    EXPECT_EQ(pageOf(form->PageUrl).address, form->URL);
    form->close();
}

TEST_F(CustomGetAuthCodeTest, TheFormClosesByItselfWhenNoRedirectComes)
{
    // As shown: one minute, running.
    form->HTTPServer->DefaultPort = 0;
    form->show();
    EXPECT_EQ(form->timAutoClose->interval(), 60000);
    EXPECT_TRUE(form->timAutoClose->isActive());
    EXPECT_TRUE(form->waitSpinGIF->Animate());
    form->close();

    form = std::make_unique<TFCustomGetAuthCode>(nullptr);
    form->ServerPort = 0;
    form->AutoCloseInterval = 20;
    EXPECT_EQ(form->GetCode("https://cuentas.example/auth"), "");
    EXPECT_EQ(form->ModalResult(), mrCancel);

    // A code that came before the tick closes with OK.
    form->Code = "YA";
    form->timAutoCloseTimer();
    EXPECT_EQ(form->ModalResult(), mrOk);
}

TEST_F(CustomGetAuthCodeTest, CancelAndABusyPortEndWithoutACode)
{
    const int ocupado = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    ASSERT_EQ(bind(ocupado, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(ocupado, 1), 0);
    socklen_t len = sizeof a;
    getsockname(ocupado, reinterpret_cast<sockaddr *>(&a), &len);
    form->ServerPort = ntohs(a.sin_port);
    QTimer::singleShot(0, [&] {
        EXPECT_FALSE(form->lbError->isHidden());
        EXPECT_TRUE(form->lbError->Caption().startsWith(QString::fromUtf8("No se ha podido obtener autorización:")));
        form->btnClose->click();
    });
    EXPECT_EQ(form->GetCode("https://cuentas.example/auth"), "");
    close(ocupado);
}

TEST_F(CustomGetAuthCodeTest, Screenshot)
{
    form->HTTPServer->DefaultPort = 0;
    form->show();
    QApplication::processEvents();
    // The caption's fixed size was made for its font.
    EXPECT_GE(form->lbBaseCaption->width(), form->lbBaseCaption->fontMetrics().horizontalAdvance(form->lbBaseCaption->text()))
        << QFontInfo(form->lbBaseCaption->font()).family().toStdString();
    EXPECT_TRUE(form->grab().save(TEST_ARTIFACT_DIR "/FCustomGetAuthCode.png"));
    form->State = "e5tado";
    get(form->HTTPServer->BoundPort(), "/?error=access_denied&state=e5tado");
    QApplication::processEvents();
    EXPECT_TRUE(form->grab().save(TEST_ARTIFACT_DIR "/FCustomGetAuthCode-error.png"));
    form->close();
}
