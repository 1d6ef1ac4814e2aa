/*
 * Obtains an authorization code through the user's browser. GetCode adds a random state to the
 * provider's address and shows this form modally. FormShow then starts a local HTTP server, writes
 * a private page that forwards to that address, and opens it in the default browser. The
 * provider's redirect reaches HTTPServerCommandGet, which answers with a page from the html_docs
 * folder and, when the state matches, queues the code or error back to the form to set its modal
 * result. The timer, the Cancel button or an error ends the wait; the destructor stops the server
 * and removes the page.
 */
#include "uFCustomGetAuthCode.h"

#include "rtl/SafeFiles.h"
#include "rtl/SysUtils.h"
#include "uVistaPaths.h"
#include "win32/shellapi.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace vcl;

// Set to the newest form by the constructor, and cleared by the destructor only while it still
// points to that form.
TFCustomGetAuthCode *FCustomGetAuthCode = nullptr;

namespace {

// This heading is put before every failure text shown in lbError.
const char *const kErrorText = "No se ha podido obtener autorización:\n\n";

// Removes leading and trailing blanks and control characters.
std::string trim(const std::string &s)
{
    // Bytes at or below the space character count as blanks; they are read as unsigned, so bytes
    // above 127 are kept.
    std::size_t b = 0, e = s.size();
    while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
    while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
    return s.substr(b, e - b);
}

// A page opened for reading; the descriptor is the one checked when it was opened.
class TPageStream : public rtl::TStream {
public:
    // Takes ownership of the descriptor, which is closed when the stream is destroyed.
    explicit TPageStream(int fd) : fd_(fd) {}
    ~TPageStream() override { ::close(fd_); }
    std::int64_t Read(void *buffer, std::int64_t count) override
    {
        // A short read is returned as it is; only a failed read throws.
        const ssize_t n = ::read(fd_, buffer, static_cast<size_t>(count));
        if (n < 0) throw rtl::EReadError("unable to read a page of the html_docs folder");
        return n;
    }
    std::int64_t Write(const void *, std::int64_t) override
    {
        throw rtl::EWriteError("a page of the html_docs folder is read only");
    }
    // Maps the three origins onto lseek and returns its result, which is the new offset or -1.
    std::int64_t Seek(std::int64_t offset, rtl::TSeekOrigin origin) override
    {
        const int whence = origin == rtl::soBeginning ? SEEK_SET : origin == rtl::soCurrent ? SEEK_CUR : SEEK_END;
        return ::lseek(fd_, offset, whence);
    }

private:
    int fd_;
};

// Looks for a name=value line whose key, once lowered, equals name, so name must already be lower
// case to match. The first match wins, and a line without "=" gives an empty value: "Code=abc"
// matches "code" with value "abc".
bool hasParam(const rtl::TStringList &params, const std::string &name, std::string &value)
{
    for (int i = 0; i < params.Count(); ++i) {
        const std::string &line = params[i];
        const std::size_t eq = line.find('=');
        const std::string key = line.substr(0, eq);
        if (key.size() != name.size() ||
            !std::equal(key.begin(), key.end(), name.begin(),
                        [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; }))
            continue;
        value = eq == std::string::npos ? std::string() : line.substr(eq + 1);
        return true;
    }
    return false;
}

} // namespace

// Returns the program file name from a shell command: the text inside the first pair of double
// quotes, with its folder removed and blanks trimmed. For the command "C:\Apps\web.exe" -url "%1"
// it gives web.exe. A command without two quotes gives an empty string.
std::string BrowserFromCommand(const std::string &command)
{
    const std::size_t open = command.find('"');
    if (open == std::string::npos) return {};
    const std::string rest = command.substr(open + 1);
    const std::size_t close = rest.find('"');
    if (close == std::string::npos) return {};
    const std::string program = rest.substr(0, close);
    const std::size_t folder = program.find_last_of("/\\");
    return trim(folder == std::string::npos ? program : program.substr(folder + 1));
}

// The server is owned by the form. Pages are served from html_docs under the common application
// data folder, while the redirect page is written under the user's own data folder.
TFCustomGetAuthCode::TFCustomGetAuthCode(TComponent *AOwner)
    : TForm(AOwner, QStringLiteral("FCustomGetAuthCode")), HTTPServer(new indy::TIdHTTPServer(this))
{
    HTTPServer->Name = "HTTPServer";
    const TVistaPaths *paths = GetVistaPaths();
    HtmlFolder = paths->CommonAppDataPath() + paths->AppSubFolder + "/html_docs/";
    buildFace();
    // Requests reach HTTPServerCommandGet through this lambda.
    HTTPServer->OnCommandGet = [this](indy::TIdContext *c, indy::TIdHTTPRequestInfo &req,
                                      indy::TIdHTTPResponseInfo &res) { HTTPServerCommandGet(c, req, res); };
    FCustomGetAuthCode = this;
}

TFCustomGetAuthCode::~TFCustomGetAuthCode()
{
    // No request may run on a form that is going: the server stops here, before the form's
    // parts go, and is freed with the form's components.
    HTTPServer->SetActive(false);
    // Deletes the redirect page and its folder, so the address with its state does not stay on
    // disk.
    removeRedirectPage();
    if (FCustomGetAuthCode == this) FCustomGetAuthCode = nullptr;
}

void TFCustomGetAuthCode::buildFace()
{
    // Builds the widgets in code: a title band, a main area holding the spinner and the hidden
    // error label, and a bottom bar whose only button is Cancel.
    SetCaption(QStringLiteral("Autenticando cuenta ..."));
    resize(388, 362);
    QFont segoe(QStringLiteral("Segoe UI"));
    segoe.setPixelSize(12);
    setFont(segoe);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    pnBaseTop = new TPanel(this, this);
    pnBaseTop->SetName(QStringLiteral("pnBaseTop"));
    pnBaseTop->setFixedHeight(63);
    pnBaseTop->SetColor(clWindow);
    lbBaseCaption = new TLabel(this, pnBaseTop);
    lbBaseCaption->SetName(QStringLiteral("lbBaseCaption"));
    lbBaseCaption->setGeometry(15, 14, 254, 28);
    lbBaseCaption->SetCaption(QStringLiteral("Autenticando cuenta ..."));
    QFont arialBlack(QStringLiteral("Arial Black"));
    arialBlack.setPixelSize(20);
    arialBlack.setWeight(QFont::Black);
    lbBaseCaption->setFont(arialBlack);
    SetFontColor(lbBaseCaption, 6447714);
    pnAPPColor = new TPanel(this, pnBaseTop);
    pnAPPColor->SetName(QStringLiteral("pnAPPColor"));
    pnAPPColor->SetBevelOuter(bvNone);
    pnAPPColor->setFixedHeight(5);
    pnAPPColor->SetColor(0x5F9E08);
    auto *topLayout = new QVBoxLayout(pnBaseTop);
    topLayout->setContentsMargins(0, 0, 0, 0);
    topLayout->addStretch(1);
    topLayout->addWidget(pnAPPColor);
    layout->addWidget(pnBaseTop);

    pnBaseMain = new TPanel(this, this);
    pnBaseMain->SetName(QStringLiteral("pnBaseMain"));
    pnBaseMain->SetColor(clWindow);
    waitSpinGIF = new TJvGIFAnimator(this, pnBaseMain);
    waitSpinGIF->SetName(QStringLiteral("waitSpinGIF"));
    waitSpinGIF->setGeometry(97, 24, 200, 200);
    lbError = new TLabel(this, pnBaseMain);
    lbError->SetName(QStringLiteral("lbError"));
    lbError->setGeometry(11, 76, 370, 100);
    lbError->setAlignment(Qt::AlignCenter);
    lbError->setWordWrap(true);
    // The provider's error text is shown as it came, never read as markup.
    lbError->setTextFormat(Qt::PlainText);
    QFont arial(QStringLiteral("Arial"));
    arial.setPixelSize(13);
    lbError->setFont(arial);
    lbError->hide();
    layout->addWidget(pnBaseMain, 1);

    pnBaseBottom = new TPanel(this, this);
    pnBaseBottom->SetName(QStringLiteral("pnBaseBottom"));
    pnBaseBottom->setFixedHeight(41);
    pnBottomBtns = new TPanel(this, pnBaseBottom);
    pnBottomBtns->SetName(QStringLiteral("pnBottomBtns"));
    pnBottomBtns->SetBevelOuter(bvNone);
    pnBottomBtns->setFixedWidth(235);
    auto *bottomLayout = new QHBoxLayout(pnBaseBottom);
    bottomLayout->setContentsMargins(0, 0, 0, 0);
    bottomLayout->addStretch(1);
    bottomLayout->addWidget(pnBottomBtns);
    btnClose = new TButton(this, pnBottomBtns);
    btnClose->SetName(QStringLiteral("btnClose"));
    btnClose->setGeometry(125, 4, 100, 30);
    btnClose->SetCaption(QStringLiteral("Cancelar"));
    btnClose->SetTabStop(false);
    // Cancel ends the modal loop with mrCancel, so GetCode returns an empty string.
    btnClose->OnClick = [this](TComponent *) { SetModalResult(mrCancel); };
    layout->addWidget(pnBaseBottom);

    // This 20-second interval is replaced by AutoCloseInterval in FormShow before the timer
    // starts.
    timAutoClose = new QTimer(this);
    timAutoClose->setObjectName(QStringLiteral("timAutoClose"));
    timAutoClose->setInterval(20000);
    QObject::connect(timAutoClose, &QTimer::timeout, this, [this] { timAutoCloseTimer(); });

    OnShow = [this](TComponent *s) { FormShow(s); };
}

std::string WithState(const std::string &url, const std::string &state)
{
    const std::size_t fragment = url.find('#');
    std::string address = url.substr(0, fragment);
    if (address.find('?') == std::string::npos)
        address += '?';
    else if (address.back() != '?' && address.back() != '&')
        address += '&';
    address += "state=" + state;
    return fragment == std::string::npos ? address : address + url.substr(fragment);
}

std::string TFCustomGetAuthCode::GetCode(const std::string &AURL)
{
    // The answer of this browser only: the redirect must bring back this state.
    State = rtl::RandomHex(32);
    URL = WithState(AURL, State);
    // The port is set here, before FormShow activates the server.
    HTTPServer->DefaultPort = ServerPort;
    // The stored code is returned only when the modal result is mrOk, set either by a code request
    // or by the timer.
    return ShowModal() == mrOk ? Code : std::string();
}

void TFCustomGetAuthCode::FormShow(TComponent *)
{
    waitSpinGIF->SetAnimate(true);
    try {
        HTTPServer->SetActive(true);
    } catch (const indy::EIdSocketError &e) {
        // Without the local server no redirect can arrive; the user sees why and cancels.
        showError(QString::fromUtf8(kErrorText) + QString::fromUtf8(e.what()));
        return;
    }
    // The timer starts only once the server listens, and closes the form after AutoCloseInterval
    // milliseconds.
    timAutoClose->setInterval(AutoCloseInterval);
    timAutoClose->start();
    raise();
    activateWindow();

    // The address holds the state, and every account reads a browser's command line: the
    // browser is given a page of this user's that sends it on to the address instead.
    try {
        writeRedirectPage();
    } catch (const std::exception &e) {
        showError(QString::fromUtf8(kErrorText) + QString::fromUtf8(e.what()));
        return;
    }
    // The result is empty when no http open command or no quoted program is registered.
    // ShellExecute results of 32 or less mean failure.
    const std::string browser = GetDefaultBrowser();
    // A browser that cannot be started (not found on PATH) leaves the page to the desktop.
    if (browser.empty() ||
        win32::ShellExecute("open", browser, "-new-window " + PageUrl, "", win32::SW_SHOWNORMAL) <= 32)
        win32::ShellExecute("open", PageUrl, "", "", win32::SW_SHOWNORMAL);
}

// Stops and hides the spinner and shows the text in its place; the form stays open until Cancel or
// the timer ends it.
void TFCustomGetAuthCode::showError(const QString &text)
{
    waitSpinGIF->SetAnimate(false);
    waitSpinGIF->hide();
    lbError->SetCaption(text);
    lbError->show();
}

std::string FileUrl(const std::string &path)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string url = "file://";
    for (const unsigned char c : path) {
        if (std::isalnum(c) || std::strchr("/-._~", c)) {
            url += char(c);
        } else {
            url += '%';
            url += hex[c >> 4];
            url += hex[c & 15];
        }
    }
    return url;
}

// Any earlier page is removed first, so each form has at most one page and folder at a time.
void TFCustomGetAuthCode::writeRedirectPage()
{
    removeRedirectPage();
    const TVistaPaths *paths = GetVistaPaths();
    const std::string base = paths->AppDataPath() + paths->AppSubFolder;
    if (!rtl::ForceDirectories(base)) throw rtl::Exception("unable to create the folder '" + base + "'");
    // mkdtemp: a new folder of an unpredictable name, mode 0700.
    std::string folder = base + "/autorizacion-XXXXXX";
    if (!::mkdtemp(folder.data()))
        throw rtl::Exception("unable to create a folder in '" + base + "': " + std::strerror(errno));
    // Recorded before the file is written, so removeRedirectPage deletes the folder even when
    // writing throws.
    pageFolder_ = folder;
    // The address is HTML-escaped once and used both in the refresh tag and in the link shown when
    // the refresh does not happen.
    const std::string html = QString::fromStdString(URL).toHtmlEscaped().toStdString();
    // The no-referrer rule keeps the browser from sending this page's location onward, and a zero
    // refresh forwards at once.
    const std::string page = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">\n"
                             "<meta name=\"referrer\" content=\"no-referrer\">\n"
                             "<meta http-equiv=\"refresh\" content=\"0;url=" + html + "\">\n"
                             "<title>Autenticando cuenta ...</title></head>\n"
                             "<body><p><a href=\"" + html + "\">Autenticando cuenta ...</a></p></body></html>\n";
    // The file is created with mode 0600 inside the 0700 folder.
    rtl::TReplacingFileStream out(folder + "/autorizacion.html", 0600);
    out.WriteBuffer(page.data(), static_cast<std::int64_t>(page.size()));
    out.Commit(false);
    // Set only after the page is written; FormShow opens this address.
    PageUrl = FileUrl(folder + "/autorizacion.html");
}

// When no folder was made, this only clears PageUrl.
void TFCustomGetAuthCode::removeRedirectPage()
{
    PageUrl.clear();
    if (pageFolder_.empty()) return;
    // Only what this form made: the page and its folder.
    ::unlink((pageFolder_ + "/autorizacion.html").c_str());
    ::rmdir(pageFolder_.c_str());
    pageFolder_.clear();
}

std::string TFCustomGetAuthCode::GetDefaultBrowser() const
{
    // Reads the command registered for opening http addresses, with a buffer of 260 characters,
    // and keeps only its program name.
    return BrowserFromCommand(win32::AssocQueryString(win32::ASSOCSTR_COMMAND, "http", "open", 260));
}

std::unique_ptr<rtl::TStream> TFCustomGetAuthCode::OpenHtmlFile(const std::string &FileName) const
{
    // A plain name only: the request chooses a page of the folder, never a path.
    if (FileName.empty() || FileName.find_first_of(std::string("/\\\0", 3)) != std::string::npos ||
        FileName.find("..") != std::string::npos)
        return nullptr;
    // The last component is not followed, so a link placed in the folder leads nowhere.
    const int fd = ::open((HtmlFolder + FileName).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return nullptr; // a missing page is answered without content
    // O_NONBLOCK keeps the open from waiting on a FIFO; fstat then turns away anything that is not
    // a regular file.
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return nullptr;
    }
    // From here the stream owns the descriptor.
    return std::make_unique<TPageStream>(fd);
}

void TFCustomGetAuthCode::HTTPServerCommandGet(indy::TIdContext *, indy::TIdHTTPRequestInfo &ARequestInfo,
                                               indy::TIdHTTPResponseInfo &AResponseInfo)
{
    // The file name is whatever follows the last backslash or colon, minus its first character,
    // which removes the leading slash. "/success.html" asks for success.html, while "/" leaves an
    // empty name and goes on to the answer check.
    const std::string &document = ARequestInfo.Document;
    const std::size_t cut = document.find_last_of("\\:");
    std::string name = cut == std::string::npos ? document : document.substr(cut + 1);
    if (!name.empty()) name.erase(0, 1);
    // A named page is answered with status 200; when the page cannot be opened, the content stream
    // is null.
    if (!name.empty()) {
        AResponseInfo.ResponseNo = 200;
        AResponseInfo.ContentStream = OpenHtmlFile(name);
        return;
    }

    std::string value, state;
    // An error or code parameter marks a redirect answer. It counts only with a state equal to
    // this form's, which stays empty until GetCode runs.
    const bool answer = hasParam(ARequestInfo.Params, "error", value) || hasParam(ARequestInfo.Params, "code", value);
    if (answer && (State.empty() || !hasParam(ARequestInfo.Params, "state", state) || state != State)) {
        // Not the answer to this form's address (another account's request, say): warned and
        // ignored, the form keeps waiting.
        AResponseInfo.ContentType = "text/html";
        AResponseInfo.CharSet = "utf-8";
        AResponseInfo.ResponseNo = 200;
        AResponseInfo.ContentStream = OpenHtmlFile("warning.html");
        return;
    }
    // Answers with the warning page and queues the message and the cancel, so they run in the
    // form's event loop rather than inside this handler.
    if (hasParam(ARequestInfo.Params, "error", value)) {
        AResponseInfo.ContentType = "text/html";
        AResponseInfo.CharSet = "utf-8";
        AResponseInfo.ResponseNo = 200;
        AResponseInfo.ContentStream = OpenHtmlFile("warning.html");
        const QString text = QString::fromUtf8(kErrorText) + QString::fromStdString(value);
        QMetaObject::invokeMethod(
            this,
            [this, text] {
                showError(text);
                SetModalResult(mrCancel);
            },
            Qt::QueuedConnection);
    }
    // When both parameters arrive, the success page is set last and is the one sent.
    if (hasParam(ARequestInfo.Params, "code", value)) {
        AResponseInfo.ContentType = "text/html";
        AResponseInfo.CharSet = "utf-8";
        AResponseInfo.ResponseNo = 200;
        AResponseInfo.ContentStream = OpenHtmlFile("success.html");
        QMetaObject::invokeMethod(
            this,
            [this, value] {
                // The code is captured by copy, so it outlives this request.
                Code = value;
                SetModalResult(mrOk);
            },
            Qt::QueuedConnection);
    }
}

// On timeout, a code already received still counts as success; otherwise the wait ends as
// cancelled.
void TFCustomGetAuthCode::timAutoCloseTimer() { SetModalResult(Code.empty() ? mrCancel : mrOk); }
